// HTTP request heads from a peer, read from a scripted connection in the pieces it delivers, as
// `ovry serve http` reads them, then answered from a root folder: the in-place line reading, the
// request line and headers, and the target's path resolution, which must never open anything
// outside the root.
// Input: [chunk seed] then the peer's bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "HttpFiles.h"
#include "Serve.h"
#include "fuzz/support/FuzzInput.h"

using namespace ovry;
using namespace ovry::tool;

namespace {

// A root with a file, an index, a folder and links inside and out of it; made once per process.
struct TRoot {
  TRoot() {
    char pattern[] = "/tmp/ovry-http-fuzz-XXXXXX";
    Path = ::mkdtemp(pattern);
    Write("index.html", "<p>index</p>");
    Write("a.txt", "a");
    ::mkdir((Path + "/sub").c_str(), 0755);
    Write("sub/index.html", "sub");
    ::symlink("a.txt", (Path + "/inside").c_str());
    ::symlink("/etc", (Path + "/out").c_str());
    ::symlink("../..", (Path + "/sub/up").c_str());
  }
  void Write(const std::string& AName, const std::string& AText) const {
    const int file = ::open((Path + "/" + AName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    (void)!::write(file, AText.data(), AText.size());
    ::close(file);
  }
  std::string Path;
};

const TRoot& Root() {
  static const TRoot* root = [] {
    const auto* made = new TRoot;
    std::atexit([] { std::filesystem::remove_all(Root().Path); });
    return made;
  }();
  return *root;
}

// A file that a reply opened must lie below the root.
void CheckInsideRoot(const TFileHandle& AFile) {
  if (!AFile.Valid()) {
    return;
  }
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(AFile.Handle());
  const ssize_t length = ::readlink(link.c_str(), target, sizeof(target) - 1);
  const std::string opened(target, length > 0 ? static_cast<size_t>(length) : 0);
  char* real = ::realpath(Root().Path.c_str(), nullptr);
  const std::string root = std::string(real) + "/";
  ::free(real);
  if (opened.compare(0, root.size(), root) != 0) {
    std::fprintf(stderr, "opened %s outside the root %s\n", opened.c_str(), root.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static const THttpFiles files(Root().Path);
  fuzz::TFuzzInput input(AData, ASize);
  const uint8_t seed = input.Byte();
  test::TScriptedIOHandler handler;
  handler.Open();
  fuzz::ScriptChunks(handler, input.Rest(), seed);
  THttpRequestReader reader;
  for (int requests = 0; requests < 100; ++requests) {
    // The script running out reads as a time-out: NeedLine, the connection's end.
    if (ReadHttpHead(handler, reader) != THttpRequestReader::TState::Complete) {
      break;  // closed, or 400 and close
    }
    const THttpReply reply = files.Respond(reader.Request());
    CheckInsideRoot(reply.File);
    if (!reply.KeepAlive) {
      break;
    }
  }
  return 0;
}
