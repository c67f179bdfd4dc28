// A line client: connects to HOST PORT, sends each LINE argument, and prints the line the peer
// answers to each. The connect and every read are bounded in time, so a peer that is not there,
// or that stops answering, ends the program with an error instead of a hang.
//
// Usage: line_client HOST PORT LINE...     (try it against any echo server, such as
//        socat TCP4-LISTEN:7007,bind=127.0.0.1,reuseaddr,fork PIPE)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/tcp/OvTCPClient.h"

using namespace ovry;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: line_client HOST PORT LINE...\n");
    return 2;
  }
  try {
    // A client without an I/O handler makes the default socket handler itself, and owns it.
    TOvTCPClient client;
    client.SetHost(argv[1]);
    client.SetPort(std::atoi(argv[2]));
    client.SetConnectTimeout(3000);  // ms; EOvConnectTimeout when the connect takes longer
    client.SetReadTimeout(5000);     // ms for each receive; EOvReadTimeout when nothing comes
    client.Connect();

    TOvIOHandler* io = client.IOHandler();
    for (int i = 3; i < argc; ++i) {
      io->WriteLn(argv[i]);  // the text and CR LF
      // ReadLnWait raises the read time-out; plain ReadLn would return "" and set ReadLnTimedout.
      const std::string reply = io->ReadLnWait();
      std::printf("%s -> %s\n", argv[i], reply.c_str());
    }
    client.Disconnect();
    return 0;
  } catch (const std::exception& E) {
    // Every failure of the library is an exception: a refused or timed-out connect, a read
    // time-out, the peer closing the connection ("Connection Closed Gracefully").
    std::fprintf(stderr, "line_client: %s\n", E.what());
    return 1;
  }
}
