/*
 * Runs the base handler's buffered reading and writing over two stream objects instead of a
 * socket. The base calls the read and write hooks here, and both answer without a stream as well:
 * a read gives 0, a write reports its full length. The two stream pointers, the ownership flag and
 * the derived stream type are the shared state. Streams are let go only through the two release
 * methods, which null a pointer before deleting its object, so releasing again is harmless.
 */
#include "ovry/iohandlers/OvIOHandlerStream.h"

#include <algorithm>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

constexpr int32_t MaxStreamRead = 32768;

}  // namespace

TOvIOHandlerStream::TOvIOHandlerStream(TComponent* AOwner) : TOvIOHandler(AOwner) {
  SetDefStringEncoding(OvryTextEncoding_8Bit());
}

// The delegated constructor leaves FFreeStreams at its default of true, so the released pointers
// are owned from here on.
TOvIOHandlerStream::TOvIOHandlerStream(TComponent* AOwner, std::unique_ptr<TStream> AReceiveStream,
                                       std::unique_ptr<TStream> ASendStream)
    : TOvIOHandlerStream(AOwner) {
  FReceiveStream = AReceiveStream.release();
  FSendStream = ASendStream.release();
  DeriveStreamType();
}

TOvIOHandlerStream::TOvIOHandlerStream(TComponent* AOwner, TStream* AReceiveStream, TStream* ASendStream)
    : TOvIOHandlerStream(AOwner) {
  FFreeStreams = false;
  FReceiveStream = AReceiveStream;
  FSendStream = ASendStream;
  DeriveStreamType();
}

TOvIOHandlerStream::~TOvIOHandlerStream() {
  try {
    if (Opened()) {
      Close();
    }
  } catch (...) {
    // An intercept that fails to disconnect must not stop the handler from going away.
  }
  // After a Close this finds both pointers null and does nothing; it matters for a handler that
  // was never opened but already holds streams.
  ReleaseStreams();
}

void TOvIOHandlerStream::Open() {
  TOvIOHandler::Open();
  if (OnGetStreams) {
    OnGetStreams(this, FReceiveStream, FSendStream);
  }
  DeriveStreamType();
}

void TOvIOHandlerStream::Close() {
  // The streams are released even when the base Close raises.
  TryFinally([this] { TOvIOHandler::Close(); }, [this] { ReleaseStreams(); });
}

bool TOvIOHandlerStream::Connected() {
  // Input still in the buffer counts as connected, so the last bytes can be read after the receive
  // stream has gone.
  return (StreamingAvailable() && TOvIOHandler::Connected()) || !InputBufferIsEmpty();
}

void TOvIOHandlerStream::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected = !StreamingAvailable();
  if (ClosedGracefully()) {
    if (Opened()) {
      ReleaseReceiveStream();
      // Calls the base Close directly, because this class's own Close would release the send
      // stream too.
      TOvIOHandler::Close();
      DoStatus(TOvStatus::ostDisconnected);
    }
    disconnected = true;
  }
  if (disconnected && ARaiseExceptionIfDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer)) {
    RaiseConnClosedGracefully();
  }
}

bool TOvIOHandlerStream::Readable(int32_t) {
  if (FReceiveStream == nullptr) {
    RaiseConnClosedGracefully();
  }
  return true;
}

// The type is not derived again when a stream is released. A stReadWrite handler that lost its
// receive stream at the end of input therefore gives false here, although its send stream remains.
bool TOvIOHandlerStream::StreamingAvailable() const {
  switch (FStreamType) {
    case TOvIOHandlerStreamType::stRead:
      return FReceiveStream != nullptr;
    case TOvIOHandlerStreamType::stWrite:
      return FSendStream != nullptr;
    case TOvIOHandlerStreamType::stReadWrite:
      break;
  }
  return FReceiveStream != nullptr && FSendStream != nullptr;
}

int32_t TOvIOHandlerStream::ReadDataFromSource(TOvBytes& VBuffer) {
  if (FReceiveStream == nullptr) {
    return 0;
  }
  // One call moves at most 32768 bytes: a buffer of 100000 is filled up to 32768, one of 1000
  // completely.
  const int32_t count = std::min<int32_t>(MaxStreamRead, static_cast<int32_t>(VBuffer.size()));
  return TOvStreamHelperVCL::ReadBytes(*FReceiveStream, VBuffer, count, 0);
}

int32_t TOvIOHandlerStream::WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  if (FSendStream == nullptr) {
    return ALength;
  }
  return TOvStreamHelperVCL::Write(*FSendStream, ABuffer, ALength, AOffset);
}

// The transport is there while either stream is: a read without a receive stream then reaches
// Readable, which reports the close.
bool TOvIOHandlerStream::SourceIsAvailable() { return FReceiveStream != nullptr || FSendStream != nullptr; }

int32_t TOvIOHandlerStream::CheckForError(int32_t AErrorCode) {
  if (AErrorCode < 0) {
    throw EOvException(LoadResString(RSStreamError));
  }
  return AErrorCode;
}

void TOvIOHandlerStream::RaiseError(int32_t) { throw EOvException(LoadResString(RSStreamError)); }

void TOvIOHandlerStream::DeriveStreamType() {
  if (FReceiveStream != nullptr && FSendStream == nullptr) {
    FStreamType = TOvIOHandlerStreamType::stRead;
  } else if (FSendStream != nullptr && FReceiveStream == nullptr) {
    FStreamType = TOvIOHandlerStreamType::stWrite;
  } else {
    // Holding no stream at all also ends here, and StreamingAvailable is then false.
    FStreamType = TOvIOHandlerStreamType::stReadWrite;
  }
}

void TOvIOHandlerStream::ReleaseReceiveStream() {
  TStream* receive = FReceiveStream;
  FReceiveStream = nullptr;
  // When one object serves both directions it is only forgotten here, since writes may still need
  // it; ReleaseStreams deletes it later through the send pointer.
  if (FFreeStreams && receive != FSendStream) {
    delete receive;
  }
}

void TOvIOHandlerStream::ReleaseStreams() {
  ReleaseReceiveStream();
  TStream* send = FSendStream;
  FSendStream = nullptr;
  if (FFreeStreams) {
    delete send;
  }
}

}  // namespace ovry
