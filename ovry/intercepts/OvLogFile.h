#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

#include "ovry/intercepts/OvLogBase.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Format.h"

namespace ovry {

// A logger that appends lines to a text file: "Recv TIME: DATA", "Sent TIME: DATA" and
// "Stat TEXT", each ended by CR LF, the data written byte for byte as it travelled (after the
// line-break replacements). The file opens when the logger becomes active (a missing file is
// created readable and writable by its owner only) and closes when it becomes inactive or is
// destroyed.
//
// Failures: opening raises EFOpenError with the file's name (from SetActive(true) and LogFormat);
// a failed write raises EStreamError (handled as TOvLogBase says).
//
// Threads: open, close and each line are one step under the logger's lock, so that several
// connections, and LogFormat from any thread, share one logger and every line stays whole.
class TOvLogFile : public TOvLogBase {
public:
  using TOvLogBase::TOvLogBase;
  ~TOvLogFile() override;

  void Open() override;
  void Close() override;

  std::string Filename() const;
  // Raises EOvException (RSLogFileAlreadyOpen) while the file is open.
  void SetFilename(const std::string& AValue);

  // A line of its own: the time and a blank (with LogTime), then AFormat filled with AArgs by the
  // library's type-checked formatter (EConvertError when they do not fit), with the line-break
  // replacements when ReplaceCRLF. Switches the logger on first when it is off (opening the file).
  // Peer text belongs in AArgs, never in AFormat.
  virtual void LogFormat(std::string_view AFormat, std::initializer_list<TFormatArg> AArgs = {});
  // Writes AText, one byte per character, when the file is open; otherwise does nothing.
  virtual void LogWriteString(const std::string& AText);

protected:
  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& ATime, const std::string& AData) override;
  void LogSentData(const std::string& ATime, const std::string& AData) override;

private:
  mutable std::mutex FLock;  // guards the two fields below
  std::string FFilename;
  std::unique_ptr<TFileStream> FFileStream;
};

}  // namespace ovry
