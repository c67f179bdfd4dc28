/*
 * Wraps one blocking TCP socket for tests and reads from it by line, by byte count or until the
 * peer closes. Connect uses the socket Open made, or calls Open itself, and the time-outs set
 * there bound each later wait. A recv may bring more than the reader asked for; the surplus stays
 * in FPending for the next read, so the reading methods can be mixed. FHandle is -1 while there is
 * no socket, and Close also drops the pending bytes, so they cannot leak into the next connection.
 */
#include "tests/support/LoopbackClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ovry::test {

TLoopbackClient::~TLoopbackClient() {
  Close();
}

// The source keeps -1, so the descriptor has one owner and is closed once.
TLoopbackClient::TLoopbackClient(TLoopbackClient&& AOther) noexcept
    : FHandle(std::exchange(AOther.FHandle, -1)), FPending(std::move(AOther.FPending)) {}

TLoopbackClient& TLoopbackClient::operator=(TLoopbackClient&& AOther) noexcept {
  if (this != &AOther) {
    Close();
    FHandle = std::exchange(AOther.FHandle, -1);
    FPending = std::move(AOther.FPending);
  }
  return *this;
}

namespace {

// The socket address of AAddress:APort; false when AAddress is no IP literal.
bool MakeAddress(const std::string& AAddress, uint16_t APort, sockaddr_storage& VAddress, socklen_t& VSize) {
  VAddress = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&VAddress);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&VAddress);
  if (::inet_pton(AF_INET, AAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(APort);
    VSize = sizeof *v4;
    return true;
  }
  if (::inet_pton(AF_INET6, AAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(APort);
    VSize = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

bool TLoopbackClient::Open(const std::string& AAddress, int ATimeoutMS) {
  Close();
  sockaddr_storage address{};
  socklen_t size = 0;
  // Only the address family matters for making the socket, hence port 0.
  if (!MakeAddress(AAddress, 0, address, size)) {
    return false;
  }
  FHandle = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (FHandle < 0) {
    return false;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. A value of
  // 0 would mean waiting without limit.
  timeval timeout{ATimeoutMS / 1000, (ATimeoutMS % 1000) * 1000};
  ::setsockopt(FHandle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(FHandle, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  const int on = 1;
  ::setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return true;
}

bool TLoopbackClient::Connect(const std::string& AAddress, uint16_t APort, int ATimeoutMS) {
  sockaddr_storage address{};
  socklen_t size = 0;
  // With a socket from an earlier Open, ATimeoutMS is not applied and AAddress must be of the
  // family that Open was given.
  if (!MakeAddress(AAddress, APort, address, size) || (FHandle < 0 && !Open(AAddress, ATimeoutMS))) {
    return false;
  }
  if (::connect(FHandle, reinterpret_cast<sockaddr*>(&address), size) != 0) {
    Close();
    return false;
  }
  return true;
}

uint16_t TLoopbackClient::LocalPort() const {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (FHandle < 0 || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return 0;
  }
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
}

bool TLoopbackClient::Send(const std::string& AData) {
  size_t done = 0;
  while (FHandle >= 0 && done < AData.size()) {
    // The kernel may take only part of the data, so the loop goes on from done. MSG_NOSIGNAL turns
    // a vanished peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(FHandle, AData.data() + done, AData.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) {
      continue;
    }
    if (sent <= 0) {
      return false;
    }
    done += static_cast<size_t>(sent);
  }
  return FHandle >= 0;
}

bool TLoopbackClient::ReadLine(std::string& VLine) {
  for (;;) {
    const size_t newline = FPending.find('\n');
    if (newline != std::string::npos) {
      // With "220 ok\r\n250" pending, VLine becomes "220 ok" and "250" stays for the next read.
      VLine = FPending.substr(0, newline);
      FPending.erase(0, newline + 1);
      if (!VLine.empty() && VLine.back() == '\r') {
        VLine.pop_back();
      }
      return true;
    }
    char buffer[4096];
    const ssize_t length = FHandle < 0 ? -1 : ::recv(FHandle, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length <= 0) {
      // The partial line is copied, not taken, so a later call can still complete it after a
      // time-out.
      VLine = FPending;
      return false;
    }
    FPending.append(buffer, static_cast<size_t>(length));
  }
}

bool TLoopbackClient::ReadBytes(size_t ACount, std::string& VData) {
  while (FPending.size() < ACount) {
    char buffer[4096];
    const ssize_t length = FHandle < 0 ? -1 : ::recv(FHandle, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length <= 0) {
      return false;
    }
    FPending.append(buffer, static_cast<size_t>(length));
  }
  // Reached only with enough bytes pending; on failure VData is untouched and what arrived stays
  // in FPending.
  VData = FPending.substr(0, ACount);
  FPending.erase(0, ACount);
  return true;
}

bool TLoopbackClient::WaitForClose(std::string* VRest, size_t AMaxBytes) {
  // Bytes already buffered count towards AMaxBytes and come first in VRest.
  std::string rest = std::move(FPending);
  FPending.clear();
  bool closed = false;
  while (FHandle >= 0 && rest.size() <= AMaxBytes) {
    char buffer[4096];
    const ssize_t length = ::recv(FHandle, buffer, sizeof buffer, 0);
    if (length < 0 && errno == EINTR) {
      continue;
    }
    if (length == 0 || (length < 0 && errno == ECONNRESET)) {
      closed = true;
      break;
    }
    if (length < 0) {
      break;  // time-out or another error
    }
    rest.append(buffer, static_cast<size_t>(length));
  }
  if (VRest != nullptr) {
    *VRest = std::move(rest);
  }
  return closed;
}

void TLoopbackClient::Reset() {
  if (FHandle >= 0) {
    // Lingering for zero seconds makes close discard unsent data and send RST instead of FIN.
    const linger hard{1, 0};
    ::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  Close();
}

void TLoopbackClient::Close() {
  if (FHandle >= 0) {
    ::close(FHandle);
    FHandle = -1;
  }
  FPending.clear();
}

}  // namespace ovry::test
