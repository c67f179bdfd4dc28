#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/iohandlers/OvIOHandlerStream.h"

namespace ovry {

// A stream handler that plays a recorded session (simulation-log records) back to a connection:
// reads deliver the received blocks of the recording in order, one block (or the part of it that
// fits the receive) per receive, and end as a peer's close after the last one. What the
// connection writes is kept in SendStream and compared, byte for byte, with the blocks the
// recording sent, so a test can replay a session recorded against a real server without it and
// check that the client said the same.
//
// The recording is kept for every Open: each Open plays it again from the start.
// Threads: one thread at a time, as every I/O handler.
class TOvIOHandlerReplay : public TOvIOHandlerStream {
public:
  TOvIOHandlerReplay(TComponent* AOwner, std::vector<TOvSimLogRecord> ARecords);

  void Open() override;

  // True while everything written so far equals the recording's sent bytes.
  bool SentAsRecorded() const { return FDifference.empty(); }
  // True when everything the recording sent has been written, and nothing different.
  bool SentAllAsRecorded() const { return SentAsRecorded() && FSentCompared == FExpectedSent.size(); }
  // Where the writes first left the recording ("sent byte 12 is 0x41, the recording has 0x42
  // (record 5)"), or empty.
  const std::string& SentDifference() const { return FDifference; }

protected:
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override;
  int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) override;

private:
  void Compare(const uint8_t* AData, size_t ALength);

  std::vector<TOvSimLogRecord> FRecords;
  // The recording's sent bytes end to end, with the record number of each sent block's end.
  TOvBytes FExpectedSent;
  std::vector<std::pair<size_t, int32_t>> FSentBlockEnds;
  size_t FSentCompared = 0;
  std::string FDifference;
  // The next received block to play and how much of it is played.
  size_t FNextRecord = 0;
  size_t FPlayed = 0;
};

}  // namespace ovry
