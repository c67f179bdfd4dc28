// The TCP server part of ovry demo: an echo server on a loopback port the system picks, a client
// that talks to it, and the stop that ends every connection.
#include <cstdio>
#include <string>

#include "Command.h"
#include "Serve.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

namespace {

void Converse(uint16_t APort) {
  TOvTCPClient client;
  client.SetReadTimeout(5000);
  client.SetConnectTimeout(2000);
  client.Connect("127.0.0.1", APort);
  for (const char* line : {"hello, server", "a second line"}) {
    std::printf("  > %s\n", line);
    client.IOHandler()->WriteLn(line);
    std::printf("  < %s\n", client.IOHandler()->ReadLn().c_str());
  }
  client.Disconnect();
}

}  // namespace

void DemoServer() {
  std::printf("== TCP server\n");
  TServeOptions options;
  options.Protocol = "echo";
  options.Binds.push_back({"127.0.0.1", TOvIPVersion::verIPv4, 0});
  std::unique_ptr<TOvTCPServer> server = MakeServeServer(options);
  int connections = 0;
  server->OnContextCreated = [&connections](TOvContext*) { ++connections; };  // on the listener thread
  server->SetActive(true);
  const TOvSocketHandle* binding = server->Bindings()->Items(0);
  std::printf("  echo server listening on %s\n",
              ListeningAddress(binding->IP(), binding->IPVersion(), binding->Port()).c_str());
  try {
    Converse(binding->Port());
  } catch (const std::exception& E) {
    std::printf("  client: %s\n", E.what());
  }
  server->SetActive(false);
  std::printf("  stopped; %d connection(s) served\n", connections);
}

}  // namespace ovry::tool
