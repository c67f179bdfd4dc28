#pragma once

#include <cstdint>
#include <memory>

#include "ovry/platform/OvStreamHelpers.h"

namespace ovry {

class TComponent;
class TOvTCPConnection;

// A stream whose reads and writes pass through a connection's I/O handler, so that code written
// against streams can talk over a TCP connection. It has no position and no size: Seek always
// gives 0 and Size raises EStreamError ("A TCP stream has no size"), so a copy that would need the
// size fails clearly instead of copying nothing.
//
// Read blocks until at least one byte is there (within the handler's read time-out), then returns
// what is buffered up to the count asked for; it returns 0 once the peer has closed and every
// byte has been read. Write sends through the handler; with a write threshold > 0 the first write
// opens the handler's write buffer (unless it is buffering already), so data leaves in pieces of
// exactly that size, and Flush sends the rest. Errors are the handler's (time-outs, socket
// errors); a read or write without a connection raises EOvNotConnected.
//
// The connection is referenced, not owned, and forgotten when it is destroyed. The destructor
// flushes what this stream buffered while the connection is still connected, and never raises.
// Threads: the connection's thread.
class TOvTCPStream : public TOvBaseStream {
public:
  TOvTCPStream(TOvTCPConnection* AConnection, int32_t AWriteThreshold = 0);
  ~TOvTCPStream() override;

  int64_t Size() override;
  // Sends what this stream's writes left in the handler's write buffer and ends that buffering.
  void Flush();

  TOvTCPConnection* Connection() const;

protected:
  int32_t OvRead(TOvBytes& VBuffer, int32_t AOffset, int32_t ACount) override;
  int32_t OvWrite(const TOvBytes& ABuffer, int32_t AOffset, int32_t ACount) override;
  int64_t OvSeek(int64_t AOffset, TSeekOrigin AOrigin) override;
  void OvSetSize(int64_t ASize) override;

private:
  class TConnectionWatch;
  class TOvIOHandler* Handler() const;

  std::unique_ptr<TConnectionWatch> FWatch;
  int32_t FWriteThreshold;
  bool FWriteBuffering = false;  // this stream opened the handler's write buffer
};

}  // namespace ovry
