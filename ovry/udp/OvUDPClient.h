// OvUDPClient.h
#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvGlobal.h"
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
// A connected client whose datagram reached a port where nothing listens learns so from the
// peer's ICMP answer: its next receive raises EOvSocketError 10061.
//
// Threads: one thread at a time.
class TOvUDPClient : public TOvUDPBase {
public:
  explicit TOvUDPClient(TComponent* AOwner = nullptr);
  ~TOvUDPClient() override;

  // Disconnects first when connected, resolves Host (ostResolving, only for a name), fixes the
  // socket's peer, reports ostConnected and fires OnConnected. Raises what resolving, binding
  // and connecting raise; the client then stays not connected.
  virtual void Connect();
  // When connected: ostDisconnecting, closes the socket, OnDisconnected, ostDisconnected. The
  // next use opens a new socket.
  virtual void Disconnect();
  bool Connected() const;

  // Text or bytes as one datagram to the client's peer (Host:Port, or the connected peer).
  void Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  using TOvUDPBase::Send;
  // Connected: to the peer. Otherwise to Host:Port, resolving Host each time.
  void SendBuffer(const TOvBytes& ABuffer);
  using TOvUDPBase::SendBuffer;

  // Connected: one datagram from the peer only. Otherwise as the base.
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

  TNotifyEvent OnConnected;
  TNotifyEvent OnDisconnected;

protected:
  virtual void DoOnConnected();
  virtual void DoOnDisconnected();
  TOvSocketHandle* GetBinding() override;

private:
  // A setting of the socket changed: disconnect when connected, else close an open socket.
  void SocketSettingChanged();

  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FBoundPortMax = 0;
  bool FConnected = false;
};

}  // namespace ovry
