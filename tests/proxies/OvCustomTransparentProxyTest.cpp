// Transparent proxy base: the chain walk, the cycle check, references and the optional operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/proxies/OvProxyErrors.h"

namespace ovry {
namespace {

// One negotiation step: which proxy was asked, and for which target. The defaulted comparison lets
// a test compare a whole log with an expected list, order included.
struct THop {
  std::string Proxy;
  std::string Host;
  uint16_t Port;
  TOvIPVersion IPVersion;
  bool operator==(const THop&) const = default;
};

// Records every negotiation step it is asked for, in one log shared by the whole chain.
class TRecordingProxy : public TOvCustomTransparentProxy {
public:
  // ALog is held by reference, so the log must outlive the proxy.
  TRecordingProxy(std::string AName, std::vector<THop>& ALog, TComponent* AOwner = nullptr)
      : TOvCustomTransparentProxy(AOwner), FLog(ALog) {
    SetName(std::move(AName));
  }
  void SetEnabled(bool AValue) override { FEnabled = AValue; }
  const TOvCustomTransparentProxyClass* ProxyClass() const override {
    return TOvCustomTransparentProxyClass::Of<TRecordingProxy>();
  }

  std::vector<THop> Binds;
  using TOvCustomTransparentProxy::Bind;
  // The using line above keeps the shorter Bind overload callable, since this override would
  // otherwise hide it. The step is recorded after the optional base call, so a base call that
  // raises leaves Binds unchanged.
  void Bind(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion) override {
    if (FPassBindToBase) {
      TOvCustomTransparentProxy::Bind(AIOHandler, AHost, APort, AIPVersion);
    }
    Binds.push_back({Name(), AHost, APort, AIPVersion});
  }
  bool FPassBindToBase = false;

protected:
  bool GetEnabled() const override { return FEnabled; }
  // Writes the request to the log and touches no handler, which is why the tests can pass nullptr
  // to Connect.
  void MakeConnection(TOvIOHandler* /*AIOHandler*/, const std::string& AHost, uint16_t APort,
                      TOvIPVersion AIPVersion) override {
    FLog.push_back({Name(), AHost, APort, AIPVersion});
  }

private:
  std::vector<THop>& FLog;
  bool FEnabled = true;
};

// Owns the proxies of one test and their common log. Log is declared before Proxies, so it is
// destroyed after the proxies that refer to it.
struct TChain {
  std::vector<THop> Log;
  std::vector<std::unique_ptr<TRecordingProxy>> Proxies;
  TRecordingProxy& Add(const std::string& AName, const std::string& AHost, uint16_t APort) {
    // Each proxy has its own allocation, so references returned earlier by Add stay valid when the
    // vector grows.
    Proxies.push_back(std::make_unique<TRecordingProxy>(AName, Log));
    Proxies.back()->SetHost(AHost);
    Proxies.back()->SetPort(APort);
    return *Proxies.back();
  }
};

TEST(TransparentProxy, StartsEmptyOnIPv4) {
  std::vector<THop> log;
  TRecordingProxy proxy("a", log);
  EXPECT_EQ(proxy.Host(), "");
  EXPECT_EQ(proxy.Port(), 0);
  EXPECT_EQ(proxy.IPVersion(), TOvIPVersion::verIPv4);
  EXPECT_EQ(proxy.ChainedProxy(), nullptr);
}

TEST(TransparentProxy, ConnectsDirectlyWithoutAnEnabledChainedProxy) {
  TChain chain;
  auto& a = chain.Add("a", "proxy-a", 1080);
  auto& b = chain.Add("b", "proxy-b", 1081);
  // With no link, the single hop carries the destination, port and IP version exactly as passed to
  // Connect.
  a.Connect(nullptr, "dest", 80, TOvIPVersion::verIPv6);
  EXPECT_EQ(chain.Log, (std::vector<THop>{{"a", "dest", 80, TOvIPVersion::verIPv6}}));

  chain.Log.clear();
  a.SetChainedProxy(&b);
  // A disabled proxy is passed over although the link to it is still set, so the log equals the
  // one without a chain.
  b.SetEnabled(false);
  a.Connect(nullptr, "dest", 80, TOvIPVersion::verIPv6);
  EXPECT_EQ(chain.Log, (std::vector<THop>{{"a", "dest", 80, TOvIPVersion::verIPv6}}));
}

TEST(TransparentProxy, ChainAsksEachServerForTheNextAndTheLastForTheDestination) {
  TChain chain;
  auto& a = chain.Add("a", "proxy-a", 1080);
  auto& b = chain.Add("b", "proxy-b", 1081);
  auto& c = chain.Add("c", "proxy-c", 1082);
  b.SetIPVersion(TOvIPVersion::verIPv6);  // the hop towards b is still asked for with IPv4
  a.SetChainedProxy(&b);
  b.SetChainedProxy(&c);
  // Each proxy is asked for the host and port of the one after it, and c, which has no successor,
  // for dest:443. The IPv6 passed to Connect shows up in that last hop alone; b's own IPv6 setting
  // shows up in none. The address of a itself, proxy-a:1080, is not in the log either, because no
  // proxy is asked to reach the first one.
  a.Connect(nullptr, "dest", 443, TOvIPVersion::verIPv6);
  EXPECT_EQ(chain.Log, (std::vector<THop>{{"a", "proxy-b", 1081, TOvIPVersion::verIPv4},
                                          {"b", "proxy-c", 1082, TOvIPVersion::verIPv4},
                                          {"c", "dest", 443, TOvIPVersion::verIPv6}}));
}

TEST(TransparentProxy, RefusesEveryLinkThatClosesACycle) {
  TChain chain;
  auto& a = chain.Add("a", "", 0);
  auto& b = chain.Add("b", "", 0);
  auto& c = chain.Add("c", "", 0);
  // Caught by hand rather than with EXPECT_THROW because the message is checked too, including the
  // class name at its front.
  try {
    a.SetChainedProxy(&a);
    FAIL() << "a link to itself was accepted";
  } catch (const EOvTransparentProxyCircularLink& E) {
    EXPECT_EQ(E.Message(), "TRecordingProxy: Circular links are not allowed");
  }
  // A refused link must leave the property as it was, here null.
  EXPECT_EQ(a.ChainedProxy(), nullptr);

  a.SetChainedProxy(&b);
  EXPECT_THROW(b.SetChainedProxy(&a), EOvTransparentProxyCircularLink);
  EXPECT_EQ(b.ChainedProxy(), nullptr);

  b.SetChainedProxy(&c);
  // The cycle would be a to b to c and back to a, so looking at the direct neighbour is not
  // enough; the check has to follow the chain from a down to c.
  EXPECT_THROW(c.SetChainedProxy(&a), EOvTransparentProxyCircularLink);
  EXPECT_EQ(c.ChainedProxy(), nullptr);
  // This replaces the link to b. Nothing leads from c back to a, so it is accepted even though b
  // still links to c.
  a.SetChainedProxy(&c);  // a shortcut is no cycle
  EXPECT_EQ(a.ChainedProxy(), &c);
}

TEST(TransparentProxy, ForgetsAChainedProxyThatIsDestroyed) {
  std::vector<THop> log;
  TRecordingProxy a("a", log);
  auto b = std::make_unique<TRecordingProxy>("b", log);
  auto c = std::make_unique<TRecordingProxy>("c", log);
  a.SetChainedProxy(b.get());
  a.SetChainedProxy(c.get());  // b is released: destroying it must not touch a
  b.reset();
  EXPECT_EQ(a.ChainedProxy(), c.get());
  // Destroying the proxy currently linked must clear the link in a. The Connect below would
  // otherwise follow a dangling pointer; instead it goes straight to the destination.
  c.reset();
  EXPECT_EQ(a.ChainedProxy(), nullptr);
  a.Connect(nullptr, "dest", 25, TOvIPVersion::verIPv4);
  EXPECT_EQ(log, (std::vector<THop>{{"a", "dest", 25, TOvIPVersion::verIPv4}}));
}

TEST(TransparentProxy, AssignCopiesTheServerSettingsOnly) {
  TChain chain;
  auto& source = chain.Add("source", "proxy.example", 1080);
  source.SetUsername("user");
  source.SetPassword("secret");
  source.SetIPVersion(TOvIPVersion::verIPv6);
  // Source and dest differ in enabled state and in chained proxy, so copying either one by mistake
  // would show in the last two expectations.
  source.SetEnabled(false);
  auto& other = chain.Add("other", "", 0);
  source.SetChainedProxy(&other);
  auto& dest = chain.Add("dest", "", 0);
  auto& kept = chain.Add("kept", "", 0);
  dest.SetChainedProxy(&kept);

  dest.Assign(&source);
  EXPECT_EQ(dest.Host(), "proxy.example");
  EXPECT_EQ(dest.Port(), 1080);
  EXPECT_EQ(dest.Username(), "user");
  EXPECT_EQ(dest.Password(), "secret");
  EXPECT_EQ(dest.IPVersion(), TOvIPVersion::verIPv6);
  EXPECT_EQ(dest.ChainedProxy(), &kept);
  EXPECT_TRUE(dest.Enabled());
}

TEST(TransparentProxy, ShortBindReachesTheFullBindOnTheWildcardAddress) {
  std::vector<THop> log;
  TRecordingProxy proxy("a", log);
  // Handler and port are all that is given; the address and IPv4 in the recorded call come from
  // the short overload, which ends up in the override above.
  proxy.Bind(nullptr, 1234);
  EXPECT_EQ(proxy.Binds, (std::vector<THop>{{"a", "0.0.0.0", 1234, TOvIPVersion::verIPv4}}));
}

TEST(TransparentProxy, BaseRefusesBindListenAndUDP) {
  std::vector<THop> log;
  TRecordingProxy proxy("a", log);
  // Sends the call on to the base class: short Bind, then the override, then the base Bind, which
  // raises before anything is recorded.
  proxy.FPassBindToBase = true;
  try {
    proxy.Bind(nullptr, 1234);
    FAIL() << "the base bind did not raise";
  } catch (const EOvTransparentProxyCantBind& E) {
    EXPECT_EQ(E.Message(), "Transparent proxy cannot bind.");
  }
  EXPECT_THROW(proxy.Listen(nullptr, 100), EOvTransparentProxyCantBind);

  // Arguments for the UDP calls below, which raise instead of using them.
  TOvBytes buffer;
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  try {
    proxy.OpenUDP(nullptr);
    FAIL() << "the base OpenUDP did not raise";
  } catch (const EOvTransparentProxyUDPNotSupported& E) {
    EXPECT_EQ(E.Message(), "UDP Not supported by this proxy.");
  }
  EXPECT_THROW(proxy.CloseUDP(nullptr), EOvTransparentProxyUDPNotSupported);
  EXPECT_THROW(proxy.RecvFromUDP(nullptr, buffer, ip, port, version, 0), EOvTransparentProxyUDPNotSupported);
  EXPECT_THROW(proxy.SendToUDP(nullptr, "h", 1, version, buffer), EOvTransparentProxyUDPNotSupported);
}

}  // namespace
}  // namespace ovry
