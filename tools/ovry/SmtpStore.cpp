#include "SmtpStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "ovry/rtl/Exception.h"

namespace ovry::tool {

namespace {

// Pending bytes are handed to the file system in pieces of about this size.
constexpr size_t FlushSize = 64 * 1024;
// Attempts at a fresh name before giving up; a clash needs another process with our pid.
constexpr int NameAttempts = 100;

[[noreturn]] void RaiseFileError(const std::string& AWhat, int AError) {
  throw Exception(AWhat + ": " + std::strerror(AError));
}

// Renames without ever replacing an existing file. File systems without RENAME_NOREPLACE get a
// hard link and an unlink, which also refuse an existing name.
int RenameNoReplace(int ADir, const std::string& AFrom, const std::string& ATo) {
  if (::renameat2(ADir, AFrom.c_str(), ADir, ATo.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return errno;
  }
  if (::linkat(ADir, AFrom.c_str(), ADir, ATo.c_str(), 0) != 0) {
    return errno;
  }
  ::unlinkat(ADir, AFrom.c_str(), 0);
  return 0;
}

// A temporary message file older than this was left by a process that ended before the message
// was complete.
constexpr time_t StaleTemporaryAge = 24 * 60 * 60;

}  // namespace

// --- TSmtpMessageFile

TSmtpMessageFile::TSmtpMessageFile(const TSmtpStore& AStore, TFileHandle AFile, std::string ATempName)
    : FStore(AStore), FFile(std::move(AFile)), FTempName(std::move(ATempName)) {}

TSmtpMessageFile::~TSmtpMessageFile() { Discard(); }

void TSmtpMessageFile::Discard() {
  if (FTempName.empty()) {
    return;
  }
  ::unlinkat(FStore.Handle(), FTempName.c_str(), 0);
  FTempName.clear();
}

void TSmtpMessageFile::Append(std::string_view ABytes) {
  FPending.append(ABytes);
  FSize += static_cast<int64_t>(ABytes.size());
  if (FPending.size() >= FlushSize) {
    Flush();
  }
}

void TSmtpMessageFile::Flush() {
  size_t done = 0;
  while (done < FPending.size()) {
    const ssize_t written = ::write(FFile.Handle(), FPending.data() + done, FPending.size() - done);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      RaiseFileError("cannot write message file", errno);
    }
    done += static_cast<size_t>(written);
  }
  FPending.clear();
}

std::string TSmtpMessageFile::Commit() {
  try {
    Flush();
    if (::fsync(FFile.Handle()) != 0) {
      RaiseFileError("cannot sync message file", errno);
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
      const std::string name = FStore.NewName("", ".eml");
      const int error = RenameNoReplace(FStore.Handle(), FTempName, name);
      if (error == EEXIST) {
        continue;
      }
      if (error != 0) {
        RaiseFileError("cannot store message file", error);
      }
      FTempName.clear();
      // The new name is only durable once the directory is on disk as well.
      ::fsync(FStore.Handle());
      return name;
    }
    RaiseFileError("cannot store message file", EEXIST);
  } catch (...) {
    Discard();
    throw;
  }
}

// --- TSmtpStore

TSmtpStore::TSmtpStore(const std::string& ADirectory) : FDirectory(ADirectory) {
  FDirHandle = TFileHandle(::open(ADirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!FDirHandle.Valid()) {
    RaiseFileError("cannot store mail in " + ADirectory, errno);
  }
  if (::faccessat(FDirHandle.Handle(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    RaiseFileError("cannot store mail in " + ADirectory, errno);
  }
  RemoveStaleTemporaries();
}

void TSmtpStore::RemoveStaleTemporaries() const {
  const int listing = ::openat(FDirHandle.Handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) {
      ::close(listing);
    }
    return;  // nothing can be tidied; storing works all the same
  }
  const time_t limit = std::time(nullptr) - StaleTemporaryAge;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (std::strncmp(entry->d_name, ".tmp-", 5) == 0 &&
        ::fstatat(FDirHandle.Handle(), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        info.st_mtime < limit) {
      ::unlinkat(FDirHandle.Handle(), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

std::string TSmtpStore::NewName(std::string_view APrefix, std::string_view ASuffix) const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char middle[96];
  std::snprintf(middle, sizeof middle, "%lld.%06ld.%ld.%llu", static_cast<long long>(now.tv_sec),
                static_cast<long>(now.tv_nsec / 1000), static_cast<long>(::getpid()),
                static_cast<unsigned long long>(FSequence.fetch_add(1, std::memory_order_relaxed)));
  return std::string(APrefix) + middle + std::string(ASuffix);
}

std::unique_ptr<TSmtpMessageFile> TSmtpStore::Begin() {
  for (int attempt = 0; attempt < NameAttempts; ++attempt) {
    std::string name = NewName(".tmp-", "");
    TFileHandle file(::openat(FDirHandle.Handle(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (file.Valid()) {
      return std::unique_ptr<TSmtpMessageFile>(new TSmtpMessageFile(*this, std::move(file), std::move(name)));
    }
    if (errno != EEXIST) {
      RaiseFileError("cannot create a message file in " + FDirectory, errno);
    }
  }
  RaiseFileError("cannot create a message file in " + FDirectory, EEXIST);
}

}  // namespace ovry::tool
