// Reaching a TCP server through a SOCKS5 proxy: a TOvTCPClient whose socket handler carries a
// TOvSocksInfo. The client is set up as for a direct connection (HOST and PORT are where it
// wants to go); the proxy on its handler makes Connect open the connection to the proxy instead
// and ask it for the tunnel. Once Connect returns, every read and write goes through the proxy
// to HOST:PORT, and the program uses the connection as if it were direct.
//
// Usage: socks_client PROXY-HOST PROXY-PORT HOST PORT [LINE]
//   Sends LINE (default "hello") and prints the first line that comes back. With the environment
//   variable SOCKS_USER set, it logs in to the proxy with that user name and the password in
//   SOCKS_PASSWORD (a password never belongs on the command line, where `ps` shows it).
//   Exit status 0 on success, 1 on a failure (printed on standard error).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/tcp/OvTCPClient.h"

using namespace ovry;

namespace {

// A port from the command line, 1..65535, or 0 when the text is none.
uint16_t ParsePort(const char* AText) {
  char* end = nullptr;
  const long value = std::strtol(AText, &end, 10);
  return (*end == '\0' && value >= 1 && value <= 65535) ? static_cast<uint16_t>(value) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::fprintf(stderr, "usage: socks_client PROXY-HOST PROXY-PORT HOST PORT [LINE]\n");
    return 1;
  }
  const std::string proxyHost = argv[1];
  const uint16_t proxyPort = ParsePort(argv[2]);
  const std::string host = argv[3];
  const uint16_t port = ParsePort(argv[4]);
  const std::string line = argc == 6 ? argv[5] : "hello";
  if (proxyPort == 0 || port == 0) {
    std::fprintf(stderr, "socks_client: a port is a number from 1 to 65535\n");
    return 1;
  }

  try {
    // 1. The proxy: where it is and which protocol it speaks. It is declared before the client so
    //    that it outlives it (the client's handler only refers to it).
    TOvSocksInfo proxy;
    proxy.SetHost(proxyHost);
    proxy.SetPort(proxyPort);
    proxy.SetIPVersion(proxyHost.find(':') != std::string::npos ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
    proxy.SetVersion(TSocksVersion::svSocks5);  // svSocks4 and svSocks4A work the same way
    if (const char* user = std::getenv("SOCKS_USER")) {
      // User name and password (RFC 1929); without them the proxy is offered "no authentication".
      const char* password = std::getenv("SOCKS_PASSWORD");
      proxy.SetAuthentication(TSocksAuthentication::saUsernamePassword);
      proxy.SetUsername(user);
      proxy.SetPassword(password != nullptr ? password : "");
    }

    // 2. The client names the destination, not the proxy. A name in HOST is sent to the proxy
    //    as it stands and resolved there, so the destination may be a name only the proxy knows.
    TOvTCPClient client;
    client.SetHost(host);
    client.SetPort(port);
    // Bounds for every step: the connect to the proxy, and each reply the proxy or the
    // destination owes us (without them a silent proxy would hold Connect for ever).
    client.SetConnectTimeout(10000);
    client.SetReadTimeout(10000);

    // 3. The proxy goes on the client's socket I/O handler (made here, owned by the client).
    client.CreateIOHandler();
    client.Socket()->SetTransparentProxy(&proxy);

    // 4. Connect: TCP to the proxy, the SOCKS exchange, then the tunnel to HOST:PORT. A refusal
    //    arrives as the proxy's own error (EOvSocksServerConnectionRefusedError, EOvSocksAuthError, ...).
    client.Connect();
    std::printf("connected to %s:%u through %s:%u\n", host.c_str(), port, proxyHost.c_str(), proxyPort);

    // 5. From here on the proxy is invisible: lines go to the destination and back.
    TOvIOHandler& io = *client.IOHandler();
    io.WriteLn(line);
    const std::string reply = io.ReadLn();
    if (io.ReadLnTimedout()) {  // ReadLn reports its time-out this way, not by raising
      std::fprintf(stderr, "socks_client: no reply line within the read time-out\n");
      return 1;
    }
    std::printf("%s\n", reply.c_str());
    client.Disconnect();
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "socks_client: %s\n", E.what());
    return 1;
  }
}
