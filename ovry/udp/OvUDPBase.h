#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/udp/OvUDPErrors.h"

namespace ovry {

// The common part of the UDP client and the UDP server: their settings, the Active switch, and
// datagrams sent and received straight on one socket binding. There is no I/O handler and nothing
// is buffered between datagrams: one send is one datagram, one receive takes one datagram.
// Descendants create, open and bind the binding in GetBinding.
//
// Time-outs of the receives: -1 means ReceiveTimeout (whose 0 means no limit), -2 no limit, 0 do
// not wait, any other value milliseconds. A receive that times out returns 0 and clears the peer
// address (empty IP, port 0); so does a datagram of zero length, which it returns as 0 too.
//
// Receives never hand over part of a datagram as if it were whole: a datagram longer than the
// buffer leaves its first bytes in the buffer (the system drops the rest) and raises
// EOvUDPException (RSUDPDatagramTruncated, with both lengths); an empty buffer is refused before
// anything is received (RSUDPReceiveBufferEmpty), since it would silently consume a datagram.
// Resolution, send and receive failures raise the stack's EOvSocketError.
//
// Address reuse (ReuseSocket) stays off unless it is rusTrue: on a datagram socket it lets other
// sockets, of any user, bind the same port and take its datagrams, so several receivers on one
// port must ask for it with rusTrue.
//
// Threads: one thread at a time uses the component; the UDP server's listener threads read
// BufferSize, which may be changed meanwhile (it is read once per datagram).
class TOvUDPBase : public TOvComponent {
public:
  explicit TOvUDPBase(TComponent* AOwner = nullptr);
  ~TOvUDPBase() override;

  // True while the socket is open (descendants: while they are active). Setting it opens
  // (GetBinding) or closes (CloseBinding); while the host is loading it is only stored, and the
  // socket opens once loading has finished (Loaded).
  bool Active() { return GetActive(); }
  void SetActive(bool AValue);
  // The binding, opened first when it is not (GetBinding). Raises what opening raises.
  TOvSocketHandle* Binding() { return GetBinding(); }

  // Size of the buffer of ReceiveString and of the server's listeners, in bytes (8192).
  int32_t BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(int32_t AValue) { FBufferSize.store(AValue); }
  // Whether the socket may send broadcasts; applied at once while active.
  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  const std::string& Host() const { return GetHost(); }
  uint16_t Port() const { return GetPort(); }
  TOvIPVersion IPVersion() const { return GetIPVersion(); }
  int32_t ReceiveTimeout() const { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t AValue) { FReceiveTimeout = AValue; }
  TOvReuseSocket ReuseSocket() const { return FReuseSocket; }
  virtual void SetReuseSocket(TOvReuseSocket AValue) { FReuseSocket = AValue; }

  virtual void SetHost(const std::string& AValue) { FHost = AValue; }
  virtual void SetPort(uint16_t AValue) { FPort = AValue; }
  virtual void SetIPVersion(TOvIPVersion AValue) { FIPVersion = AValue; }

  // Text encoded with AByteEncoding (null: UTF-8) as one datagram to AHost:APort.
  void Send(const std::string& AHost, uint16_t APort, const std::string& AData,
            const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // ABuffer as one datagram to AHost:APort, resolving AHost for AIPVersion (IPVersion when not
  // given). Raises EOvSocketError (11001 unknown host, 10022 port 0, 10040 too long, ...).
  virtual void SendBuffer(const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion, const TOvBytes& ABuffer);
  virtual void SendBuffer(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer);

  // Blocks up to AMSec for one datagram, receives it into ABuffer (which must already have the
  // size of the largest datagram expected; it is not resized) and returns its length, with the
  // sender's address in the out-values. 0 for a time-out (peer cleared, VIPVersion unchanged).
  virtual int32_t ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                                TOvIPVersion& VIPVersion, int32_t AMSec = -1);
  virtual int32_t ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort, int32_t AMSec = -1);
  virtual int32_t ReceiveBuffer(TOvBytes& ABuffer, int32_t AMSec = -1);
  // One datagram into a buffer of BufferSize bytes, decoded with AByteEncoding; empty when none
  // came in time. A datagram longer than BufferSize raises (see above).
  std::string ReceiveString(int32_t AMSec = -1, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  std::string ReceiveString(std::string& VPeerIP, uint16_t& VPeerPort, int32_t AMSec = -1,
                            const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);

  // One datagram to AIP (empty: 255.255.255.255) on APort with the broadcast option on for the
  // send (TOvSocketHandle::Broadcast).
  void Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP = "",
                 const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Broadcast(const TOvBytes& AData, uint16_t APort, const std::string& AIP = "");

protected:
  // Frees the binding, closing its socket.
  virtual void CloseBinding();
  virtual bool GetActive();
  // Creates and opens the binding when needed; returns it.
  virtual TOvSocketHandle* GetBinding() = 0;
  virtual TOvIPVersion GetIPVersion() const { return FIPVersion; }
  virtual const std::string& GetHost() const { return FHost; }
  virtual uint16_t GetPort() const { return FPort; }
  // Gives the binding the BroadcastEnabled setting (when a binding exists).
  virtual void BroadcastEnabledChanged();
  void Loaded() override;

  // AMSec with -1 replaced by ReceiveTimeout, and a ReceiveTimeout of 0 by -2.
  int32_t EffectiveTimeout(int32_t AMSec) const;
  // The receive of ReceiveBuffer on ABinding: waits (at most AMSec after EffectiveTimeout), then
  // takes one datagram without blocking, waiting again for the time left after a readiness that
  // had no datagram behind it. Raises for an empty buffer and for a truncated datagram.
  static int32_t ReceiveDatagram(TOvSocketHandle& ABinding, TOvBytes& ABuffer, std::string& VPeerIP,
                                 uint16_t& VPeerPort, TOvIPVersion& VIPVersion, int32_t AMSec);

  std::unique_ptr<TOvSocketHandle> FBinding;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;

private:
  std::atomic<int32_t> FBufferSize{8192};
  bool FDsgnActive = false;
  std::string FHost;
  uint16_t FPort = 0;
  int32_t FReceiveTimeout = -2;
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
  bool FBroadcastEnabled = false;
};

// Raises EOvUDPException (RSUDPDatagramTruncated) when a datagram of ADatagramLength bytes did not
// fit the AReceived bytes that were kept of it.
void CheckDatagramWhole(int32_t AReceived, int32_t ADatagramLength);

}  // namespace ovry
