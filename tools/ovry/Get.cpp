// ovry get HOST PORT: everything a peer sends until it closes, written out as it came.
#include <cstdio>

#include "ClientOptions.h"
#include "Command.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

int RunGet(const TArgs& AArgs) {
  const TClientOptions options = ParseClientOptions(AArgs, false);
  RefuseRest(options);
  // 8-bit text holds any byte as one character, so turning it back into bytes gives what came.
  const auto& rawBytes = OvryTextEncoding_8Bit();
  TOvTCPClient client;
  ApplyClientOptions(options, client, rawBytes);
  const TOvBytes data = rawBytes->GetBytes(client.ConnectAndGetAll());
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fflush(stdout);
  return ExitOK;
}

}  // namespace ovry::tool
