#pragma once

#include <cstdint>

#include "ovry/raw/OvIcmpClient.h"

namespace ovry {

// Finds the routers on the way to Host with ICMP echo requests whose time to live grows by one
// per hop: each router that discards a request answers with a time-exceeded message, and the
// destination answers the echo. Every exchange is reported through OnReply with its hop number
// in PacketNumber and, with ResolveHostNames, the router's name in HostName.
//
// The trace stops at the first hop whose answer is neither a time-out nor time exceeded (the
// destination's echo reply, or an unreachable message that ends the path), or after MaxHops.
// With QueriesPerHop above 1 each hop is asked that many times and every answer is reported.
// Works on raw and on ping sockets (SocketMode).
//
// Reverse lookups go to the system resolver and may wait for its whole time-out (and send DNS
// queries); leave ResolveHostNames false where that matters. A failed lookup reports the address
// as the name and never ends the trace.
//
// Threads: Trace blocks the calling thread for up to MaxHops * QueriesPerHop exchanges of up to
// ReceiveTimeout ms each; OnReply runs on that thread.
class TOvTraceRoute : public TOvCustomIcmpClient {
public:
  explicit TOvTraceRoute(TComponent* AOwner = nullptr) : TOvCustomIcmpClient(AOwner) {}

  // Runs one trace to Host; results arrive only through OnReply. Raises the resolver's error
  // before anything is sent when Host cannot be resolved, and any exchange's exception.
  void Trace();

  bool ResolveHostNames() const { return FResolveHostNames; }
  void SetResolveHostNames(bool AValue) { FResolveHostNames = AValue; }
  // Hops tried at most (1 to 255, default 30).
  int32_t MaxHops() const { return FMaxHops; }
  void SetMaxHops(int32_t AValue);
  // Exchanges per hop (1 to 10, default 1).
  int32_t QueriesPerHop() const { return FQueriesPerHop; }
  void SetQueriesPerHop(int32_t AValue);

  using TOvRawBase::IPVersion;
  using TOvRawBase::SetIPVersion;

protected:
  // Looks the answering router's name up (see the class comment), then fires OnReply.
  void DoReply() override;

private:
  bool FResolveHostNames = false;
  int32_t FMaxHops = 30;
  int32_t FQueriesPerHop = 1;
};

}  // namespace ovry
