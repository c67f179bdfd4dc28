#include "ovry/raw/OvTraceRoute.h"

#include <algorithm>

namespace ovry {

void TOvTraceRoute::SetMaxHops(int32_t AValue) { FMaxHops = std::clamp(AValue, 1, 255); }

void TOvTraceRoute::SetQueriesPerHop(int32_t AValue) { FQueriesPerHop = std::clamp(AValue, 1, 10); }

void TOvTraceRoute::Trace() {
  const std::string address = GStack->ResolveHost(Host(), IPVersion());
  TReplyStatus& status = ReplyStatusRecord();
  status.SetPacketNumber(0);
  status.SetHostName("");
  uint32_t sequence = 1;
  for (int32_t hop = 1; hop <= FMaxHops; ++hop) {
    SetTTL(hop);
    bool ended = false;
    for (int32_t query = 0; query < FQueriesPerHop; ++query) {
      status.SetPacketNumber(hop);
      // The first query of a hop carries the doubling sequence number; once its low 16 bits are
      // gone (hop 17 on), and for further queries, the running number is used.
      InternalPing(address, "", query == 0 ? static_cast<uint16_t>(sequence & 0xFFFF) : 0);
      const TReplyStatusTypes type = status.ReplyStatusType();
      ended = ended || (type != TReplyStatusTypes::rsTimeOut && type != TReplyStatusTypes::rsErrorTTLExceeded);
    }
    if (ended) {
      return;
    }
    sequence *= 2;
  }
}

void TOvTraceRoute::DoReply() {
  TReplyStatus& status = ReplyStatusRecord();
  const std::string& from = status.FromIpAddress();
  if (FResolveHostNames && from != "0.0.0.0" && from != "::0") {
    try {
      status.SetHostName(GStack->ReverseLookup(from, IPVersion()));
    } catch (const std::exception&) {
      status.SetHostName(from);
    }
  }
  TOvCustomIcmpClient::DoReply();
}

}  // namespace ovry
