// The UDP server: its listener threads, events on the listener and on the main thread, failures
// that must not stop a listener, activation that binds all or nothing, and deactivation from
// inside its own events.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Thread.h"
#include "ovry/udp/OvUDPServer.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ThreadsTestSupport.h"
#include "tests/support/PlainUDPPeer.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::RunBounded;
using test::TCallLog;
using test::TPeerProcess;
using test::TPlainUDPPeer;
using test::WaitUntil;

// A server on one binding at 127.0.0.1 with a system-chosen port.
void BindLoopback(TOvUDPServer& AServer, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4) {
  TOvSocketHandle* binding = AServer.Bindings()->Add();
  binding->SetIPVersion(AIPVersion);
  binding->SetIP(AIPVersion == TOvIPVersion::verIPv6 ? "::1" : "127.0.0.1");
}

// Waits on the main thread for ACondition, running synchronised events meanwhile.
bool PumpUntil(const std::function<bool()>& ACondition) {
  return WaitUntil([&] {
    CheckSynchronize(1);
    return ACondition();
  });
}

TEST(UDPServer, DefaultBindingsServeBothVersionsWithNamedListeners) {
  TOvUDPServer server;
  server.SetThreadedEvent(true);
  server.SetDefaultPort(TPeerProcess::FreePort("127.0.0.1"));
  TCallLog log;
  server.OnUDPRead = [&](TOvUDPListenerThread* AThread, const TOvBytes& AData, TOvSocketHandle* ABinding,
                         const std::string& APeerIP, uint16_t) {
    log.Add(AThread->Name() + " " + BytesToString(AData) + " " + APeerIP + " " + ABinding->PeerIP());
  };
  server.SetActive(true);
  ASSERT_EQ(server.Bindings()->Count(), 2);
  EXPECT_EQ(server.Bindings()->Items(1)->IPVersion(), TOvIPVersion::verIPv6);
  const uint16_t port = server.DefaultPort();
  EXPECT_EQ(server.Bindings()->Items(1)->Port(), port);
  TPlainUDPPeer peer4;
  TPlainUDPPeer peer6(TOvIPVersion::verIPv6);
  ASSERT_TRUE(peer4.SendTo("127.0.0.1", port, "four"));
  ASSERT_TRUE(peer6.SendTo("::1", port, "six"));
  ASSERT_TRUE(WaitUntil([&] { return log.Calls().size() == 2; }));
  EXPECT_EQ(log.Count("OvUDPServer Listener #1 four 127.0.0.1 127.0.0.1"), 1);
  EXPECT_EQ(log.Count("OvUDPServer Listener #2 six ::1 ::1"), 1);

  server.SetBroadcastEnabled(true);  // reaches every open binding at once
  int32_t broadcast = 0;
  server.Bindings()->Items(0)->GetSockOpt(Ov_SOL_SOCKET, Ov_SO_BROADCAST, broadcast);
  EXPECT_EQ(broadcast, 1);
  EXPECT_TRUE(server.Bindings()->Items(1)->BroadcastEnabled());
}

// With ThreadedEvent false the events run on the main thread, which must pump for them.
TEST(UDPServer, UnthreadedEventsRunOnTheMainThreadAndReplyToTheSender) {
  TOvUDPServer server;
  BindLoopback(server);
  std::atomic<bool> onMain{false};
  server.OnUDPRead = [&](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle* ABinding,
                         const std::string& APeerIP, uint16_t APeerPort) {
    onMain = IsMainThread();
    ABinding->SendTo(APeerIP, APeerPort, AData, ABinding->IPVersion());
  };
  server.SetActive(true);
  TPlainUDPPeer peer;
  ASSERT_TRUE(peer.SendTo("127.0.0.1", server.Binding()->Port(), "ping"));
  std::string reply;
  ASSERT_TRUE(PumpUntil([&] { return peer.Receive(reply, nullptr, 0); }));
  EXPECT_EQ(reply, "ping");
  EXPECT_TRUE(onMain);
}

// A handler that raises, a datagram too long for the buffer and an empty one: each is reported
// or delivered, and the listener goes on with the next datagram.
TEST(UDPServer, ListenerKeepsServingAfterFailuresAndDeliversEmptyDatagrams) {
  TOvUDPServer server;
  BindLoopback(server);
  server.SetThreadedEvent(true);
  server.SetBufferSize(16);
  TCallLog log;
  server.OnUDPRead = [&](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle*, const std::string&,
                         uint16_t) {
    const std::string text = BytesToString(AData);
    log.Add("read [" + text + "]");
    if (text == "raise") {
      throw EOvUDPServerException("handler failed");
    }
  };
  server.OnUDPException = [&](TOvUDPListenerThread*, TOvSocketHandle*, const std::string& AMessage,
                              const std::type_info& AClass) {
    log.Add("exception " + AMessage + (AClass == typeid(EOvUDPServerException) ? " (server)" : ""));
  };
  server.SetActive(true);
  const uint16_t port = server.Binding()->Port();
  TPlainUDPPeer peer;
  for (const char* datagram : {"raise", "a datagram longer than sixteen bytes", "", "after"}) {
    ASSERT_TRUE(peer.SendTo("127.0.0.1", port, datagram));
  }
  ASSERT_TRUE(WaitUntil([&] { return log.Count("read [after]") == 1; }));
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"read [raise]", "exception handler failed (server)",
                                                   "exception Datagram truncated (received 16 of 36 bytes)",
                                                   "read []", "read [after]"}));
}

// Datagrams too long for the buffer are the sender's doing, not a failing socket: a peer that
// sends many of them must not put the listener to sleep between them (50 would cost 4.9 s of
// pauses) while the datagrams of others wait.
TEST(UDPServer, ManyOversizedDatagramsDoNotSlowTheListenerDown) {
  TOvUDPServer server;
  BindLoopback(server);
  server.SetThreadedEvent(true);
  server.SetBufferSize(16);
  std::atomic<int> truncated{0};
  std::atomic<bool> after{false};
  server.OnUDPRead = [&](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle*, const std::string&,
                         uint16_t) { after = BytesToString(AData) == "after"; };
  server.OnUDPException = [&](TOvUDPListenerThread*, TOvSocketHandle*, const std::string&, const std::type_info&) {
    ++truncated;
  };
  server.SetActive(true);
  TPlainUDPPeer peer;
  constexpr int Oversized = 50;
  for (int i = 0; i < Oversized; ++i) {
    ASSERT_TRUE(peer.SendTo("127.0.0.1", server.Binding()->Port(), "a datagram longer than sixteen bytes"));
  }
  ASSERT_TRUE(peer.SendTo("127.0.0.1", server.Binding()->Port(), "after"));
  EXPECT_TRUE(WaitUntil([&] { return after.load(); }, 2000)) << truncated << " reported so far";
  EXPECT_EQ(truncated, Oversized);
}

TEST(UDPServer, StopWakesTheListenersWithoutAnEmptyDatagram) {
  TOvUDPServer server;
  BindLoopback(server);
  BindLoopback(server, TOvIPVersion::verIPv6);
  server.SetThreadedEvent(true);
  std::atomic<int> reads{0};
  server.OnUDPRead = [&](TOvUDPListenerThread*, const TOvBytes&, TOvSocketHandle*, const std::string&, uint16_t) {
    ++reads;
  };
  for (int round = 0; round < 3; ++round) {
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    RunBounded("a stop", [&] { server.SetActive(false); }, KWaitMS);
    EXPECT_FALSE(server.Active());
    EXPECT_FALSE(server.Bindings()->Items(0)->HandleAllocated());
  }
  EXPECT_EQ(reads, 0);
}

// Binding all or nothing: a failure on the second of three bindings closes every socket, leaves
// the server inactive, and a later activation starts afresh.
TEST(UDPServer, FailedActivationClosesEveryBindingAndCanBeRetried) {
  auto blocker = std::make_unique<TPlainUDPPeer>();
  TOvUDPServer server;
  BindLoopback(server);
  BindLoopback(server);
  BindLoopback(server);
  server.Bindings()->Items(1)->SetPort(blocker->Port());
  EXPECT_THROW(server.SetActive(true), EOvCouldNotBindSocket);
  EXPECT_FALSE(server.Active());
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(server.Bindings()->Items(i)->HandleAllocated()) << i;
  }
  const uint16_t port = blocker->Port();
  blocker.reset();
  server.Bindings()->Items(1)->SetPort(port);
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(server.Bindings()->Items(1)->Port(), port);
}

// Address reuse is off by default: a second receiver cannot take the port. A binding's own
// rusTrue stands while the server's setting is rusOSDefault.
TEST(UDPServer, PortSharingNeedsReuseOnBothSides) {
  TOvUDPServer first;
  BindLoopback(first);
  first.SetActive(true);
  TOvUDPServer second;
  BindLoopback(second);
  second.Bindings()->Items(0)->SetPort(first.Binding()->Port());
  EXPECT_THROW(second.SetActive(true), EOvCouldNotBindSocket);

  TOvUDPServer sharing1;
  BindLoopback(sharing1);
  sharing1.Bindings()->Items(0)->SetReuseSocket(TOvReuseSocket::rusTrue);
  sharing1.SetActive(true);
  TOvUDPServer sharing2;
  sharing2.SetReuseSocket(TOvReuseSocket::rusTrue);
  BindLoopback(sharing2);
  sharing2.Bindings()->Items(0)->SetPort(sharing1.Binding()->Port());
  sharing2.SetActive(true);
  EXPECT_TRUE(sharing2.Active());
}

// "Stop after N datagrams" from inside the handler, on two listeners at once: with threaded
// events each listener may be the one that deactivates (it must not wait for itself, the other
// listener's handler may deactivate at the same moment); with events on the main thread the
// deactivation waits for the other listener, pumping its event, whose own deactivation nests.
TEST(UDPServer, HandlersMayDeactivateTheServer) {
  for (const bool threaded : {true, false}) {
    SCOPED_TRACE(threaded ? "threaded" : "main thread");
    TOvUDPServer server;
    BindLoopback(server);
    BindLoopback(server, TOvIPVersion::verIPv6);
    server.SetThreadedEvent(threaded);
    std::atomic<int> reads{0};
    server.OnUDPRead = [&](TOvUDPListenerThread*, const TOvBytes&, TOvSocketHandle*, const std::string&,
                           uint16_t) {
      if (++reads >= 2) {
        server.SetActive(false);
      }
    };
    for (int round = 0; round < 2; ++round) {
      reads = 0;
      server.SetActive(true);
      TPlainUDPPeer peer4;
      TPlainUDPPeer peer6(TOvIPVersion::verIPv6);
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(peer4.SendTo("127.0.0.1", server.Bindings()->Items(0)->Port(), "x"));
        ASSERT_TRUE(peer6.SendTo("::1", server.Bindings()->Items(1)->Port(), "y"));
      }
      ASSERT_TRUE(PumpUntil([&] { return !server.Active(); }));
      EXPECT_GE(reads.load(), 2);
    }
  }
}

}  // namespace
}  // namespace ovry
