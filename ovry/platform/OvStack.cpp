/*
 * Carries out the library's socket operations with Linux system calls while callers see Windows
 * Sockets option names and error numbers. Address text passes through MakeSockAddr into a socket
 * address, and SplitSockAddr turns addresses from the system back into text, port and version. A
 * failed system call is usually translated into a per-thread last error and raised as
 * EOvSocketError. Stream Receive and Send, and some outcomes of other calls, return an error value
 * instead; CheckForSocketError then has to run on the same thread before another call fails there.
 * TOvSocketList guards its handles with a lock but waits on a copy of them.
 */
#include "ovry/platform/OvStack.h"

#include <arpa/inet.h>
#include <endian.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvSocketErrors.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

namespace {

// One value per thread, so a failure on one thread cannot replace the code another is about to
// read. Success does not reset it, so it means something only right after a call that reported
// failure.
thread_local int32_t GLastError = 0;

int32_t SetLastErrorFromErrno(int AErrno) {
  GLastError = SocketErrorFromErrno(AErrno);
  return GLastError;
}

// errno is passed as an argument so that it is read before the translation runs. Where a close or
// a mode change has to come first, callers save it in a local, because those calls may overwrite
// it.
[[noreturn]] void RaiseErrno(int AErrno) { GStack->RaiseSocketError(SetLastErrorFromErrno(AErrno)); }

int Family(TOvIPVersion AIPVersion) { return AIPVersion == TOvIPVersion::verIPv6 ? AF_INET6 : AF_INET; }

// A socket address of either family.
struct TSockAddr {
  sockaddr_storage Storage{};
  // Starts as the full capacity, which calls that fill the address need to be told. MakeSockAddr
  // lowers it to the size of the one family for calls that read the address.
  socklen_t Length = sizeof(sockaddr_storage);

  sockaddr* Ptr() { return reinterpret_cast<sockaddr*>(&Storage); }
  const sockaddr* Ptr() const { return reinterpret_cast<const sockaddr*>(&Storage); }
  sockaddr_in& In4() { return *reinterpret_cast<sockaddr_in*>(&Storage); }
  sockaddr_in6& In6() { return *reinterpret_cast<sockaddr_in6*>(&Storage); }
};

bool ParseIPv4(const std::string& AText, in_addr& VAddr) {
  bool err = false;
  const uint32_t value = IPv4ToUInt32(AText, err);
  if (err) {
    return false;
  }
  // The parsed number has the first octet most significant in host order, while in_addr holds
  // network order.
  VAddr.s_addr = htonl(value);
  return true;
}

// IPv6 literal with an optional zone ("fe80::1%eth0" or "fe80::1%2").
bool ParseIPv6(const std::string& AText, in6_addr& VAddr, uint32_t& VScope) {
  const auto percent = AText.find('%');
  VScope = 0;
  if (percent != std::string::npos) {
    const std::string zone = AText.substr(percent + 1);
    // The zone is tried as an interface name first and as a number second. An empty zone, 0 or a
    // negative number is refused; a positive number is taken without checking that such an
    // interface exists.
    VScope = if_nametoindex(zone.c_str());
    if (VScope == 0) {
      const int32_t number = OvryStrToInt(zone, -1);
      if (number <= 0) {
        return false;
      }
      VScope = static_cast<uint32_t>(number);
    }
  }
  TOvIPv6Address groups{};
  bool err = false;
  // The zone has to be cut off because the address parser rejects '%'. Without a zone, percent is
  // npos and the whole text is taken.
  IPv6ToOvIPv6Address(std::string_view(AText).substr(0, percent), groups, err);
  if (err) {
    return false;
  }
  // Writes the high byte of each group first, so 0x2001 is stored as 0x20, 0x01 whatever the byte
  // order of the machine.
  for (size_t i = 0; i < groups.size(); ++i) {
    VAddr.s6_addr[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
    VAddr.s6_addr[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
  }
  return true;
}

bool IsLiteralOf(const std::string& AText, TOvIPVersion AIPVersion) {
  if (AIPVersion == TOvIPVersion::verIPv6) {
    in6_addr addr{};
    uint32_t scope = 0;
    return ParseIPv6(AText, addr, scope);
  }
  in_addr addr{};
  return ParseIPv4(AText, addr);
}

TOvIPVersion OtherVersion(TOvIPVersion AIPVersion) {
  return AIPVersion == TOvIPVersion::verIPv6 ? TOvIPVersion::verIPv4 : TOvIPVersion::verIPv6;
}

// The socket address for a literal AIP of AIPVersion; empty text is the wildcard when AWildcard.
// A literal of the other version raises 10047, anything else 10049.
TSockAddr MakeSockAddr(const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion, bool AWildcard) {
  TSockAddr result;
  // Empty text is accepted only where the caller allows it, for a local address. As a destination
  // it fails both parsers and ends in the error below.
  const bool wildcard = AWildcard && AIP.empty();
  if (AIPVersion == TOvIPVersion::verIPv6) {
    auto& in6 = result.In6();
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(APort);
    result.Length = sizeof(sockaddr_in6);
    if (wildcard) {
      in6.sin6_addr = in6addr_any;
      return result;
    }
    uint32_t scope = 0;
    if (ParseIPv6(AIP, in6.sin6_addr, scope)) {
      in6.sin6_scope_id = scope;
      return result;
    }
  } else {
    auto& in4 = result.In4();
    in4.sin_family = AF_INET;
    in4.sin_port = htons(APort);
    result.Length = sizeof(sockaddr_in);
    if (wildcard) {
      in4.sin_addr.s_addr = htonl(INADDR_ANY);
      return result;
    }
    if (ParseIPv4(AIP, in4.sin_addr)) {
      return result;
    }
  }
  const int32_t code = IsLiteralOf(AIP, OtherVersion(AIPVersion)) ? Ov_WSAEAFNOSUPPORT : Ov_WSAEADDRNOTAVAIL;
  GLastError = code;
  GStack->RaiseSocketError(code);
}

std::string IPv6Text(const in6_addr& AAddr, uint32_t AScope) {
  TOvIPv6Address groups{};
  for (size_t i = 0; i < groups.size(); ++i) {
    groups[i] = static_cast<uint16_t>((AAddr.s6_addr[2 * i] << 8) | AAddr.s6_addr[2 * i + 1]);
  }
  std::string text = IPv6AddressToStr(groups);
  // An interface that no longer has a name is printed by its number, a form ParseIPv6 reads back.
  if (AScope != 0) {
    char name[IF_NAMESIZE] = {};
    text += '%';
    text += if_indextoname(AScope, name) != nullptr ? std::string(name) : std::to_string(AScope);
  }
  return text;
}

std::string IPv4Text(const in_addr& AAddr) { return MakeUInt32IntoIPv4Address(ntohl(AAddr.s_addr)); }

void SplitSockAddr(const sockaddr* AAddr, std::string& VIP, uint16_t& VPort, TOvIPVersion& VIPVersion) {
  if (AAddr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(AAddr);
    VIP = IPv6Text(in6->sin6_addr, in6->sin6_scope_id);
    VPort = ntohs(in6->sin6_port);
    VIPVersion = TOvIPVersion::verIPv6;
    return;
  }
  if (AAddr->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(AAddr);
    VIP = IPv4Text(in4->sin_addr);
    VPort = ntohs(in4->sin_port);
    VIPVersion = TOvIPVersion::verIPv4;
    return;
  }
  // VIPVersion keeps the value the caller put in it, as there is no version to report.
  VIP.clear();  // an unnamed peer (an unbound datagram sender)
  VPort = 0;
}

void SetIntOption(TOvStackSocketHandle AHandle, int ALevel, int AName, int AValue) {
  if (setsockopt(AHandle, ALevel, AName, &AValue, sizeof AValue) != 0) {
    RaiseErrno(errno);
  }
}

void SetTimeOption(TOvStackSocketHandle AHandle, int AName, int32_t AMSec) {
  // A negative time becomes 0, which the kernel takes as no limit. 1500 ms gives 1 second and
  // 500000 microseconds.
  const int32_t msec = std::max(AMSec, 0);
  const timeval limit{msec / 1000, (msec % 1000) * 1000};
  if (setsockopt(AHandle, SOL_SOCKET, AName, &limit, sizeof limit) != 0) {
    RaiseErrno(errno);
  }
}

void SetBlocking(TOvStackSocketHandle AHandle, bool ABlocking) {
  const int flags = fcntl(AHandle, F_GETFL);
  if (flags < 0) {
    RaiseErrno(errno);
  }
  // Changes just the one flag and carries the others over. The second fcntl is skipped when the
  // mode is already the wanted one.
  const int wanted = ABlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && fcntl(AHandle, F_SETFL, wanted) != 0) {
    RaiseErrno(errno);
  }
}

// A Windows Sockets option and its Linux counterpart.
struct TOptionEntry {
  int32_t Level;
  int32_t Name;
  int LinuxLevel;
  int LinuxName;
};

// Setting Ov_IPV6_PKTINFO / Ov_IPV6_HOPLIMIT asks for the values with every datagram, which on
// Linux are the RECV options; the same holds for IPv4's packet information and time to live.
constexpr TOptionEntry COptions[] = {
    {Ov_SOL_SOCKET, Ov_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {Ov_SOL_SOCKET, Ov_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {Ov_SOL_SOCKET, Ov_SO_DONTROUTE, SOL_SOCKET, SO_DONTROUTE},
    {Ov_SOL_SOCKET, Ov_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
    {Ov_SOL_SOCKET, Ov_SO_OOBINLINE, SOL_SOCKET, SO_OOBINLINE},
    {Ov_SOL_SOCKET, Ov_SO_SNDBUF, SOL_SOCKET, SO_SNDBUF},
    {Ov_SOL_SOCKET, Ov_SO_RCVBUF, SOL_SOCKET, SO_RCVBUF},
    {Ov_SOL_SOCKET, Ov_SO_ERROR, SOL_SOCKET, SO_ERROR},
    {Ov_SOL_SOCKET, Ov_SO_TYPE, SOL_SOCKET, SO_TYPE},
    {Ov_IPPROTO_TCP, Ov_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    {Ov_IPPROTO_IP, Ov_IP_HDRINCL, IPPROTO_IP, IP_HDRINCL},
    {Ov_IPPROTO_IP, Ov_IP_TOS, IPPROTO_IP, IP_TOS},
    {Ov_IPPROTO_IP, Ov_IP_TTL, IPPROTO_IP, IP_TTL},
    {Ov_IPPROTO_IP, Ov_IP_MULTICAST_TTL, IPPROTO_IP, IP_MULTICAST_TTL},
    {Ov_IPPROTO_IP, Ov_IP_MULTICAST_LOOP, IPPROTO_IP, IP_MULTICAST_LOOP},
    {Ov_IPPROTO_IP, Ov_IP_PKTINFO, IPPROTO_IP, IP_PKTINFO},
    {Ov_IPPROTO_IP, Ov_IP_RECVTTL, IPPROTO_IP, IP_RECVTTL},
    {Ov_IPPROTO_IPv6, Ov_IPV6_UNICAST_HOPS, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
    {Ov_IPPROTO_IPv6, Ov_IPV6_MULTICAST_HOPS, IPPROTO_IPV6, IPV6_MULTICAST_HOPS},
    {Ov_IPPROTO_IPv6, Ov_IPV6_MULTICAST_LOOP, IPPROTO_IPV6, IPV6_MULTICAST_LOOP},
    {Ov_IPPROTO_IPv6, Ov_IPV6_PKTINFO, IPPROTO_IPV6, IPV6_RECVPKTINFO},
    {Ov_IPPROTO_IPv6, Ov_IPV6_HOPLIMIT, IPPROTO_IPV6, IPV6_RECVHOPLIMIT},
    {Ov_IPPROTO_IPv6, Ov_IPV6_V6ONLY, IPPROTO_IPV6, IPV6_V6ONLY},
};

// Translates a Windows Sockets option by a search of the table. A pair that is not listed is
// refused before any system call, because the same numbers could name a different option on Linux.
// The reference stays valid, as the table is static.
const TOptionEntry& FindOption(int32_t ALevel, int32_t AName) {
  for (const auto& entry : COptions) {
    if (entry.Level == ALevel && entry.Name == AName) {
      return entry;
    }
  }
  GLastError = Ov_WSAENOPROTOOPT;
  GStack->RaiseSocketError(Ov_WSAENOPROTOOPT);
}

// Text that is no host name and no valid literal: only digits and dots, or anything with a colon.
bool IsMalformedLiteral(const std::string& AText) {
  // Expects text that already failed as a literal of both versions; a valid address would match
  // these tests too. Without this check getaddrinfo would accept shortened forms such as "127.1".
  // Empty text counts as malformed here.
  if (AText.find(':') != std::string::npos) {
    return true;
  }
  return std::all_of(AText.begin(), AText.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// The ones' complement sum of AData as 16-bit big-endian words, added to ASum.
uint32_t ChecksumAdd(const uint8_t* AData, size_t ALength, uint32_t ASum) {
  // Carries gather in the upper half of the sum until ChecksumFold. 64 KiB of data adds at most
  // 32768 * 65535, just under 2^31, so none is lost.
  for (size_t i = 0; i + 1 < ALength; i += 2) {
    ASum += static_cast<uint32_t>((AData[i] << 8) | AData[i + 1]);
  }
  if (ALength % 2 != 0) {
    // An odd last byte is the high half of a word padded with zero. When several blocks are
    // chained, only the last one may therefore have an odd length.
    ASum += static_cast<uint32_t>(AData[ALength - 1] << 8);
  }
  return ASum;
}

uint16_t ChecksumFold(uint32_t ASum) {
  // Adding the carry can produce another one, hence the loop: 0x1FFFF folds to 0x10000, then to
  // 0x0001, and the result is 0xFFFE.
  while ((ASum >> 16) != 0) {
    ASum = (ASum & 0xFFFF) + (ASum >> 16);
  }
  return static_cast<uint16_t>(~ASum & 0xFFFF);
}

// The source address the system uses towards ADest: the socket's own when it is bound to one,
// else what routing picks (a datagram socket connected to ADest; connecting sends nothing).
in6_addr IPv6SourceFor(TOvStackSocketHandle AHandle, const sockaddr_in6& ADest) {
  TSockAddr own;
  if (getsockname(AHandle, own.Ptr(), &own.Length) == 0 && own.Storage.ss_family == AF_INET6 &&
      !IN6_IS_ADDR_UNSPECIFIED(&own.In6().sin6_addr)) {
    return own.In6().sin6_addr;
  }
  // A separate socket is connected because connecting AHandle itself would restrict it to this one
  // peer.
  const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    RaiseErrno(errno);
  }
  sockaddr_in6 target = ADest;
  if (target.sin6_port == 0) {
    target.sin6_port = htons(9);  // any port routes the same; the kernel refuses port 0 here
  }
  TSockAddr local;
  const bool ok = connect(probe, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
                  getsockname(probe, local.Ptr(), &local.Length) == 0;
  // Saved before close, which may change errno. The value is used only when ok is false.
  const int error = errno;
  close(probe);
  if (!ok) {
    RaiseErrno(error);
  }
  return local.In6().sin6_addr;
}

unsigned InterfaceIndexOf(const std::string& ALocalIP) {
  in6_addr wanted{};
  uint32_t scope = 0;
  // 0 leaves the choice of interface to the system. That is the answer for empty text, for text
  // that is no IPv6 address and for an address no interface carries.
  if (ALocalIP.empty() || !ParseIPv6(ALocalIP, wanted, scope)) {
    return 0;
  }
  // A zone already names the interface, so "fe80::1%2" gives 2 without a search.
  if (scope != 0 || IN6_IS_ADDR_UNSPECIFIED(&wanted)) {
    return scope;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return 0;
  }
  unsigned index = 0;
  // The first match ends the loop by making index non-zero. ifa_addr is tested because an
  // interface may be listed without an address.
  for (const ifaddrs* it = list; it != nullptr && index == 0; it = it->ifa_next) {
    if (it->ifa_addr != nullptr && it->ifa_addr->sa_family == AF_INET6 &&
        IN6_ARE_ADDR_EQUAL(&reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr, &wanted)) {
      index = if_nametoindex(it->ifa_name);
    }
  }
  freeifaddrs(list);
  return index;
}

void ChangeMembership(TOvStackSocketHandle AHandle, const std::string& AGroupIP, const std::string& ALocalIP,
                      TOvIPVersion AIPVersion, bool AJoin) {
  // By default Linux hands a socket datagrams of groups that other sockets on the host have
  // joined. Switching this off before the join limits it to its own groups. Leaving a group needs
  // no such step.
  if (AJoin) {
    if (AIPVersion == TOvIPVersion::verIPv6) {
      SetIntOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0);
    } else {
      SetIntOption(AHandle, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    }
  }
  if (AIPVersion == TOvIPVersion::verIPv6) {
    ipv6_mreq request{};
    request.ipv6mr_multiaddr = MakeSockAddr(AGroupIP, 0, AIPVersion, false).In6().sin6_addr;
    request.ipv6mr_interface = InterfaceIndexOf(ALocalIP);
    if (setsockopt(AHandle, IPPROTO_IPV6, AJoin ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                   sizeof request) != 0) {
      RaiseErrno(errno);
    }
    return;
  }
  ip_mreq request{};
  request.imr_multiaddr = MakeSockAddr(AGroupIP, 0, AIPVersion, false).In4().sin_addr;
  // Empty text is allowed here, unlike for the group, and becomes the wildcard, which lets the
  // system pick the interface.
  request.imr_interface = MakeSockAddr(ALocalIP, 0, AIPVersion, true).In4().sin_addr;
  if (setsockopt(AHandle, IPPROTO_IP, AJoin ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request, sizeof request) !=
      0) {
    RaiseErrno(errno);
  }
}

// A datagram socket needs no special rights, and creating one sends nothing. Any failure counts as
// "not supported", also a passing one such as a lack of descriptors.
bool CanCreateSocket(int AFamily) {
  const int handle = socket(AFamily, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return false;
  }
  close(handle);
  return true;
}

// Byte counts are returned as int32_t, so a larger buffer is offered to the system only up to
// INT32_MAX.
size_t ClampedLength(size_t ALength) { return std::min<size_t>(ALength, INT32_MAX); }

// What recvmsg fills for one datagram received into a buffer: the sender's address and room for
// the ancillary data (packet information, hop limit, receive time, a queued error with its
// offender). Points into itself, so it is neither copied nor moved.
struct TReceiveMessage {
  // Keeps the raw pointer of VBuffer, so the buffer must not be resized while this object is in
  // use. The kernel overwrites the name and control lengths with what it filled in, so one object
  // serves one received message.
  explicit TReceiveMessage(TOvBytes& VBuffer) : Data{VBuffer.data(), ClampedLength(VBuffer.size())} {
    Message.msg_name = From.Ptr();
    Message.msg_namelen = From.Length;
    Message.msg_iov = &Data;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
  }
  TReceiveMessage(const TReceiveMessage&) = delete;
  TReceiveMessage& operator=(const TReceiveMessage&) = delete;

  TSockAddr From;
  iovec Data;
  // Aligned because the CMSG macros read the record headers in place.
  alignas(cmsghdr) uint8_t Control[512];
  msghdr Message{};
};

}  // namespace

// --- TOvPacketInfo

void TOvPacketInfo::Reset() { *this = TOvPacketInfo(); }

// --- TOvSocketList

std::unique_ptr<TOvSocketList> TOvSocketList::CreateSocketList() { return std::make_unique<TOvSocketList>(); }

void TOvSocketList::Add(TOvStackSocketHandle AHandle) {
  std::lock_guard guard(FLock);
  // The invalid handle and duplicates are ignored without an error, so a handle is held at most
  // once.
  if (AHandle != Ov_INVALID_SOCKET && std::find(FHandles.begin(), FHandles.end(), AHandle) == FHandles.end()) {
    FHandles.push_back(AHandle);
  }
}

void TOvSocketList::Remove(TOvStackSocketHandle AHandle) {
  std::lock_guard guard(FLock);
  // Does nothing for a handle that is not in the list. The socket itself is not closed.
  FHandles.erase(std::remove(FHandles.begin(), FHandles.end(), AHandle), FHandles.end());
}

void TOvSocketList::Clear() {
  std::lock_guard guard(FLock);
  FHandles.clear();
}

int32_t TOvSocketList::Count() const {
  std::lock_guard guard(FLock);
  return static_cast<int32_t>(FHandles.size());
}

TOvStackSocketHandle TOvSocketList::Handles(int32_t AIndex) const {
  std::lock_guard guard(FLock);
  // Check and access share one lock. A loop up to Count can still get this exception when another
  // thread removes a handle between the two calls.
  if (AIndex < 0 || AIndex >= static_cast<int32_t>(FHandles.size())) {
    throw EListError(LoadResFormat(SListIndexError, {AIndex}));
  }
  return FHandles[static_cast<size_t>(AIndex)];
}

bool TOvSocketList::ContainsSocket(TOvStackSocketHandle AHandle) const {
  std::lock_guard guard(FLock);
  return std::find(FHandles.begin(), FHandles.end(), AHandle) != FHandles.end();
}

bool TOvSocketList::SelectRead(int32_t ATimeout) { return WaitReadable(ATimeout, nullptr); }

bool TOvSocketList::SelectReadList(TOvSocketList& VSocketList, int32_t ATimeout) {
  // Cleared before the wait, so it is empty after a time-out. It must be a different list from
  // this one, whose handles would otherwise be gone before they are copied.
  VSocketList.Clear();
  return WaitReadable(ATimeout, &VSocketList);
}

bool TOvSocketList::WaitReadable(int32_t ATimeout, TOvSocketList* VReadable) {
  std::vector<pollfd> fds;
  {
    // The handles are copied and the lock is released before poll, so other threads can add and
    // remove handles during a long wait. Such changes count from the next call on.
    std::lock_guard guard(FLock);
    fds.reserve(FHandles.size());
    for (const auto handle : FHandles) {
      fds.push_back(pollfd{handle, POLLIN | POLLPRI, 0});
    }
  }
  // Returns at once even with a negative time-out, because a poll on nothing would have no socket
  // to wake it.
  if (fds.empty()) {
    return false;
  }
  using TClock = std::chrono::steady_clock;
  // Fixed once, so that a retry after a signal waits only for the rest: of 500 ms interrupted
  // after 200, about 300 remain. A negative ATimeout leaves wait at -1, which means no limit.
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeout, 0));
  int count = 0;
  for (;;) {
    int wait = -1;
    if (ATimeout >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      wait = static_cast<int>(std::max<int64_t>(left, 0));
    }
    count = poll(fds.data(), fds.size(), wait);
    if (count >= 0) {
      break;
    }
    if (errno != EINTR) {
      RaiseErrno(errno);
    }
  }
  for (const auto& fd : fds) {
    // poll reports a closed descriptor as an event, not as a failure of the call, so it is turned
    // into an error here.
    if ((fd.revents & POLLNVAL) != 0) {
      GLastError = Ov_WSAENOTSOCK;
      GStack->RaiseSocketError(Ov_WSAENOTSOCK);
    }
    // Any event counts, including the error and hang-up events poll adds by itself: a read on such
    // a socket returns at once with the error or the end of the stream.
    if (fd.revents != 0 && VReadable != nullptr) {
      VReadable->Add(fd.fd);
    }
  }
  return count > 0;
}

// --- TOvStack

std::atomic<int32_t> TOvStack::FUsageCount{0};

void TOvStack::IncUsage() { ++FUsageCount; }
void TOvStack::DecUsage() { --FUsageCount; }
int32_t TOvStack::UsageCount() { return FUsageCount.load(); }

TOvStack* TOvStackAccess::operator->() const { return &**this; }

// The static is initialised once even when several threads arrive together, and it is ready
// however early a static constructor asks for it. operator-> goes through here too.
TOvStack& TOvStackAccess::operator*() const {
  // Never destroyed: sockets closed by static destructors at exit may still need it.
  static TOvStack* const stack = new TOvStack;
  return *stack;
}

TOvStackSocketHandle TOvStack::NewSocket(int32_t ASocketType, int32_t AProtocol, TOvIPVersion AIPVersion,
                                         bool /*AOverlapped*/) {
  // SOCK_CLOEXEC takes effect with the creation itself, leaving no moment in which a program
  // started by another thread could inherit the descriptor. ASocketType is passed on as it is, so
  // it has to use the system's numbers.
  const int handle = socket(Family(AIPVersion), ASocketType | SOCK_CLOEXEC, AProtocol);
  if (handle < 0) {
    RaiseErrno(errno);
  }
  // One socket per IP version: without this an IPv6 wildcard socket would also take the IPv4
  // port. Raw sockets are bound to their protocol at creation and always IPv6-only.
  if (AIPVersion == TOvIPVersion::verIPv6 && ASocketType != Ov_SOCK_RAW) {
    const int on = 1;
    if (setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      // The caller never receives this handle, so it is closed here before the error is raised.
      const int error = errno;
      close(handle);
      RaiseErrno(error);
    }
  }
  return handle;
}

void TOvStack::Close(TOvStackSocketHandle AHandle) {
  if (AHandle != Ov_INVALID_SOCKET) {
    // Not repeated after an error: by then the same number may belong to a socket another thread
    // has just opened.
    close(AHandle);  // on Linux the descriptor is released even when close reports an error
  }
}

void TOvStack::Bind(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion) {
  const TSockAddr addr = MakeSockAddr(AIP, APort, AIPVersion, true);
  if (bind(AHandle, addr.Ptr(), addr.Length) != 0) {
    RaiseErrno(errno);
  }
}

void TOvStack::Connect(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
                       TOvIPVersion AIPVersion) {
  // False means the connection is already complete and the socket is blocking again, so there is
  // nothing left to finish.
  if (BeginConnect(AHandle, AIP, APort, AIPVersion)) {
    EndConnect(AHandle);
  }
}

bool TOvStack::BeginConnect(TOvStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
                            TOvIPVersion AIPVersion) {
  const TSockAddr addr = MakeSockAddr(AIP, APort, AIPVersion, false);
  // Done after the address is built, so a bad literal raises without touching the mode of the
  // socket.
  SetBlocking(AHandle, false);
  if (connect(AHandle, addr.Ptr(), addr.Length) == 0) {
    SetBlocking(AHandle, true);
    return false;
  }
  const int error = errno;
  // An interrupted connect goes on in the background just like one in progress, and calling
  // connect again would report an error. The socket stays non-blocking until EndConnect.
  if (error == EINPROGRESS || error == EINTR) {
    return true;
  }
  SetBlocking(AHandle, true);
  RaiseErrno(error);
}

void TOvStack::EndConnect(TOvStackSocketHandle AHandle) {
  pollfd fd{AHandle, POLLOUT, 0};
  // Has no time limit of its own. Shutting the socket down from another thread ends the wait, and
  // the peer check at the end then reports it.
  while (poll(&fd, 1, -1) < 0) {
    if (errno != EINTR) {
      const int error = errno;
      SetBlocking(AHandle, true);
      RaiseErrno(error);
    }
  }
  // Restored before the outcome is read, so the errors raised below also leave a blocking socket.
  SetBlocking(AHandle, true);
  int error = 0;
  socklen_t length = sizeof error;
  // Being writable only means that the attempt is over. SO_ERROR tells how it ended and is cleared
  // by reading it.
  if (getsockopt(AHandle, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    RaiseErrno(errno);
  }
  if (error != 0) {
    RaiseErrno(error);
  }
  TSockAddr peer;
  if (getpeername(AHandle, peer.Ptr(), &peer.Length) != 0) {
    RaiseErrno(errno);  // woken without a connection and without an error: it was shut down
  }
}

void TOvStack::Listen(TOvStackSocketHandle AHandle, int32_t ABackLog) {
  if (listen(AHandle, ABackLog) != 0) {
    RaiseErrno(errno);
  }
}

TOvStackSocketHandle TOvStack::Accept(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort) {
  TOvIPVersion version = TOvIPVersion::verIPv4;
  return Accept(AHandle, VIP, VPort, version);
}

TOvStackSocketHandle TOvStack::Accept(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                                      TOvIPVersion& VIPVersion) {
  for (;;) {
    // Created anew for each attempt, so Length is back at full capacity.
    TSockAddr peer;
    const int handle = accept4(AHandle, peer.Ptr(), &peer.Length, SOCK_CLOEXEC);
    if (handle >= 0) {
      SplitSockAddr(peer.Ptr(), VIP, VPort, VIPVersion);
      return handle;
    }
    const int error = errno;
    if (error == EINTR) {
      continue;
    }
    SetLastErrorFromErrno(error);
    // Running out of descriptors or memory is raised. Other failures, such as a client that left
    // before it was accepted or a listening socket that was shut down, return Ov_INVALID_SOCKET
    // with the code in LastError and leave the output arguments unchanged.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      RaiseSocketError(GLastError);
    }
    return Ov_INVALID_SOCKET;
  }
}

void TOvStack::Disconnect(TOvStackSocketHandle AHandle) {
  // A socket that is not connected has nothing to shut down, so that error is dropped. The
  // descriptor stays open until Close.
  if (shutdown(AHandle, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    RaiseErrno(errno);
  }
}

void TOvStack::ShutdownSend(TOvStackSocketHandle AHandle) {
  // The receiving side stays open, so what the peer still sends can be read.
  if (shutdown(AHandle, SHUT_WR) != 0 && errno != ENOTCONN) {
    RaiseErrno(errno);
  }
}

void TOvStack::GetSocketName(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                             TOvIPVersion& VIPVersion) {
  TSockAddr addr;
  if (getsockname(AHandle, addr.Ptr(), &addr.Length) != 0) {
    RaiseErrno(errno);
  }
  SplitSockAddr(addr.Ptr(), VIP, VPort, VIPVersion);
}

void TOvStack::GetPeerName(TOvStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                           TOvIPVersion& VIPVersion) {
  TSockAddr addr;
  if (getpeername(AHandle, addr.Ptr(), &addr.Length) != 0) {
    RaiseErrno(errno);
  }
  SplitSockAddr(addr.Ptr(), VIP, VPort, VIPVersion);
}

int32_t TOvStack::Receive(TOvStackSocketHandle AHandle, TOvBytes& VBuffer) {
  return Receive(AHandle, VBuffer.data(), static_cast<int32_t>(ClampedLength(VBuffer.size())));
}

int32_t TOvStack::Receive(TOvStackSocketHandle AHandle, uint8_t* VData, int32_t ALength) {
  for (;;) {
    // 0 means the peer has finished sending, or that ALength was not positive. Failures, including
    // an expired receive time-out, come back as Ov_SOCKET_ERROR and are not raised.
    const ssize_t count = recv(AHandle, VData, static_cast<size_t>(std::max(ALength, 0)), 0);
    if (count >= 0) {
      return static_cast<int32_t>(count);
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return Ov_SOCKET_ERROR;
    }
  }
}

int32_t TOvStack::Send(TOvStackSocketHandle AHandle, const TOvBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  const int32_t length = OvryLength(ABuffer, ASize, AOffset);
  return Send(AHandle, ABuffer.data() + AOffset, length);
}

int32_t TOvStack::Send(TOvStackSocketHandle AHandle, const uint8_t* AData, int32_t ALength) {
  const uint8_t* data = AData;
  const int32_t length = std::max(ALength, 0);
  for (;;) {
    // MSG_NOSIGNAL turns a write to a connection the peer has closed into an ordinary error;
    // otherwise SIGPIPE would end the process by default. The count may be smaller than length,
    // and the caller then has to send the rest.
    const ssize_t count = send(AHandle, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (count >= 0) {
      return static_cast<int32_t>(count);
    }
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return Ov_SOCKET_ERROR;
    }
  }
}

int32_t TOvStack::ReceiveFrom(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, std::string& VIP, uint16_t& VPort,
                              TOvIPVersion& VIPVersion) {
  for (;;) {
    TSockAddr from;
    // If the system supplies no sender address, this family makes SplitSockAddr report empty text
    // and port 0.
    from.Storage.ss_family = AF_UNSPEC;
    // A datagram longer than the buffer is cut without notice; ReceiveDatagram is the call that
    // reports the full length. Errors are raised here, unlike in Receive.
    const ssize_t count = recvfrom(AHandle, VBuffer.data(), ClampedLength(VBuffer.size()), 0, from.Ptr(), &from.Length);
    if (count >= 0) {
      SplitSockAddr(from.Ptr(), VIP, VPort, VIPVersion);
      return static_cast<int32_t>(count);
    }
    if (errno != EINTR) {
      RaiseErrno(errno);
    }
  }
}

int32_t TOvStack::ReceiveDatagram(TOvStackSocketHandle AHandle, uint8_t* VData, int32_t ALength, std::string& VIP,
                                  uint16_t& VPort, TOvIPVersion& VIPVersion, int32_t& VDatagramLength,
                                  bool ADontWait) {
  for (;;) {
    TSockAddr from;
    from.Storage.ss_family = AF_UNSPEC;
    iovec data{VData, static_cast<size_t>(std::max(ALength, 0))};
    msghdr message{};
    message.msg_name = from.Ptr();
    message.msg_namelen = from.Length;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // MSG_TRUNC makes a datagram socket return the datagram's real length, also when it was cut.
    const ssize_t length = recvmsg(AHandle, &message, MSG_TRUNC | (ADontWait ? MSG_DONTWAIT : 0));
    if (length >= 0) {
      SplitSockAddr(from.Ptr(), VIP, VPort, VIPVersion);
      // A datagram of 1500 bytes read into room for 512 sets VDatagramLength to 1500 and returns
      // 512, so a cut shows as the first being larger than the second.
      VDatagramLength = static_cast<int32_t>(std::min<ssize_t>(length, INT32_MAX));
      return std::min(VDatagramLength, std::max(ALength, 0));
    }
    // An empty queue is a normal result only for a caller that did not want to wait. In a waiting
    // call the same errno means that the receive time-out expired, and it is raised.
    if (ADontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SetLastErrorFromErrno(errno);
      return Ov_SOCKET_ERROR;
    }
    if (errno != EINTR) {
      RaiseErrno(errno);
    }
  }
}

int32_t TOvStack::SendTo(TOvStackSocketHandle AHandle, const TOvBytes& ABuffer, int32_t AOffset, int32_t ASize,
                         const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion) {
  const int32_t length = OvryLength(ABuffer, ASize, AOffset);
  // Converted once before the loop, so a bad literal raises before anything is sent.
  const TSockAddr to = MakeSockAddr(AIP, APort, AIPVersion, false);
  for (;;) {
    const ssize_t count =
        sendto(AHandle, ABuffer.data() + AOffset, static_cast<size_t>(length), MSG_NOSIGNAL, to.Ptr(), to.Length);
    if (count >= 0) {
      return static_cast<int32_t>(count);
    }
    if (errno != EINTR) {
      RaiseErrno(errno);
    }
  }
}

int32_t TOvStack::ReceivePacket(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, TOvPacketInfo& APktInfo,
                                bool ADontWait) {
  // Reset first, so that no value of an earlier packet survives where this one brings none.
  APktInfo.Reset();
  TReceiveMessage received(VBuffer);
  msghdr& message = received.Message;
  ssize_t count = 0;
  // With ADontWait an empty queue is raised as an error, where ReceiveDatagram returns
  // Ov_SOCKET_ERROR.
  while ((count = recvmsg(AHandle, &message, ADontWait ? MSG_DONTWAIT : 0)) < 0) {
    if (errno != EINTR) {
      RaiseErrno(errno);
    }
  }
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  SplitSockAddr(received.From.Ptr(), ip, port, version);
  APktInfo.SetSourceIP(ip);
  APktInfo.SetSourcePort(port);
  APktInfo.SetSourceIPVersion(version);
  // A first value taken from the sender, replaced below when the packet information is present.
  APktInfo.SetDestIPVersion(version);
  // These records arrive only for options switched on beforehand: packet information and hop limit
  // through SetSocketOption, the time through SetReceiveTimestamps. Otherwise the fields keep
  // their reset values.
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
    int hops = 0;
    if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // Copied out because the data of a record need not be aligned for the structure.
      std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
      APktInfo.SetDestIP(IPv4Text(info.ipi_addr));
      APktInfo.SetDestIPVersion(TOvIPVersion::verIPv4);
      APktInfo.SetDestInterface(static_cast<uint32_t>(info.ipi_ifindex));
    } else if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(cmsg), sizeof info);
      // Scope 0 keeps the zone out of the text; the interface is reported separately as a number.
      APktInfo.SetDestIP(IPv6Text(info.ipi6_addr, 0));
      APktInfo.SetDestIPVersion(TOvIPVersion::verIPv6);
      APktInfo.SetDestInterface(info.ipi6_ifindex);
    } else if (cmsg->cmsg_level == SOL_SOCKET && cmsg->cmsg_type == SCM_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(cmsg), sizeof stamp);
      // Whole nanoseconds: 2 seconds and 5 nanoseconds give 2000000005.
      APktInfo.SetReceiveTime(static_cast<int64_t>(stamp.tv_sec) * 1000000000 + stamp.tv_nsec);
    } else if ((cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_TTL) ||
               (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_HOPLIMIT)) {
      std::memcpy(&hops, CMSG_DATA(cmsg), sizeof hops);
      APktInfo.SetHopLimit(static_cast<uint8_t>(hops));
    }
  }
  return static_cast<int32_t>(count);
}

int32_t TOvStack::ReceiveQueuedError(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, TOvQueuedError& VError) {
  VError = TOvQueuedError();
  TReceiveMessage received(VBuffer);
  msghdr& message = received.Message;
  ssize_t count = 0;
  // Reads the socket's error queue, which is filled only after SetQueuedErrors. It does not wait:
  // an empty queue gives Ov_SOCKET_ERROR with the code in LastError. The bytes placed in VBuffer
  // come from the datagram that caused the error.
  while ((count = recvmsg(AHandle, &message, MSG_ERRQUEUE | MSG_DONTWAIT)) < 0) {
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return Ov_SOCKET_ERROR;
    }
  }
  for (cmsghdr* cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
    const bool ipv4 = cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_RECVERR;
    const bool ipv6 = cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_RECVERR;
    if (!ipv4 && !ipv6) {
      continue;
    }
    sock_extended_err error{};
    std::memcpy(&error, CMSG_DATA(cmsg), sizeof error);
    // Errors raised by the local system also come through this queue. For those FromIcmp is false,
    // and Type and Code must not be read as ICMP numbers.
    VError.FromIcmp = error.ee_origin == SO_EE_ORIGIN_ICMP || error.ee_origin == SO_EE_ORIGIN_ICMP6;
    VError.Type = error.ee_type;
    VError.Code = error.ee_code;
    VError.Info = error.ee_info;
    // The offender's address follows the error record in the same message.
    const size_t offset = sizeof(sock_extended_err);
    // cmsg_len includes the header, so subtracting the empty length leaves the bytes of data. The
    // copy below is limited by both this room and the size of offender.
    const size_t room = cmsg->cmsg_len - CMSG_LEN(0);
    // Zeroed, so an offender the kernel left unspecified ends as empty text.
    sockaddr_storage offender{};
    if (room > offset) {
      std::memcpy(&offender, CMSG_DATA(cmsg) + offset, std::min(room - offset, sizeof offender));
      std::string ip;
      uint16_t port = 0;
      TOvIPVersion version = TOvIPVersion::verIPv4;
      SplitSockAddr(reinterpret_cast<const sockaddr*>(&offender), ip, port, version);
      VError.OffenderIP = ip;
    }
  }
  return static_cast<int32_t>(count);
}

void TOvStack::SetReceiveTimestamps(TOvStackSocketHandle AHandle, bool AEnabled) {
  SetIntOption(AHandle, SOL_SOCKET, SO_TIMESTAMPNS, AEnabled ? 1 : 0);
}

void TOvStack::SetQueuedErrors(TOvStackSocketHandle AHandle, bool AEnabled, TOvIPVersion AIPVersion) {
  if (AIPVersion == TOvIPVersion::verIPv6) {
    SetIntOption(AHandle, IPPROTO_IPV6, IPV6_RECVERR, AEnabled ? 1 : 0);
  } else {
    SetIntOption(AHandle, IPPROTO_IP, IP_RECVERR, AEnabled ? 1 : 0);
  }
}

void TOvStack::SetIcmpFilter(TOvStackSocketHandle AHandle, std::initializer_list<uint8_t> APassTypes,
                             TOvIPVersion AIPVersion) {
  if (AIPVersion == TOvIPVersion::verIPv6) {
    icmp6_filter filter{};
    // Starts with all types blocked and then opens the listed ones, so an empty list lets nothing
    // through.
    ICMP6_FILTER_SETBLOCKALL(&filter);
    for (const uint8_t type : APassTypes) {
      ICMP6_FILTER_SETPASS(type, &filter);
    }
    if (setsockopt(AHandle, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) {
      RaiseErrno(errno);
    }
    return;
  }
  // A set bit drops its type; the kernel filters only types 0 to 31.
  icmp_filter filter{~0u};
  for (const uint8_t type : APassTypes) {
    // Higher types have no bit in the filter, and shifting by 32 or more would be undefined.
    // Passing types 0 and 11 leaves 0xFFFFF7FE.
    if (type < 32) {
      filter.data &= ~(1u << type);
    }
  }
  if (setsockopt(AHandle, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
    RaiseErrno(errno);
  }
}

void TOvStack::GetSocketOption(TOvStackSocketHandle AHandle, int32_t ALevel, int32_t AOptName, int32_t& VOptVal) {
  const TOptionEntry& option = FindOption(ALevel, AOptName);
  int value = 0;
  socklen_t length = sizeof value;
  // Reading SO_ERROR also clears it, so asking again gives 0 unless a new error has occurred.
  if (getsockopt(AHandle, option.LinuxLevel, option.LinuxName, &value, &length) != 0) {
    RaiseErrno(errno);
  }
  // A pending error is reported in the same numbers as every other error.
  VOptVal = (option.LinuxName == SO_ERROR && option.LinuxLevel == SOL_SOCKET && value != 0)
                ? SocketErrorFromErrno(value)
                : value;
}

void TOvStack::SetSocketOption(TOvStackSocketHandle AHandle, int32_t ALevel, int32_t AOptName, int32_t AOptVal) {
  const TOptionEntry& option = FindOption(ALevel, AOptName);
  SetIntOption(AHandle, option.LinuxLevel, option.LinuxName, AOptVal);
}

void TOvStack::SetKeepAlive(TOvStackSocketHandle AHandle, bool AEnabled, int32_t ATimeMS, int32_t AInterval) {
  SetIntOption(AHandle, SOL_SOCKET, SO_KEEPALIVE, AEnabled ? 1 : 0);
  // The two times have no effect while keep-alive is off, so they are left as they were.
  if (!AEnabled) {
    return;
  }
  // Linux takes whole seconds and refuses 0, so the time is rounded up to at least 1: 1500 ms
  // gives 2, 30000 gives 30, and 0 or less gives 1.
  const auto seconds = [](int32_t AMS) { return std::max(1, (std::max(AMS, 0) + 999) / 1000); };
  SetIntOption(AHandle, IPPROTO_TCP, TCP_KEEPIDLE, seconds(ATimeMS));
  SetIntOption(AHandle, IPPROTO_TCP, TCP_KEEPINTVL, seconds(AInterval));
}

void TOvStack::SetSendTimeout(TOvStackSocketHandle AHandle, int32_t AMSec) {
  SetTimeOption(AHandle, SO_SNDTIMEO, AMSec);
}

void TOvStack::SetReceiveTimeout(TOvStackSocketHandle AHandle, int32_t AMSec) {
  SetTimeOption(AHandle, SO_RCVTIMEO, AMSec);
}

void TOvStack::SetLoopback(TOvStackSocketHandle AHandle, bool AValue, TOvIPVersion AIPVersion) {
  // On Linux this acts on the sending socket: it decides whether the group members on its own host
  // get a copy of what it sends.
  if (AIPVersion == TOvIPVersion::verIPv6) {
    SetIntOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, AValue ? 1 : 0);
  } else {
    SetIntOption(AHandle, IPPROTO_IP, IP_MULTICAST_LOOP, AValue ? 1 : 0);
  }
}

void TOvStack::SetMulticastTTL(TOvStackSocketHandle AHandle, uint8_t AValue, TOvIPVersion AIPVersion) {
  if (AIPVersion == TOvIPVersion::verIPv6) {
    SetIntOption(AHandle, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, AValue);
  } else {
    SetIntOption(AHandle, IPPROTO_IP, IP_MULTICAST_TTL, AValue);
  }
}

void TOvStack::AddMulticastMembership(TOvStackSocketHandle AHandle, const std::string& AGroupIP,
                                      const std::string& ALocalIP, TOvIPVersion AIPVersion) {
  ChangeMembership(AHandle, AGroupIP, ALocalIP, AIPVersion, true);
}

void TOvStack::DropMulticastMembership(TOvStackSocketHandle AHandle, const std::string& AGroupIP,
                                       const std::string& ALocalIP, TOvIPVersion AIPVersion) {
  ChangeMembership(AHandle, AGroupIP, ALocalIP, AIPVersion, false);
}

void TOvStack::WriteChecksum(TOvStackSocketHandle AHandle, TOvBytes& VBuffer, int32_t AOffset, const std::string& AIP,
                             uint16_t APort, TOvIPVersion AIPVersion) {
  if (OvryLength(VBuffer, 2, AOffset) < 2) {
    throw EOvRangeError(LoadResFormat(RSByteRangeError, {AOffset, 2, static_cast<int32_t>(VBuffer.size())}));
  }
  // The field counts as zero in the sum. Its old content would otherwise be included and spoil the
  // result.
  VBuffer[static_cast<size_t>(AOffset)] = 0;
  VBuffer[static_cast<size_t>(AOffset) + 1] = 0;
  uint32_t sum = 0;
  // An ICMPv6 checksum also covers the two addresses, the length and the protocol number, while
  // ICMP over IPv4 sums the message alone and ignores AIP here. VBuffer has to hold exactly the
  // message, since its whole size is used as the length.
  if (AIPVersion == TOvIPVersion::verIPv6) {
    const sockaddr_in6 dest = MakeSockAddr(AIP, APort, AIPVersion, false).In6();
    const in6_addr source = IPv6SourceFor(AHandle, dest);
    // In network order because ChecksumAdd reads the bytes as big-endian words.
    const uint32_t length = htonl(static_cast<uint32_t>(VBuffer.size()));
    const uint8_t nextHeader[4] = {0, 0, 0, IPPROTO_ICMPV6};
    sum = ChecksumAdd(source.s6_addr, sizeof source.s6_addr, sum);
    sum = ChecksumAdd(dest.sin6_addr.s6_addr, sizeof dest.sin6_addr.s6_addr, sum);
    sum = ChecksumAdd(reinterpret_cast<const uint8_t*>(&length), sizeof length, sum);
    sum = ChecksumAdd(nextHeader, sizeof nextHeader, sum);
  }
  // The message comes last because it alone may have an odd length. For 08 00 00 00 00 01 00 01
  // over IPv4 the sum is 0x0802 and the checksum 0xF7FD.
  const uint16_t checksum = ChecksumFold(ChecksumAdd(VBuffer.data(), VBuffer.size(), sum));
  VBuffer[static_cast<size_t>(AOffset)] = static_cast<uint8_t>(checksum >> 8);
  VBuffer[static_cast<size_t>(AOffset) + 1] = static_cast<uint8_t>(checksum & 0xFF);
}

// On a little-endian machine 0x1234 becomes 0x3412; on a big-endian one nothing changes. Both
// directions are the same swap.
uint16_t TOvStack::HostToNet16(uint16_t AValue) const { return htobe16(AValue); }
uint32_t TOvStack::HostToNet32(uint32_t AValue) const { return htobe32(AValue); }
uint64_t TOvStack::HostToNet64(uint64_t AValue) const { return htobe64(AValue); }
uint16_t TOvStack::NetToHost16(uint16_t AValue) const { return be16toh(AValue); }
uint32_t TOvStack::NetToHost32(uint32_t AValue) const { return be32toh(AValue); }
uint64_t TOvStack::NetToHost64(uint64_t AValue) const { return be64toh(AValue); }

TOvIPv6Address TOvStack::HostToNetIPv6(const TOvIPv6Address& AValue) const {
  TOvIPv6Address result{};
  // Swaps the bytes inside each group; the order of the groups stays.
  std::transform(AValue.begin(), AValue.end(), result.begin(), [](uint16_t AGroup) { return htobe16(AGroup); });
  return result;
}

TOvIPv6Address TOvStack::NetToHostIPv6(const TOvIPv6Address& AValue) const {
  TOvIPv6Address result{};
  std::transform(AValue.begin(), AValue.end(), result.begin(), [](uint16_t AGroup) { return be16toh(AGroup); });
  return result;
}

std::string TOvStack::ResolveHost(const std::string& AHost, TOvIPVersion AIPVersion) {
  // A literal needs no lookup. Passing it through a socket address and back gives its canonical
  // text, "::1" for "0:0:0:0:0:0:0:1".
  if (IsLiteralOf(AHost, AIPVersion)) {
    std::string ip;
    uint16_t port = 0;
    TOvIPVersion version = AIPVersion;
    const TSockAddr addr = MakeSockAddr(AHost, 0, AIPVersion, false);
    SplitSockAddr(addr.Ptr(), ip, port, version);
    return ip;
  }
  if (IsLiteralOf(AHost, OtherVersion(AIPVersion))) {
    GLastError = Ov_WSAEAFNOSUPPORT;
    RaiseSocketError(Ov_WSAEAFNOSUPPORT);
  }
  // Has to follow both literal checks, since a valid IPv4 address also consists of digits and dots
  // only.
  if (AHost.empty() || IsMalformedLiteral(AHost)) {
    GLastError = Ov_WSAHOST_NOT_FOUND;
    RaiseSocketError(Ov_WSAHOST_NOT_FOUND);
  }
  addrinfo hints{};
  hints.ai_family = Family(AIPVersion);
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(AHost.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    // errno is read right after the call, because a system failure in the resolver leaves its
    // reason there.
    GLastError = result != 0 ? SocketErrorFromResolver(result, errno) : Ov_WSAHOST_NOT_FOUND;
    RaiseSocketError(GLastError);
  }
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = AIPVersion;
  // Takes the first address the resolver returned. The text is copied out before the list is
  // freed.
  SplitSockAddr(found->ai_addr, ip, port, version);
  freeaddrinfo(found);
  return ip;
}

std::vector<std::pair<std::string, TOvIPVersion>> TOvStack::ResolveHostAddresses(const std::string& AHost) {
  for (const TOvIPVersion version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    if (IsLiteralOf(AHost, version)) {
      return {{ResolveHost(AHost, version), version}};
    }
  }
  if (AHost.empty() || IsMalformedLiteral(AHost)) {
    GLastError = Ov_WSAHOST_NOT_FOUND;
    RaiseSocketError(Ov_WSAHOST_NOT_FOUND);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(AHost.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    GLastError = result != 0 ? SocketErrorFromResolver(result, errno) : Ov_WSAHOST_NOT_FOUND;
    RaiseSocketError(GLastError);
  }
  std::vector<std::pair<std::string, TOvIPVersion>> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Skipping other families means SplitSockAddr sets the version of every entry that is kept.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
      continue;
    }
    std::pair<std::string, TOvIPVersion> address;
    uint16_t port = 0;
    SplitSockAddr(entry->ai_addr, address.first, port, address.second);
    // Text and version are compared together. Entries are appended as they come, so the resolver's
    // order of preference is kept.
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(std::move(address));
    }
  }
  freeaddrinfo(found);
  return addresses;
}

std::string TOvStack::ReverseLookup(const std::string& AIP, TOvIPVersion AIPVersion) {
  const TSockAddr addr = MakeSockAddr(AIP, 0, AIPVersion, false);
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
  // as if it were the name.
  const int result = getnameinfo(addr.Ptr(), addr.Length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  if (result != 0) {
    GLastError = SocketErrorFromResolver(result, errno);
    RaiseSocketError(GLastError);
  }
  return host;
}

// Covers IPv4 only: "::1" gives false.
bool TOvStack::IsIP(const std::string& AIP) const { return IsValidIPv4(AIP); }

bool TOvStack::IsValidIPv4MulticastGroup(const std::string& AIP) const {
  in_addr addr{};
  return ParseIPv4(AIP, addr) && IN_MULTICAST(ntohl(addr.s_addr));
}

bool TOvStack::IsValidIPv6MulticastGroup(const std::string& AIP) const {
  in6_addr addr{};
  uint32_t scope = 0;
  return ParseIPv6(AIP, addr, scope) && IN6_IS_ADDR_MULTICAST(&addr);
}

bool TOvStack::SupportsIPv4() {
  // Tested at the first call and kept for the life of the process, so a later change of the
  // system's configuration goes unnoticed.
  static const bool supported = CanCreateSocket(AF_INET);
  return supported;
}

bool TOvStack::SupportsIPv6() {
  static const bool supported = CanCreateSocket(AF_INET6);
  return supported;
}

int32_t TOvStack::LastError() const { return GLastError; }

int32_t TOvStack::CheckForSocketError(int32_t AResult, std::initializer_list<int32_t> AIgnore) {
  // Byte counts and 0 pass as success. A negative AResult has to come from the latest failing call
  // on this thread, because the code is taken from GLastError. An ignored code is returned, so the
  // caller can still tell it from success.
  if (AResult >= 0) {
    return 0;
  }
  const int32_t code = GLastError;
  if (std::find(AIgnore.begin(), AIgnore.end(), code) != AIgnore.end()) {
    return code;
  }
  RaiseSocketError(code);
}

// Does not store the code itself, so callers that want LastError to agree set GLastError first.
void TOvStack::RaiseSocketError(int32_t AErrorCode) { throw EOvSocketError(AErrorCode, SocketErrorMessage(AErrorCode)); }

void TOvStack::RaiseLastSocketError() { RaiseSocketError(GLastError); }

}  // namespace ovry
