/*
 * Exchanges single datagrams with the code under test over a plain UDP socket. The constructor
 * binds the socket to a port chosen by the kernel and stores the number in FPort, so the other
 * side can be told where to send. SendTo and Receive then share that socket, which means replies
 * to a sent datagram arrive at the same port. The address family is fixed at construction and also
 * decides how SendTo reads its target address.
 */
#include "tests/support/PlainUDPPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ovry::test {

namespace {

// Returns the size of the structure for the chosen family, which bind and sendto need along with
// the address.
socklen_t MakeAddress(TOvIPVersion AIPVersion, const std::string& AIP, uint16_t APort, sockaddr_storage& VAddress) {
  std::memset(&VAddress, 0, sizeof VAddress);
  if (AIPVersion == TOvIPVersion::verIPv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&VAddress);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(APort);
    ::inet_pton(AF_INET6, AIP.c_str(), &in6->sin6_addr);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&VAddress);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(APort);
  ::inet_pton(AF_INET, AIP.c_str(), &in4->sin_addr);
  return sizeof(sockaddr_in);
}

}  // namespace

TPlainUDPPeer::TPlainUDPPeer(TOvIPVersion AIPVersion, const std::string& AIP)
    : FIPVersion(AIPVersion), FIP(AIP.empty() ? (AIPVersion == TOvIPVersion::verIPv6 ? "::1" : "127.0.0.1") : AIP) {
  FHandle = ::socket(AIPVersion == TOvIPVersion::verIPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage address{};
  socklen_t length = MakeAddress(FIPVersion, FIP, 0, address);
  // The address goes in with port 0 and comes back from getsockname with the port actually
  // assigned.
  if (::bind(FHandle, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
      ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    FPort = ntohs(FIPVersion == TOvIPVersion::verIPv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
}

TPlainUDPPeer::~TPlainUDPPeer() { ::close(FHandle); }

bool TPlainUDPPeer::SendTo(const std::string& AIP, uint16_t APort, const std::string& AData) {
  sockaddr_storage address{};
  const socklen_t length = MakeAddress(FIPVersion, AIP, APort, address);
  // A datagram is sent whole or not at all, so there is no loop for a remainder as there would be
  // with TCP.
  return ::sendto(FHandle, AData.data(), AData.size(), 0, reinterpret_cast<sockaddr*>(&address), length) ==
         static_cast<ssize_t>(AData.size());
}

bool TPlainUDPPeer::Receive(std::string& VData, uint16_t* VFromPort, int ATimeoutMS) {
  pollfd wait{FHandle, POLLIN, 0};
  // The wait happens here, so recvfrom is called only once something is there to be read.
  if (::poll(&wait, 1, ATimeoutMS) != 1) {
    return false;
  }
  // Larger than the payload of a normal UDP datagram can be, so none is cut short.
  char buffer[65536];
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const ssize_t count = ::recvfrom(FHandle, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
  // A count of 0 is an empty datagram, not an end of stream, and so is a success with empty VData.
  if (count < 0) {
    return false;
  }
  VData.assign(buffer, static_cast<size_t>(count));
  if (VFromPort != nullptr) {
    *VFromPort = ntohs(from.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&from)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&from)->sin_port);
  }
  return true;
}

}  // namespace ovry::test
