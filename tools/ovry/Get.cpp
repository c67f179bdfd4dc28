// ovry get HOST PORT: everything a peer sends until it closes, written out as it comes.
#include <cstdio>

#include <unistd.h>

#include "ClientOptions.h"
#include "Command.h"
#include "Progress.h"
#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

int RunGet(const TArgs& AArgs) {
  // --progress and --no-progress are get's own; the progress shows by default on a terminal.
  bool progress = ::isatty(STDERR_FILENO) == 1;
  TArgs args;
  for (const std::string& arg : AArgs) {
    if (arg == "--progress" || arg == "--no-progress") {
      progress = arg == "--progress";
    } else {
      args.push_back(arg);
    }
  }
  const TClientOptions options = ParseClientOptions(args, false);
  RefuseRest(options);
  TOvTCPClient client;
  ApplyClientOptions(options, client, OvryTextEncoding_8Bit());
  TProgressDisplay display;
  if (progress) {
    display.Watch(client, TWorkMode::wkRead);
  }
  ConnectNamingThePeer(client);
  TOvIOHandler& handler = *client.IOHandler();
  // Every byte written out is counted as read work of the client (the handler's work target).
  handler.BeginWork(TWorkMode::wkRead);
  // Each receive is written out before the next, so memory stays the same however much comes;
  // the read time-out bounds every wait for more.
  const int32_t wait = options.ReadTimeout > 0 ? options.ReadTimeout : -2;
  TOvBytes received;
  for (;;) {
    if (handler.InputBufferIsEmpty() && !handler.CheckForDataOnSource(wait) && handler.InputBufferIsEmpty()) {
      if (handler.ClosedGracefully() || !handler.Connected()) {
        std::fflush(stdout);
        try {
          // Raises the transport error that closed the connection: a reset (or a TLS stream cut
          // off without close_notify) is no end of the data.
          handler.CheckForDisconnect();
        } catch (const EOvConnClosedGracefully&) {
        }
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
  handler.EndWork(TWorkMode::wkRead);
  client.Disconnect();
  return ExitOK;
}

}  // namespace ovry::tool
