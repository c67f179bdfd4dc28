#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/ClassRef.h"

namespace ovry {

class TOvIOHandler;
class TOvSocketHandle;
class TOvCustomTransparentProxy;

// Class reference over the transparent proxies (created with their owner).
using TOvCustomTransparentProxyClass = TClassRef<TOvCustomTransparentProxy, TComponent*>;

// The abstract proxy through which a connection, a listening socket or a UDP socket reaches its
// peer without the code above it knowing. A socket I/O handler connects its socket to this proxy's
// Host:Port first and then calls Connect, which negotiates the tunnel to the real destination over
// that socket. Proxies can be chained: with an enabled ChainedProxy, this proxy's server is asked
// to reach the chained proxy's server, and the chained proxy negotiates the rest.
//
// Descendants say whether they are in use (GetEnabled) and speak their protocol (MakeConnection);
// binding, listening and UDP are optional and raise here. A proxy holds no connection state and is
// used by the thread that connects through it.
class TOvCustomTransparentProxy : public TOvComponent {
public:
  explicit TOvCustomTransparentProxy(TComponent* AOwner = nullptr);

  // Whether the proxy is to be used at all.
  bool Enabled() const { return GetEnabled(); }
  // Does nothing here; descendants that can be switched on and off override it.
  virtual void SetEnabled(bool AValue);

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& AValue) { FHost = AValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue) { FPassword = AValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  // The IP version used to reach the proxy server (verIPv4 by default).
  TOvIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TOvIPVersion AValue) { FIPVersion = AValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& AValue) { FUsername = AValue; }

  // The next proxy of the chain; referenced, not owned, cleared when it is destroyed.
  TOvCustomTransparentProxy* ChainedProxy() const { return FChainedProxy; }
  // Raises EOvTransparentProxyCircularLink (RSInterceptCircularLink with this proxy's class name),
  // changing nothing, when AValue or any proxy after it in its chain is this proxy.
  void SetChainedProxy(TOvCustomTransparentProxy* AValue);

  // Negotiates, over AIOHandler whose socket is already connected to this proxy's server, a
  // connection to AHost:APort, through the chain when ChainedProxy is enabled (each further hop
  // is asked for with verIPv4). Blocks for the negotiation; raises what the protocol raises.
  void Connect(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion);

  // Bind(AIOHandler, "0.0.0.0", APort, verIPv4).
  void Bind(TOvIOHandler* AIOHandler, uint16_t APort);
  // Asks the proxy server to listen for the caller. Raises EOvTransparentProxyCantBind here.
  virtual void Bind(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion);
  // True when a peer connected through the proxy within ATimeOut ms. Raises
  // EOvTransparentProxyCantBind here.
  virtual bool Listen(TOvIOHandler* AIOHandler, int32_t ATimeOut);

  // Datagrams through the proxy. Each raises EOvTransparentProxyUDPNotSupported here.
  virtual void OpenUDP(TOvSocketHandle* AHandle, const std::string& AHost = {}, uint16_t APort = 0,
                       TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  virtual void CloseUDP(TOvSocketHandle* AHandle);
  virtual int32_t RecvFromUDP(TOvSocketHandle* AHandle, TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                              TOvIPVersion& VIPVersion, int32_t AMSec = -1);
  virtual void SendToUDP(TOvSocketHandle* AHandle, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion,
                         const TOvBytes& ABuffer);

  // The class reference of this object's own class (each concrete proxy class returns
  // TOvCustomTransparentProxyClass::Of<itself>()): holders that keep their own copy of a proxy
  // given to them as a value create it through this.
  virtual const TOvCustomTransparentProxyClass* ProxyClass() const = 0;

  // From another proxy copies Host, Password, Port, IPVersion and Username (not ChainedProxy and
  // not Enabled); anything else goes to the inherited Assign.
  void Assign(TPersistent* ASource) override;

protected:
  virtual bool GetEnabled() const = 0;
  // Speaks the proxy protocol over AIOHandler so that the proxy server connects to AHost:APort.
  virtual void MakeConnection(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                              TOvIPVersion AIPVersion) = 0;

  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  std::string FHost;
  std::string FPassword;
  uint16_t FPort = 0;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
  std::string FUsername;
  TOvCustomTransparentProxy* FChainedProxy = nullptr;
};

// The one rule by which a component (AHolder) sets the transparent proxy it uses, kept in its
// VProxy with VImplicit telling whether AHolder made that proxy and owns it. A proxy that has an
// owner is referenced (with free notification); one without owner is a value, copied into an
// implicit proxy of its class owned by AHolder (the object passed in stays the caller's); null
// frees an implicit proxy or forgets a referenced one. Assigning the current proxy does nothing.
void SetHeldTransparentProxy(TComponent& AHolder, TOvCustomTransparentProxy*& VProxy, bool& VImplicit,
                             TOvCustomTransparentProxy* AValue);

}  // namespace ovry
