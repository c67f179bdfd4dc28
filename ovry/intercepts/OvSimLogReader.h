#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/platform/OvGlobal.h"

namespace ovry {

class TStream;

// The direction of a recorded block.
enum class TOvSimLogDirection { sdReceived, sdSent };

// One block of a recorded session.
struct TOvSimLogRecord {
  TOvSimLogDirection Direction = TOvSimLogDirection::sdReceived;
  TOvBytes Data;
};

// Reads back the records of a simulation-log file (the format TOvInterceptSimLog writes), one at
// a time from a stream.
//
// Bad input: a record that does not follow the format (a header line that is not "Recv" or
// "Send" followed by ":EOL" or ":Bytes:N", a length that is no decimal number up to 2147483647, a
// line record holding a byte that is not printable, a record that does not end in CR LF, or one
// that the file ends inside) raises EOvSimLogError naming the source, the record's number
// (counted from 1) and the cause. Memory grows only with bytes actually read, never with a length
// the file claims.
//
// Blocks on the stream's reads; raises what the stream raises. Not thread-safe.
class TOvSimLogReader {
public:
  // AName names the source in errors (a file name, for one). The stream is read from its position
  // and must outlive the reader.
  TOvSimLogReader(TStream& AStream, std::string AName);

  // The next record into VRecord; false, VRecord untouched, when the data ends after a complete
  // record.
  bool Next(TOvSimLogRecord& VRecord);
  // The number of the last record returned (0 before the first).
  int32_t RecordNumber() const { return FRecordNumber; }

  // Every record of the stream or the file. The file's opening raises EFOpenError with its name.
  static std::vector<TOvSimLogRecord> ReadAll(TStream& AStream, const std::string& AName);
  static std::vector<TOvSimLogRecord> ReadFile(const std::string& AFileName);

private:
  // At least one unread byte is buffered; false at the end of the stream.
  bool Fill();
  // The next byte; raises the truncation error at the end.
  uint8_t TakeByte();
  std::string ReadHeader();
  void ReadCount(TOvBytes& VData, uint32_t ACount);
  void ReadLine(TOvBytes& VData);
  void ExpectRecordEnd();
  [[noreturn]] void Fail(const struct TResourceString& ACause) const;

  TStream& FStream;
  std::string FName;
  int32_t FRecordNumber = 0;
  std::vector<uint8_t> FBuffer;
  size_t FPos = 0;
  size_t FEnd = 0;
};

}  // namespace ovry
