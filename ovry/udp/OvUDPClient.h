#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/udp/OvUDPBase.h"

namespace ovry {

// The UDP component of a program that talks to one peer (Host, Port) or sends to any host. Its
// datagram socket opens on first use, bound to BoundIP and BoundPort (or the first free port of
// BoundPortMin..BoundPortMax, highest first). Connect fixes the socket's peer, so that the plain
// SendBuffer(ABuffer) and ReceiveBuffer(ABuffer, AMSec) exchange datagrams with that peer only;
// the calls that name a host, or ask for the sender, address each datagram even when connected.
//
// Changing IPVersion, BoundIP, BoundPort, the port range or ReuseSocket closes an open socket
// (disconnecting first when connected), so the next use opens one with the new settings; changing
// Host or Port disconnects a connected client. Setting a value it already has changes nothing.
//
// With an enabled transparent proxy (a SOCKS 5 proxy: UDP ASSOCIATE) every datagram travels
// through the proxy's relay, to the host each call names; the association must be opened first
// (Connect or OpenProxy), or the data calls raise EOvMustUseOpenProxy. A proxy assigned but not
// enabled changes nothing.
//
// A connected client whose datagram reached a port where nothing listens learns so from the
// peer's ICMP answer: its next receive raises EOvSocketError 10061.
//
// Threads: one thread at a time.
class TOvUDPClient : public TOvUDPBase {
public:
  explicit TOvUDPClient(TComponent* AOwner = nullptr);
  ~TOvUDPClient() override;

  // Disconnects first when connected. With an enabled proxy opens its UDP association (no status,
  // no OnConnected); otherwise resolves Host (ostResolving, only for a name), fixes the socket's
  // peer, reports ostConnected and fires OnConnected. Raises what resolving, binding, connecting
  // or the proxy raise; the client then stays not connected.
  virtual void Connect();
  // When connected: ostDisconnecting, closes the proxy's association and the socket,
  // OnDisconnected, ostDisconnected. The next use opens a new socket.
  virtual void Disconnect();
  bool Connected() const;

  // Open / close the proxy's UDP association when a proxy is in use (nothing otherwise).
  void OpenProxy();
  void CloseProxy();

  // Text or bytes as one datagram to the client's peer (Host:Port, or the connected peer).
  void Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  using TOvUDPBase::Send;
  // Through the proxy: to Host:Port. Connected: to the peer. Otherwise to Host:Port, resolving
  // Host each time.
  void SendBuffer(const TOvBytes& ABuffer);
  void SendBuffer(const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion, const TOvBytes& ABuffer) override;
  void SendBuffer(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) override;

  // Through the proxy: the relay's next datagram (cut to ABuffer's size), with the sender it
  // names. Connected: one datagram from the peer only. Otherwise as the base.
  int32_t ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort, TOvIPVersion& VIPVersion,
                        int32_t AMSec = -1) override;
  int32_t ReceiveBuffer(TOvBytes& ABuffer, int32_t AMSec = -1) override;
  using TOvUDPBase::ReceiveBuffer;

  void SetHost(const std::string& AValue) override;
  void SetPort(uint16_t AValue) override;
  void SetIPVersion(TOvIPVersion AValue) override;
  void SetReuseSocket(TOvReuseSocket AValue) override;

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue);

  // The proxy used for datagrams. Reading it on a client without one creates a SOCKS proxy
  // owned by the client, whose version is none, so it is not enabled.
  TOvCustomTransparentProxy* TransparentProxy();
  // As TOvIOHandlerSocket takes a proxy (SetHeldTransparentProxy). Closes an open association
  // first.
  void SetTransparentProxy(TOvCustomTransparentProxy* AValue);

  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;

protected:
  virtual void DoOnConnected();
  virtual void DoOnDisconnected();
  TOvSocketHandle* GetBinding() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  // A proxy is assigned and enabled; never creates one.
  bool UseProxy() const;
  // With a proxy in use: raises EOvMustUseOpenProxy unless its association is open; true then.
  bool ThroughProxy() const;
  // A setting of the socket changed: disconnect when connected, else close an open socket.
  void SocketSettingChanged();

  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FBoundPortMax = 0;
  bool FProxyOpened = false;
  bool FConnected = false;
  TOvCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;
};

}  // namespace ovry
