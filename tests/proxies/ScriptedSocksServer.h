// ScriptedSocksServer.h: a hand-written SOCKS server for replies no real server sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry::test {

// One step of the script: take exactly Read bytes (recorded), then send Write, then close the
// connection when Close is set, or else pause PauseMS (a slow server).
struct TSocksStep {
  TSocksStep(size_t ARead, std::string AWrite = {}, bool AClose = false, int APauseMS = 0)
      : Read(ARead), Write(std::move(AWrite)), Close(AClose), PauseMS(APauseMS) {}
  size_t Read = 0;
  std::string Write;
  bool Close = false;
  int PauseMS = 0;
};

// Accepts one connection on loopback and plays the script on it; after the last step it keeps
// the connection open (without reading) until the client closes it or the object goes away.
// Every wait is bounded, so a client that sends less than the script expects cannot hang it.
class TScriptedSocksServer {
public:
  explicit TScriptedSocksServer(std::vector<TSocksStep> AScript, TOvIPVersion AIPVersion = TOvIPVersion::verIPv4)
      : FListener(LoopbackListener(AIPVersion)), FScript(std::move(AScript)) {
    if (::pipe(FStop) != 0) {
      FStop[0] = FStop[1] = -1;
    }
    FThread = std::thread([this] { Run(); });
  }
  ~TScriptedSocksServer() {
    Stop();
    ::close(FStop[0]);
    ::close(FStop[1]);
  }
  TScriptedSocksServer(const TScriptedSocksServer&) = delete;
  TScriptedSocksServer& operator=(const TScriptedSocksServer&) = delete;

  uint16_t Port() const { return FListener.Port(); }
  // Ends the server thread; afterwards Received() is final.
  void Stop() {
    if (FThread.joinable()) {
      const char byte = 0;
      (void)!::write(FStop[1], &byte, 1);
      FThread.join();
    }
  }
  // The bytes the client sent, as far as the script read them; call after Stop.
  const std::string& Received() const { return FReceived; }
  // The number of bytes that were waiting after the script (read at the end), call after Stop.
  size_t Trailing() const { return FTrailing; }

private:
  // Waits for ASocket to be readable or the stop; false on stop or after KWaitMS.
  bool WaitReadable(int ASocket) {
    pollfd waits[2] = {{ASocket, POLLIN, 0}, {FStop[0], POLLIN, 0}};
    return ::poll(waits, 2, KWaitMS) > 0 && (waits[1].revents & POLLIN) == 0;
  }

  void Run() {
    if (!WaitReadable(FListener.Handle())) {
      return;
    }
    const int socket = ::accept(FListener.Handle(), nullptr, nullptr);
    if (socket < 0) {
      return;
    }
    bool open = true;
    for (const TSocksStep& step : FScript) {
      std::string got;
      while (got.size() < step.Read && WaitReadable(socket)) {
        char chunk[512];
        const ssize_t count = ::recv(socket, chunk, std::min(sizeof chunk, step.Read - got.size()), 0);
        if (count <= 0) {
          break;
        }
        got.append(chunk, static_cast<size_t>(count));
      }
      FReceived += got;
      if (got.size() < step.Read) {
        break;
      }
      if (!step.Write.empty()) {
        (void)!::send(socket, step.Write.data(), step.Write.size(), MSG_NOSIGNAL);
      }
      if (step.Close) {
        open = false;
        break;
      }
      if (step.PauseMS > 0) {
        pollfd stop{FStop[0], POLLIN, 0};
        if (::poll(&stop, 1, step.PauseMS) != 0) {
          break;
        }
      }
    }
    // Keep the connection until the client closes it or the test ends; count what else came.
    while (open && WaitReadable(socket)) {
      char chunk[512];
      const ssize_t count = ::recv(socket, chunk, sizeof chunk, 0);
      if (count <= 0) {
        break;
      }
      FTrailing += static_cast<size_t>(count);
    }
    ::close(socket);
  }

  TStackSocket FListener;
  std::vector<TSocksStep> FScript;
  std::string FReceived;
  size_t FTrailing = 0;
  int FStop[2] = {-1, -1};
  std::thread FThread;
};

// Bytes from a list of values, for scripts and expected requests.
inline std::string Bytes(std::initializer_list<int> AValues) {
  std::string bytes;
  for (const int value : AValues) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

}  // namespace ovry::test
