/*
 * Copies the data text of each direction to its own stream, or to one stream that serves both.
 * FLock covers the two pointers and the writes through them, so a stream is not freed here in the
 * middle of a write. FFreeStreams decides whether replacing, disconnecting or destroying deletes
 * the streams.
 */
#include "ovry/intercepts/OvLogStream.h"

#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Streams.h"

namespace ovry {

TOvLogStream::~TOvLogStream() {
  SetActive(false);
  const std::lock_guard guard(FLock);
  if (FFreeStreams) {
    FreeBoth();
  }
}

void TOvLogStream::Disconnect() {
  // The base runs first, so the streams are freed only after the disconnect has been passed on,
  // and the lock is not held during that call.
  TOvLogBase::Disconnect();
  const std::lock_guard guard(FLock);
  if (FFreeStreams) {
    FreeBoth();
  }
}

TStream* TOvLogStream::ReceiveStream() const {
  const std::lock_guard guard(FLock);
  return FReceiveStream;
}

TStream* TOvLogStream::SendStream() const {
  const std::lock_guard guard(FLock);
  return FSendStream;
}

void TOvLogStream::SetStreams(std::unique_ptr<TStream> AReceiveStream, std::unique_ptr<TStream> ASendStream) {
  const std::lock_guard guard(FLock);
  // This must come before FFreeStreams is set: it goes by the old flag, and a caller's streams
  // held with the flag off would otherwise be deleted.
  ReleaseBoth();
  FFreeStreams = true;
  FReceiveStream = AReceiveStream.release();
  FSendStream = ASendStream.release();
}

void TOvLogStream::SetStream(std::unique_ptr<TStream> AStream) {
  const std::lock_guard guard(FLock);
  ReleaseBoth();
  FFreeStreams = true;
  FReceiveStream = AStream.release();
  FSendStream = FReceiveStream;
}

void TOvLogStream::SetReceiveStream(TStream* AValue) {
  const std::lock_guard guard(FLock);
  FReceiveStream = AValue;
}

void TOvLogStream::SetSendStream(TStream* AValue) {
  const std::lock_guard guard(FLock);
  FSendStream = AValue;
}

void TOvLogStream::LogStatus(const std::string&) {}

void TOvLogStream::LogReceivedData(const std::string&, const std::string& AData) {
  const std::lock_guard guard(FLock);
  Write(FReceiveStream, AData);
}

void TOvLogStream::LogSentData(const std::string&, const std::string& AData) {
  const std::lock_guard guard(FLock);
  Write(FSendStream, AData);
}

void TOvLogStream::Write(TStream* AStream, const std::string& AData) {
  // A direction without a stream is simply not logged, as after FreeBoth has cleared the pointers.
  if (AStream == nullptr) {
    return;
  }
  const TOvBytes bytes = OvryTextEncoding_8Bit()->GetBytes(AData);
  if (!bytes.empty()) {
    AStream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

void TOvLogStream::ReleaseBoth() {
  if (FFreeStreams) {
    FreeBoth();
  }
  FReceiveStream = nullptr;
  FSendStream = nullptr;
}

void TOvLogStream::FreeBoth() {
  TStream* receive = FReceiveStream;
  TStream* send = FSendStream;
  FReceiveStream = nullptr;
  FSendStream = nullptr;
  delete receive;
  // After SetStream both pointers are equal, and a second delete would free the same object twice.
  if (send != receive) {
    delete send;
  }
}

}  // namespace ovry
