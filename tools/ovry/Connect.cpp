// ovry connect HOST PORT: a line conversation between standard input and a peer.
#include <cstdio>

#include "ClientOptions.h"
#include "Command.h"
#include "Relay.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

int RunConnect(const TArgs& AArgs) {
  const TClientOptions options = ParseClientOptions(AArgs, false);
  RefuseRest(options);
  TOvTCPClient client;
  ApplyClientOptions(options, client, RawBytes());
  TOvIOHandler& handler = *client.IOHandler();
  ConnectNamingThePeer(client);
  RelayStandardIO(handler, client.Socket()->Binding()->Handle(), options.ReadTimeout);
  client.Disconnect();
  return ExitOK;
}

}  // namespace ovry::tool
