#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/Collection.h"

namespace ovry {

// One socket binding: a socket handle with its local and peer address, its IP version and the
// options the library manages (address reuse, broadcast, Nagle, time to live, multicast
// membership, keep-alive). Every socket call goes through GStack; the binding keeps what the
// stack reports back (addresses after bind, connect and accept) so callers can read it directly.
// A binding is a collection item, so components can carry a list of them (TOvSocketHandles).
//
// The binding owns its socket and closes it in CloseSocket and in its destructor.
//
// Threads: a binding is used by one thread at a time, except that CloseSocket may be called from
// any thread while another one is blocked in a call on the binding (Connect, Accept, Receive,
// Send, RecvFrom, Readable). The close shuts the socket down, which makes the blocked call return
// at once (Receive with 0, a wait as readable, a send or connect with an error, an accept with
// false), and leaves the binding without a handle. The descriptor itself is closed by the last
// call that was still using it, so no thread ever uses a descriptor number after it was closed
// and possibly handed out again. Unless an operation says otherwise, on a binding without a handle
// it acts on the invalid handle: counting operations return Ov_SOCKET_ERROR with 10038 in
// GStack->LastError(), the others raise EOvSocketError 10038.
class TOvSocketHandle : public TCollectionItem {
public:
  // A binding without a handle; with ACollection (a TOvSocketHandles) it joins it and takes its
  // DefaultPort.
  explicit TOvSocketHandle(TCollection* ACollection = nullptr);
  ~TOvSocketHandle() override;

  // Closes any socket of the binding, then creates a new one: Ov_SOCK_STREAM with protocol 0 for
  // TCP, Ov_SOCK_DGRAM for UDP, Ov_SOCK_RAW with the protocol number for raw sockets. Raises
  // EOvSocketError on failure.
  void AllocateSocket(int32_t ASocketType = Ov_SOCK_STREAM, int32_t AProtocol = 0);
  // Writes address reuse (on only for rusTrue), then binds to IP/Port; with Port 0 and both
  // ClientPortMin and ClientPortMax non-zero, to the first free port of that range, highest
  // first. IP and Port then hold the address the system chose. Raises EOvInvalidPortRange,
  // EOvCanNotBindPortInRange, or EOvCouldNotBindSocket (with the stack's error as inner one).
  void Bind();
  // Connects to PeerIP/PeerPort, blocking until done, then refreshes both addresses. Raises the
  // stack's EOvSocketError on failure, also when CloseSocket ended it from another thread.
  virtual void Connect();
  // Closes the socket, if the binding has one: the handle is forgotten at once, a thread blocked
  // on it is woken. Addresses, port range and option flags stay. Safe from any thread.
  virtual void CloseSocket();
  void Listen(int32_t AQueueCount = 5);
  // Ends the sending side (a half close) while receiving goes on; nothing once the socket is
  // closed, so that another thread's close never makes it reach a descriptor reused meanwhile.
  void ShutdownSend();
  // Takes a connection from the listening socket ASocket into this binding, closing any socket it
  // had first, unless that is ASocket itself (a binding accepting from its own listening socket
  // hands that one to the caller, who closes it). Blocks until a connection arrives. False when none could be taken (the
  // listening socket was closed or shut down).
  bool Accept(TOvStackSocketHandle ASocket);
  // As above, from the listening binding AListener, whose socket stays open for the duration of
  // the call even when another thread closes AListener (which then makes the call return false).
  // The accepted socket's type and Nagle state are taken from AListener, as the system copies
  // them, instead of being asked for: an option set on AListener's handle past the binding is
  // not seen.
  bool Accept(TOvSocketHandle& AListener);

  // Sends the text encoded with AByteEncoding (null: the library default); returns the count
  // taken, or Ov_SOCKET_ERROR (code in GStack->LastError()).
  int32_t Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Sends ASize bytes from AOffset (-1: up to the end); the count taken, or Ov_SOCKET_ERROR.
  int32_t Send(const TOvBytes& ABuffer, int32_t AOffset = 0, int32_t ASize = -1);
  // Sends up to ALength bytes from AData; the count taken, or Ov_SOCKET_ERROR.
  int32_t Send(const uint8_t* AData, int32_t ALength);
  // Receives into VBuffer (up to its length); the count, 0 when the peer closed (or the binding
  // was closed meanwhile), Ov_SOCKET_ERROR on failure.
  int32_t Receive(TOvBytes& VBuffer);
  // Receives up to ALength bytes into VData, as above.
  int32_t Receive(uint8_t* VData, int32_t ALength);
  // Sends the file AFileName (its first AByteCount bytes when >= 0) with AServeFile
  // (GServeFileProc) over the socket, which stays in use
  // for the whole transfer: a CloseSocket from another thread meanwhile shuts the socket down,
  // which ends the transfer with an error, but its descriptor stays open until AServeFile has
  // returned, so no byte of the file can reach a connection that got the same descriptor number.
  // Returns the bytes sent; raises what AServeFile raises (10038 on a binding without a handle).
  int64_t ServeFile(TOvServeFileProc AServeFile, const std::string& AFileName, int64_t AByteCount = -1);
  // One datagram to AIP:APort; raises EOvSocketError on failure.
  void SendTo(const std::string& AIP, uint16_t APort, const std::string& AData, TOvIPVersion AIPVersion,
              const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void SendTo(const std::string& AIP, uint16_t APort, const TOvBytes& ABuffer, TOvIPVersion AIPVersion);
  void SendTo(const std::string& AIP, uint16_t APort, const TOvBytes& ABuffer, int32_t AOffset, int32_t ASize,
              TOvIPVersion AIPVersion);
  // Receives one datagram into ABuffer and the sender's address; blocks until one arrives.
  int32_t RecvFrom(TOvBytes& ABuffer, std::string& VIP, uint16_t& VPort, TOvIPVersion& VIPVersion);
  // Receives one datagram into VBuffer with what the system reports about it (the stack's
  // ReceivePacket); blocks until one arrives unless ADontWait. Raises EOvSocketError on failure.
  int32_t ReceivePacket(TOvBytes& VBuffer, TOvPacketInfo& VPktInfo, bool ADontWait = false);
  // Takes the oldest queued error without waiting (the stack's ReceiveQueuedError); the count, or
  // Ov_SOCKET_ERROR when none is queued.
  int32_t ReceiveQueuedError(TOvBytes& VBuffer, TOvQueuedError& VError);
  // Asks for the arrival time of each datagram (the stack's SetReceiveTimestamps).
  void SetReceiveTimestamps(bool AEnabled);
  // Keeps ICMP errors about sent datagrams in the socket's error queue (the stack's
  // SetQueuedErrors).
  void SetQueuedErrors(bool AEnabled);
  // Lets only ICMP / ICMPv6 messages of these types reach a raw socket (the stack's SetIcmpFilter).
  void SetIcmpFilter(std::initializer_list<uint8_t> APassTypes);
  // One datagram into up to ALength bytes of VData, with the sender's address and the datagram's
  // full length (TOvStack::ReceiveDatagram); with ADontWait Ov_SOCKET_ERROR (10035) when none is
  // queued. A socket that another thread's close shut down reads as 0 bytes from nobody.
  int32_t ReceiveDatagram(uint8_t* VData, int32_t ALength, std::string& VIP, uint16_t& VPort,
                          TOvIPVersion& VIPVersion, int32_t& VDatagramLength, bool ADontWait);
  // Sends one datagram to AIP (empty: "255.255.255.255" for IPv4; IPv6 raises
  // EOvIPVersionUnsupported) with the broadcast option on for the send, then sets the option back
  // to BroadcastEnabled.
  void Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP = "",
                 const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  void Broadcast(const TOvBytes& AData, uint16_t APort, const std::string& AIP = "");

  // Waits up to AMSec ms (-1 and -2: without limit, 0: poll) for the socket to become readable.
  // On the main thread with a UI keep-alive object (GAntiFreeze) it waits in slices of the
  // object's idle time and lets it run between them. Raises EOvConnClosedGracefully when the
  // binding has no handle, also when another thread closes it during the wait.
  bool Readable(int32_t AMSec = -1);
  // One wait on the binding's socket set (-2: without limit, 0: poll), then one service call of
  // the UI keep-alive object.
  bool Select(int32_t ATimeout);
  // Forgets the handle (without closing it) and the peer address; with AResetLocal also the
  // local one. IPVersion goes back to verIPv4.
  void Reset(bool AResetLocal = true);
  // Store an address and version; nothing reaches the socket.
  void SetPeer(const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  void SetBinding(const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);

  void GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal);
  void SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal);
  // Read the local / peer address of the socket into IP, Port / PeerIP, PeerPort and IPVersion.
  void UpdateBindingLocal();
  void UpdateBindingPeer();
  // Join / leave a multicast group on the interface of the local IP.
  void AddMulticastMembership(const std::string& AGroupIP);
  void DropMulticastMembership(const std::string& AGroupIP);
  void SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval);
  // A send (and a file sent by the system) that hands no byte over for AMSec milliseconds fails
  // (EOvSocketError 10035), so that a peer that stops reading cannot hold a writer; 0: no limit.
  void SetSendTimeout(int32_t AMSec);
  // A receive that gets no byte for AMSec milliseconds fails (10035); 0: no limit. The value is
  // remembered for the socket, so setting it again costs nothing; a new socket starts with none.
  // Threads: the thread that receives.
  void SetReceiveTimeout(int32_t AMSec);
  int32_t ReceiveTimeout() const { return FReceiveTimeout.load(std::memory_order_relaxed); }
  void SetLoopBack(bool AValue);
  void SetMulticastTTL(uint8_t AValue);
  // Time to live (IPv4) or unicast hop limit (IPv6).
  void SetTTL(int32_t AValue);
  // Applies the Nagle choice to a stream socket (no-delay off when AEnabled); UseNagle is kept.
  void SetNagleOpt(bool AEnabled);

  // Moves AFrom's socket into this binding (closing a socket this one had), with its local and
  // peer address and IP version; AFrom is left without a socket. No call may be using AFrom.
  void TakeSocket(TOvSocketHandle& AFrom);
  // From another binding copies IP, Port, PeerIP, PeerPort and IPVersion, nothing else.
  void Assign(TPersistent* ASource) override;

  bool BroadcastEnabled() const { return FBroadcastEnabled; }
  void SetBroadcastEnabled(bool AValue);
  uint16_t ClientPortMin() const { return FClientPortMin; }
  void SetClientPortMin(uint16_t AValue) { FClientPortMin = AValue; }
  uint16_t ClientPortMax() const { return FClientPortMax; }
  void SetClientPortMax(uint16_t AValue) { FClientPortMax = AValue; }
  const std::string& IP() const { return FIP; }
  void SetIP(const std::string& AValue) { FIP = AValue; }
  TOvIPVersion IPVersion() const { return FIPVersion; }
  // Raises EOvCannotSetIPVersionWhenConnected for a different version while a handle exists.
  void SetIPVersion(TOvIPVersion AValue);
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t AValue) { FPort = AValue; }
  TOvReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TOvReuseSocket AValue) { FReuseSocket = AValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue);
  TOvStackSocketHandle Handle() const { return FHandle.load(); }
  bool HandleAllocated() const { return FHandleAllocated.load(); }
  const std::string& PeerIP() const { return FPeerIP; }
  uint16_t PeerPort() const { return FPeerPort; }
  // 1 stream, 2 datagram, 3 raw, read from the socket; 0 without a handle.
  int32_t SocketType() const { return FSocketType.load(); }
  bool OverLapped() const { return FOverLapped; }
  // Takes effect at the next AllocateSocket.
  void SetOverLapped(bool AValue) { FOverLapped = AValue; }

protected:
  // Shuts the socket down (the stack's Disconnect).
  virtual void Disconnect();
  // Installs AHandle (without closing the previous one) and reads its type and Nagle state.
  void SetHandle(TOvStackSocketHandle AHandle);
  // Installs AHandle, accepted from AListener, with the type and Nagle state it inherited.
  void SetAcceptedHandle(TOvStackSocketHandle AHandle, const TOvSocketHandle& AListener);
  // Binds to APort; false instead of an exception.
  bool TryBind(uint16_t APort);
  // Tries the client port range from the highest port down, one attempt each.
  bool BindPortReserved();
  void BroadcastEnabledChanged();
  void SetBroadcastFlag(bool AEnabled);

private:
  class THandleUse;

  // The part of SetHandle both kinds share; false without a handle. Under FConnectionHandle.
  bool InstallHandle(TOvStackSocketHandle AHandle);
  void SetNoDelayState(bool ANoDelay);
  // Accept from ASocket; with AListener (the binding of ASocket) the accepted socket's type and
  // Nagle state are taken from it instead of being read from the socket.
  bool AcceptFrom(TOvStackSocketHandle ASocket, const TOvSocketHandle* AListener);
  // The handle, counted as in use until ReleaseHandle; Ov_INVALID_SOCKET without a handle.
  TOvStackSocketHandle AcquireHandle();
  void ReleaseHandle(TOvStackSocketHandle AHandle);
  // Ends one counted use; the last one closes what a close left to it.
  void EndUse();
  // Closes AHandle now, or leaves it to the last call still using a handle. Both under
  // FConnectionHandle.
  void CloseWhenUnused(TOvStackSocketHandle AHandle);
  void ClosePendingIfUnused();
  // One readability wait of Readable.
  bool ReadableCheck(int32_t ATimeout);

  uint16_t FClientPortMin = 0;
  uint16_t FClientPortMax = 0;
  std::exception_ptr FLastBindFailure;  // why the last TryBind failed, for the range error
  std::atomic<TOvStackSocketHandle> FHandle{Ov_INVALID_SOCKET};
  std::atomic<bool> FHandleAllocated{false};
  std::string FIP;
  std::string FPeerIP;
  uint16_t FPort = 0;
  uint16_t FPeerPort = 0;
  std::unique_ptr<TOvSocketList> FReadSocketList;
  std::atomic<int32_t> FSocketType{0};
  bool FOverLapped = false;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
  // Serialises closing against the address update after a connect, and guards the pending closes.
  TOvCriticalSection FConnectionHandle;
  bool FBroadcastEnabled = false;
  std::atomic<int32_t> FReceiveTimeout{0};  // SO_RCVTIMEO of the socket; a close resets it
  bool FUseNagle = true;
  // TCP_NODELAY of the socket as last read or set through the binding (SetNagleOpt and SetSockOpt
  // included, which leave UseNagle alone): sockets accepted from this one start with it.
  std::atomic<bool> FNoDelay{false};
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
  std::atomic<int32_t> FUseCount{0};                // calls using a handle now
  std::vector<TOvStackSocketHandle> FPendingCloses;  // closed, waiting for those calls to end
  std::atomic<bool> FClosesPending{false};           // FPendingCloses holds a handle
};

// An event about one binding (servers' and multicast clients' OnBeforeBind).
using TOvSocketHandleEvent = std::function<void(TOvSocketHandle* AHandle)>;

// The bindings of a component (a server's listening addresses, a UDP server's sockets): an owned
// collection of TOvSocketHandle. New items get DefaultPort as their port.
class TOvSocketHandles : public TOwnedCollection {
public:
  explicit TOvSocketHandles(TPersistent* AOwner);

  TOvSocketHandle* Add();
  // The item whose Handle is AHandle, searching from the last item; null when none has it.
  TOvSocketHandle* BindingByHandle(TOvStackSocketHandle AHandle) const;
  TOvSocketHandle* Items(int32_t AIndex) const { return GetItem(AIndex); }
  void SetItems(int32_t AIndex, TOvSocketHandle* AValue) { SetItem(AIndex, AValue); }

  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }

protected:
  TOvSocketHandle* GetItem(int32_t AIndex) const;
  void SetItem(int32_t AIndex, TOvSocketHandle* AValue);

private:
  uint16_t FDefaultPort = 0;
};

}  // namespace ovry
