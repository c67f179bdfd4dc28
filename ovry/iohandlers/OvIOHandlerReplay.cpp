/*
 * Plays a recording back by walking FRecords with a cursor for reads and checking writes against
 * one flat copy of the sent bytes. The constructor builds that copy once; Open rewinds both
 * cursors and clears the verdict. Reads and writes advance independently, so the timing between
 * the two directions is not checked. The first mismatch is stored as text in FDifference, which
 * also stops further comparing until the next Open.
 */
#include "ovry/iohandlers/OvIOHandlerReplay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ovry/rtl/Streams.h"

namespace ovry {

namespace {

// A negative value stands for "no byte here", which Compare passes when the writes run past the
// recording.
std::string ByteText(int AByte) {
  if (AByte < 0) {
    return "nothing";
  }
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", AByte);
  return text;
}

}  // namespace

TOvIOHandlerReplay::TOvIOHandlerReplay(TComponent* AOwner, std::vector<TOvSimLogRecord> ARecords)
    : TOvIOHandlerStream(AOwner), FRecords(std::move(ARecords)) {
  for (size_t i = 0; i < FRecords.size(); ++i) {
    if (FRecords[i].Direction == TOvSimLogDirection::sdSent) {
      // Record numbers count from 1 over both directions. If records 1 and 4 are sent blocks of 3
      // and 2 bytes, the ends are (3, 1) and (5, 4).
      FExpectedSent.insert(FExpectedSent.end(), FRecords[i].Data.begin(), FRecords[i].Data.end());
      FSentBlockEnds.emplace_back(FExpectedSent.size(), static_cast<int32_t>(i + 1));
    }
  }
}

void TOvIOHandlerReplay::Open() {
  // The streams only make the handler connected in both directions; the blocks come from the
  // recording itself.
  auto receive = std::make_unique<TMemoryStream>();
  auto send = std::make_unique<TMemoryStream>();
  const bool free = FreeStreams();
  SetFreeStreams(true);
  // The lambda gives up ownership through release, and it refers to locals, so OnGetStreams is
  // cleared on both ways out of Open.
  OnGetStreams = [&receive, &send](TOvIOHandlerStream*, TStream*& VReceive, TStream*& VSend) {
    VReceive = receive.release();
    VSend = send.release();
  };
  try {
    TOvIOHandlerStream::Open();
  } catch (...) {
    OnGetStreams = nullptr;
    SetFreeStreams(free);
    throw;
  }
  OnGetStreams = nullptr;
  FNextRecord = 0;
  FPlayed = 0;
  FSentCompared = 0;
  FDifference.clear();
}

int32_t TOvIOHandlerReplay::ReadDataFromSource(TOvBytes& VBuffer) {
  // Steps over sent records, played-out blocks and empty received blocks; returning 0 for an empty
  // block would look like the peer's close.
  while (FNextRecord < FRecords.size() &&
         (FRecords[FNextRecord].Direction != TOvSimLogDirection::sdReceived ||
          FPlayed >= FRecords[FNextRecord].Data.size())) {
    ++FNextRecord;
    FPlayed = 0;
  }
  if (FNextRecord >= FRecords.size()) {
    return 0;
  }
  const TOvBytes& block = FRecords[FNextRecord].Data;
  // A 10-byte block read into a 4-byte buffer arrives as 4, 4 and 2 bytes; blocks are never joined
  // in one receive.
  const size_t count = std::min(block.size() - FPlayed, VBuffer.size());
  std::memcpy(VBuffer.data(), block.data() + FPlayed, count);
  FPlayed += count;
  return static_cast<int32_t>(count);
}

int32_t TOvIOHandlerReplay::WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  const int32_t written = TOvIOHandlerStream::WriteDataToTarget(ABuffer, AOffset, ALength);
  // Compares just the bytes the base reports as written, so a partial write does not move the
  // comparison too far.
  if (written > 0) {
    Compare(ABuffer.data() + AOffset, static_cast<size_t>(written));
  }
  return written;
}

void TOvIOHandlerReplay::Compare(const uint8_t* AData, size_t ALength) {
  for (size_t i = 0; i < ALength && FDifference.empty(); ++i) {
    const size_t at = FSentCompared;
    const int expected = at < FExpectedSent.size() ? FExpectedSent[at] : -1;
    if (expected != AData[i]) {
      // INT32_MAX makes an end equal to the position sort before the key, so the search finds the
      // block that holds the byte. With ends (3, 1) and (5, 4), byte 3 belongs to record 4.
      const auto block = std::upper_bound(FSentBlockEnds.begin(), FSentBlockEnds.end(), std::make_pair(at, INT32_MAX));
      const std::string where =
          block == FSentBlockEnds.end() ? std::string("past its end") : "record " + std::to_string(block->second);
      FDifference = "sent byte " + std::to_string(at) + " is " + ByteText(AData[i]) + ", the recording has " +
                    ByteText(expected) + " (" + where + ")";
      return;
    }
    ++FSentCompared;
  }
}

}  // namespace ovry
