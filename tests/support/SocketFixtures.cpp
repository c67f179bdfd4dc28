/*
 * Supplies loopback sockets made through GStack, each owned by a TStackSocket that closes it on
 * destruction and can be moved but not copied. MakeFullListener builds on LoopbackListener and
 * connects to it until a connection stays pending.
 */
#include "tests/support/SocketFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <utility>

#include "ovry/platform/OvStack.h"

namespace ovry::test {

std::string LoopbackIP(TOvIPVersion AIPVersion) {
  return AIPVersion == TOvIPVersion::verIPv6 ? "::1" : "127.0.0.1";
}

int32_t OpenDescriptorCount() {
  int32_t count = 0;
  // The iterator's own descriptor is open during the count and is included, so compare two counts
  // and do not rely on one alone.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TStackSocket::TStackSocket(int32_t ASocketType, TOvIPVersion AIPVersion)
    : FHandle(GStack->NewSocket(ASocketType, 0, AIPVersion)) {}

TStackSocket::~TStackSocket() { GStack->Close(FHandle); }

TStackSocket::TStackSocket(TStackSocket&& AOther) noexcept : FHandle(std::exchange(AOther.FHandle, Ov_INVALID_SOCKET)) {}

TStackSocket& TStackSocket::operator=(TStackSocket&& AOther) noexcept {
  if (this != &AOther) {
    // The socket held so far is closed before the new handle replaces it, or it would leak.
    GStack->Close(FHandle);
    FHandle = std::exchange(AOther.FHandle, Ov_INVALID_SOCKET);
  }
  return *this;
}

uint16_t TStackSocket::Port() const {
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  GStack->GetSocketName(FHandle, ip, port, version);
  return port;
}

TStackSocket LoopbackListener(TOvIPVersion AIPVersion, int32_t ABackLog) {
  TStackSocket listener(Ov_SOCK_STREAM, AIPVersion);
  GStack->Bind(listener.Handle(), LoopbackIP(AIPVersion), 0, AIPVersion);
  GStack->Listen(listener.Handle(), ABackLog);
  return listener;
}

bool MakeFullListener(TOvIPVersion AIPVersion, TFullListener& VListener, std::string& VError) {
  VListener.Listener = LoopbackListener(AIPVersion, 0);
  VListener.Port = VListener.Listener.Port();
  VListener.Fillers.clear();
  for (int attempt = 0; attempt < 16; ++attempt) {
    TStackSocket filler(Ov_SOCK_STREAM, AIPVersion);
    const bool pending = GStack->BeginConnect(filler.Handle(), LoopbackIP(AIPVersion), VListener.Port, AIPVersion);
    pollfd fd{filler.Handle(), POLLOUT, 0};
    // A result of 0 from poll means that the connection was neither completed nor refused within
    // 1000 ms.
    if (pending && poll(&fd, 1, 1000) == 0) {
      return true;  // this one stays pending: the queue is full (the probe is closed here)
    }
    fcntl(filler.Handle(), F_SETFL, fcntl(filler.Handle(), F_GETFL) & ~O_NONBLOCK);
    // A connected filler must stay open to hold its place in the queue, so VListener takes
    // ownership of it.
    VListener.Fillers.push_back(std::move(filler));
  }
  VError = "the accept queue of a listener with backlog 0 never filled";
  return false;
}

}  // namespace ovry::test
