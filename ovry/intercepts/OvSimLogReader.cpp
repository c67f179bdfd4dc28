/*
 * Parses a recorded session into blocks, pulling bytes through one buffer that Fill reloads when
 * it is used up. Next drives each record: header, then a body read by line or by count, then the
 * closing CR LF. Errors go through Fail, which adds the source name and record number. FPos and
 * FEnd bound the unread bytes, so the reading methods must take them in file order.
 */
#include "ovry/intercepts/OvSimLogReader.h"

#include <algorithm>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/platform/OvStreamHelpers.h"

namespace ovry {

namespace {

constexpr size_t ReadPiece = 64 * 1024;
// "Recv:Bytes:2147483647" is the longest header the format has.
constexpr size_t MaxHeaderLength = 32;

bool ParseLength(std::string_view AText, uint32_t& VLength) {
  // Ten digits cannot overflow the 64-bit sum. A value such as 2147483648 passes this test and is
  // refused by the INT32_MAX check below.
  if (AText.empty() || AText.size() > 10) {
    return false;
  }
  uint64_t value = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > INT32_MAX) {
    return false;
  }
  VLength = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

TOvSimLogReader::TOvSimLogReader(TStream& AStream, std::string AName)
    : FStream(AStream), FName(std::move(AName)), FBuffer(ReadPiece) {}

bool TOvSimLogReader::Fill() {
  if (FPos < FEnd) {
    return true;
  }
  FPos = 0;
  // A negative result from Read is raised to 0 and so counts as the end of the data.
  FEnd = static_cast<size_t>(std::max<int64_t>(FStream.Read(FBuffer.data(), static_cast<int64_t>(FBuffer.size())), 0));
  return FEnd > 0;
}

uint8_t TOvSimLogReader::TakeByte() {
  if (!Fill()) {
    Fail(RSSimLogTruncated);
  }
  return FBuffer[FPos++];
}

void TOvSimLogReader::Fail(const TResourceString& ACause) const {
  throw EOvSimLogError(LoadResFormat(RSSimLogRecordError, {FName, FRecordNumber, LoadResString(ACause)}));
}

std::string TOvSimLogReader::ReadHeader() {
  std::string header;
  for (;;) {
    const uint8_t c = TakeByte();
    if (c == '\r') {
      if (TakeByte() != '\n') {
        Fail(RSSimLogBadHeader);
      }
      return header;
    }
    if (c < 32 || c > 126 || header.size() >= MaxHeaderLength) {
      Fail(RSSimLogBadHeader);
    }
    header += static_cast<char>(c);
  }
}

void TOvSimLogReader::ReadCount(TOvBytes& VData, uint32_t ACount) {
  // A block may span several fills: 100000 bytes starting at a full buffer of 65536 are copied as
  // 65536 and then 34464.
  size_t remaining = ACount;
  while (remaining > 0) {
    if (!Fill()) {
      Fail(RSSimLogTruncated);
    }
    const size_t piece = std::min(remaining, FEnd - FPos);
    VData.insert(VData.end(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FPos),
                 FBuffer.begin() + static_cast<std::ptrdiff_t>(FPos + piece));
    FPos += piece;
    remaining -= piece;
  }
}

void TOvSimLogReader::ReadLine(TOvBytes& VData) {
  for (;;) {
    const uint8_t c = TakeByte();
    if (c == '\r') {
      if (TakeByte() != '\n') {
        Fail(RSSimLogNotLine);
      }
      // The line's own CR LF belongs to the data, and the record end follows separately: "abc", CR
      // LF, CR LF yields five bytes.
      VData.push_back('\r');
      VData.push_back('\n');
      return;
    }
    if (c < 32 || c > 127) {
      Fail(RSSimLogNotLine);
    }
    VData.push_back(c);
  }
}

void TOvSimLogReader::ExpectRecordEnd() {
  if (TakeByte() != '\r' || TakeByte() != '\n') {
    Fail(RSSimLogNoRecordEnd);
  }
}

bool TOvSimLogReader::Next(TOvSimLogRecord& VRecord) {
  // The data may end only here, between records; once a record has begun, running out of bytes
  // raises the truncation error.
  if (!Fill()) {
    return false;
  }
  // Counted before parsing, so that an error names the record being read.
  ++FRecordNumber;
  const std::string header = ReadHeader();
  // For "Recv:Bytes:5" the colon is at 4, the tag is "Recv", the kind is ":Bytes:5" and its part
  // from 7 on is "5". Without a colon the tag is the whole header and the kind is empty.
  const size_t colon = header.find(':');
  const std::string tag = header.substr(0, colon);
  TOvSimLogRecord record;
  if (tag == "Recv") {
    record.Direction = TOvSimLogDirection::sdReceived;
  } else if (tag == "Send") {
    record.Direction = TOvSimLogDirection::sdSent;
  } else {
    Fail(colon == std::string::npos ? RSSimLogBadHeader : RSSimLogUnknownTag);
  }
  const std::string_view kind = colon == std::string::npos ? std::string_view() : std::string_view(header).substr(colon);
  if (kind == ":EOL") {
    ReadLine(record.Data);
  } else if (kind.starts_with(":Bytes:")) {
    uint32_t length = 0;
    if (!ParseLength(kind.substr(7), length)) {
      Fail(RSSimLogBadLength);
    }
    ReadCount(record.Data, length);
  } else {
    Fail(RSSimLogBadHeader);
  }
  ExpectRecordEnd();
  // The caller's record is assigned only once the whole record has been checked, so a failure
  // leaves it as it was.
  VRecord = std::move(record);
  return true;
}

std::vector<TOvSimLogRecord> TOvSimLogReader::ReadAll(TStream& AStream, const std::string& AName) {
  TOvSimLogReader reader(AStream, AName);
  std::vector<TOvSimLogRecord> records;
  TOvSimLogRecord record;
  while (reader.Next(record)) {
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<TOvSimLogRecord> TOvSimLogReader::ReadFile(const std::string& AFileName) {
  TOvReadFileExclusiveStream stream(AFileName);
  return ReadAll(stream, AFileName);
}

}  // namespace ovry
