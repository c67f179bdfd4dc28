#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "ovry/intercepts/OvIntercept.h"
#include "ovry/rtl/Streams.h"

namespace ovry {

// Records every block a connection sends or receives, byte for byte, into a simulation-log file
// (read back by TOvSimLogReader). Each record is a header line, the block, and CR LF:
//   "Recv:EOL" / "Send:EOL" CR LF   for a single printable text line: more than one byte, ending
//                                    in CR LF, every byte before that from 32 to 127;
//   "Recv:Bytes:N" / "Send:Bytes:N" CR LF   for every other block, N its length in decimal.
// Records are in the order the blocks passed, received ones in the form nearest the application
// (after the inner links), sent ones as handed in.
//
// Connect creates the file anew (readable and writable by its owner only); Disconnect closes it.
// Failures: creating the file raises EFOpenError from Connect, and a failed write raises from
// Send before the block is written. A failed write of a received block never raises (the bytes
// must reach the connection): the recording stops and LastError keeps the failure.
//
// Threads: each record is written whole under the intercept's lock; one connection at a time
// should use one simulation log, since a second Connect replaces the file.
class TOvInterceptSimLog : public TOvConnectionIntercept {
public:
  using TOvConnectionIntercept::TOvConnectionIntercept;
  ~TOvInterceptSimLog() override;

  void Connect(TComponent* AConnection) override;
  void Disconnect() override;
  void Receive(TOvBytes& VBuffer) override;
  void Send(TOvBytes& VBuffer) override;

  std::string Filename() const;
  // Raises EOvException (RSLogFileAlreadyOpen) while the file is open.
  void SetFilename(const std::string& AValue);
  // Whether the file is open (between Connect and Disconnect, unless a write failed).
  bool Recording() const;

  // The message of the failure that stopped the recording, or empty.
  std::string LastError() const;

  // The record of one block as the file holds it.
  static TOvBytes Record(const char* ATag, const TOvBytes& ABlock);

private:
  void WriteRecord(const char* ATag, const TOvBytes& ABlock);

  mutable std::mutex FLock;  // guards everything below
  std::string FFilename;
  std::unique_ptr<TFileStream> FStream;
  std::string FLastError;
};

}  // namespace ovry
