#include "HttpFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Exception.h"

namespace ovry::tool {

TFileHandle::~TFileHandle() {
  if (FHandle >= 0) {
    ::close(FHandle);
  }
}

TFileHandle& TFileHandle::operator=(TFileHandle&& AOther) noexcept {
  if (this != &AOther) {
    if (FHandle >= 0) {
      ::close(FHandle);
    }
    FHandle = AOther.Release();
  }
  return *this;
}

int TFileHandle::Release() {
  const int handle = FHandle;
  FHandle = -1;
  return handle;
}

namespace {

constexpr size_t MaxHeadBytes = 16 * 1024;
constexpr int MaxHeaderLines = 100;
constexpr int MaxLeadingEmptyLines = 4;
constexpr int MaxLinksFollowed = 40;

// The bytes a token may hold (RFC 9110's tchar), looked up: every method and header name of every
// request is checked.
constexpr std::array<bool, 256> TokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
    table[static_cast<unsigned char>(c)] = true;
  }
  return table;
}();

bool IsTokenChar(char AChar) { return TokenChars[static_cast<unsigned char>(AChar)]; }

bool IsToken(std::string_view AText) {
  if (AText.empty()) {
    return false;
  }
  for (const char c : AText) {
    if (!IsTokenChar(c)) {
      return false;
    }
  }
  return true;
}

bool IsFieldValue(std::string_view AText) {
  for (const char c : AText) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u == 0x7f)) {
      return false;
    }
  }
  return true;
}

char LowerAscii(char AChar) {
  return (AChar >= 'A' && AChar <= 'Z') ? static_cast<char>(AChar - 'A' + 'a') : AChar;
}

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) {
    AText.remove_prefix(1);
  }
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) {
    AText.remove_suffix(1);
  }
  return AText;
}

// A decimal Content-Length; -1 when it is not a plain number of at most 18 digits.
int64_t ParseLength(std::string_view AText) {
  if (AText.empty() || AText.size() > 18) {
    return -1;
  }
  int64_t value = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') {
      return -1;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// The origin form of a request target: an absolute-form target ("http://host:port/path?query",
// as a proxy would send it) loses its scheme and authority, leaving "/path?query" ("?query" or
// empty when it has no path); any other target is returned as it is.
std::string_view OriginForm(std::string_view ATarget) {
  if (!ATarget.empty() && ATarget.front() == '/') {
    return ATarget;  // the usual origin form: no scheme begins with a slash
  }
  const size_t scheme = ATarget.find("://");
  if (scheme == std::string_view::npos ||
      !(TextIsSame(ATarget.substr(0, scheme), "http") || TextIsSame(ATarget.substr(0, scheme), "https"))) {
    return ATarget;
  }
  const std::string_view rest = ATarget.substr(scheme + 3);
  const size_t path = rest.find_first_of("/?");
  if (path == 0) {
    return {};  // no authority
  }
  return path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
}

}  // namespace

// --- THttpRequestReader

void THttpRequestReader::Reset() {
  *this = THttpRequestReader();
}

THttpRequestReader::TState THttpRequestReader::AddLine(std::string_view ALine) {
  if (FState != TState::NeedLine) {
    return FState;
  }
  FHeadBytes += ALine.size() + 1;  // as it came, with its LF
  if (!ALine.empty() && ALine.back() == '\r') {
    ALine.remove_suffix(1);
  }
  if (FHeadBytes > MaxHeadBytes) {
    return FState = TState::Malformed;
  }
  if (!FHaveRequestLine) {
    if (ALine.empty()) {
      return FState = (++FLeadingEmptyLines > MaxLeadingEmptyLines) ? TState::Malformed : TState::NeedLine;
    }
    return FState = ParseRequestLine(ALine);
  }
  if (ALine.empty()) {
    return FState = Finish();
  }
  if (++FHeaderLines > MaxHeaderLines) {
    return FState = TState::Malformed;
  }
  return FState = ParseHeaderLine(ALine);
}

bool THttpRequestReader::Fits(size_t ALength) const { return FHeadBytes + ALength <= MaxHeadBytes; }

THttpRequestReader::TState THttpRequestReader::ParseRequestLine(std::string_view ALine) {
  const size_t first = ALine.find(' ');
  const size_t second = first == std::string_view::npos ? first : ALine.find(' ', first + 1);
  if (second == std::string_view::npos || ALine.find(' ', second + 1) != std::string_view::npos) {
    return TState::Malformed;
  }
  const std::string_view method = ALine.substr(0, first);
  std::string_view target = OriginForm(ALine.substr(first + 1, second - first - 1));
  const std::string_view version = ALine.substr(second + 1);
  if (!IsToken(method) || target.empty() || (target.front() != '/' && target.front() != '?')) {
    return TState::Malformed;
  }
  for (const char c : target) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) {
      return TState::Malformed;
    }
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    return TState::Malformed;
  }
  FRequest.Method.assign(method);
  FRequest.Target.assign(target.front() == '?' ? "/" : "");
  FRequest.Target.append(target);
  FRequest.MinorVersion = version.back() - '0';
  FHaveRequestLine = true;
  return TState::NeedLine;
}

THttpRequestReader::TState THttpRequestReader::ParseHeaderLine(std::string_view ALine) {
  const size_t colon = ALine.find(':');
  if (colon == std::string_view::npos || !IsToken(ALine.substr(0, colon))) {
    return TState::Malformed;  // also a folded line, which starts with a blank
  }
  const std::string_view name = ALine.substr(0, colon);
  const std::string_view value = TrimBlanks(ALine.substr(colon + 1));
  if (!IsFieldValue(value)) {
    return TState::Malformed;
  }
  if (TextIsSame(name, "Host")) {
    ++FHostHeaders;
  } else if (TextIsSame(name, "Content-Length")) {
    const int64_t length = ParseLength(value);
    if (length < 0 || (FContentLength >= 0 && length != FContentLength)) {
      return TState::Malformed;
    }
    FContentLength = length;
  } else if (TextIsSame(name, "Transfer-Encoding")) {
    FRequest.HasBody = true;
  } else if (TextIsSame(name, "Connection")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view option = TrimBlanks(rest.substr(0, comma));
      FConnectionClose = FConnectionClose || TextIsSame(option, "close");
      FConnectionKeepAlive = FConnectionKeepAlive || TextIsSame(option, "keep-alive");
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return TState::NeedLine;
}

THttpRequestReader::TState THttpRequestReader::Finish() {
  const bool http11 = FRequest.MinorVersion == 1;
  if (FHostHeaders > 1 || (http11 && FHostHeaders == 0)) {
    return TState::Malformed;
  }
  FRequest.HasBody = FRequest.HasBody || FContentLength > 0;
  FRequest.KeepAlive = !FConnectionClose && (http11 || FConnectionKeepAlive);
  return TState::Complete;
}

// --- path resolution

namespace {

int StatusOfErrno(int AError) {
  switch (AError) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

int HexValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') {
    return AChar - '0';
  }
  const char lower = LowerAscii(AChar);
  return (lower >= 'a' && lower <= 'f') ? lower - 'a' + 10 : -1;
}

// Decodes one path segment into VName. Returns 0, 400 for a bad escape or a control byte, or 403
// for an encoded dot, slash or NUL.
int DecodeSegment(std::string_view ASegment, std::string& VName) {
  for (size_t i = 0; i < ASegment.size(); ++i) {
    const char c = ASegment[i];
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return 400;
    }
    if (c != '%') {
      VName += c;
      continue;
    }
    if (ASegment.size() - i < 3 || HexValue(ASegment[i + 1]) < 0 || HexValue(ASegment[i + 2]) < 0) {
      return 400;
    }
    const char decoded = static_cast<char>(HexValue(ASegment[i + 1]) * 16 + HexValue(ASegment[i + 2]));
    if (decoded == '.' || decoded == '/' || decoded == '\0') {
      return 403;
    }
    VName += decoded;
    i += 2;
  }
  return 0;
}

// A request target without its query and fragment. Searched by hand: find_first_of would look
// each character up in the set with a call of its own, on every request.
std::string_view TargetPath(std::string_view ATarget) {
  const auto end = std::find_if(ATarget.begin(), ATarget.end(), [](char c) { return c == '?' || c == '#'; });
  return ATarget.substr(0, static_cast<size_t>(end - ATarget.begin()));
}

// The path of a request target as names, without empty and "." segments. Returns 0 or the
// refusing status; VTrailingSlash tells whether the path ends with '/'.
int DecodePath(std::string_view ATarget, std::vector<std::string>& VNames, bool& VTrailingSlash) {
  const std::string_view path = TargetPath(ATarget);
  if (path.empty() || path.front() != '/') {
    return 400;
  }
  VTrailingSlash = path.back() == '/';
  size_t start = 1;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    std::string name;
    if (const int status = DecodeSegment(path.substr(start, end - start), name); status != 0) {
      return status;
    }
    if (name == "..") {
      return 403;
    }
    if (name == "." && end == path.size()) {
      VTrailingSlash = true;  // "/dir/." names the directory itself, never a file
    }
    if (!name.empty() && name != ".") {
      VNames.push_back(std::move(name));
    }
    start = end + 1;
  }
  return 0;
}

// One resolution of names below the root. Every name is opened with openat relative to a
// directory descriptor already inside the root, never following a link; a link's target is read
// and walked the same way, with ".." stepping back along the directories walked so far, and an
// absolute target accepted only when it names the root or a path below it.
class TPathWalk {
public:
  TPathWalk(int ARoot, const std::string& ARootPath) : FRoot(ARoot), FRootPath(ARootPath) {}

  THttpResolved Run(std::vector<std::string> ANames, bool AMustBeDirectory);

private:
  int Top() const { return FDirs.empty() ? FRoot : FDirs.back().Handle(); }
  int FollowLink(const TFileHandle& ALink);
  void PrependNames(std::string_view APath);
  THttpResolved OpenFile(const TFileHandle& ANode, const std::string& AName, const struct stat& AInfo) const;

  int FRoot;
  const std::string& FRootPath;
  std::vector<TFileHandle> FDirs;  // the directories below the root on the way, innermost last
  std::deque<std::string> FPending;
  int FLinks = 0;
};

THttpResolved Refused(int AStatus) {
  THttpResolved result;
  result.Status = AStatus;
  return result;
}

THttpResolved TPathWalk::Run(std::vector<std::string> ANames, bool AMustBeDirectory) {
  FPending.assign(ANames.begin(), ANames.end());
  bool servingIndex = false;
  for (;;) {
    if (FPending.empty()) {
      if (servingIndex) {
        return Refused(404);  // index.html is itself a directory
      }
      if (!AMustBeDirectory) {
        // Relative links of the directory's index resolve against its path only with the slash.
        return Refused(301);
      }
      FPending.push_back("index.html");
      servingIndex = true;
    }
    const std::string name = std::move(FPending.front());
    FPending.pop_front();
    if (name.empty() || name == ".") {
      continue;
    }
    if (name == "..") {
      if (FDirs.empty()) {
        return Refused(403);
      }
      FDirs.pop_back();
      continue;
    }
    TFileHandle node(::openat(Top(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!node.Valid() || ::fstat(node.Handle(), &info) != 0) {
      return Refused(StatusOfErrno(errno));
    }
    if (S_ISLNK(info.st_mode)) {
      if (const int status = FollowLink(node); status != 0) {
        return Refused(status);
      }
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      FDirs.push_back(std::move(node));
      continue;
    }
    if (!FPending.empty() || (AMustBeDirectory && !servingIndex)) {
      return Refused(404);  // a file named as a directory
    }
    if (!S_ISREG(info.st_mode)) {
      return Refused(403);
    }
    return OpenFile(node, name, info);
  }
}

int TPathWalk::FollowLink(const TFileHandle& ALink) {
  if (++FLinks > MaxLinksFollowed) {
    return 403;
  }
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(ALink.Handle(), "", buffer, sizeof buffer);
  if (length < 0) {
    return StatusOfErrno(errno);
  }
  if (length == 0 || static_cast<size_t>(length) == sizeof buffer) {
    return 404;
  }
  std::string_view target(buffer, static_cast<size_t>(length));
  if (target.front() == '/') {
    const bool inside = FRootPath == "/" ||
                        (target.substr(0, FRootPath.size()) == FRootPath &&
                         (target.size() == FRootPath.size() || target[FRootPath.size()] == '/'));
    if (!inside) {
      return 403;
    }
    target.remove_prefix(FRootPath == "/" ? 0 : FRootPath.size());
    FDirs.clear();
  }
  PrependNames(target);
  return 0;
}

void TPathWalk::PrependNames(std::string_view APath) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= APath.size()) {
    const size_t end = std::min(APath.find('/', start), APath.size());
    names.emplace_back(APath.substr(start, end - start));
    start = end + 1;
  }
  FPending.insert(FPending.begin(), names.begin(), names.end());
}

// Opens the regular file found by the walk (ANode, its O_PATH handle) for reading. It is reopened
// through its handle, so a file replaced by a rename meanwhile is served as the version that was
// examined, never a different file and never a 404. Without /proc it is opened by name and must
// still be the file that was examined (a rename in between then yields 404).
THttpResolved TPathWalk::OpenFile(const TFileHandle& ANode, const std::string& AName, const struct stat& AInfo) const {
  const std::string handlePath = "/proc/self/fd/" + std::to_string(ANode.Handle());
  TFileHandle file(::open(handlePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) {
    file = TFileHandle(::openat(Top(), AName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  struct stat info {};
  if (!file.Valid() || ::fstat(file.Handle(), &info) != 0) {
    return Refused(StatusOfErrno(errno));
  }
  if (info.st_dev != AInfo.st_dev || info.st_ino != AInfo.st_ino || !S_ISREG(info.st_mode)) {
    return Refused(404);
  }
  THttpResolved result;
  result.Status = 200;
  result.File = std::move(file);
  result.Size = info.st_size;
  result.Name = AName;
  return result;
}

// The Date header's value for the second ANow, formatted once a second per thread.
const std::string& HttpDate(std::time_t ANow) {
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  if (ANow != cachedAt) {
    std::tm parts {};
    ::gmtime_r(&ANow, &parts);
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    cached.assign(text, length);
    cachedAt = ANow;
  }
  return cached;
}

// Builds the head into VHead, reusing its storage.
void BuildHead(std::string& VHead, int AStatus, std::string_view AType, int64_t ALength, bool AKeepAlive,
               int AMinorVersion, std::string_view ALocation = {}, std::time_t ANow = std::time(nullptr)) {
  VHead.clear();
  VHead.reserve(160);
  VHead += "HTTP/1.1 ";
  VHead += std::to_string(AStatus);
  VHead += ' ';
  VHead += StatusText(AStatus);
  VHead += "\r\nDate: ";
  VHead += HttpDate(ANow);
  VHead += "\r\nContent-Type: ";
  VHead += AType;
  VHead += "\r\nContent-Length: ";
  VHead += std::to_string(ALength);
  VHead += "\r\n";
  if (AStatus == 405) {
    VHead += "Allow: GET, HEAD\r\n";
  }
  if (!ALocation.empty()) {
    VHead += "Location: ";
    VHead += ALocation;
    VHead += "\r\n";
  }
  if (!AKeepAlive) {
    VHead += "Connection: close\r\n";
  } else if (AMinorVersion == 0) {
    VHead += "Connection: keep-alive\r\n";
  }
  VHead += "\r\n";
}

THttpReply MakeErrorReply(int AStatus, bool AKeepAlive, int AMinorVersion, bool ASendBody,
                          std::string_view ALocation = {}) {
  THttpReply reply;
  const std::string body = std::to_string(AStatus) + " " + std::string(StatusText(AStatus)) + "\n";
  reply.Status = AStatus;
  reply.KeepAlive = AKeepAlive;
  BuildHead(reply.Head, AStatus, "text/plain; charset=utf-8", static_cast<int64_t>(body.size()), AKeepAlive,
            AMinorVersion, ALocation);
  if (ASendBody) {
    reply.Body = body;
  }
  return reply;
}

}  // namespace

// --- THttpFiles

// The small files read lately, by request path, each with the moment it stops being served. The
// entries are split over shards by the path's hash, each shard with its own lock, so that
// requests for different files rarely wait for each other; a shard holds a bounded number of
// bytes, and one that is full drops what has expired, then everything.
class THttpFiles::TCache {
public:
  struct TEntry {
    std::string Contents;
    std::string_view Type;
    std::chrono::steady_clock::time_point Expires;
  };

  explicit TCache(int32_t AValidityMS) : FValidity(std::chrono::milliseconds(AValidityMS)) {}

  bool Enabled() const { return FValidity.count() > 0; }

  // The entry for APath or null; first from the calling thread's memo of its last small file,
  // which needs no lock and no shared write (a keep-alive connection mostly asks for the same
  // files). The entry lives while VHold or the memo holds it: until the thread's next call.
  const TEntry* Find(std::string_view APath, std::chrono::steady_clock::time_point ANow,
                     std::shared_ptr<const TEntry>& VHold) {
    const TMemo& memo = Memo();
    if (memo.Cache == FId && memo.Entry != nullptr && memo.Path == APath && memo.Entry->Expires > ANow) {
      return memo.Entry.get();
    }
    VHold = FindShared(APath, ANow);
    Remember(APath, VHold);
    return VHold.get();
  }

  const TEntry* Add(std::string_view APath, std::string AContents, std::string_view AType,
                    std::chrono::steady_clock::time_point AReadAt, std::shared_ptr<const TEntry>& VHold) {
    VHold = AddShared(APath, std::move(AContents), AType, AReadAt);
    Remember(APath, VHold);
    return VHold.get();
  }

private:
  // Kept per thread only for files this small, so that idle threads hold little memory.
  static constexpr size_t MaxMemoSize = 4096;

  struct TMemo {
    uint64_t Cache = 0;  // the FId of the cache the entry belongs to
    std::string Path;
    std::shared_ptr<const TEntry> Entry;
  };

  static TMemo& Memo() {
    thread_local TMemo memo;
    return memo;
  }

  void Remember(std::string_view APath, const std::shared_ptr<const TEntry>& AEntry) const {
    TMemo& memo = Memo();
    if (AEntry == nullptr || AEntry->Contents.size() > MaxMemoSize) {
      if (memo.Cache == FId) {
        memo.Entry.reset();
      }
      return;
    }
    memo.Cache = FId;
    memo.Path.assign(APath);
    memo.Entry = AEntry;
  }

  std::shared_ptr<const TEntry> FindShared(std::string_view APath, std::chrono::steady_clock::time_point ANow) {
    TShard& shard = ShardOf(APath);
    std::lock_guard lock(shard.Lock);
    const auto found = shard.Entries.find(APath);
    if (found == shard.Entries.end() || found->second->Expires <= ANow) {
      return nullptr;
    }
    return found->second;
  }

  std::shared_ptr<const TEntry> AddShared(std::string_view APath, std::string AContents, std::string_view AType,
                                          std::chrono::steady_clock::time_point AReadAt) {
    auto entry = std::make_shared<const TEntry>(TEntry{std::move(AContents), AType, AReadAt + FValidity});
    const size_t cost = APath.size() + entry->Contents.size() + 64;
    TShard& shard = ShardOf(APath);
    std::lock_guard lock(shard.Lock);
    if (shard.Bytes + cost > MaxShardBytes) {
      for (auto it = shard.Entries.begin(); it != shard.Entries.end();) {
        if (it->second->Expires <= AReadAt) {
          shard.Bytes -= it->first.size() + it->second->Contents.size() + 64;
          it = shard.Entries.erase(it);
        } else {
          ++it;
        }
      }
      if (shard.Bytes + cost > MaxShardBytes) {
        shard.Entries.clear();
        shard.Bytes = 0;
      }
    }
    auto [it, inserted] = shard.Entries.try_emplace(std::string(APath), entry);
    if (!inserted) {
      shard.Bytes -= it->first.size() + it->second->Contents.size() + 64;
      it->second = entry;
    }
    shard.Bytes += cost;
    return entry;
  }

  static constexpr size_t ShardCount = 16;
  static constexpr size_t MaxShardBytes = 4 * 1024 * 1024;

  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view AText) const { return std::hash<std::string_view>()(AText); }
  };
  struct TShard {
    std::mutex Lock;
    std::unordered_map<std::string, std::shared_ptr<const TEntry>, THash, std::equal_to<>> Entries;
    size_t Bytes = 0;
  };

  TShard& ShardOf(std::string_view APath) { return FShards[THash()(APath) % ShardCount]; }

  static std::atomic<uint64_t> GNextId;

  const uint64_t FId = ++GNextId;  // never reused, unlike an address
  const std::chrono::milliseconds FValidity;
  std::array<TShard, ShardCount> FShards;
};

std::atomic<uint64_t> THttpFiles::TCache::GNextId{0};

THttpFiles::THttpFiles(const std::string& ARoot, int32_t ACacheValidityMS)
    : FCache(std::make_unique<TCache>(std::max(ACacheValidityMS, 0))) {
  char* canonical = ::realpath(ARoot.c_str(), nullptr);
  if (canonical == nullptr) {
    throw Exception("cannot serve " + ARoot + ": " + std::strerror(errno));
  }
  FRootPath = canonical;
  std::free(canonical);
  FRoot = TFileHandle(::open(FRootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!FRoot.Valid()) {
    throw Exception("cannot serve " + ARoot + ": " + std::strerror(errno));
  }
}

THttpFiles::~THttpFiles() = default;

THttpResolved THttpFiles::Resolve(std::string_view ATarget) const {
  std::vector<std::string> names;
  bool trailingSlash = false;
  if (const int status = DecodePath(ATarget, names, trailingSlash); status != 0) {
    return Refused(status);
  }
  return TPathWalk(FRoot.Handle(), FRootPath).Run(std::move(names), trailingSlash);
}

namespace {

// All of a small opened file (fewer bytes when it shrinks meanwhile); false on a read error.
bool ReadSmallFile(int AFile, int64_t ASize, std::string& VContents) {
  VContents.resize(static_cast<size_t>(ASize));
  size_t done = 0;
  while (done < VContents.size()) {
    const ssize_t count = ::pread(AFile, VContents.data() + done, VContents.size() - done, static_cast<off_t>(done));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      return false;
    }
    if (count == 0) {
      break;
    }
    done += static_cast<size_t>(count);
  }
  VContents.resize(done);
  return true;
}

}  // namespace

THttpReply THttpFiles::Respond(const THttpRequest& ARequest) const {
  THttpReply reply;
  Respond(ARequest, reply);
  return reply;
}

void THttpFiles::Respond(const THttpRequest& ARequest, THttpReply& VReply) const {
  // A request body is never read, so the connection must not be used for a further request.
  const bool keepAlive = ARequest.KeepAlive && !ARequest.HasBody;
  const bool isHead = ARequest.Method == "HEAD";
  if (!isHead && ARequest.Method != "GET") {
    VReply = MakeErrorReply(405, keepAlive, ARequest.MinorVersion, true);
    return;
  }
  const std::string_view target = ARequest.Target;
  const std::string_view path = TargetPath(target);
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const TCache::TEntry> hold;
  const TCache::TEntry* cached = FCache->Enabled() ? FCache->Find(path, now, hold) : nullptr;
  if (cached == nullptr) {
    THttpResolved resolved = Resolve(target);
    if (resolved.Status == 301) {
      // The target was checked to hold printable ASCII only, so it can go into a header as it is,
      // but with repeated slashes merged: a Location that begins with "//" names another host.
      std::string location;
      for (const char c : path) {
        if (c != '/' || location.empty() || location.back() != '/') {
          location += c;
        }
      }
      const size_t pathEnd = path.size();
      location += "/";
      location += target.substr(pathEnd, target.find('#') - pathEnd);
      VReply = MakeErrorReply(301, keepAlive, ARequest.MinorVersion, !isHead, location);
      return;
    }
    if (resolved.Status != 200) {
      VReply = MakeErrorReply(resolved.Status, keepAlive, ARequest.MinorVersion, !isHead);
      return;
    }
    std::string contents;
    if (!FCache->Enabled() || resolved.Size > MaxCachedFileSize ||
        !ReadSmallFile(resolved.File.Handle(), resolved.Size, contents)) {
      VReply = THttpReply();
      VReply.KeepAlive = keepAlive;
      BuildHead(VReply.Head, 200, ContentTypeOf(resolved.Name), resolved.Size, keepAlive, ARequest.MinorVersion);
      if (!isHead) {
        VReply.File = std::move(resolved.File);
        VReply.FileSize = resolved.Size;
      }
      return;
    }
    cached = FCache->Add(path, std::move(contents), ContentTypeOf(resolved.Name), now, hold);
  }
  // The reply's strings keep their storage from the previous request, and its head too when
  // nothing in it changed.
  VReply.Status = 200;
  VReply.KeepAlive = keepAlive;
  VReply.File = TFileHandle();
  VReply.FileSize = 0;
  const THttpReply::THeadKey key{std::time(nullptr), cached->Type, static_cast<int64_t>(cached->Contents.size()),
                                 keepAlive, ARequest.MinorVersion};
  if (VReply.HeadKey != key) {
    BuildHead(VReply.Head, 200, key.Type, key.Length, keepAlive, ARequest.MinorVersion, {}, key.Second);
    VReply.HeadKey = key;
  }
  if (isHead) {
    VReply.Body.clear();
  } else {
    VReply.Body.assign(cached->Contents);
  }
}

THttpReply THttpFiles::ErrorReply(int AStatus, bool AKeepAlive, bool ASendBody) {
  return MakeErrorReply(AStatus, AKeepAlive, 1, ASendBody);
}

// --- texts

std::string_view ContentTypeOf(std::string_view AName) {
  struct TType {
    std::string_view Extension;
    std::string_view Type;
  };
  static constexpr TType types[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"csv", "text/csv; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"}, {"xml", "application/xml"},
      {"svg", "image/svg+xml"},             {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},  {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},         {"woff", "font/woff"},
      {"woff2", "font/woff2"},              {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},                {"zip", "application/zip"},
      {"gz", "application/gzip"},           {"tar", "application/x-tar"},
  };
  const size_t dot = AName.rfind('.');
  if (dot == std::string_view::npos || dot == 0) {
    return "application/octet-stream";
  }
  const std::string_view extension = AName.substr(dot + 1);
  for (const auto& type : types) {
    if (TextIsSame(extension, type.Extension)) {
      return type.Type;
    }
  }
  return "application/octet-stream";
}

std::string_view StatusText(int AStatus) {
  switch (AStatus) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

}  // namespace ovry::tool
