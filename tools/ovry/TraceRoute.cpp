// ovry traceroute [-6] [-m MAXHOPS] [-q QUERIES] [-w SECONDS] [-n] HOST: the routers on the way to
// HOST, found with ICMP echo requests, printed as traceroute -I prints them.
#include <cstdio>
#include <string>

#include "Command.h"
#include "Icmp.h"
#include "ovry/raw/OvTraceRoute.h"

namespace ovry::tool {

namespace {

// Prints the answers of one hop on one line as they come.
class THopPrinter {
public:
  THopPrinter(const TTraceOptions& AOptions) : FOptions(AOptions) {}

  void Reply(const TReplyStatus& AStatus) {
    if (AStatus.PacketNumber() != FHop) {
      EndLine();
      FHop = AStatus.PacketNumber();
      FLastAddress.clear();
      std::printf("%2d ", FHop);
    }
    if (AStatus.ReplyStatusType() == TReplyStatusTypes::rsTimeOut) {
      std::printf(" *");
    } else {
      const std::string& address = AStatus.FromIpAddress();
      if (address != FLastAddress) {
        if (FOptions.Numeric) {
          std::printf(" %s", address.c_str());
        } else {
          const std::string& name = AStatus.HostName().empty() ? address : AStatus.HostName();
          std::printf(" %s (%s)", name.c_str(), address.c_str());
        }
        FLastAddress = address;
      }
      std::printf("  %.3f ms", static_cast<double>(AStatus.NsRoundTripTime()) / 1e6);
      const std::string annotation = TraceAnnotation(AStatus, FOptions.IPv6);
      if (!annotation.empty()) {
        std::printf(" %s", annotation.c_str());
      }
    }
    std::fflush(stdout);
  }

  void EndLine() {
    if (FHop > 0) {
      std::printf("\n");
      std::fflush(stdout);
    }
  }

private:
  const TTraceOptions& FOptions;
  int32_t FHop = 0;
  std::string FLastAddress;
};

}  // namespace

int RunTraceroute(const TArgs& AArgs) {
  const TTraceOptions options = ParseTraceOptions(AArgs);
  TOvTraceRoute trace;
  SetUpIcmpClient(trace, options.IPv6, options.Host, options.Wait);
  trace.SetMaxHops(options.MaxHops);
  trace.SetQueriesPerHop(options.Queries);
  trace.SetResolveHostNames(!options.Numeric);
  // Each request is the 8-byte header and the 8-byte send time behind the IP header.
  std::printf("traceroute to %s (%s), %d hops max, %d byte packets\n", options.Host.c_str(), trace.Host().c_str(),
              options.MaxHops, options.IPv6 ? 40 + 16 : 20 + 16);
  std::fflush(stdout);
  THopPrinter printer(options);
  trace.OnReply = [&](TComponent*, TReplyStatus& AStatus) { printer.Reply(AStatus); };
  trace.Trace();
  printer.EndLine();
  return ExitOK;
}

}  // namespace ovry::tool
