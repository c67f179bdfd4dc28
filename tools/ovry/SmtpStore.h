#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "HttpFiles.h"

namespace ovry::tool {

class TSmtpStore;

// One message while it is received: its bytes go to a hidden temporary file (".tmp-...") in the
// store's directory. Commit makes it a message of the store; a message that is never committed
// (the client went away, the message was refused) leaves no file behind. Not thread-safe: one
// message belongs to one connection.
class TSmtpMessageFile {
public:
  ~TSmtpMessageFile();
  TSmtpMessageFile(const TSmtpMessageFile&) = delete;
  TSmtpMessageFile& operator=(const TSmtpMessageFile&) = delete;

  // Adds ABytes to the message. Throws ovry::Exception when the file system refuses them (the
  // message can then only be dropped).
  void Append(std::string_view ABytes);
  // The bytes appended so far.
  int64_t Size() const { return FSize; }
  // Writes everything out, syncs the file to disk, gives it a new name that the store makes (no
  // existing file is ever replaced), syncs the directory, and returns that name. Blocks on the
  // file system; throws ovry::Exception on failure, and then no message file remains.
  std::string Commit();

private:
  friend class TSmtpStore;
  TSmtpMessageFile(const TSmtpStore& AStore, TFileHandle AFile, std::string ATempName);
  void Flush();
  void Discard();

  const TSmtpStore& FStore;
  TFileHandle FFile;
  std::string FTempName;  // relative to the store's directory; empty once committed or discarded
  std::string FPending;   // bytes not yet handed to the file system
  int64_t FSize = 0;
};

// The message store of the SMTP server: one directory in which every accepted message is one file
// holding exactly the message's data. File names are made here and never come from the client:
// "<seconds>.<microseconds>.<process id>.<sequence>.eml", unique within the directory. A message
// is only visible under its name once it is complete and on disk. The directory is held open
// (renaming or replacing it does not move the store). Safe to use from several threads at once.
class TSmtpStore {
public:
  // Opens ADirectory and removes the temporary files in it that are older than a day (left by a
  // process that ended in the middle of a message). Throws ovry::Exception when it is not a
  // directory this process can write.
  explicit TSmtpStore(const std::string& ADirectory);

  // Starts a message. Throws ovry::Exception when no temporary file can be created.
  std::unique_ptr<TSmtpMessageFile> Begin();

  const std::string& Directory() const { return FDirectory; }

private:
  friend class TSmtpMessageFile;
  std::string NewName(std::string_view APrefix, std::string_view ASuffix) const;
  void RemoveStaleTemporaries() const;
  int Handle() const { return FDirHandle.Handle(); }

  std::string FDirectory;
  TFileHandle FDirHandle;
  mutable std::atomic<uint64_t> FSequence{0};
};

}  // namespace ovry::tool
