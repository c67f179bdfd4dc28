#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

// A component that owns one raw IP socket and sends and receives whole datagrams on it, without
// an I/O handler or buffering. The socket is created on first use (a send, a receive or reading
// Binding) with the protocol number of the IP version in force and the time to live set by
// SetTTL; after its socket was closed, the next use creates a new one the same way.
//
// What Linux does with the defaults: Protocol 255 (raw IP) gives a socket that can only send, and
// sends with the IP header included (the caller builds it); ProtocolIPv6 0 cannot be opened
// (EPROTONOSUPPORT). Set the protocol to receive (1 ICMP, 58 ICMPv6, ...) before first use. A
// receive on IPv4 delivers the datagram with its IP header; on IPv6 it starts with the transport
// header, and the addresses and hop limit come from PacketInfo. IPv6 datagrams go out with port
// 0 (the system refuses any other there); IPv4 ignores the port.
//
// Errors: creating the socket without the CAP_NET_RAW right raises EOvSocketError 10013, with a
// protocol the system does not offer 10043, each with a message that says what is missing;
// resolution, send and receive failures are the stack's EOvSocketError. The component keeps its
// settings and binding after a failure.
//
// Threads: one thread at a time uses the component; CloseSocket may be called from any thread
// while another one waits in ReceiveBuffer, which then raises EOvConnClosedGracefully.
class TOvRawBase : public TOvComponent {
public:
  explicit TOvRawBase(TComponent* AOwner = nullptr);
  ~TOvRawBase() override;

  // The binding, after making sure its socket exists (see the class comment).
  TOvSocketHandle* Binding();
  // Waits up to ATimeOut ms (negative: ReceiveTimeout) for one datagram and copies it to the
  // start of VBuffer, which the caller sizes; bytes past the count keep their contents. Returns
  // the count; 0 when nothing came in time or VBuffer is empty (then no socket is created).
  // Fills PacketInfo: IPv4 the source only, IPv6 source, destination, interface and hop limit.
  int32_t ReceiveBuffer(TOvBytes& VBuffer, int32_t ATimeOut = -1);

  // Text is converted with AByteEncoding (null: the library default). The four overloads call one
  // another through the virtual table, so overriding the byte forms changes the text forms too.
  virtual void Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // One datagram to Host and Port.
  virtual void Send(const TOvBytes& AData);
  virtual void Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                    const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Resolves AHost for IPVersion and sends ABuffer as one datagram.
  virtual void Send(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer);

  // Closes the socket if one is open. Safe from any thread (see the class comment).
  void CloseSocket();

  // Time to live (IPv4) or unicast hop limit (IPv6): stored, and applied at once to an open
  // socket when it differs from the stored value.
  void SetTTL(int32_t AValue);
  int32_t TTL() const { return FTTL; }

  // What the system reported about the last received datagram.
  const TOvPacketInfo& PacketInfo() const { return *FPkt; }

  int32_t ReceiveTimeout() const { return FReceiveTimeout; }
  void SetReceiveTimeout(int32_t AValue) { FReceiveTimeout = AValue; }
  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue) { FHost = AValue; }

protected:
  // Creates the socket of ABinding for its IP version. The default opens a raw socket of
  // Protocol (IPv4) or ProtocolIPv6, asking on IPv6 for the destination and hop limit of every
  // datagram. Descendants may open another kind; the time to live is applied afterwards.
  virtual void AllocateBindingSocket(TOvSocketHandle& ABinding);
  // Opens a socket of ASocketType with AProtocol and raises the messages of the class comment
  // for a missing right or protocol.
  static void AllocateWithReason(TOvSocketHandle& ABinding, int32_t ASocketType, int32_t AProtocol);

  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  int32_t Protocol() const { return FProtocol; }
  void SetProtocol(int32_t AValue) { FProtocol = AValue; }
  int32_t ProtocolIPv6() const { return FProtocolIPv6; }
  void SetProtocolIPv6(int32_t AValue) { FProtocolIPv6 = AValue; }
  TOvIPVersion IPVersion() const { return FBinding->IPVersion(); }
  // Raises EOvCannotSetIPVersionWhenConnected for another version while the socket is open.
  void SetIPVersion(TOvIPVersion AValue) { FBinding->SetIPVersion(AValue); }

  TOvPacketInfo& Pkt() { return *FPkt; }

private:
  std::unique_ptr<TOvSocketHandle> FBinding;
  std::string FHost;
  uint16_t FPort = 0;
  int32_t FReceiveTimeout = 0;
  int32_t FProtocol = 255;
  int32_t FProtocolIPv6 = 0;
  int32_t FTTL = 128;
  std::unique_ptr<TOvPacketInfo> FPkt;
};

// The raw component with its settings public.
class TOvRawClient : public TOvRawBase {
public:
  explicit TOvRawClient(TComponent* AOwner = nullptr) : TOvRawBase(AOwner) {}

  using TOvRawBase::IPVersion;
  using TOvRawBase::Port;
  using TOvRawBase::Protocol;
  using TOvRawBase::ProtocolIPv6;
  using TOvRawBase::SetIPVersion;
  using TOvRawBase::SetPort;
  using TOvRawBase::SetProtocol;
  using TOvRawBase::SetProtocolIPv6;
};

}  // namespace ovry
