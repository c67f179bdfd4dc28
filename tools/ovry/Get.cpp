// ovry get HOST PORT: everything a peer sends until it closes, written out as it comes.
#include <cstdio>

#include "ClientOptions.h"
#include "Command.h"
#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

int RunGet(const TArgs& AArgs) {
  const TClientOptions options = ParseClientOptions(AArgs, false);
  RefuseRest(options);
  TOvTCPClient client;
  ApplyClientOptions(options, client, OvryTextEncoding_8Bit());
  client.Connect();
  TOvIOHandler& handler = *client.IOHandler();
  // Each receive is written out before the next, so memory stays the same however much comes;
  // the read time-out bounds every wait for more.
  const int32_t wait = options.ReadTimeout > 0 ? options.ReadTimeout : -2;
  TOvBytes received;
  for (;;) {
    if (handler.InputBufferIsEmpty() && !handler.CheckForDataOnSource(wait) && handler.InputBufferIsEmpty()) {
      if (handler.ClosedGracefully() || !handler.Connected()) {
        break;
      }
      std::fflush(stdout);
      throw EOvReadTimeout(LoadResString(RSReadTimeout));
    }
    received.clear();
    handler.InputBuffer()->ExtractToBytes(received);
    if (std::fwrite(received.data(), 1, received.size(), stdout) != received.size()) {
      break;  // standard output is gone (a closed pipe): nobody reads what follows
    }
  }
  std::fflush(stdout);
  client.Disconnect();
  return ExitOK;
}

}  // namespace ovry::tool
