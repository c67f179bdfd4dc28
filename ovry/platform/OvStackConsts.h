#pragma once

#include <cstdint>

namespace ovry {

// A socket handle: the POSIX descriptor, Ov_INVALID_SOCKET (-1) when there is none.
using TOvStackSocketHandle = int32_t;
inline constexpr TOvStackSocketHandle Ov_INVALID_SOCKET = -1;

// Result of a stack call that failed and left its error in TOvStack::LastError().
inline constexpr int32_t Ov_SOCKET_ERROR = -1;

// Socket types (the same numbers on every platform).
inline constexpr int32_t Ov_SOCK_STREAM = 1;
inline constexpr int32_t Ov_SOCK_DGRAM = 2;
inline constexpr int32_t Ov_SOCK_RAW = 3;

// Option values for on/off options.
inline constexpr int32_t Ov_SO_True = 1;
inline constexpr int32_t Ov_SO_False = 0;

// Option levels and option numbers, as Windows Sockets numbers them. GetSocketOption and
// SetSocketOption take these and translate them to the running system's own numbers.
inline constexpr int32_t Ov_SOL_SOCKET = 0xFFFF;
inline constexpr int32_t Ov_IPPROTO_IP = 0;
inline constexpr int32_t Ov_IPPROTO_TCP = 6;
inline constexpr int32_t Ov_IPPROTO_IPv6 = 41;

inline constexpr int32_t Ov_SO_REUSEADDR = 4;
inline constexpr int32_t Ov_SO_KEEPALIVE = 8;
inline constexpr int32_t Ov_SO_DONTROUTE = 16;
inline constexpr int32_t Ov_SO_BROADCAST = 32;
inline constexpr int32_t Ov_SO_OOBINLINE = 256;
inline constexpr int32_t Ov_SO_SNDBUF = 0x1001;
inline constexpr int32_t Ov_SO_RCVBUF = 0x1002;
inline constexpr int32_t Ov_SO_ERROR = 0x1007;
inline constexpr int32_t Ov_SO_TYPE = 0x1008;  // 4104

inline constexpr int32_t Ov_TCP_NODELAY = 1;

inline constexpr int32_t Ov_IP_HDRINCL = 2;
inline constexpr int32_t Ov_IP_TOS = 3;
inline constexpr int32_t Ov_IP_TTL = 4;
inline constexpr int32_t Ov_IP_MULTICAST_TTL = 10;
inline constexpr int32_t Ov_IP_MULTICAST_LOOP = 11;
inline constexpr int32_t Ov_IP_PKTINFO = 19;  // deliver destination address and interface
inline constexpr int32_t Ov_IP_RECVTTL = 21;  // deliver the received time to live

inline constexpr int32_t Ov_IPV6_HDRINCL = 2;
inline constexpr int32_t Ov_IPV6_UNICAST_HOPS = 4;
inline constexpr int32_t Ov_IPV6_MULTICAST_HOPS = 10;
inline constexpr int32_t Ov_IPV6_MULTICAST_LOOP = 11;
inline constexpr int32_t Ov_IPV6_PKTINFO = 19;   // deliver destination address and interface
inline constexpr int32_t Ov_IPV6_HOPLIMIT = 21;  // deliver the received hop limit
inline constexpr int32_t Ov_IPV6_V6ONLY = 27;

// Socket error codes: the Windows Sockets numbers, which every EOvSocketError carries whatever
// the system's own error number was.
inline constexpr int32_t Ov_WSAEINTR = 10004;
inline constexpr int32_t Ov_WSAEACCES = 10013;
inline constexpr int32_t Ov_WSAEFAULT = 10014;
inline constexpr int32_t Ov_WSAEINVAL = 10022;
inline constexpr int32_t Ov_WSAEMFILE = 10024;
inline constexpr int32_t Ov_WSAEWOULDBLOCK = 10035;
inline constexpr int32_t Ov_WSAEINPROGRESS = 10036;
inline constexpr int32_t Ov_WSAEALREADY = 10037;
inline constexpr int32_t Ov_WSAENOTSOCK = 10038;
inline constexpr int32_t Ov_WSAEDESTADDRREQ = 10039;
inline constexpr int32_t Ov_WSAEMSGSIZE = 10040;
inline constexpr int32_t Ov_WSAEPROTOTYPE = 10041;
inline constexpr int32_t Ov_WSAENOPROTOOPT = 10042;
inline constexpr int32_t Ov_WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t Ov_WSAESOCKTNOSUPPORT = 10044;
inline constexpr int32_t Ov_WSAEOPNOTSUPP = 10045;
inline constexpr int32_t Ov_WSAEPFNOSUPPORT = 10046;
inline constexpr int32_t Ov_WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t Ov_WSAEADDRINUSE = 10048;
inline constexpr int32_t Ov_WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t Ov_WSAENETDOWN = 10050;
inline constexpr int32_t Ov_WSAENETUNREACH = 10051;
inline constexpr int32_t Ov_WSAENETRESET = 10052;
inline constexpr int32_t Ov_WSAECONNABORTED = 10053;
inline constexpr int32_t Ov_WSAECONNRESET = 10054;
inline constexpr int32_t Ov_WSAENOBUFS = 10055;
inline constexpr int32_t Ov_WSAEISCONN = 10056;
inline constexpr int32_t Ov_WSAENOTCONN = 10057;
inline constexpr int32_t Ov_WSAESHUTDOWN = 10058;
inline constexpr int32_t Ov_WSAETOOMANYREFS = 10059;
inline constexpr int32_t Ov_WSAETIMEDOUT = 10060;
inline constexpr int32_t Ov_WSAECONNREFUSED = 10061;
inline constexpr int32_t Ov_WSAELOOP = 10062;
inline constexpr int32_t Ov_WSAENAMETOOLONG = 10063;
inline constexpr int32_t Ov_WSAEHOSTDOWN = 10064;
inline constexpr int32_t Ov_WSAEHOSTUNREACH = 10065;
inline constexpr int32_t Ov_WSATYPE_NOT_FOUND = 10109;
inline constexpr int32_t Ov_WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t Ov_WSATRY_AGAIN = 11002;
inline constexpr int32_t Ov_WSANO_RECOVERY = 11003;
inline constexpr int32_t Ov_WSANO_DATA = 11004;

}  // namespace ovry
