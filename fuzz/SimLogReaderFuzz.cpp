// libFuzzer target of the simulation-log reader: any input either reads as records or raises
// EOvSimLogError; nothing else may escape, crash or allocate beyond the input's own size.
#include <cstddef>
#include <cstdint>

#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/rtl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  ovry::TMemoryStream stream;
  stream.Write(AData, static_cast<int64_t>(ASize));
  stream.SetPosition(0);
  try {
    size_t bytes = 0;
    for (const ovry::TOvSimLogRecord& record : ovry::TOvSimLogReader::ReadAll(stream, "fuzz")) {
      bytes += record.Data.size();
    }
    if (bytes > ASize) {
      __builtin_trap();  // a record can only hold bytes that the input holds
    }
  } catch (const ovry::EOvSimLogError&) {
  }
  return 0;
}
