#include "HttpFiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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

TFileHandle::~TFileHandle() { Close(); }

TFileHandle& TFileHandle::operator=(TFileHandle&& AOther) noexcept {
  if (this != &AOther) {
    Close();
    FHandle = AOther.Release();
  }
  return *this;
}

int TFileHandle::Release() {
  const int handle = FHandle;
  FHandle = -1;
  return handle;
}

void TFileHandle::Close() {
  if (FHandle >= 0) {
    ::close(Release());
  }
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

// The bytes a request target may hold: printable ASCII, no blank.
constexpr std::array<bool, 256> TargetChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x21; c < 0x7f; ++c) {
    table[c] = true;
  }
  return table;
}();

// The bytes a header value may hold: a tab, printable ASCII and bytes above it, no other control.
constexpr std::array<bool, 256> FieldChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x100; ++c) {
    table[c] = c != 0x7f;
  }
  table['\t'] = true;
  return table;
}();

// The first byte from APos on that ATable does not allow. No table allows LF, and the caller
// knows of one ahead, which ends the search.
const char* SkipAllowed(const std::array<bool, 256>& ATable, const char* APos) {
  while (ATable[static_cast<unsigned char>(*APos)]) {
    ++APos;
  }
  return APos;
}

// The long runs of a target or a header value are checked eight bytes at a time. The tests below
// never miss a byte they look for; where the bytes lie lowest first (little-endian), the lowest
// mark is the first such byte in memory.
constexpr uint64_t EachByte = 0x0101010101010101;
constexpr uint64_t HighBits = 0x8080808080808080;

uint64_t WordAt(const char* APos) {
  uint64_t word;
  std::memcpy(&word, APos, sizeof word);
  return word;
}

// Not 0 when a byte of AWord is below ALimit, at most 0x80: the high bits of such bytes are set.
uint64_t HasByteBelow(uint64_t AWord, uint64_t ALimit) { return (AWord - EachByte * ALimit) & ~AWord & HighBits; }

// Not 0 when a byte of AWord is above ALimit, below 0x80: the high bits of such bytes are set.
uint64_t HasByteAbove(uint64_t AWord, uint64_t ALimit) { return ((AWord + EachByte * (127 - ALimit)) | AWord) & HighBits; }

// The bytes of AWord below 0x21 or above 0x7e, marked by their high bits. A byte may be marked
// wrongly only above one marked rightly (by a borrow or carry it sets off), so the lowest mark is
// right.
uint64_t NonTargetBytes(uint64_t AWord) { return HasByteBelow(AWord, 0x21) | HasByteAbove(AWord, 0x7e); }

// The first byte from APos on that a request target may not hold. Reads no further than ALast.
const char* SkipTargetChars(const char* APos, const char* ALast) {
  while (ALast - APos >= 8) {
    if (const uint64_t marks = NonTargetBytes(WordAt(APos)); marks != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return APos + std::countr_zero(marks) / 8;  // the first byte lies lowest
      }
      break;
    }
    APos += 8;
  }
  return SkipAllowed(TargetChars, APos);
}

// The bytes of AWord below 0x20 (a tab among them) or DEL, marked as by NonTargetBytes.
uint64_t ControlBytes(uint64_t AWord) { return HasByteBelow(AWord, 0x20) | HasByteBelow(AWord ^ (EachByte * 0x7f), 1); }

// The first byte from APos on that a header value may not hold. Reads no further than ALast.
const char* SkipFieldChars(const char* APos, const char* ALast) {
  while (ALast - APos >= 8) {
    if (const uint64_t marks = ControlBytes(WordAt(APos)); marks != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        APos += std::countr_zero(marks) / 8;  // looked up from there: a tab goes on
      }
      break;
    }
    APos += 8;
  }
  return SkipAllowed(FieldChars, APos);
}

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

// Where the line end at APos, LF or CR LF, ends; null when there is none. Reads no further than
// the LF that the caller knows of ahead.
const char* PastLineEnd(const char* APos) {
  if (APos[0] == '\n') {
    return APos + 1;
  }
  return APos[0] == '\r' && APos[1] == '\n' ? APos + 2 : nullptr;
}

char LowerAscii(char AChar) {
  return (AChar >= 'A' && AChar <= 'Z') ? static_cast<char>(AChar - 'A' + 'a') : AChar;
}

// Whether AText, which holds no CR, is ALower (lowercase letters and '-') in any case. Setting the
// bit 0x20 of a byte makes a letter lowercase and keeps '-' as it is; of the other bytes only CR
// would become '-'.
template <size_t N>
bool IsCaseless(std::string_view AText, const char (&ALower)[N]) {
  if (AText.size() != N - 1) {
    return false;
  }
#pragma GCC unroll 20
  for (size_t i = 0; i + 1 < N; ++i) {
    if ((AText[i] | 0x20) != ALower[i]) {
      return false;
    }
  }
  return true;
}

// Whether AText is AExpected, compared byte by byte with the length known beforehand.
template <size_t N>
bool IsText(std::string_view AText, const char (&AExpected)[N]) {
  if (AText.size() != N - 1) {
    return false;
  }
#pragma GCC unroll 8
  for (size_t i = 0; i + 1 < N; ++i) {
    if (AText[i] != AExpected[i]) {
      return false;
    }
  }
  return true;
}

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && IsBlank(AText.front())) {
    AText.remove_prefix(1);
  }
  while (!AText.empty() && IsBlank(AText.back())) {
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
      !(IsCaseless(ATarget.substr(0, scheme), "http") || IsCaseless(ATarget.substr(0, scheme), "https"))) {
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
//
// The lines before the last LF that has come are whole, so each is read in one pass over its
// bytes, which checks them and finds the line's end at once, with no bound to watch but that LF.
// What follows the last LF is a line still arriving. Only the bytes that still fit in the head
// are looked at: a line whose LF lies beyond them makes the head too long.

void THttpRequestReader::Reset() {
  FRequest = THttpRequest();
  FHead = THead();
}

// Every function it calls is inlined into it (flatten): for a head of a few short lines, calls
// per line and per field cost more than reading the bytes.
[[gnu::flatten]] THttpRequestReader::TState THttpRequestReader::Add(std::string_view ABytes, size_t& VTaken) {
  VTaken = 0;
  if (FHead.State != TState::NeedLine) {
    return FHead.State;
  }
  const char* const begin = ABytes.data();
  const size_t room = std::min(ABytes.size(), MaxHeadBytes - FHead.Bytes);
  // The bytes of a line that came in pieces are not searched again.
  const size_t known = std::min(FHead.UnendedBytes, room);
  const char* last = nullptr;
  if (room > known) {
    // A head mostly arrives whole, so the bytes end with its last LF.
    last = begin[room - 1] == '\n' ? begin + room - 1
                                   : static_cast<const char*>(::memrchr(begin + known, '\n', room - known));
  }
  const char* line = begin;
  if (last != nullptr) {
    while (line <= last && FHead.State == TState::NeedLine) {
      line = FHead.HaveRequestLine ? ReadHeaderLine(line, last) : ReadStartLine(line, last);
      if (line == nullptr) {
        return FHead.State = TState::Malformed;
      }
    }
  }
  VTaken = static_cast<size_t>(line - begin);
  FHead.Bytes += VTaken;
  if (FHead.State == TState::NeedLine) {
    FHead.UnendedBytes = ABytes.size() - VTaken;
    if (FHead.Bytes + FHead.UnendedBytes > MaxHeadBytes) {
      FHead.State = TState::Malformed;
    }
  }
  return FHead.State;
}

// An empty line before the request line, or the request line "METHOD SP TARGET SP HTTP/1.x".
const char* THttpRequestReader::ReadStartLine(const char* ALine, const char* ALast) {
  const char* const method = ALine;
  // Most requests are GETs, whose method needs no lookup.
  const bool get = ALast - method >= 4 && std::memcmp(method, "GET ", 4) == 0;
  const char* pos = get ? method + 3 : SkipAllowed(TokenChars, method);
  if (pos == method) {  // no token: an empty line, or none allowed
    const char* const next = PastLineEnd(ALine);
    return next == nullptr || ++FHead.LeadingEmptyLines > MaxLeadingEmptyLines ? nullptr : next;
  }
  if (*pos != ' ') {
    return nullptr;
  }
  const char* const target = ++pos;
  pos = SkipTargetChars(target, ALast);
  if (pos == target || *pos != ' ') {
    return nullptr;
  }
  const char* const version = pos + 1;
  if (ALast - version < 8 ||
      (std::memcmp(version, "HTTP/1.1", 8) != 0 && std::memcmp(version, "HTTP/1.0", 8) != 0)) {
    return nullptr;
  }
  const char* const next = PastLineEnd(version + 8);
  const std::string_view origin = OriginForm(std::string_view(target, static_cast<size_t>(pos - target)));
  if (next == nullptr || origin.empty() || (origin.front() != '/' && origin.front() != '?')) {
    return nullptr;
  }
  KeepRequestLine(std::string_view(method, static_cast<size_t>(target - 1 - method)), origin);
  FRequest.MinorVersion = version[7] - '0';
  FHead.HaveRequestLine = true;
  return next;
}

// Copies the method and target into FStorage, as "METHOD TARGET", for the request to view: the
// bytes they came in are taken away once read. A target that is only a query gets the path "/".
void THttpRequestReader::KeepRequestLine(std::string_view AMethod, std::string_view ATarget) {
  const size_t path = ATarget.front() == '?' ? 1 : 0;
  const size_t size = AMethod.size() + 1 + path + ATarget.size();
  if (FStorage.size() < size) {
    FStorage.resize(size);  // only ever grows: no bytes to clear from request to request
  }
  char* const method = FStorage.data();
  char* const target = method + AMethod.size() + 1;
  if (path == 0 && ATarget.data() == AMethod.data() + AMethod.size() + 1) {
    std::memcpy(method, AMethod.data(), size);  // as it came
  } else {
    std::memcpy(method, AMethod.data(), AMethod.size());
    target[-1] = ' ';
    target[0] = '/';
    std::memcpy(target + path, ATarget.data(), ATarget.size());
  }
  FRequest.Method = std::string_view(method, AMethod.size());
  FRequest.Target = std::string_view(target, path + ATarget.size());
}

// A header line, or the empty line that ends the head.
const char* THttpRequestReader::ReadHeaderLine(const char* ALine, const char* ALast) {
  const char* const name = ALine;
  const char* pos = SkipAllowed(TokenChars, name);
  if (pos == name) {  // no name: the empty line, or a folded line, which starts with a blank
    const char* const next = PastLineEnd(ALine);
    return next != nullptr && Finish() ? next : nullptr;
  }
  if (*pos != ':') {
    return nullptr;
  }
  const std::string_view nameText(name, static_cast<size_t>(pos - name));
  ++pos;
  while (IsBlank(*pos)) {
    ++pos;
  }
  const char* const value = pos;
  const char* valueEnd = SkipFieldChars(value, ALast);
  const char* const next = PastLineEnd(valueEnd);
  if (next == nullptr) {
    return nullptr;
  }
  while (valueEnd > value && IsBlank(valueEnd[-1])) {
    --valueEnd;
  }
  if (++FHead.HeaderLines > MaxHeaderLines ||
      !TakeHeader(nameText, std::string_view(value, static_cast<size_t>(valueEnd - value)))) {
    return nullptr;
  }
  return next;
}

// Takes in what a header says; false when it makes the head malformed. Names are told apart by
// their length first.
bool THttpRequestReader::TakeHeader(std::string_view AName, std::string_view AValue) {
  switch (AName.size()) {
    case 4:
      if (IsCaseless(AName, "host")) {
        ++FHead.HostHeaders;
      }
      return true;
    case 14:
      if (IsCaseless(AName, "content-length")) {
        const int64_t length = ParseLength(AValue);
        if (length < 0 || (FHead.ContentLength >= 0 && length != FHead.ContentLength)) {
          return false;
        }
        FHead.ContentLength = length;
      }
      return true;
    case 17:
      if (IsCaseless(AName, "transfer-encoding")) {
        FRequest.HasBody = true;
      }
      return true;
    case 10:
      if (IsCaseless(AName, "connection")) {
        std::string_view rest = AValue;
        while (!rest.empty()) {
          const size_t comma = rest.find(',');
          const std::string_view option = TrimBlanks(rest.substr(0, comma));
          FHead.ConnectionClose = FHead.ConnectionClose || IsCaseless(option, "close");
          FHead.ConnectionKeepAlive = FHead.ConnectionKeepAlive || IsCaseless(option, "keep-alive");
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
      }
      return true;
    default:
      return true;
  }
}

bool THttpRequestReader::Finish() {
  const bool http11 = FRequest.MinorVersion == 1;
  if (FHead.HostHeaders > 1 || (http11 && FHead.HostHeaders == 0)) {
    return false;
  }
  FRequest.HasBody = FRequest.HasBody || FHead.ContentLength > 0;
  FRequest.KeepAlive = !FHead.ConnectionClose && (http11 || FHead.ConnectionKeepAlive);
  FHead.State = TState::Complete;
  return true;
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
  auto body = std::make_shared<const std::string>(std::to_string(AStatus) + " " + std::string(StatusText(AStatus)) + "\n");
  reply.Status = AStatus;
  reply.KeepAlive = AKeepAlive;
  BuildHead(reply.Head, AStatus, "text/plain; charset=utf-8", static_cast<int64_t>(body->size()), AKeepAlive,
            AMinorVersion, ALocation);
  if (ASendBody) {
    reply.Body = *body;
    reply.BodyOwner = std::move(body);
  }
  return reply;
}

}  // namespace

// --- THttpFiles

namespace {

// The clock of the file cache: the monotonic clock as of its last tick, read without asking the
// time source. It lags by up to its resolution, by which the cache shortens the validity, so that
// no entry is served for longer than the validity after it was read.
struct TCoarseClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<TCoarseClock>;

  static time_point now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
  }

  static duration Resolution() noexcept {
    timespec resolution{};
    ::clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    return std::chrono::seconds(resolution.tv_sec) + std::chrono::nanoseconds(resolution.tv_nsec);
  }
};

}  // namespace

// The small files read lately, by request path, each with the moment it stops being served. The
// entries are split over shards by the path's hash, each shard with its own lock, so that
// requests for different files rarely wait for each other; a shard holds a bounded number of
// bytes, and one that is full drops what has expired, then everything.
class THttpFiles::TCache {
public:
  struct TEntry {
    std::string Contents;
    std::string_view Type;
    TCoarseClock::time_point Expires;
  };

  // ACacheValidityMS 0 caches nothing.
  explicit TCache(int32_t AValidityMS)
      : FEnabled(AValidityMS > 0), FValidity(std::chrono::milliseconds(AValidityMS) - TCoarseClock::Resolution()) {}

  bool Enabled() const { return FEnabled; }

  // The entry for the request target ATarget or null; first from the calling thread's memo of the
  // target of its last small file, which needs no lock and no shared write (a keep-alive
  // connection mostly asks for the same files). VOwner comes to hold the entry (when it holds it
  // already it is left as it is), or nothing.
  const TEntry* Find(std::string_view ATarget, TCoarseClock::time_point ANow, std::shared_ptr<const void>& VOwner) {
    const TMemo& memo = Memo();
    if (memo.Cache == FId && memo.Entry != nullptr && memo.Target == ATarget && memo.Entry->Expires > ANow) {
      if (VOwner.get() != memo.Entry.get()) {
        VOwner = memo.Entry;
      }
      return memo.Entry.get();
    }
    std::shared_ptr<const TEntry> found = FindShared(TargetPath(ATarget), ANow);
    Remember(ATarget, found);
    return Hold(std::move(found), VOwner);
  }

  // Adds the contents of the file that the path of ATarget leads to, read at AReadAt.
  const TEntry* Add(std::string_view ATarget, std::string AContents, std::string_view AType,
                    TCoarseClock::time_point AReadAt, std::shared_ptr<const void>& VOwner) {
    std::shared_ptr<const TEntry> added = AddShared(TargetPath(ATarget), std::move(AContents), AType, AReadAt);
    Remember(ATarget, added);
    return Hold(std::move(added), VOwner);
  }

private:
  // Kept per thread only for files this small, so that idle threads hold little memory.
  static constexpr size_t MaxMemoSize = 4096;

  struct TMemo {
    uint64_t Cache = 0;  // the FId of the cache the entry belongs to
    std::string Target;  // the request target that led to it
    std::shared_ptr<const TEntry> Entry;
  };

  static TMemo& Memo() {
    thread_local TMemo memo;
    return memo;
  }

  static const TEntry* Hold(std::shared_ptr<const TEntry> AEntry, std::shared_ptr<const void>& VOwner) {
    const TEntry* const entry = AEntry.get();
    VOwner = std::move(AEntry);
    return entry;
  }

  void Remember(std::string_view ATarget, const std::shared_ptr<const TEntry>& AEntry) const {
    TMemo& memo = Memo();
    if (AEntry == nullptr || AEntry->Contents.size() > MaxMemoSize) {
      if (memo.Cache == FId) {
        memo.Entry.reset();
      }
      return;
    }
    memo.Cache = FId;
    memo.Target.assign(ATarget);
    memo.Entry = AEntry;
  }

  std::shared_ptr<const TEntry> FindShared(std::string_view APath, TCoarseClock::time_point ANow) {
    TShard& shard = ShardOf(APath);
    std::lock_guard lock(shard.Lock);
    const auto found = shard.Entries.find(APath);
    if (found == shard.Entries.end() || found->second->Expires <= ANow) {
      return nullptr;
    }
    return found->second;
  }

  std::shared_ptr<const TEntry> AddShared(std::string_view APath, std::string AContents, std::string_view AType,
                                          TCoarseClock::time_point AReadAt) {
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
  const bool FEnabled;
  const TCoarseClock::duration FValidity;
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
  const bool isHead = IsText(ARequest.Method, "HEAD");
  if (!isHead && !IsText(ARequest.Method, "GET")) {
    VReply = MakeErrorReply(405, keepAlive, ARequest.MinorVersion, true);
    return;
  }
  const std::string_view target = ARequest.Target;
  const auto now = TCoarseClock::now();
  const TCache::TEntry* cached = FCache->Enabled() ? FCache->Find(target, now, VReply.BodyOwner) : nullptr;
  // A body found in the cache is the one the reply held before only if it lies at the same
  // address: the old one was still held when the new one was found, so the new one cannot have
  // taken its place. One that was read just now may have.
  const bool found = cached != nullptr;
  if (cached == nullptr) {
    THttpResolved resolved = Resolve(target);
    if (resolved.Status == 301) {
      // The target was checked to hold printable ASCII only, so it can go into a header as it is,
      // but with repeated slashes merged: a Location that begins with "//" names another host.
      const std::string_view path = TargetPath(target);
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
    cached = FCache->Add(target, std::move(contents), ContentTypeOf(resolved.Name), now, VReply.BodyOwner);
  }
  // The reply keeps its head from the previous request when nothing in it changed; the body is
  // the cached contents, held.
  VReply.Status = 200;
  VReply.KeepAlive = keepAlive;
  VReply.File.Close();
  VReply.FileSize = 0;
  const THttpReply::THeadKey key{std::time(nullptr), cached->Type.data(), static_cast<int64_t>(cached->Contents.size()),
                                 keepAlive, ARequest.MinorVersion};
  bool unchanged = found;
  if (VReply.HeadKey != key) {
    BuildHead(VReply.Head, 200, cached->Type, key.Length, keepAlive, ARequest.MinorVersion, {}, key.Second);
    VReply.HeadKey = key;
    unchanged = false;
  }
  const std::string_view body = isHead ? std::string_view() : std::string_view(cached->Contents);
  VReply.Unchanged = unchanged && body.data() == VReply.Body.data() && body.size() == VReply.Body.size();
  VReply.Body = body;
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
