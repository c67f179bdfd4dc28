#pragma once

#include <functional>
#include <memory>

#include "ovry/iohandlers/OvIOHandler.h"

namespace ovry {

class TStream;
class TOvIOHandlerStream;

// Which streams a stream handler needs: the receive stream only, the send stream only, or both.
enum class TOvIOHandlerStreamType { stRead, stWrite, stReadWrite };

// Supplies the streams when the handler opens; the handler may replace either. The streams then
// belong to the handler as FreeStreams says.
using TOvOnGetStreams =
    std::function<void(TOvIOHandlerStream* ASender, TStream*& VReceiveStream, TStream*& VSendStream)>;

// An I/O handler whose transport is a pair of streams: reads come from the receive stream, writes
// are stored in the send stream. A connection can use it in place of a socket handler to replay
// recorded input or to capture its output in memory or a file. Text maps byte for byte (the
// 8-bit encoding is the default).
//
// The end of the receive stream behaves as a peer's graceful close: the handler forgets the
// receive stream (freeing it when it owns it), closes, and reads that need more bytes raise
// EOvConnClosedGracefully once the input buffer is empty. The send stream, which holds what the
// caller wants to look at, stays until Close. A read on a handler without a receive stream raises
// EOvConnClosedGracefully at once. Writes without a send stream are dropped and count as sent.
// Reads never wait: a receive stream has its bytes or has ended.
//
// Ownership: streams handed over as std::unique_ptr belong to the handler (FreeStreams true);
// streams given as plain pointers stay the caller's (FreeStreams false). With FreeStreams the
// handler frees its streams at Close and when it is destroyed, a stream that is both the receive
// and the send stream once; without, it only forgets them.
//
// Threads: as every I/O handler, one thread at a time.
class TOvIOHandlerStream : public TOvIOHandler {
public:
  using TOvIOHandler::Write;
  using TOvIOHandler::WriteLn;
  using TOvIOHandler::ReadLn;

  explicit TOvIOHandlerStream(TComponent* AOwner = nullptr);
  TOvIOHandlerStream(TComponent* AOwner, std::unique_ptr<TStream> AReceiveStream, std::unique_ptr<TStream> ASendStream);
  TOvIOHandlerStream(TComponent* AOwner, TStream* AReceiveStream, TStream* ASendStream);
  ~TOvIOHandlerStream() override;

  // The base Open, then OnGetStreams, then StreamType is derived from the streams held.
  void Open() override;
  // The base Close, then the streams are freed (FreeStreams) or forgotten.
  void Close() override;
  bool Connected() override;
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  // Whether a receive stream exists; raises EOvConnClosedGracefully when none does. Never waits.
  bool Readable(int32_t AMSec = -1) override;

  // For stRead the receive stream exists, for stWrite the send stream, for stReadWrite both.
  bool StreamingAvailable() const;

  bool FreeStreams() const { return FFreeStreams; }
  void SetFreeStreams(bool AValue) { FFreeStreams = AValue; }
  TStream* ReceiveStream() const { return FReceiveStream; }
  TStream* SendStream() const { return FSendStream; }
  TOvIOHandlerStreamType StreamType() const { return FStreamType; }

  TOvOnGetStreams OnGetStreams;

protected:
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override;
  int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  bool SourceIsAvailable() override;
  // A negative result raises EOvException ("Stream error"); others are returned unchanged.
  int32_t CheckForError(int32_t AErrorCode) override;
  [[noreturn]] void RaiseError(int32_t AError) override;

  // stRead with only a receive stream, stWrite with only a send stream, else stReadWrite.
  void DeriveStreamType();
  // Frees (FreeStreams) or forgets the receive stream alone.
  void ReleaseReceiveStream();

private:
  void ReleaseStreams();

  bool FFreeStreams = true;
  TStream* FReceiveStream = nullptr;
  TStream* FSendStream = nullptr;
  TOvIOHandlerStreamType FStreamType = TOvIOHandlerStreamType::stReadWrite;
};

}  // namespace ovry
