// A UDP echo server and a client talking to it on loopback. The server's events run on the main
// thread (ThreadedEvent false, the default), so the main thread pumps them with CheckSynchronize
// while a second thread plays the client; a program that never pumps would receive nothing (set
// ThreadedEvent to true to run the events on the listener thread instead).
//
// Usage: udp_echo [COUNT]   (default 5 datagrams)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ovry/platform/OvBytes.h"
#include "ovry/rtl/Thread.h"
#include "ovry/udp/OvUDPClient.h"
#include "ovry/udp/OvUDPServer.h"

using namespace ovry;

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 5;
  TOvUDPServer server;
  TOvSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP("127.0.0.1");  // port 0: the system picks one
  server.OnUDPRead = [](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle* ABinding,
                        const std::string& APeerIP, uint16_t APeerPort) {
    // On the main thread; the sender's address is valid during the event only.
    std::printf("server: %zu bytes from %s:%u\n", AData.size(), APeerIP.c_str(), APeerPort);
    ABinding->SendTo(APeerIP, APeerPort, AData, ABinding->IPVersion());
  };
  server.SetActive(true);

  std::atomic<int> echoed{0};
  std::atomic<bool> finished{false};
  std::thread client([&] {
    TOvUDPClient udp;
    udp.SetHost("127.0.0.1");
    udp.SetPort(binding->Port());
    try {
      udp.Connect();
      for (int i = 1; i <= count; ++i) {
        const std::string text = "datagram " + std::to_string(i);
        udp.Send(text);
        if (udp.ReceiveString(5000) == text) {
          ++echoed;
        }
      }
    } catch (const std::exception& E) {
      std::fprintf(stderr, "client: %s\n", E.what());
    }
    finished = true;
  });
  while (!finished) {
    CheckSynchronize(50);  // runs the server's events
  }
  client.join();
  server.SetActive(false);
  std::printf("echoed %d/%d\n", echoed.load(), count);
  return echoed == count ? EXIT_SUCCESS : EXIT_FAILURE;
}
