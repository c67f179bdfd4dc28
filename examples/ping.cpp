// Ping: sends ICMP echo requests to HOST one after another and prints each reply. An IPv6
// address (one with a colon) is pinged over ICMPv6.
//
// ICMP needs a raw socket (root, or the CAP_NET_RAW right) or a Linux ping socket, which a
// process gets when its group lies within net.ipv4.ping_group_range. The client tries a raw
// socket first and falls back to a ping socket by itself; without either, Ping raises an
// EOvSocketError (10013) that says which right is missing.
//
// Usage: ping HOST [COUNT]   (default 3 requests; try 127.0.0.1 or ::1)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ovry/raw/OvIcmpClient.h"

using namespace ovry;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ping HOST [COUNT]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 3;
  try {
    TOvIcmpClient client;
    client.SetHost(host);
    // The IP version is the client's to choose (a name could resolve to either).
    client.SetIPVersion(host.find(':') != std::string::npos ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
    client.SetReceiveTimeout(2000);  // ms to wait for each reply; no reply is no error
    int answered = 0;
    for (int sequence = 1; sequence <= count; ++sequence) {
      // One exchange: opens a socket, sends, waits for the reply that belongs to this request.
      client.Ping("", static_cast<uint16_t>(sequence));
      const TReplyStatus& status = client.ReplyStatus();
      if (status.ReplyStatusType() == TReplyStatusTypes::rsEcho) {
        ++answered;
        std::printf("reply from %s: seq=%d ttl=%u time=%.3f ms (%s)\n", status.FromIpAddress().c_str(), sequence,
                    status.TimeToLive(), static_cast<double>(status.NsRoundTripTime()) / 1e6,
                    status.SocketMode() == TOvIcmpSocketMode::ismRawSocket ? "raw socket" : "ping socket");
      } else {
        // A time-out, or a router's error such as "Destination Host Unreachable", with its text.
        std::printf("seq=%d: %s\n", sequence, status.Msg().c_str());
      }
    }
    std::printf("%d/%d answered\n", answered, count);
    return answered == count ? EXIT_SUCCESS : EXIT_FAILURE;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "ping: %s\n", E.what());
    return EXIT_FAILURE;
  }
}
