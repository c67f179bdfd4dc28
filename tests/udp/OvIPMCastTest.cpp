// IP multicast: the group settings, and sending and receiving against socat inside network
// namespaces the tests make (IPv4 on loopback with a multicast route; IPv6 between two
// namespaces joined by a veth pair, since IPv6 multicast is not delivered on loopback alone).
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Thread.h"
#include "ovry/threads/OvThread.h"
#include "ovry/udp/OvIPMCastClient.h"
#include "ovry/udp/OvIPMCastServer.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ThreadsTestSupport.h"
#include "tests/support/PlainUDPPeer.h"

namespace ovry {
namespace {

using test::TCallLog;
using test::TNamedNetNamespace;
using test::TNetNamespace;
using test::TPeerProcess;
using test::TPlainUDPPeer;
using test::WaitUntil;

const char* const Socat = "/usr/bin/socat";
const char* const Group4 = "239.1.2.3";
const char* const Group6 = "ff0e::1:7";

// A client that logs "binding-port text" per datagram, on the listener thread.
struct TLoggingClient {
  TOvIPMCastClient Client;
  TCallLog Log;

  explicit TLoggingClient(const std::string& AGroup, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4) {
    Client.SetIPVersion(AIPVersion);
    Client.SetMulticastGroup(AGroup);
    Client.SetThreadedEvent(true);
    Client.OnIPMCastRead = [this](TObject*, const TOvBytes& AData, TOvSocketHandle* ABinding, const std::string&,
                                  uint16_t) { Log.Add(std::to_string(ABinding->Port()) + " " + BytesToString(AData)); };
  }
  TOvSocketHandle* Add(uint16_t APort, const std::string& AInterfaceIP = {}) {
    TOvSocketHandle* binding = Client.Bindings()->Add();
    binding->SetIPVersion(Client.IPVersion());
    binding->SetPort(APort);
    binding->SetIP(AInterfaceIP);
    return binding;
  }
  bool Got(const std::string& AEntry) {
    return WaitUntil([&] { return Log.Count(AEntry) > 0; });
  }
};

// The memberships of this thread's namespace for an IPv4 group, from /proc (0 when none).
int IPv4Members(const std::string& AGroup) {
  in_addr_t address = 0;
  std::istringstream parts(AGroup);
  std::string part;
  for (int shift = 0; std::getline(parts, part, '.'); shift += 8) {
    address |= static_cast<in_addr_t>(std::stoul(part)) << shift;
  }
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", address);
  std::ifstream table("/proc/thread-self/net/igmp");
  std::string word;
  while (table >> word) {
    if (word == hex) {
      int users = 0;
      table >> users;
      return users;
    }
  }
  return 0;
}

bool SocatSends(TPeerProcess& APeer, const std::vector<std::string>& APrefix, const std::string& AText,
                const std::string& AAddress) {
  std::vector<std::string> argv = APrefix;
  argv.insert(argv.end(), {"/bin/sh", "-c", "printf " + AText + " | " + Socat + " -u - " + AAddress});
  return APeer.Run(argv, 10000);
}

TEST(IPMCastBase, GroupFollowsTheVersionAndIsChecked) {
  TOvIPMCastServer server;
  EXPECT_EQ(server.MulticastGroup(), "224.0.0.1");
  server.SetIPVersion(TOvIPVersion::verIPv6);
  EXPECT_EQ(server.MulticastGroup(), "FF01:0:0:0:0:0:0:1");
  server.SetIPVersion(TOvIPVersion::verIPv4);
  EXPECT_EQ(server.MulticastGroup(), "224.0.0.1");
  for (const char* bad : {"10.0.0.1", "ff02::1", "not an address", "224.0.0.256"}) {
    EXPECT_THROW(server.SetMulticastGroup(bad), EOvMCastNotValidAddress) << bad;
  }
  EXPECT_EQ(server.MulticastGroup(), "224.0.0.1");
  server.SetMulticastGroup("239.255.0.1");
  EXPECT_EQ(server.MulticastGroup(), "239.255.0.1");

  // While loading any text is taken, and an Active loaded before it survives.
  TOvIPMCastClient client;
  client.BeginLoading();
  client.SetActive(true);
  client.SetMulticastGroup("10.0.0.1");
  EXPECT_EQ(client.MulticastGroup(), "10.0.0.1");
  client.SetMulticastGroup("224.0.0.1");
  client.SetDefaultPort(0);
  EXPECT_THROW(client.EndLoading(), EOvMCastNoBindings);  // the loaded Active tried to open

  // A group taken while loading is still checked before anything is sent.
  TOvIPMCastServer loaded;
  loaded.BeginLoading();
  loaded.SetMulticastGroup("10.0.0.1");
  loaded.EndLoading();
  EXPECT_THROW(loaded.Send("x"), EOvMCastNotValidAddress);
  EXPECT_FALSE(loaded.Active());

  struct Case { std::string text; int scope; std::string expected; };
  const Case cases[] = {
      {"FF0X::1", static_cast<int>(TOvIPMv6Scope::OvIPv6MC_Global), "FF0E::1"},
      {"FF0X::1", static_cast<int>(TOvIPMv6Scope::OvIPv6MC_LinkLocal), "FF02::1"},
      {"FF0X::1", static_cast<int>(TOvIPMv6Scope::OvIPv6MC_SiteLocal), "FF05::1"},
      {"FF02::1", static_cast<int>(TOvIPMv6Scope::OvIPv6MC_Global), "FF02::1"},  // no X
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TOvIPMCastBase::SetIPv6AddrScope(c.text, static_cast<TOvIPMv6Scope>(c.scope)), c.expected) << c.text;
  }
  EXPECT_EQ(TOvIPMCastBase::SetIPv6AddrScope("FF0X::1", TOvIPMCValidScopes{8}), "FF08::1");
  EXPECT_EQ(TOvIPMCastBase::SetIPv6AddrScope("FF0X::1", TOvIPMCValidScopes{16}), "FF0X::1");
}

TEST(IPMCastClient, RefusesToStartWithoutABindingThatWorks) {
  const int32_t threads = GThreadCount().Value();
  TOvIPMCastClient client;
  EXPECT_THROW(client.SetActive(true), EOvMCastNoBindings);  // no bindings, DefaultPort 0
  // An IPv4 group on IPv6 sockets: every binding fails; the first error comes out and no
  // listener is left running.
  client.SetMulticastGroup(Group4);
  for (int i = 0; i < 2; ++i) {
    client.Bindings()->Add()->SetIPVersion(TOvIPVersion::verIPv6);
  }
  EXPECT_THROW(client.SetActive(true), EOvException);
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(GThreadCount().Value(), threads);
  EXPECT_FALSE(client.Bindings()->Items(0)->HandleAllocated());
}

// IPv4 on loopback: datagrams both ways with socat, two bindings, joins and leaves.
TEST(IPMCast, IPv4GroupOnLoopbackBothWaysWithSocat) {
  if (!TNetNamespace::Available() || !TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "needs root and socat";
  }
  std::string error;
  const bool ran = TNetNamespace::Run({"ip route add 224.0.0.0/4 dev lo"}, [] {
    const uint16_t port1 = TPeerProcess::FreePort("127.0.0.1");
    const uint16_t port2 = static_cast<uint16_t>(port1 + 1);
    TLoggingClient listener(Group4);
    listener.Add(port1, "127.0.0.1");
    TOvSocketHandle* second = listener.Add(port2);
    TOvSocketHandle* broken = listener.Add(port1 + 2, "10.9.9.9");  // no interface has it
    listener.Client.SetActive(true);
    EXPECT_EQ(IPv4Members(Group4), 2);
    EXPECT_FALSE(broken->HandleAllocated());  // a binding that could not join is closed

    TPeerProcess peer;
    const std::string group = std::string(Group4);
    ASSERT_TRUE(SocatSends(peer, {}, "one", "UDP4-DATAGRAM:" + group + ":" + std::to_string(port1))) << peer.Error();
    ASSERT_TRUE(SocatSends(peer, {}, "two", "UDP4-DATAGRAM:" + group + ":" + std::to_string(port2))) << peer.Error();
    EXPECT_TRUE(listener.Got(std::to_string(port1) + " one"));
    EXPECT_TRUE(listener.Got(std::to_string(port2) + " two"));
    EXPECT_EQ(listener.Client.Binding(), second);  // the binding of the latest datagram
    // A unicast datagram to the port is no datagram of the group.
    TPlainUDPPeer unicast;
    ASSERT_TRUE(unicast.SendTo("127.0.0.1", port1, "unicast"));
    ASSERT_TRUE(SocatSends(peer, {}, "three", "UDP4-DATAGRAM:" + group + ":" + std::to_string(port1)));
    EXPECT_TRUE(listener.Got(std::to_string(port1) + " three"));
    EXPECT_EQ(listener.Log.Count(std::to_string(port1) + " unicast"), 0);

    // The reverse: the library sends, socat receives.
    TPeerProcess receiver;
    ASSERT_TRUE(receiver.Start({Socat, "-u", "UDP4-RECV:{port},ip-add-membership=" + group + ":127.0.0.1", "-"}))
        << receiver.Error();
    TOvIPMCastServer sender;
    sender.SetMulticastGroup(Group4);
    sender.SetPort(receiver.Port());
    sender.Send("from the library");
    EXPECT_TRUE(WaitUntil([&] { return receiver.Log().find("from the library") != std::string::npos; }));
    EXPECT_EQ(listener.Log.Count(std::to_string(receiver.Port()) + " from the library"), 0);  // not its port

    listener.Client.SetActive(false);
    EXPECT_EQ(IPv4Members(Group4), 1);  // socat's membership is left
  }, error);
  ASSERT_TRUE(ran) << error;
}

// The client keeps receiving after its handler raised, and a handler may deactivate it.
TEST(IPMCast, HandlerFailuresAndDeactivationFromTheHandler) {
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root";
  }
  std::string error;
  const bool ran = TNetNamespace::Run({"ip route add 224.0.0.0/4 dev lo"}, [] {
    // The work runs on a thread of its own: it is the main thread for the unthreaded events.
    const std::thread::id mainThread = MainThreadID();
    SetMainThread();
    struct TRestore {
      std::thread::id Thread;
      ~TRestore() { SetMainThread(Thread); }
    } restore{mainThread};
    for (const bool threaded : {true, false}) {
      TOvIPMCastClient client;
      client.SetMulticastGroup(Group4);
      client.SetDefaultPort(TPeerProcess::FreePort("127.0.0.1"));
      client.SetThreadedEvent(threaded);
      std::atomic<int> reads{0};
      client.OnIPMCastRead = [&](TObject*, const TOvBytes& AData, TOvSocketHandle*, const std::string&, uint16_t) {
        ++reads;
        if (BytesToString(AData) == "raise") {
          throw EOvMCastException("handler failed");
        }
        client.SetActive(false);
      };
      client.SetActive(true);
      EXPECT_EQ(client.Bindings()->Count(), 1);
      TOvIPMCastServer sender;
      sender.SetMulticastGroup(Group4);
      sender.SetPort(client.DefaultPort());
      sender.Send("raise");
      sender.Send("stop");
      // The main thread pumps for the unthreaded events; the client's own event stops it.
      ASSERT_TRUE(WaitUntil([&] {
        if (!threaded) {
          CheckSynchronize(1);
        }
        return !client.Active();
      }));
      EXPECT_EQ(reads.load(), 2);
    }
  }, error);
  ASSERT_TRUE(ran) << error;
}

// IPv6 between two namespaces: socat in the far one, the library in the near one. A hop limit of
// 0 keeps datagrams on the sending host and loopback off keeps them off it; each is shown by a
// marker sent after it, since datagrams on one path arrive in order.
TEST(IPMCast, IPv6GroupAcrossAVethPairWithHopLimitAndLoopback) {
  if (!TNetNamespace::Available() || !TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "needs root and socat";
  }
  TNamedNetNamespace far;
  ASSERT_TRUE(far.Valid());
  std::string error;
  const std::vector<std::string> setup = {
      "ip link add va type veth peer name vb netns " + far.Name(),
      "ip addr add fd00::1/64 dev va nodad",
      "ip link set va up",
      "ip -n " + far.Name() + " addr add fd00::2/64 dev vb nodad",
      "ip -n " + far.Name() + " link set vb up",
  };
  const bool ran = TNetNamespace::Run(setup, [&] {
    TPeerProcess receiver;
    ASSERT_TRUE(receiver.Start(
        far.Exec({Socat, "-u", std::string("UDP6-RECV:{port},ipv6-join-group=[") + Group6 + "]:vb", "-"}), "::1"))
        << receiver.Error();
    const uint16_t port = receiver.Port();
    const std::string group = std::string("[") + Group6 + "]:" + std::to_string(port);
    TLoggingClient listener(Group6, TOvIPVersion::verIPv6);
    listener.Add(port, "fd00::1");
    listener.Client.SetActive(true);
    TPeerProcess peer;
    // The link may take a moment to come up: send until the first datagram is through.
    ASSERT_TRUE(WaitUntil([&] {
      SocatSends(peer, far.Exec({}), "hello6", "UDP6-DATAGRAM:" + group);
      return listener.Log.Count(std::to_string(port) + " hello6") > 0;
    }));

    TOvIPMCastServer sender;
    sender.SetIPVersion(TOvIPVersion::verIPv6);
    sender.SetMulticastGroup(Group6);
    sender.SetPort(port);
    EXPECT_EQ(sender.TimeToLive(), 1);
    EXPECT_TRUE(sender.Loopback());
    sender.Send("both");
    EXPECT_TRUE(WaitUntil([&] { return receiver.Log().find("both") != std::string::npos; }));
    EXPECT_TRUE(listener.Got(std::to_string(port) + " both"));

    sender.SetTTL(0);  // applied to the open socket at once
    sender.Send("local-only");
    sender.SetTTL(1);
    sender.SetLoopback(false);
    sender.Send("wire-only");
    EXPECT_TRUE(WaitUntil([&] { return receiver.Log().find("wire-only") != std::string::npos; }));
    EXPECT_EQ(receiver.Log().find("local-only"), std::string::npos);
    EXPECT_TRUE(listener.Got(std::to_string(port) + " local-only"));
    sender.SetLoopback(true);
    sender.Send("marker");
    EXPECT_TRUE(listener.Got(std::to_string(port) + " marker"));
    EXPECT_EQ(listener.Log.Count(std::to_string(port) + " wire-only"), 0);
  }, error);
  ASSERT_TRUE(ran) << error;
}

}  // namespace
}  // namespace ovry
