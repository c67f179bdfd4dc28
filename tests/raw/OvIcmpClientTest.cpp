// The ICMP echo client on a routed topology of namespaces, next to iputils ping.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/raw/OvIcmpClient.h"
#include "tests/raw/RawTestSupport.h"
#include "tests/support/PeerProcess.h"

namespace ovry::test {
namespace {

using enum TReplyStatusTypes;

class IcmpClientTopology : public RoutedTopologyTest {};

std::unique_ptr<TOvIcmpClient> MakeClient(const std::string& AHost, bool AIPv6, int32_t ATimeout = 2000) {
  auto client = std::make_unique<TOvIcmpClient>();
  client->SetIPVersion(AIPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  client->SetHost(AHost);
  client->SetReceiveTimeout(ATimeout);
  return client;
}

// iputils ping run once in the client namespace; its output.
std::string IputilsPing(const std::vector<std::string>& AArgs) {
  TPeerProcess ping;
  std::vector<std::string> argv{"/usr/bin/ping"};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  ping.Run(RoutedTopologyTest::InClientArgv(argv), 20000);
  return ping.Log();
}

TEST_F(IcmpClientTopology, EchoOverBothVersionsMatchesIputils) {
  for (const bool ipv6 : {false, true}) {
    const std::string dest = TRoutedTopology::Target(TRoutedTopology::tgDest, ipv6);
    InClient([&] {
      auto client = MakeClient(dest, ipv6);
      client->Ping(std::string(24, 'x'));
      const TReplyStatus& status = client->ReplyStatus();
      EXPECT_EQ(status.ReplyStatusType(), rsEcho) << dest << " " << status.Msg();
      EXPECT_EQ(status.FromIpAddress(), dest);
      EXPECT_EQ(status.ToIpAddress(), ipv6 ? "2001:db8:1::2" : "198.51.100.2");
      EXPECT_EQ(status.Msg(), "Echo");
      EXPECT_EQ(status.MsgType(), ipv6 ? 129 : 0);
      EXPECT_EQ(status.BytesReceived(), 24);
      EXPECT_EQ(status.SequenceId(), 3489);
      EXPECT_EQ(status.TimeToLive(), 62);  // 64 at the destination, less one per router
      EXPECT_EQ(status.SocketMode(), TOvIcmpSocketMode::ismRawSocket);
      EXPECT_GT(status.UsRoundTripTime(), 0u);
    });
    EXPECT_NE(IputilsPing({"-c", "1", "-W", "2", dest}).find("ttl=62"), std::string::npos) << dest;
  }
}

}  // namespace
}  // namespace ovry::test
