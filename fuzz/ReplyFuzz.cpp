// Numeric replies read by a TCP connection from a peer that sends anything, in any chunking:
// multi-line replies, lines without a code, malformed codes, long and binary lines.
// Input: [chunk seed] [mode] [encoding] then the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvTCPConnection.h"

using namespace ovry;

namespace {

struct TScriptedConnection {
  TScriptedConnection() {
    Connection.SetIOHandler(&Handler);
    Handler.Open();
  }
  ~TScriptedConnection() { Connection.SetIOHandler(nullptr); }
  test::TScriptedIOHandler Handler;
  TOvTCPConnection Connection;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TFuzzInput input(AData, ASize);
  const uint8_t seed = input.Byte();
  const uint8_t mode = input.Byte();
  const std::shared_ptr<IOvTextEncoding> encoding = fuzz::EncodingOf(input.Pick(5));
  TScriptedConnection c;
  c.Handler.SetMaxLineLength((mode & 0x10) != 0 ? 40 : 16384);
  fuzz::ScriptChunks(c.Handler, input.Rest(), seed);
  for (int reply = 0; reply < 1000; ++reply) {
    try {
      switch (mode % 4) {
        case 0: c.Connection.GetResponse(-1, encoding); break;
        case 1: c.Connection.GetResponse({250, 251, 354}, encoding); break;
        case 2: c.Connection.GetResponse(std::string("2"), encoding); break;
        default: c.Connection.GetResponse(TOvTCPConnection::TCodes{}, encoding); break;
      }
      TOvReply* last = c.Connection.LastCmdResult();
      (void)last->Code();
      (void)last->NumericCode();
      (void)last->FormattedReply();
    } catch (const EOvConnClosedGracefully&) {
      break;
    } catch (const Exception&) {
      if (c.Handler.ScriptDone() && c.Handler.InputBufferIsEmpty()) {
        break;
      }
    }
  }
  return 0;
}
