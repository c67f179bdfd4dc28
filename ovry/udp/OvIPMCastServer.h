#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvTextEncoding.h"
#include "ovry/udp/OvIPMCastBase.h"

namespace ovry {

// Sends datagrams to a multicast group (MulticastGroup:Port) through one datagram socket, bound
// to BoundIP:BoundPort when they are set, with a time-to-live (hop limit for IPv6) of TimeToLive
// and the loopback of its own datagrams to this host as Loopback says. A TimeToLive of 0 keeps
// the datagrams on this host. The socket opens on first use (Binding, Send, Active := true).
//
// Threads: one thread at a time.
class TOvIPMCastServer : public TOvIPMCastBase {
public:
  explicit TOvIPMCastServer(TComponent* AOwner = nullptr);
  ~TOvIPMCastServer() override;

  // The sending socket, opened first when it is not. Raises what opening and binding raise.
  TOvSocketHandle* Binding() { return GetBinding(); }

  // One datagram of the text (encoded with AByteEncoding, null: UTF-8) or of the bytes to the
  // group. Raises EOvMCastNotValidAddress, sending nothing, when the group is no group of
  // IPVersion, and the stack's EOvSocketError when the send fails.
  void Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Send(const TOvBytes& ABuffer);

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  // Applied at once to an open socket.
  bool Loopback() const { return FLoopback; }
  virtual void SetLoopback(bool AValue);
  uint8_t TimeToLive() const { return FTimeToLive; }
  virtual void SetTTL(uint8_t AValue);

protected:
  void CloseBinding() override;
  bool GetActive() override;
  TOvSocketHandle* GetBinding() override;
  // The datagram of ABuffer to AGroupIP:APort.
  void MulticastBuffer(const std::string& AGroupIP, uint16_t APort, const TOvBytes& ABuffer);

private:
  std::unique_ptr<TOvSocketHandle> FBinding;
  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  bool FLoopback = true;
  uint8_t FTimeToLive = 1;
};

}  // namespace ovry
