// The raw socket component: lazy socket, time to live, receiving with packet information, and
// the errors Linux gives for its defaults.
#include <gtest/gtest.h>

#include <string>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/raw/OvRawBase.h"
#include "ovry/raw/OvRawFunctions.h"
#include "tests/support/NetNamespace.h"

namespace ovry {
namespace {

// Counts the sockets the component opens.
class TCountingRawClient : public TOvRawClient {
public:
  int Opened = 0;

protected:
  void AllocateBindingSocket(TOvSocketHandle& ABinding) override {
    ++Opened;
    TOvRawClient::AllocateBindingSocket(ABinding);
  }
};

void InPrivateNetwork(const std::function<void()>& AWork) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  std::string error;
  ASSERT_TRUE(test::TNetNamespace::Run({}, AWork, error)) << error;
}

TEST(RawBase, TheSocketIsMadeOnFirstUseWithTheTimeToLiveThenInForce) {
  InPrivateNetwork([] {
    TCountingRawClient raw;
    raw.SetProtocol(1);
    TOvBytes empty;
    EXPECT_EQ(raw.ReceiveBuffer(empty, 100), 0);
    EXPECT_EQ(raw.Opened, 0);

    raw.SetTTL(7);
    int32_t ttl = 0;
    raw.Binding()->GetSockOpt(Ov_IPPROTO_IP, Ov_IP_TTL, ttl);
    EXPECT_EQ(ttl, 7);
    EXPECT_EQ(raw.Opened, 1);

    // The stored value decides: setting it again leaves a socket changed behind its back alone.
    raw.Binding()->SetSockOpt(Ov_IPPROTO_IP, Ov_IP_TTL, 5);
    raw.SetTTL(7);
    raw.Binding()->GetSockOpt(Ov_IPPROTO_IP, Ov_IP_TTL, ttl);
    EXPECT_EQ(ttl, 5);
    raw.SetTTL(9);
    raw.Binding()->GetSockOpt(Ov_IPPROTO_IP, Ov_IP_TTL, ttl);
    EXPECT_EQ(ttl, 9);

    // With the default ReceiveTimeout of 0 a receive polls once.
    TOvBytes buffer(100);
    EXPECT_EQ(raw.ReceiveBuffer(buffer), 0);
    raw.CloseSocket();
    raw.Binding();
    EXPECT_EQ(raw.Opened, 2);
  });
}

TEST(RawBase, ReceivesWithTheHeaderOnIPv4AndWithPacketInformationOnIPv6) {
  InPrivateNetwork([] {
    TOvBytes request;
    OvRawBuildIcmpEcho(8, 0, 0x4242, 1, {'r', 'a', 'w'}, request);
    TOvRawClient raw4;
    raw4.SetProtocol(1);
    GStack->WriteChecksum(raw4.Binding()->Handle(), request, 2, "127.0.0.1", 0, TOvIPVersion::verIPv4);
    raw4.Send("127.0.0.1", 0, request);
    TOvBytes buffer(200);
    const int32_t count = raw4.ReceiveBuffer(buffer, 2000);
    ASSERT_EQ(count, 20 + 11);
    EXPECT_EQ(buffer[0], 0x45);
    EXPECT_EQ(raw4.PacketInfo().SourceIP(), "127.0.0.1");
    EXPECT_EQ(raw4.PacketInfo().DestIP(), "");

    OvRawBuildIcmpEcho(128, 0, 0x4242, 1, {'r', 'a', 'w'}, request);
    TOvRawClient raw6;
    raw6.SetIPVersion(TOvIPVersion::verIPv6);
    raw6.SetProtocolIPv6(58);
    raw6.Send("::1", 7, request);  // the port is not for IPv6 raw sockets: it goes out with 0
    ASSERT_EQ(raw6.ReceiveBuffer(buffer, 2000), 11);
    EXPECT_TRUE(buffer[0] == 128 || buffer[0] == 129);  // no IPv6 header: the ICMPv6 type first
    EXPECT_EQ(raw6.PacketInfo().SourceIP(), "::1");
    EXPECT_EQ(raw6.PacketInfo().DestIP(), "::1");
    // Our own request (sent with the default hop limit 128) or the reply (64).
    EXPECT_EQ(raw6.PacketInfo().HopLimit(), buffer[0] == 128 ? 128 : 64);
  });
}

TEST(RawBase, ADefaultIPv6ProtocolSaysWhatIsMissing) {
  InPrivateNetwork([] {
    TOvRawClient raw;
    raw.SetIPVersion(TOvIPVersion::verIPv6);
    try {
      raw.Binding();
      ADD_FAILURE() << "protocol 0 opened";
    } catch (const EOvSocketError& E) {
      EXPECT_EQ(E.LastError(), 10043);
      EXPECT_EQ(std::string(E.what()), LoadResFormat(RSRawProtocolNotSupported, {0}));
    }
    raw.SetProtocolIPv6(58);
    EXPECT_NO_THROW(raw.Binding());
    EXPECT_THROW(raw.SetIPVersion(TOvIPVersion::verIPv4), EOvCannotSetIPVersionWhenConnected);
  });
}

}  // namespace
}  // namespace ovry
