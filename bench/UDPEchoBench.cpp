// Datagram echo throughput: TOvUDPServer (threaded events) answering 64-byte datagrams from 8
// client threads, next to a plain recvfrom/sendto echo loop on one thread, in the same run. Each
// client sends a datagram and blocks for its echo, so at most 8 are in flight. Reports round
// trips per second (items_per_second); the goal is the server at 0.9 of the plain loop or more.
//
//   make bench          (or: cmake --preset bench && cmake --build build/bench &&
//                        build/bench/bench/bench_UDPEchoBench)
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ovry/udp/OvUDPServer.h"

namespace ovry {
namespace {

constexpr int ClientCount = 8;
constexpr int RoundTripsPerClient = 2000;
constexpr size_t DatagramSize = 64;

sockaddr_in Loopback(uint16_t APort) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(APort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A datagram socket on 127.0.0.1 with a system-chosen port; receives give up after a second.
int LoopbackSocket(uint16_t& VPort) {
  const int handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  ::bind(handle, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
  const timeval limit{1, 0};
  ::setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  VPort = ntohs(address.sin_port);
  return handle;
}

// 8 threads, each sending RoundTripsPerClient datagrams to APort and waiting for each echo. A
// lost echo (none within a second) counts as no round trip.
int64_t RunClients(uint16_t APort) {
  std::atomic<int64_t> done{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < ClientCount; ++c) {
    clients.emplace_back([&] {
      uint16_t own = 0;
      const int handle = LoopbackSocket(own);
      const sockaddr_in server = Loopback(APort);
      uint8_t datagram[DatagramSize] = {};
      uint8_t reply[DatagramSize * 2];
      int64_t count = 0;
      for (int i = 0; i < RoundTripsPerClient; ++i) {
        ::sendto(handle, datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        if (::recv(handle, reply, sizeof reply, 0) == static_cast<ssize_t>(DatagramSize)) {
          ++count;
        }
      }
      ::close(handle);
      done += count;
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  return done.load();
}

void BM_UDPServerEcho(benchmark::State& AState) {
  TOvUDPServer server;
  TOvSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server.SetThreadedEvent(true);
  server.OnUDPRead = [](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle* ABinding,
                        const std::string& APeerIP, uint16_t APeerPort) {
    ABinding->SendTo(APeerIP, APeerPort, AData, ABinding->IPVersion());
  };
  server.SetActive(true);
  int64_t roundTrips = 0;
  for (auto _ : AState) {
    roundTrips += RunClients(binding->Port());
  }
  server.SetActive(false);
  AState.SetItemsProcessed(roundTrips);
}

void BM_PlainEchoLoop(benchmark::State& AState) {
  uint16_t port = 0;
  const int handle = LoopbackSocket(port);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    uint8_t datagram[65536];
    while (!stop.load()) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t count = ::recvfrom(handle, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (count >= 0) {
        ::sendto(handle, datagram, static_cast<size_t>(count), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  });
  int64_t roundTrips = 0;
  for (auto _ : AState) {
    roundTrips += RunClients(port);
  }
  stop.store(true);
  ::shutdown(handle, SHUT_RDWR);  // wakes the receive
  echo.join();
  ::close(handle);
  AState.SetItemsProcessed(roundTrips);
}

BENCHMARK(BM_PlainEchoLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UDPServerEcho)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace ovry

BENCHMARK_MAIN();
