#pragma once

#include <memory>
#include <mutex>

#include "ovry/intercepts/OvLogBase.h"

namespace ovry {

class TStream;

// A logger that writes the data text of every received block to ReceiveStream and of every sent
// block to SendStream, byte for byte as they travelled (after the line-break replacements), with
// no time, prefix or line end; status texts are dropped. One stream may take both directions.
//
// Ownership: streams handed over as std::unique_ptr belong to the logger; with FreeStreams (the
// default) it frees them at the end of each connection (Disconnect) and clears both references,
// so the host hands over new ones for the next connection; otherwise it frees them when it is
// destroyed. A stream that is both the receive and the send stream is freed once. Streams given
// as plain pointers stay the caller's: set FreeStreams false first, or the logger frees them.
//
// Threads: each write, the hand-over and the freeing of the streams are one step under the
// logger's lock, so several connections may share one logger.
class TOvLogStream : public TOvLogBase {
public:
  using TOvLogBase::TOvLogBase;
  ~TOvLogStream() override;

  void Disconnect() override;

  bool FreeStreams() const { return FFreeStreams; }
  void SetFreeStreams(bool AValue) { FFreeStreams = AValue; }
  TStream* ReceiveStream() const;
  TStream* SendStream() const;
  // Hands over the streams (either may be null) and sets FreeStreams. Earlier streams are freed
  // when FreeStreams was set, else forgotten.
  void SetStreams(std::unique_ptr<TStream> AReceiveStream, std::unique_ptr<TStream> ASendStream);
  // Hands over one stream for both directions.
  void SetStream(std::unique_ptr<TStream> AStream);
  // The caller's streams (see Ownership).
  void SetReceiveStream(TStream* AValue);
  void SetSendStream(TStream* AValue);

protected:
  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& ATime, const std::string& AData) override;
  void LogSentData(const std::string& ATime, const std::string& AData) override;

private:
  void Write(TStream* AStream, const std::string& AData);
  // Frees the two streams (one that is both only once) and clears them; under the lock.
  void FreeBoth();
  // Frees the two streams when FreeStreams, else forgets them; under the lock.
  void ReleaseBoth();

  bool FFreeStreams = true;
  mutable std::mutex FLock;  // guards the streams
  TStream* FReceiveStream = nullptr;
  TStream* FSendStream = nullptr;
};

}  // namespace ovry
