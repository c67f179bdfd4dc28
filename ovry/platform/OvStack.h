#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvTimeouts.h"
#include "ovry/rtl/Object.h"

namespace ovry {

// What the system reported about one received datagram (TOvStack::ReceivePacket): who sent it,
// the address and interface it arrived on, and its hop limit (time to live). The destination,
// interface and hop limit are only filled when the socket asked for them (options Ov_IP_PKTINFO /
// Ov_IP_RECVTTL at IP level, Ov_IPV6_PKTINFO / Ov_IPV6_HOPLIMIT at IPv6 level).
class TOvPacketInfo : public TObject {
public:
  // Clears every field: empty addresses, port, interface and hop limit 0, versions verIPv4.
  void Reset();

  const std::string& SourceIP() const { return FSourceIP; }
  void SetSourceIP(const std::string& AValue) { FSourceIP = AValue; }
  uint16_t SourcePort() const { return FSourcePort; }
  void SetSourcePort(uint16_t AValue) { FSourcePort = AValue; }
  TOvIPVersion SourceIPVersion() const { return FSourceIPVersion; }
  void SetSourceIPVersion(TOvIPVersion AValue) { FSourceIPVersion = AValue; }
  const std::string& DestIP() const { return FDestIP; }
  void SetDestIP(const std::string& AValue) { FDestIP = AValue; }
  TOvIPVersion DestIPVersion() const { return FDestIPVersion; }
  void SetDestIPVersion(TOvIPVersion AValue) { FDestIPVersion = AValue; }
  // Index of the interface the datagram arrived on; 0 when unknown.
  uint32_t DestInterface() const { return FDestInterface; }
  void SetDestInterface(uint32_t AValue) { FDestInterface = AValue; }
  // Time to live (IPv4) or hop limit (IPv6) of the received datagram; 0 when unknown.
  uint8_t HopLimit() const { return FHopLimit; }
  void SetHopLimit(uint8_t AValue) { FHopLimit = AValue; }
  // When the system received the datagram, in nanoseconds since 1970 (CLOCK_REALTIME); 0 when
  // unknown (the socket did not ask for receive times, TOvStack::SetReceiveTimestamps).
  int64_t ReceiveTime() const { return FReceiveTime; }
  void SetReceiveTime(int64_t AValue) { FReceiveTime = AValue; }

private:
  std::string FSourceIP;
  uint16_t FSourcePort = 0;
  TOvIPVersion FSourceIPVersion = TOvIPVersion::verIPv4;
  std::string FDestIP;
  TOvIPVersion FDestIPVersion = TOvIPVersion::verIPv4;
  uint32_t FDestInterface = 0;
  uint8_t FHopLimit = 0;
  int64_t FReceiveTime = 0;
};

// An error the system queued on a socket for a datagram the socket sent (the ICMP errors of a
// ping socket, TOvStack::ReceiveQueuedError).
struct TOvQueuedError {
  bool FromIcmp = false;   // the error came as an ICMP (IPv4) or ICMPv6 message
  uint8_t Type = 0;        // its type and code (when FromIcmp)
  uint8_t Code = 0;
  uint32_t Info = 0;       // the MTU of a too-big message, the pointer of a parameter problem
  std::string OffenderIP;  // who sent the message; empty when the system does not say
};

// A set of socket handles that can be waited on for readability (over poll). Thread-safe: one
// thread may add and remove handles while another waits; a wait watches the members present when
// it began. The set only holds numbers; it never opens or closes a socket.
class TOvSocketList : public TObject {
public:
  static std::unique_ptr<TOvSocketList> CreateSocketList();

  // Adds AHandle; a handle already present or the invalid handle is ignored.
  void Add(TOvStackSocketHandle AHandle);
  void Remove(TOvStackSocketHandle AHandle);
  void Clear();
  int32_t Count() const;
  // The member at AIndex (0-based, in the order of adding); raises EListError outside 0..Count-1.
  TOvStackSocketHandle Handles(int32_t AIndex) const;
  bool ContainsSocket(TOvStackSocketHandle AHandle) const;

  // Blocks until a member is readable (data, a pending connection, end of stream or an error) or
  // ATimeout ms have passed: -2 (any negative) waits without limit, 0 polls once. Returns true when
  // one is readable. An empty set is never readable and returns false at once. Raises
  // EOvSocketError (10038) when a member is not an open descriptor.
  bool SelectRead(int32_t ATimeout = Ov_TimeoutInfinite);
  // As SelectRead, and fills VSocketList (cleared first) with the readable members.
  bool SelectReadList(TOvSocketList& VSocketList, int32_t ATimeout = Ov_TimeoutInfinite);

private:
  // Waits on the members present now; adds the readable ones to VReadable when it is given.
  bool WaitReadable(int32_t ATimeout, TOvSocketList* VReadable);

  mutable std::mutex FLock;
  std::vector<TOvStackSocketHandle> FHandles;
};

// The socket stack: every socket call of the library goes through it (reached as GStack->...).
// It works over Linux sockets, IPv4 and IPv6, and speaks the Windows Sockets numbers of
// OvStackConsts.h: option levels and names are translated to Linux ones, and errors are reported
// as EOvSocketError carrying the Windows Sockets code (OvSocketErrors.h).
//
// Calls block as the underlying system call does (sockets are in blocking mode). Operations that
// return a count (Receive, Send) report a failure as Ov_SOCKET_ERROR with the code kept for the
// calling thread in LastError(), for CheckForSocketError; every other operation raises
// EOvSocketError on failure. Sends never raise SIGPIPE. Every IPv6 socket is IPv6-only, so an
// IPv4 and an IPv6 binding can share a port.
//
// Addresses given to Bind, Connect, SendTo and the multicast calls are literal addresses of the
// given IP version (names are turned into addresses with ResolveHost first); an empty local
// address means the wildcard. A literal of the other version raises 10047, any other text 10049.
//
// Thread-safe: the stack keeps no state besides the per-thread last error.
class TOvStack : public TObject {
public:
  // The use count: everything that relies on the stack registers a use while it lives. The stack
  // object itself lives for the whole process, so GStack stays valid in every case; the count
  // says whether anything is still using it.
  static void IncUsage();
  static void DecUsage();
  static int32_t UsageCount();

  // Creates a socket of ASocketType (Ov_SOCK_STREAM, Ov_SOCK_DGRAM, Ov_SOCK_RAW) and AProtocol
  // for AIPVersion. AOverlapped has no meaning on Linux and is ignored. Raises on failure.
  TOvStackSocketHandle NewSocket(int32_t ASocketType, int32_t AProtocol, TOvIPVersion AIPVersion,
                                 bool AOverlapped = false);
  // Closes AHandle. Never raises. A thread blocked on it is not woken: Disconnect first.
  void Close(TOvStackSocketHandle AHandle);

  void Bind(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
            TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  // Blocks until the connection is made or has failed; raises on failure.
  void Connect(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
               TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  // The two halves of Connect, for callers that must act between them: BeginConnect starts the
  // connection without blocking and returns true when it is still in progress (false when it was
  // made at once); EndConnect blocks until a connection in progress is made or has failed. Both
  // raise on failure and leave the socket in blocking mode.
  bool BeginConnect(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
                    TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  void EndConnect(TOvStackSocketHandle AHandle);
  void Listen(TOvStackSocketHandle AHandle, int32_t ABackLog);
  // Blocks until a connection arrives; returns its new handle and the peer's address. Returns
  // Ov_INVALID_SOCKET (code in LastError()) when no connection can be taken: the listening socket
  // was shut down or closed, or the connection was aborted before it was taken. Raises for a lack
  // of resources (too many open files, no memory).
  TOvStackSocketHandle Accept(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort);
  TOvStackSocketHandle Accept(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                              TOvIPVersion& VIPVersion);
  // Shuts the socket down in both directions, which wakes every thread blocked on it (receive,
  // send, accept, a pending connect, a readability wait). A socket that is not connected is not
  // an error. Does not close the handle.
  void Disconnect(TOvStackSocketHandle AHandle);
  // Shuts the sending side only (a TCP half close): the peer reads the end of the stream, while
  // what it sends can still be received. A socket that is not connected is not an error.
  void ShutdownSend(TOvStackSocketHandle AHandle);

  void GetSocketName(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort, TOvIPVersion& VIPVersion);
  void GetPeerName(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort, TOvIPVersion& VIPVersion);

  // Receives into VBuffer (up to its length, which the caller sets). Returns the count, 0 when the
  // peer closed, Ov_SOCKET_ERROR on failure.
  int32_t Receive(TOvStackSocketHandle AHandle, TOvBytes& VBuffer);
  // Receives up to ALength bytes into VData, as above.
  int32_t Receive(TOvStackSocketHandle AHandle, uint8_t* VData, int32_t ALength);
  // Sends ASize bytes of ABuffer from AOffset (-1: up to the end); returns the count taken, which
  // may be less, or Ov_SOCKET_ERROR on failure. Raises EOvRangeError for a range outside ABuffer.
  int32_t Send(TOvStackSocketHandle AHandle, const TOvBytes& ABuffer, int32_t AOffset = 0, int32_t ASize = -1);
  // Sends up to ALength bytes from AData, as above.
  int32_t Send(TOvStackSocketHandle AHandle, const uint8_t* AData, int32_t ALength);
  // Receives one datagram into VBuffer (up to its length) and the sender's address. Raises on
  // failure.
  int32_t ReceiveFrom(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, std::string& VIP, uint16_t& VPort,
                      TOvIPVersion& VIPVersion);
  // Receives one datagram into up to ALength bytes of VData, and the sender's address. The
  // datagram's full length goes to VDatagramLength: more than the count returned when the datagram
  // was longer than ALength and the system dropped its rest. With ADontWait it does not block and
  // returns Ov_SOCKET_ERROR (10035 in LastError()) when no datagram is queued. Raises on any other
  // failure (10061 on a connected socket whose peer's port was found closed).
  int32_t ReceiveDatagram(TOvStackSocketHandle AHandle, uint8_t* VData, int32_t ALength, std::string& VIP,
                          uint16_t& VPort, TOvIPVersion& VIPVersion, int32_t& VDatagramLength, bool ADontWait);
  // Sends one datagram of ASize bytes from AOffset (-1: up to the end); returns the count. Raises
  // on failure.
  int32_t SendTo(TOvStackSocketHandle AHandle, const TOvBytes& ABuffer, int32_t AOffset, int32_t ASize,
                 const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  // Receives one datagram into VBuffer and fills APktInfo (Reset first). Raises on failure; with
  // ADontWait it does not block and raises 10035 when no datagram is waiting.
  int32_t ReceivePacket(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, TOvPacketInfo& APktInfo,
                        bool ADontWait = false);
  // Takes the oldest error from the error queue of AHandle without waiting: the bytes of the
  // datagram it is about into VBuffer (up to its length) and the error into VError. Returns the
  // count, or Ov_SOCKET_ERROR (10035 in LastError()) when the queue is empty.
  int32_t ReceiveQueuedError(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, TOvQueuedError& VError);
  // Asks the system for the time each datagram arrived (ReceivePacket reports it).
  void SetReceiveTimestamps(TOvStackSocketHandle AHandle, bool AEnabled);
  // Keeps the ICMP errors about datagrams sent on AHandle in its error queue (on) or not (off).
  void SetQueuedErrors(TOvStackSocketHandle AHandle, bool AEnabled, TOvIPVersion AIPVersion);
  // On a raw ICMP (IPv4) or ICMPv6 socket: the system delivers only messages of the types in
  // APassTypes and drops the others before they reach the socket.
  void SetIcmpFilter(TOvStackSocketHandle AHandle, std::initializer_list<uint8_t> APassTypes,
                     TOvIPVersion AIPVersion);

  // Integer socket options by their Windows Sockets level and number (OvStackConsts.h). An option
  // this stack does not know raises EOvSocketError 10042.
  void GetSocketOption(TOvStackSocketHandle AHandle, int32_t ALevel, int32_t AOptName, int32_t& VOptVal);
  void SetSocketOption(TOvStackSocketHandle AHandle, int32_t ALevel, int32_t AOptName, int32_t AOptVal);
  // Keep-alive on or off; when on, the idle time before the first probe and the interval between
  // probes (milliseconds, rounded up to whole seconds, at least 1 s).
  void SetKeepAlive(TOvStackSocketHandle AHandle, bool AEnabled, int32_t ATimeMS, int32_t AInterval);
  // The longest a blocking send waits without handing a single byte to the system (AMSec; 0: no
  // limit). A send that waits longer fails with EWOULDBLOCK (10035); one that sent a part returns
  // its count.
  void SetSendTimeout(TOvStackSocketHandle AHandle, int32_t AMSec);
  // The longest a blocking receive waits for a byte (AMSec; 0: no limit); a receive that waits
  // longer fails with EWOULDBLOCK (10035).
  void SetReceiveTimeout(TOvStackSocketHandle AHandle, int32_t AMSec);
  void SetLoopback(TOvStackSocketHandle AHandle, bool AValue, TOvIPVersion AIPVersion);
  void SetMulticastTTL(TOvStackSocketHandle AHandle, uint8_t AValue, TOvIPVersion AIPVersion);
  // Joins / leaves AGroupIP on the interface with ALocalIP (empty or wildcard: the system's
  // choice; an IPv6 zone names the interface itself). A socket that joins receives only the
  // groups it joined itself (IP_MULTICAST_ALL / IPV6_MULTICAST_ALL off), not those that other
  // sockets of the host joined on the same port.
  void AddMulticastMembership(TOvStackSocketHandle AHandle, const std::string& AGroupIP, const std::string& ALocalIP,
                              TOvIPVersion AIPVersion);
  void DropMulticastMembership(TOvStackSocketHandle AHandle, const std::string& AGroupIP, const std::string& ALocalIP,
                               TOvIPVersion AIPVersion);

  // Computes the ICMP (IPv4) or ICMPv6 checksum of the message in VBuffer and stores it, in
  // network order, in the 16-bit field at AOffset. The ICMPv6 checksum covers the pseudo-header
  // with the source address the system will use for AIP (the socket's own address when it is
  // bound to one).
  void WriteChecksum(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, int32_t AOffset, const std::string& AIP,
                     uint16_t APort, TOvIPVersion AIPVersion);

  uint16_t HostToNet16(uint16_t AValue) const;
  uint32_t HostToNet32(uint32_t AValue) const;
  uint64_t HostToNet64(uint64_t AValue) const;
  TOvIPv6Address HostToNetIPv6(const TOvIPv6Address& AValue) const;
  uint16_t NetToHost16(uint16_t AValue) const;
  uint32_t NetToHost32(uint32_t AValue) const;
  uint64_t NetToHost64(uint64_t AValue) const;
  TOvIPv6Address NetToHostIPv6(const TOvIPv6Address& AValue) const;

  // The first address of AHost for AIPVersion, as text. A literal of that version is returned in
  // its usual form without a lookup; a literal of the other version raises 10047; other text goes
  // to the system resolver (hosts file, then DNS), whose failures raise EOvSocketError (11001 host
  // not found, 11002 temporary failure, ...). Text that can only be a malformed literal (digits
  // and dots, or containing a colon) raises 11001 without a lookup.
  std::string ResolveHost(const std::string& AHost, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  // Every address of AHost of both IP versions, in the resolver's order of preference (RFC 6724),
  // each once. A literal gives itself; failures raise as ResolveHost.
  std::vector<std::pair<std::string, TOvIPVersion>> ResolveHostAddresses(const std::string& AHost);
  // The host name registered for the literal address AIP; raises 11001 when there is none.
  std::string ReverseLookup(const std::string& AIP, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  // True when AIP is a literal IPv4 address in dotted-decimal form (four numbers 0..255). IPv6
  // text is recognised by MakeCanonicalIPv6Address.
  bool IsIP(const std::string& AIP) const;
  bool IsValidIPv4MulticastGroup(const std::string& AIP) const;
  bool IsValidIPv6MulticastGroup(const std::string& AIP) const;
  // Whether this machine can create sockets of the version (checked once).
  bool SupportsIPv4();
  bool SupportsIPv6();

  // The code of the last failure of a counting operation on this thread.
  int32_t LastError() const;
  // AResult of a counting operation: 0 when it is not negative; otherwise the thread's last
  // error code when it is one of AIgnore, and EOvSocketError for any other code.
  int32_t CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore = {});
  // Raises EOvSocketError for AErrorCode with the code's text.
  [[noreturn]] void RaiseSocketError(int32_t AErrorCode);
  // Raises EOvSocketError for the thread's last error.
  [[noreturn]] void RaiseLastSocketError();

private:
  static std::atomic<int32_t> FUsageCount;
};

// The process's socket stack: GStack->Connect(...). Always valid.
struct TOvStackAccess {
  TOvStack* operator->() const;
  TOvStack& operator*() const;
};
inline constexpr TOvStackAccess GStack{};

}  // namespace ovry
