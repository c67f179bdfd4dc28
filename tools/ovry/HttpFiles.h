#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ovry::tool {

// A file descriptor with one owner; the destructor closes it. -1 holds nothing.
class TFileHandle {
public:
  TFileHandle() = default;
  explicit TFileHandle(int AHandle) : FHandle(AHandle) {}
  ~TFileHandle();
  TFileHandle(TFileHandle&& AOther) noexcept : FHandle(AOther.Release()) {}
  TFileHandle& operator=(TFileHandle&& AOther) noexcept;
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  int Handle() const { return FHandle; }
  bool Valid() const { return FHandle >= 0; }
  // Gives up ownership and returns the descriptor.
  int Release();
  // Closes the descriptor held, if any.
  void Close();

private:
  int FHandle = -1;
};

// The head of one HTTP/1.0 or HTTP/1.1 request. Method and Target view the storage of the reader
// that read them, valid until its next Reset, or whatever else the caller made them from.
struct THttpRequest {
  std::string_view Method;
  std::string_view Target;  // the request target in origin form, still percent-encoded
  int MinorVersion = 1;     // HTTP/1.<MinorVersion>
  bool KeepAlive = true;    // the version's default, changed by a Connection header
  bool HasBody = false;     // a Content-Length above 0 or a Transfer-Encoding was sent
};

// Reads a request head from the bytes a connection receives, as they arrive. Lines end at LF, a
// CR before it dropped; a CR anywhere else is refused. The request line must be
// "METHOD SP TARGET SP HTTP/1.x" with single spaces and an origin-form target (an absolute-form
// "http://host/path" target is taken as its path, the authority ignored); header lines are
// "Name: value" with no space before the colon and no folding. HTTP/1.1 requires exactly one Host
// header. Up to a few empty lines before the request line are skipped. Anything else, a head of
// more than 100 header lines or 16 KiB, or a bad Content-Length makes the head malformed (the
// server answers 400 and closes). A line is judged once it is whole. Not thread-safe: one reader
// per connection; not copied, as its request views its own storage.
class THttpRequestReader {
public:
  enum class TState { NeedLine, Complete, Malformed };

  THttpRequestReader() = default;
  THttpRequestReader(const THttpRequestReader&) = delete;
  THttpRequestReader& operator=(const THttpRequestReader&) = delete;

  // Takes the whole lines at the front of ABytes until the head is Complete or Malformed, and sets
  // VTaken to the bytes of the lines it took: what follows a Complete head belongs to the next
  // request. A line not yet whole is left, and the next call must bring it again with what came
  // since; once it can no longer fit in the head, the head is Malformed without waiting for the
  // rest. Once Complete or Malformed, Reset must be called before the next request.
  TState Add(std::string_view ABytes, size_t& VTaken);
  // The request of the last Complete head.
  const THttpRequest& Request() const { return FRequest; }
  // Makes ready for the next request; the storage for its method and target is kept.
  void Reset();

private:
  // Each reads the line at ALine, which ends at or before the LF at ALast, and returns where the
  // next line starts, or null when the line makes the head malformed.
  const char* ReadStartLine(const char* ALine, const char* ALast);
  const char* ReadHeaderLine(const char* ALine, const char* ALast);
  bool TakeHeader(std::string_view AName, std::string_view AValue);
  void KeepRequestLine(std::string_view AMethod, std::string_view ATarget);
  bool Finish();

  // What is read of the head so far; all of it starts afresh with each request.
  struct THead {
    TState State = TState::NeedLine;
    bool HaveRequestLine = false;
    int LeadingEmptyLines = 0;
    int HeaderLines = 0;
    size_t Bytes = 0;          // of the lines taken, as they came, with their line ends
    size_t UnendedBytes = 0;   // of the line not yet whole, which hold no LF
    int HostHeaders = 0;
    int64_t ContentLength = -1;
    bool ConnectionClose = false;
    bool ConnectionKeepAlive = false;
  };

  THttpRequest FRequest;
  THead FHead;
  std::vector<char> FStorage;  // the request's method and target
};

// One reply: the head, then either the body or the file.
struct THttpReply {
  int Status = 200;
  std::string Head;             // status line and headers, ending with the empty line
  std::string_view Body;        // an error text or a small file's contents, of BodyOwner; empty for
                                // HEAD and large files
  std::shared_ptr<const void> BodyOwner;  // keeps the bytes of Body
  TFileHandle File;             // the opened file of a 200 reply to GET; invalid otherwise
  int64_t FileSize = 0;         // bytes of File to send
  bool KeepAlive = false;
  // Set when Respond found the reply that it was given again: the same Head and Body, so what was
  // made of them to send may be sent again as it is.
  bool Unchanged = false;
  // What a 200 Head was built from, so that a reused reply alike (same second, type, length and
  // connection) keeps it as it is.
  struct THeadKey {
    std::int64_t Second = -1;
    const char* Type = nullptr;  // one of the texts of ContentTypeOf, told apart by where it lies
    int64_t Length = -1;
    bool KeepAlive = false;
    int MinorVersion = -1;
    bool operator==(const THeadKey&) const = default;
  };
  THeadKey HeadKey;
};

// Where a request path leads below the root: a status and, for 200, the opened regular file.
struct THttpResolved {
  int Status = 404;
  TFileHandle File;
  int64_t Size = 0;
  std::string Name;  // the last name opened (index.html for a directory), for the Content-Type
};

// Serves the regular files below one root directory, read-only. A path is resolved one name at a
// time from descriptors of directories already inside the root (openat with O_NOFOLLOW), and a
// symbolic link is followed by the same walk, so no file outside the root is ever opened: "..",
// percent-encoded dots, slashes and NUL bytes, and links that lead out of the root are refused
// with 403. A directory serves its index.html when its path ends with "/" (or "/."), else it gets
// 301 to the path with the slash; a file named with a trailing "/" or "/." is 404. There are no
// listings.
//
// Small files (up to MaxCachedFileSize) are kept in memory with what their path resolved to, for
// ACacheValidityMS after they were read (as nginx's open file cache does): a file that changes or
// goes away is served as it was for at most that long, and nothing is kept that the path rules
// did not allow. Larger files are resolved and opened for every request. Safe to use from several
// threads at once.
class THttpFiles {
public:
  static constexpr int64_t MaxCachedFileSize = 64 * 1024;

  // Opens ARoot. ACacheValidityMS 0 caches nothing. Throws ovry::Exception when ARoot is not a
  // readable directory.
  explicit THttpFiles(const std::string& ARoot, int32_t ACacheValidityMS = 1000);
  ~THttpFiles();
  THttpFiles(const THttpFiles&) = delete;
  THttpFiles& operator=(const THttpFiles&) = delete;

  // The reply to a well-formed request: 200 with the file (HEAD: head only), 301, 400, 403, 404,
  // 405 or 500. Blocks only on the file system.
  THttpReply Respond(const THttpRequest& ARequest) const;
  // The same into VReply, whose head keeps its storage (a connection's reply, request after
  // request).
  void Respond(const THttpRequest& ARequest, THttpReply& VReply) const;
  // Resolves a request target (query string allowed) to an opened file.
  THttpResolved Resolve(std::string_view ATarget) const;

  // An error reply with a short text body; ASendBody false for HEAD.
  static THttpReply ErrorReply(int AStatus, bool AKeepAlive, bool ASendBody = true);

private:
  class TCache;

  TFileHandle FRoot;
  std::string FRootPath;  // the root's canonical absolute path
  std::unique_ptr<TCache> FCache;
};

// The Content-Type of a file name by its extension; application/octet-stream when unknown.
std::string_view ContentTypeOf(std::string_view AName);
// The reason phrase of a status code ("Not Found").
std::string_view StatusText(int AStatus);

}  // namespace ovry::tool
