// An echo server: every line a client sends comes back to it. One thread serves each connection;
// Ctrl-C (SIGINT) or SIGTERM stops the server, which ends every connection and thread first.
//
// Usage: echo_server [PORT]   (0 or none: a port the system picks; the program prints it)
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPConnection.h"

using namespace ovry;

namespace {

// Runs on the connection's own thread, again and again while the client stays connected.
void Echo(TOvContext* AContext) {
  TOvIOHandler* io = AContext->Connection()->IOHandler();
  try {
    // Text is ASCII unless a handler is told otherwise, and ASCII makes '?' of a byte above 127.
    // As 8-bit text every byte of a line comes back as it came.
    const auto& everyByte = OvryTextEncoding_8Bit();
    io->WriteLn(io->ReadLn(everyByte), everyByte);
  } catch (const EOvConnClosedGracefully&) {
    AContext->Connection()->Disconnect(/*ANotifyPeer=*/false);  // the client left: end quietly
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are waited for on this thread only: block them before any thread starts, so that
  // the server's threads inherit the mask and sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    TOvTCPServer server;
    TOvSocketHandle* binding = server.Bindings()->Add();  // without bindings: every address
    binding->SetIP("127.0.0.1");
    binding->SetPort(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    server.OnExecute = Echo;
    server.SetActive(true);  // binds, listens and starts the listener thread
    std::printf("listening on 127.0.0.1:%u\n", binding->Port());  // the port the system chose
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    server.SetActive(false);  // closes every connection and waits for every thread
    std::printf("stopped\n");
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "echo_server: %s\n", E.what());
    return 1;
  }
}
