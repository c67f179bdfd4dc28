// Throttling accuracy: 1,000,000 bytes over a loopback connection through a throttler at 800,000
// bits per second, which is to take 10 s. BM_ThrottledReceive throttles the receiving client (the
// peer sends everything at once into the socket), BM_ThrottledSend the sending one. Each reports
// the seconds taken (real time) and the rate reached in bits per second.
//
//   cmake --preset bench && cmake --build build/bench && build/bench/bench/bench_ThrottleBench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ovry/intercepts/OvInterceptThrottler.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry {
namespace {

constexpr int64_t TransferBytes = 1000000;
constexpr int32_t BitsPerSecond = 800000;

// A loopback listener on a free port with plain sockets, so the peer costs the library nothing.
struct TPeer {
  TPeer() {
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::listen(FListener, 1);
    socklen_t length = sizeof(address);
    ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length);
    Port = ntohs(address.sin_port);
  }
  ~TPeer() { ::close(FListener); }
  int Accept() const { return ::accept(FListener, nullptr, nullptr); }

  uint16_t Port = 0;

private:
  int FListener = -1;
};

void Report(benchmark::State& AState, double ASeconds) {
  AState.SetIterationTime(ASeconds);
  AState.counters["seconds"] = ASeconds;
  AState.counters["bits_per_second"] = static_cast<double>(TransferBytes) * 8 / ASeconds;
  AState.counters["off_by_percent"] = (ASeconds / (TransferBytes * 8.0 / BitsPerSecond) - 1) * 100;
}

void BM_ThrottledReceive(benchmark::State& AState) {
  for (auto _ : AState) {
    TPeer peer;
    std::thread sender([&peer] {
      const int socket = peer.Accept();
      const std::string data(TransferBytes, 'x');
      size_t done = 0;
      while (done < data.size()) {
        const ssize_t sent = ::send(socket, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
          break;
        }
        done += static_cast<size_t>(sent);
      }
      ::close(socket);
    });
    TOvInterceptThrottler throttler;
    throttler.SetRecvBitsPerSec(BitsPerSecond);
    TOvTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port);
    client.SetIntercept(&throttler);
    const auto start = std::chrono::steady_clock::now();
    client.Connect();
    TOvBytes data;
    client.IOHandler()->ReadBytes(data, static_cast<int32_t>(TransferBytes));
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    client.Disconnect();
    sender.join();
    Report(AState, taken.count());
  }
}

void BM_ThrottledSend(benchmark::State& AState) {
  for (auto _ : AState) {
    TPeer peer;
    std::thread receiver([&peer] {
      const int socket = peer.Accept();
      char buffer[65536];
      while (::recv(socket, buffer, sizeof(buffer), 0) > 0) {
      }
      ::close(socket);
    });
    TOvInterceptThrottler throttler;
    throttler.SetSendBitsPerSec(BitsPerSecond);
    TOvTCPClient client;
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port);
    client.SetIntercept(&throttler);
    const auto start = std::chrono::steady_clock::now();
    client.Connect();
    client.IOHandler()->Write(TOvBytes(TransferBytes, 'x'));
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
    client.Disconnect();
    receiver.join();
    Report(AState, taken.count());
  }
}

BENCHMARK(BM_ThrottledReceive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ThrottledSend)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ovry

BENCHMARK_MAIN();
