// The I/O handler's readers on input from a peer that sends anything, in any chunking and in
// every text encoding: ReadLn with its terminators and limits, ReadLnSplit, ReadLnWait,
// Capture into streams and string lists, ReadLnRFC, ReadStream with lengths from the wire, and
// WaitFor.
// Input: [chunk seed] [encoding] [limits] [receive size] [terminator, up to a 0 byte] [read steps,
// up to a 0 byte] then the peer's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"

using namespace ovry;

namespace {

// One read step; AStep picks which.
void RunStep(test::TScriptedIOHandler& AHandler, uint8_t AStep, const std::string& ATerminator,
             const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  switch (AStep % 18) {
    case 0: AHandler.ReadLn(AEncoding); break;
    case 1: AHandler.ReadLn("\r\n", AEncoding); break;
    case 2: AHandler.ReadLn("END", 0, 8, AEncoding); break;
    case 3: {
      bool split = false;
      AHandler.ReadLnSplit(split, "\n", -1, 7, AEncoding);
      break;
    }
    case 4: AHandler.ReadLnWait(3, AEncoding); break;
    case 5: {
      TStringList lines;
      AHandler.Capture(&lines, AEncoding);
      break;
    }
    case 6: {
      TMemoryStream stream;
      int32_t count = 0;
      AHandler.Capture(&stream, count, "..", /*AUsesDotTransparency=*/(AStep & 0x10) != 0, AEncoding);
      break;
    }
    case 7: {
      bool end = false;
      AHandler.ReadLnRFC(end, AEncoding);
      break;
    }
    case 8: {
      TMemoryStream stream;
      AHandler.ReadStream(&stream);  // the length comes from the wire
      break;
    }
    case 9: {
      TMemoryStream stream;
      AHandler.ReadStream(&stream, AStep >> 4);
      break;
    }
    case 10: AHandler.WaitFor("\r\n.\r\n", /*ARemoveFromBuffer=*/(AStep & 0x10) != 0, /*AInclusive=*/(AStep & 0x20) != 0, AEncoding); break;
    case 11: AHandler.ReadLn(ATerminator, -1, AStep >> 4, AEncoding); break;
    case 12: AHandler.WaitFor(ATerminator, /*ARemoveFromBuffer=*/true, /*AInclusive=*/(AStep & 0x10) != 0, AEncoding); break;
    case 13: {
      TStringList lines;
      AHandler.ReadStrings(&lines, -1, AEncoding);  // the count comes from the wire
      break;
    }
    case 14: AHandler.ReadChar(AEncoding); break;
    case 15: AHandler.ReadString(AStep >> 4, AEncoding); break;
    case 16: {
      TStringList lines;
      int32_t count = 0;
      AHandler.Capture(&lines, count, ATerminator, /*AUsesDotTransparency=*/true, AEncoding);
      break;
    }
    default: AHandler.ReadStream(nullptr, -1, /*AReadUntilDisconnect=*/true); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TFuzzInput input(AData, ASize);
  const uint8_t seed = input.Byte();
  const std::shared_ptr<IOvTextEncoding> encoding = fuzz::EncodingOf(input.Pick(5));
  const uint8_t limits = input.Byte();
  const uint8_t receiveSize = input.Byte();
  std::string terminator = input.Until('\0');
  if (terminator.empty()) {
    terminator.push_back('\n');
  }
  std::string steps = input.Until('\0');
  if (steps.empty()) {
    steps.push_back('\1');
  }
  test::TScriptedIOHandler handler;
  handler.SetMaxLineLength((limits & 3) == 0 ? 0 : (limits & 3) == 1 ? 5 : 16384);
  handler.SetMaxLineAction((limits & 4) != 0 ? TOvMaxLineAction::mlaSplit : TOvMaxLineAction::mlaRaise);
  handler.SetMaxCapturedLines((limits & 8) != 0 ? 3 : 0);
  handler.SetLargeStream((limits & 16) != 0);
  handler.SetDefStringEncoding(fuzz::EncodingOf((limits >> 5) % 5));
  if (receiveSize % 4 != 0) {
    handler.SetRecvBufferSize(receiveSize % 64);
  }
  // With an intercept the receive goes through the receive array and the chain.
  TOvConnectionIntercept intercept;
  if ((receiveSize & 0x80) != 0) {
    handler.SetIntercept(&intercept);
  }
  handler.Open();
  fuzz::ScriptChunks(handler, input.Rest(), seed);
  for (size_t i = 0; i < 1000; ++i) {
    try {
      RunStep(handler, static_cast<uint8_t>(steps[i % steps.size()]), terminator, encoding);
    } catch (const EOvConnClosedGracefully&) {
      break;
    } catch (const Exception&) {
      if (handler.ScriptDone() && handler.InputBufferIsEmpty()) {
        break;
      }
    }
  }
  handler.Close();
  handler.SetIntercept(nullptr);
  return 0;
}
