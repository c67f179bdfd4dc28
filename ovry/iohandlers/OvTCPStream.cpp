/*
 * Translates stream reads and writes into calls on the I/O handler of a TCP connection. The
 * handler is looked up again for each operation, so one exchanged on the connection is picked up
 * by the next call. A small watch component holds the connection pointer and nulls it when the
 * connection goes away. FWriteBuffering ties writing, Flush and the destructor together: it is set
 * only while a write buffer opened by this stream is pending.
 */
#include "ovry/iohandlers/OvTCPStream.h"

#include <algorithm>
#include <cstring>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/rtl/Exception.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry {

// Holds the connection and clears it when the connection is destroyed first.
class TOvTCPStream::TConnectionWatch : public TComponent {
public:
  explicit TConnectionWatch(TOvTCPConnection* AConnection) : TComponent(nullptr), FConnection(AConnection) {
    if (FConnection != nullptr) {
      FConnection->FreeNotification(this);
    }
  }
  ~TConnectionWatch() override {
    if (FConnection != nullptr) {
      // Without this, the connection would later notify a watch that no longer exists.
      FConnection->RemoveFreeNotification(this);
    }
  }

  TOvTCPConnection* Connection() const { return FConnection; }

protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override {
    TComponent::Notification(AComponent, AOperation);
    if (AOperation == TOperation::opRemove && AComponent == FConnection) {
      // Once null, the destructor no longer touches the connection, and Handler raises
      // EOvNotConnected.
      FConnection = nullptr;
    }
  }

private:
  TOvTCPConnection* FConnection;
};

TOvTCPStream::TOvTCPStream(TOvTCPConnection* AConnection, int32_t AWriteThreshold)
    : FWatch(std::make_unique<TConnectionWatch>(AConnection)), FWriteThreshold(AWriteThreshold) {}

TOvTCPStream::~TOvTCPStream() {
  try {
    if (FWriteBuffering && Connection() != nullptr && Connection()->Connected()) {
      Flush();
    }
  } catch (...) {
    // A destructor cannot report a failed send; the connection reports it on its next use.
  }
}

TOvTCPConnection* TOvTCPStream::Connection() const { return FWatch->Connection(); }

TOvIOHandler* TOvTCPStream::Handler() const {
  TOvTCPConnection* connection = Connection();
  if (connection == nullptr || connection->IOHandler() == nullptr) {
    throw EOvNotConnected(LoadResString(RSNotConnected));
  }
  return connection->IOHandler();
}

int64_t TOvTCPStream::Size() { throw EStreamError(LoadResString(RSTCPStreamHasNoSize)); }

void TOvTCPStream::Flush() {
  if (!FWriteBuffering) {
    return;
  }
  // Cleared before anything can raise, so after a failed send the destructor does not try to flush
  // again.
  FWriteBuffering = false;
  TOvIOHandler* handler = Handler();
  if (handler->WriteBufferingActive()) {
    handler->WriteBufferClose();
  }
}

int32_t TOvTCPStream::OvRead(TOvBytes& VBuffer, int32_t AOffset, int32_t ACount) {
  if (ACount <= 0) {
    return 0;
  }
  TOvIOHandler* handler = Handler();
  TOvBytes first;
  try {
    handler->ReadBytes(first, 1, false);  // waits for a byte, within the read time-out
  } catch (const EOvConnClosedGracefully&) {
    return 0;
  }
  VBuffer[static_cast<size_t>(AOffset)] = first[0];
  // Takes only what is already buffered, so there is no second wait. With ACount 10 and 5 bytes
  // arrived, the first read took 1, min(9, 4) gives 4 more, stored from AOffset + 1, and the
  // result is 5.
  const int32_t more = std::min<int32_t>(ACount - 1, handler->InputBuffer()->Size());
  if (more > 0) {
    TOvBytes rest;
    handler->InputBuffer()->ExtractToBytes(rest, more, false);
    std::memcpy(VBuffer.data() + AOffset + 1, rest.data(), static_cast<size_t>(more));
  }
  return more + 1;
}

int32_t TOvTCPStream::OvWrite(const TOvBytes& ABuffer, int32_t AOffset, int32_t ACount) {
  TOvIOHandler* handler = Handler();
  // A buffer that someone else opened stays theirs: the flag remains false and Flush leaves it
  // alone. After a Flush the next write opens a new buffer.
  if (!FWriteBuffering && FWriteThreshold > 0 && !handler->WriteBufferingActive()) {
    handler->WriteBufferOpen(FWriteThreshold);
    FWriteBuffering = true;
  }
  handler->Write(ABuffer, ACount, AOffset);
  return ACount;
}

int64_t TOvTCPStream::OvSeek(int64_t, TSeekOrigin) { return 0; }

void TOvTCPStream::OvSetSize(int64_t) {}

}  // namespace ovry
