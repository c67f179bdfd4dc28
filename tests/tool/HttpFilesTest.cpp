// The HTTP file server's request reading, path resolution and replies, on real files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HttpFiles.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;

// A temporary tree: base/secret.txt outside the served root base/www, and inside the root files,
// directories and links that stay inside or lead out.
class HttpFilesTree : public ::testing::Test {
protected:
  // Each test gets a new fixture and so a fresh tree, which it may change without touching the
  // others.
  void SetUp() override {
    FRoot = FBase / "www";
    fs::create_directories(FRoot / "sub");
    fs::create_directories(FRoot / "empty");
    // A directory with the name of the index file: asking for /only-dir/ must end in 404 and not
    // open it.
    fs::create_directories(FRoot / "only-dir" / "index.html");
    Write(FBase / "secret.txt", "secret");
    Write(FRoot / "index.html", "<p>root</p>");
    Write(FRoot / "a.txt", "alpha");
    Write(FRoot / "a b.txt", "blank");
    Write(FRoot / "sub" / "index.html", "<p>sub</p>");
    Write(FRoot / "sub" / "style.css", "p{}");
    fs::create_symlink("a.txt", FRoot / "link-in");
    // A relative link is resolved from the directory that holds it: from sub, ../a.txt is
    // www/a.txt, inside the root. The same climb from www, in link-up-out, reaches
    // base/secret.txt.
    fs::create_symlink("../a.txt", FRoot / "sub" / "link-up-in");
    // The target is a full path, so whether it is inside can be told only by comparing it with the
    // root's own full path.
    fs::create_symlink(FRoot / "sub" / "style.css", FRoot / "link-abs-in");
    fs::create_symlink("sub", FRoot / "dir-link-in");
    fs::create_symlink("../secret.txt", FRoot / "link-up-out");
    fs::create_symlink(FBase / "secret.txt", FRoot / "link-abs-out");
    fs::create_symlink("..", FRoot / "dir-link-out");
    fs::create_symlink("/etc", FRoot / "etc");
    // The two links name each other, so following them never reaches a file; the resolver has to
    // give up and refuse.
    fs::create_symlink("loop-b", FRoot / "loop-a");
    fs::create_symlink("loop-a", FRoot / "loop-b");
    // A plain blocking open of a FIFO for reading waits for a writer, and none comes here. Resolve
    // must refuse it without getting stuck.
    ASSERT_EQ(::mkfifo((FRoot / "fifo").c_str(), 0600), 0);
  }

  // The temporary stream closes at the end of the statement, so the next one can read the text. An
  // existing file is truncated and rewritten in place, which is why the threaded test renames
  // instead.
  static void Write(const fs::path& APath, const std::string& AText) { std::ofstream(APath) << AText; }

  // Reads from the handle rather than a path, which proves what was really opened. Reading starts
  // at the current position, a read error ends it like the end of the file, and the handle stays
  // open.
  static std::string ReadAll(int AHandle) {
    std::string text;
    char buffer[256];
    ssize_t length;
    while ((length = ::read(AHandle, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<size_t>(length));
    }
    return text;
  }

  // Must stay declared before FBase, whose initializer asks it for the path; members are built in
  // the order of declaration.
  test::TTempDir FTemp;
  const fs::path FBase = FTemp.Path();
  fs::path FRoot;
};

TEST_F(HttpFilesTree, ResolvesOnlyFilesInsideTheRoot) {
  struct Case {
    const char* target;
    int status;
    const char* content;  // of the opened file, for 200
  };
  // A directory without its final slash gives 301, and a file with one gives 404. Any ".." segment
  // is refused even if the result stays inside, as in /sub/../a.txt, and so is an encoded dot or
  // slash: /a%2etxt is 403 although a.txt exists. Status 400 is kept for broken escapes and for a
  // target without a leading slash.
  const Case cases[] = {
      {"/", 200, "<p>root</p>"},
      {"/a.txt", 200, "alpha"},
      {"/a.txt?x=1&y=2", 200, "alpha"},
      {"//a.txt", 200, "alpha"},
      {"/./a.txt", 200, "alpha"},
      {"/a%20b.txt", 200, "blank"},
      {"/sub", 301, nullptr},
      {"/sub?x=1", 301, nullptr},
      {"/dir-link-in", 301, nullptr},
      {"/sub/", 200, "<p>sub</p>"},
      {"/sub/.", 200, "<p>sub</p>"},
      {"/sub/style.css", 200, "p{}"},
      {"/link-in", 200, "alpha"},
      {"/sub/link-up-in", 200, "alpha"},
      {"/link-abs-in", 200, "p{}"},
      {"/dir-link-in/style.css", 200, "p{}"},
      {"/missing", 404, nullptr},
      {"/sub/missing.css", 404, nullptr},
      {"/empty/", 404, nullptr},
      {"/only-dir/", 404, nullptr},
      {"/a.txt/", 404, nullptr},
      {"/a.txt/.", 404, nullptr},
      {"/a.txt/x", 404, nullptr},
      {"/..", 403, nullptr},
      {"/../secret.txt", 403, nullptr},
      {"/sub/../a.txt", 403, nullptr},
      {"/%2e%2e/secret.txt", 403, nullptr},
      {"/%2E%2E/secret.txt", 403, nullptr},
      {"/.%2e/secret.txt", 403, nullptr},
      {"/a%2etxt", 403, nullptr},
      {"/sub%2fstyle.css", 403, nullptr},
      {"/sub%2Fstyle.css", 403, nullptr},
      {"/a.txt%00", 403, nullptr},
      {"/link-up-out", 403, nullptr},
      {"/link-abs-out", 403, nullptr},
      {"/dir-link-out/secret.txt", 403, nullptr},
      {"/etc/passwd", 403, nullptr},
      {"/loop-a", 403, nullptr},
      {"/fifo", 403, nullptr},
      {"/%zz", 400, nullptr},
      {"/a.txt%2", 400, nullptr},
      {"a.txt", 400, nullptr},
  };
  const THttpFiles files(FRoot.string());
  for (const auto& c : cases) {
    const THttpResolved resolved = files.Resolve(c.target);
    EXPECT_EQ(resolved.Status, c.status) << c.target;
    // The handle is valid exactly when the status is 200, so a redirect or a refusal carries no
    // open file.
    EXPECT_EQ(resolved.File.Valid(), c.status == 200) << c.target;
    if (c.content != nullptr && resolved.File.Valid()) {
      EXPECT_EQ(ReadAll(resolved.File.Handle()), c.content) << c.target;
      EXPECT_EQ(resolved.Size, static_cast<int64_t>(std::string(c.content).size())) << c.target;
    }
  }
}

// The absolute link inside the tree holds the path through www, not through alias. Were targets
// compared with the root as it was given, link-abs-in would count as outside, so the root's own
// links have to be resolved first.
TEST_F(HttpFilesTree, ServesTheRootThroughALinkedRootPath) {
  const fs::path alias = FBase / "alias";
  fs::create_directory_symlink(FRoot, alias);
  const THttpFiles files(alias.string());
  EXPECT_EQ(files.Resolve("/link-abs-in").Status, 200);
  EXPECT_EQ(files.Resolve("/link-abs-out").Status, 403);
}

// The root is checked on construction, so a wrong path fails before any request. The test accepts
// any std::exception and does not fix the type.
TEST_F(HttpFilesTree, RefusesARootThatIsNoDirectory) {
  EXPECT_THROW(THttpFiles((FRoot / "a.txt").string()), std::exception);
  EXPECT_THROW(THttpFiles((FBase / "none").string()), std::exception);
}

// Gives AReader one line with its LF, as a connection would deliver it alone.
THttpRequestReader::TState AddLine(THttpRequestReader& AReader, const std::string& ALine) {
  size_t taken = 0;
  return AReader.Add(ALine + "\n", taken);
}

THttpRequestReader::TState ReadHead(THttpRequestReader& AReader, const std::vector<std::string>& ALines) {
  THttpRequestReader::TState state = THttpRequestReader::TState::NeedLine;
  for (const auto& line : ALines) {
    state = AddLine(AReader, line);
  }
  return state;
}

TEST(HttpRequestReader, TakesAnAbsoluteFormTargetAsItsPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET http://x/a?b HTTP/1.1", "/a?b"},
      {"GET HTTP://x:8080 HTTP/1.1", "/"},
      {"GET https://x?q HTTP/1.1", "/?q"},
      {"GET http://x/../secret HTTP/1.1", "/../secret"},  // refused by the path rules as any target
  };
  for (const auto& [line, target] : cases) {
    THttpRequestReader reader;
    ASSERT_EQ(ReadHead(reader, {line, "Host: x", ""}), THttpRequestReader::TState::Complete) << line;
    EXPECT_EQ(reader.Request().Target, target) << line;
  }
}

TEST(HttpRequestReader, ReadsHeadsAndKeepAliveRules) {
  using TState = THttpRequestReader::TState;
  struct Case {
    std::vector<std::string> lines;
    TState state;
    bool keepAlive;
    bool hasBody;
  };
  const Case cases[] = {
      {{"GET / HTTP/1.1", "Host: x", ""}, TState::Complete, true, false},
      {{"GET / HTTP/1.1\r", "Host: x\r", "\r"}, TState::Complete, true, false},
      {{"", "GET / HTTP/1.1", "Host: x", ""}, TState::Complete, true, false},
      {{"GET / HTTP/1.1", "host:x", "Connection: Close", ""}, TState::Complete, false, false},
      {{"GET / HTTP/1.1", "Host: x", "Connection: foo, close", ""}, TState::Complete, false, false},
      {{"GET / HTTP/1.0", ""}, TState::Complete, false, false},
      {{"GET / HTTP/1.0", "Connection: keep-alive", ""}, TState::Complete, true, false},
      {{"POST / HTTP/1.1", "Host: x", "Content-Length: 5", ""}, TState::Complete, true, true},
      {{"POST / HTTP/1.1", "Host: x", "Content-Length: 0", ""}, TState::Complete, true, false},
      {{"POST / HTTP/1.1", "Host: x", "Transfer-Encoding: chunked", ""}, TState::Complete, true, true},
      {{"GET / HTTP/1.1", "Host: x"}, TState::NeedLine, true, false},
      {{"GET / HTTP/1.1", ""}, TState::Malformed, false, false},                  // no Host
      {{"GET / HTTP/1.1", "Host: x", "Host: y", ""}, TState::Malformed, false, false},
      {{"GET /  HTTP/1.1"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1 "}, TState::Malformed, false, false},
      {{"GET /"}, TState::Malformed, false, false},
      {{"GET / HTTP/2.0"}, TState::Malformed, false, false},
      {{"GET / http/1.1"}, TState::Malformed, false, false},
      {{"G(T / HTTP/1.1"}, TState::Malformed, false, false},
      {{"G\xc3\x89T / HTTP/1.1"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "Host: x", "X!#$%&'*+-.^_`|~z9: v", ""}, TState::Complete, true, false},
      {{"GET http:///a HTTP/1.1"}, TState::Malformed, false, false},
      {{"GET ftp://x/a HTTP/1.1"}, TState::Malformed, false, false},
      {{"GET /a\x01 HTTP/1.1"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "Host : x"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "Host: x", " folded"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "NoColon"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "X: a\x7f"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "Content-Length: 1x"}, TState::Malformed, false, false},
      {{"GET / HTTP/1.1", "Content-Length: 1", "Content-Length: 2"}, TState::Malformed, false, false},
      {{"", "", "", "", ""}, TState::Malformed, false, false},
  };
  for (const auto& c : cases) {
    THttpRequestReader reader;
    const std::string first = c.lines.empty() ? "" : c.lines.front();
    ASSERT_EQ(ReadHead(reader, c.lines), c.state) << first;
    if (c.state == TState::Complete) {
      EXPECT_EQ(reader.Request().KeepAlive, c.keepAlive) << first;
      EXPECT_EQ(reader.Request().HasBody, c.hasBody) << first;
    }
  }
}

TEST(HttpRequestReader, BoundsTheHeadAndStartsAfreshAfterReset) {
  THttpRequestReader reader;
  using TState = THttpRequestReader::TState;
  ASSERT_EQ(AddLine(reader, "GET /a HTTP/1.1"), TState::NeedLine);
  TState state = TState::NeedLine;
  for (int i = 0; i < 200 && state == TState::NeedLine; ++i) {
    state = AddLine(reader, "X-Filler: " + std::string(100, 'f'));
  }
  EXPECT_EQ(state, TState::Malformed);
  EXPECT_EQ(AddLine(reader, ""), TState::Malformed);
  reader.Reset();
  ASSERT_EQ(ReadHead(reader, {"HEAD /b HTTP/1.1", "Host: x", ""}), TState::Complete);
  EXPECT_EQ(reader.Request().Method, "HEAD");
  EXPECT_EQ(reader.Request().Target, "/b");

  // The bound is on the bytes as they came: a head of 16 KiB is taken whether its lines end in
  // CR LF or LF alone, one byte more is not.
  for (const std::string cr : {"\r", ""}) {
    for (const size_t size : {size_t{16384}, size_t{16385}}) {
      std::vector<std::string> lines = {"GET / HTTP/1.1" + cr, "Host: x" + cr, "", cr};
      size_t bytes = 0;
      for (const auto& line : lines) {
        bytes += line.size() + 1;
      }
      lines[2] = "X: " + std::string(size - bytes - 3 - cr.size(), 'p') + cr;
      reader.Reset();
      EXPECT_EQ(ReadHead(reader, lines), size <= 16384 ? TState::Complete : TState::Malformed) << cr.size() << " " << size;
    }
  }
}

// What reading a head gave: the state, the bytes taken, and the request of a Complete head.
struct THeadRead {
  THttpRequestReader::TState State = THttpRequestReader::TState::NeedLine;
  size_t Taken = 0;
  std::string Method;
  std::string Target;
  bool KeepAlive = false;
  bool HasBody = false;
  bool operator==(const THeadRead&) const = default;
};

void PrintTo(const THeadRead& ARead, std::ostream* AOut) {
  *AOut << "state " << static_cast<int>(ARead.State) << ", taken " << ARead.Taken << ", " << ARead.Method << " "
        << ARead.Target << (ARead.KeepAlive ? ", keep-alive" : "") << (ARead.HasBody ? ", body" : "");
}

// Reads the bytes of APieces as a connection that receives them one after another: what the
// reader leaves stays buffered, and the next piece is appended to it.
THeadRead ReadPieces(const std::vector<std::string>& APieces) {
  THttpRequestReader reader;
  THeadRead read;
  std::string buffered;
  for (const std::string& piece : APieces) {
    buffered += piece;
    size_t taken = 0;
    read.State = reader.Add(buffered, taken);
    buffered.erase(0, taken);
    read.Taken += taken;
    if (read.State != THttpRequestReader::TState::NeedLine) {
      break;
    }
  }
  if (read.State == THttpRequestReader::TState::Complete) {
    read.Method = reader.Request().Method;
    read.Target = reader.Request().Target;
    read.KeepAlive = reader.Request().KeepAlive;
    read.HasBody = reader.Request().HasBody;
  } else {
    read.Taken = 0;  // of a head that is not whole, how much was taken says nothing
  }
  return read;
}

// A head is read alike however its bytes arrive: whole, cut in two anywhere, or a byte at a
// time. A line is judged only once it is whole, a line that can no longer fit is refused before
// its end, and of pipelined heads only the first is taken.
TEST(HttpRequestReader, ReadsAHeadAlikeHoweverItIsCut) {
  using TState = THttpRequestReader::TState;
  const std::string fill = "GET / HTTP/1.1\r\nHost: x\r\nX: \r\n\r\n";
  const auto sized = [&fill](size_t ASize) {
    return "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(ASize - fill.size(), 'v') + "\r\n\r\n";
  };
  struct TCase {
    std::string Head;
    THeadRead Expected;
  };
  const THeadRead unended{TState::NeedLine, 0, "", "", false, false};
  const THeadRead malformed{TState::Malformed, 0, "", "", false, false};
  const TCase cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       {TState::Complete, 49, "GET", "/a?b", false, false}},
      {"\r\n\nHEAD /h HTTP/1.0\nConnection: keep-alive\n\n", {TState::Complete, 44, "HEAD", "/h", true, false}},
      {"GET https://x?q HTTP/1.1\r\nHost: x\r\nHost2: y \t\r\n\r\n", {TState::Complete, 49, "GET", "/?q", true, false}},
      {"POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       {TState::Complete, 57, "POST", "/p", true, true}},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\n\r\n",
       {TState::Complete, 27, "GET", "/", true, false}},
      {"GET / HTTP/1.1\r\nHost: x\r\n", unended},
      {"GET / HTTP/1.1\r\nHost: x\r\r\n\r\n", malformed},
      {"GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", malformed},
      {"GET / HTTP/1.1\r\nX: a\rb\r\nHost: x\r\n\r\n", malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\r\n", malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", malformed},
      {"GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: \x01\r\n\r\n", malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 4\r\n\r\n", malformed},
      {"\n\n\n\n\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", malformed},
      {sized(16384), {TState::Complete, 16384, "GET", "/", true, false}},
      {sized(16385), malformed},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(16384, 'v'), malformed},
  };
  for (const TCase& c : cases) {
    const std::string name = c.Head.substr(0, 40);
    EXPECT_EQ(ReadPieces({c.Head}), c.Expected) << name;
    // Every cut of a short head, and cuts near the ends and the middle of a long one.
    const size_t size = c.Head.size();
    for (size_t cut = 1; cut < size; cut += (size <= 100 || cut < 3 || cut + 4 > size || cut == size / 2) ? 1 : size / 50) {
      ASSERT_EQ(ReadPieces({c.Head.substr(0, cut), c.Head.substr(cut)}), c.Expected) << name << " cut at " << cut;
    }
    if (size <= 100) {
      std::vector<std::string> bytes;
      for (const char byte : c.Head) {
        bytes.emplace_back(1, byte);
      }
      EXPECT_EQ(ReadPieces(bytes), c.Expected) << name << " a byte at a time";
    }
  }
}

// Targets and header values are checked several bytes at a time: a byte that is not allowed is
// found wherever it lies among them, and one that is allowed is passed wherever it lies.
TEST(HttpRequestReader, ChecksEveryByteOfLongTargetsAndValues) {
  using TState = THttpRequestReader::TState;
  struct TCase {
    bool InTarget;
    char Byte;
    TState State;
  };
  const TCase cases[] = {
      {true, '\x7f', TState::Malformed},  {true, '\x80', TState::Malformed}, {true, '\xff', TState::Malformed},
      {true, '\x01', TState::Malformed},  {true, '\t', TState::Malformed},   {true, '~', TState::Complete},
      {true, '!', TState::Complete},      {false, '\x7f', TState::Malformed}, {false, '\0', TState::Malformed},
      {false, '\x1f', TState::Malformed}, {false, '\r', TState::Malformed},  {false, '\t', TState::Complete},
      {false, '\x80', TState::Complete},  {false, '\xff', TState::Complete}, {false, ' ', TState::Complete},
  };
  for (const TCase& c : cases) {
    for (size_t at = 0; at < 20; ++at) {
      const std::string run = std::string(at, 'a') + c.Byte + std::string(9, 'b');
      const std::string head = c.InTarget ? "GET /" + run + " HTTP/1.1\r\nHost: x\r\n\r\n"
                                          : "GET / HTTP/1.1\r\nHost: x\r\nX-Run: " + run + "\r\n\r\n";
      THttpRequestReader reader;
      size_t taken = 0;
      EXPECT_EQ(reader.Add(head, taken), c.State) << (c.InTarget ? "target" : "value") << " byte "
                                                  << static_cast<int>(static_cast<unsigned char>(c.Byte)) << " at " << at;
    }
  }
}

// Builds the request without the reader, so Respond is tested alone. AMinorVersion 0 stands for
// HTTP/1.0. HasBody keeps its default, and a test that needs it sets it afterwards.
THttpRequest Request(const char* AMethod, const char* ATarget, int AMinorVersion = 1, bool AKeepAlive = true) {
  THttpRequest request;
  request.Method = AMethod;
  request.Target = ATarget;
  request.MinorVersion = AMinorVersion;
  request.KeepAlive = AKeepAlive;
  return request;
}

// The line breaks on both sides force a whole-line match: "Content-Length: 3" is not found in
// "Content-Length: 30". The status line has no break before it, so it is compared separately with
// rfind at position 0.
bool HasLine(const std::string& AHead, const std::string& ALine) {
  return AHead.find("\r\n" + ALine + "\r\n") != std::string::npos;
}

TEST_F(HttpFilesTree, AnswersWithStatusTypeLengthAndConnection) {
  const THttpFiles files(FRoot.string());

  THttpReply get = files.Respond(Request("GET", "/sub/style.css"));
  EXPECT_EQ(get.Head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get.Head;
  EXPECT_TRUE(HasLine(get.Head, "Content-Type: text/css; charset=utf-8")) << get.Head;
  EXPECT_TRUE(HasLine(get.Head, "Content-Length: 3")) << get.Head;
  EXPECT_TRUE(get.KeepAlive);
  // An HTTP/1.1 connection persists by default, so keeping it open needs no header.
  EXPECT_EQ(get.Head.find("Connection:"), std::string::npos);
  EXPECT_EQ(get.Head.substr(get.Head.size() - 4), "\r\n\r\n");
  EXPECT_EQ(get.Body, "p{}");  // a small file comes as the body, from the cache next time
  EXPECT_FALSE(get.File.Valid());
  EXPECT_EQ(files.Respond(Request("GET", "/sub/style.css")).Body, "p{}");
  // A validity of 0 switches to the other form of reply: an open file with its size and an empty
  // Body. Whoever sends a reply has to handle both forms.
  const THttpFiles uncached(FRoot.string(), 0);
  THttpReply opened = uncached.Respond(Request("GET", "/sub/style.css"));
  ASSERT_TRUE(opened.File.Valid());
  EXPECT_EQ(opened.FileSize, 3);
  EXPECT_TRUE(opened.Body.empty());

  // HEAD reports the length that GET would send but brings neither text nor an open file, so
  // nothing can follow the head by mistake.
  THttpReply head = files.Respond(Request("HEAD", "/sub/style.css"));
  EXPECT_TRUE(HasLine(head.Head, "Content-Length: 3")) << head.Head;
  EXPECT_FALSE(head.File.Valid());
  EXPECT_TRUE(head.Body.empty());

  THttpReply post = files.Respond(Request("POST", "/a.txt"));
  EXPECT_EQ(post.Status, 405);
  // HTTP requires a 405 reply to list the methods that are allowed.
  EXPECT_TRUE(HasLine(post.Head, "Allow: GET, HEAD")) << post.Head;
  EXPECT_FALSE(post.File.Valid());

  THttpReply missing = files.Respond(Request("GET", "/missing"));
  EXPECT_EQ(missing.Head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  EXPECT_EQ(missing.Body, "404 Not Found\n");
  // The length counts the newline that ends the error text: "404 Not Found" and its line end make
  // 14 bytes.
  EXPECT_TRUE(HasLine(missing.Head, "Content-Length: " + std::to_string(missing.Body.size())));
  EXPECT_TRUE(files.Respond(Request("HEAD", "/missing")).Body.empty());

  EXPECT_EQ(files.Respond(Request("GET", "/%2e%2e/secret.txt")).Status, 403);

  // HTTP/1.0 closes by default, so staying open must be stated. The next request is the reverse:
  // HTTP/1.1 has to state that it closes.
  THttpReply old = files.Respond(Request("GET", "/a.txt", 0, true));
  EXPECT_TRUE(HasLine(old.Head, "Connection: keep-alive")) << old.Head;
  THttpReply closing = files.Respond(Request("GET", "/a.txt", 1, false));
  EXPECT_TRUE(HasLine(closing.Head, "Connection: close")) << closing.Head;

  // The request asks to stay open, yet the reply closes. Unread body bytes left on the connection
  // would otherwise be taken for the start of the next request.
  THttpRequest withBody = Request("GET", "/a.txt");
  withBody.HasBody = true;
  THttpReply bodyReply = files.Respond(withBody);
  EXPECT_FALSE(bodyReply.KeepAlive);
  EXPECT_TRUE(HasLine(bodyReply.Head, "Connection: close")) << bodyReply.Head;

  // ErrorReply is static and needs no request, so it also fits a head that could not be parsed.
  THttpReply bad = THttpFiles::ErrorReply(400, false);
  EXPECT_EQ(bad.Head.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
  EXPECT_TRUE(HasLine(bad.Head, "Connection: close"));
}

// The redirect of a directory named without its slash stays on this host: a Location that
// began with "//" would name another one (the directory's name as its host).
TEST_F(HttpFilesTree, RedirectsADirectoryToAPathOnThisHost) {
  const THttpFiles files(FRoot.string());
  const std::pair<const char*, const char*> cases[] = {
      {"/sub", "/sub/"},
      {"//sub", "/sub/"},
      {"///sub?x=1", "/sub/?x=1"},
      {"//dir-link-in", "/dir-link-in/"},
      {"//.//empty", "/./empty/"},
  };
  for (const auto& [target, location] : cases) {
    const THttpReply reply = files.Respond(Request("GET", target));
    EXPECT_EQ(reply.Status, 301) << target;
    EXPECT_TRUE(HasLine(reply.Head, std::string("Location: ") + location)) << target << "\n" << reply.Head;
  }
}

// A cached file is served as it was read for at most the validity: changed, deleted, or turned
// into a link out of the root, the next reply after the validity says so; nothing from outside
// the root is ever sent.
TEST_F(HttpFilesTree, TheCacheKeepsAFileNoLongerThanItsValidity) {
  // The first validity is meant to outlast the whole test, the second to run out during it; the
  // same changes are then seen from both sides.
  const THttpFiles lasting(FRoot.string(), 600000);
  const THttpFiles brief(FRoot.string(), 50);
  fs::create_symlink("a.txt", FRoot / "moving");
  // Fills both caches before the files change. Without this round, the old copy expected from
  // lasting below could not exist.
  for (const THttpFiles* files : {&lasting, &brief}) {
    EXPECT_EQ(files->Respond(Request("GET", "/a.txt")).Body, "alpha");
    EXPECT_EQ(files->Respond(Request("GET", "/moving")).Body, "alpha");
    EXPECT_EQ(files->Respond(Request("GET", "/sub/style.css")).Body, "p{}");
  }
  Write(FRoot / "a.txt", "changed");
  fs::remove(FRoot / "sub" / "style.css");
  fs::remove(FRoot / "moving");
  // The name stays the same but now leads out of the root. Once the copy has run out, the path
  // must be resolved and checked again, not just read again.
  fs::create_symlink("../secret.txt", FRoot / "moving");
  EXPECT_EQ(lasting.Respond(Request("GET", "/a.txt")).Body, "alpha");  // still the copy it read

  const auto replyTo = [&brief](const char* ATarget) { return brief.Respond(Request("GET", ATarget)); };
  // Polled, because brief may rightly go on sending its old copy until the validity is over.
  EXPECT_TRUE(test::WaitUntil([&] { return replyTo("/a.txt").Body == "changed"; }));
  EXPECT_TRUE(test::WaitUntil([&] { return replyTo("/sub/style.css").Status == 404; }));
  // Collected over all polls: looking only at the final 403 would miss a secret sent in an earlier
  // reply.
  bool leaked = false;
  EXPECT_TRUE(test::WaitUntil([&] {
    const THttpReply reply = replyTo("/moving");
    leaked = leaked || reply.Body.find("secret") != std::string::npos;
    return reply.Status == 403;
  }));
  EXPECT_FALSE(leaked);
}

// A reply made again into the same THttpReply says it is unchanged only when its head and body
// are those it held: not for another file of the same type and length, not when HEAD and GET take
// turns, and not for a file whose cached copy was read again, even of the same length.
TEST_F(HttpFilesTree, AReplyMadeAgainIsUnchangedOnlyWhileItIsTheSame) {
  const THttpFiles lasting(FRoot.string(), 600000);
  const THttpFiles brief(FRoot.string(), 30);
  THttpReply reply;
  const auto respond = [&reply](const THttpFiles& AFiles, const char* AMethod, const char* ATarget,
                                bool AKeepAlive = true) {
    const std::string head = reply.Head;
    const std::string body(reply.Body);
    AFiles.Respond(Request(AMethod, ATarget, 1, AKeepAlive), reply);
    if (reply.Unchanged) {
      EXPECT_EQ(reply.Head, head) << AMethod << " " << ATarget;
      EXPECT_EQ(reply.Body, body) << AMethod << " " << ATarget;
    }
    return reply.Unchanged;
  };
  EXPECT_FALSE(respond(lasting, "GET", "/a.txt"));
  // A new second changes the Date, so one of a few replies made at once may differ.
  bool unchanged = false;
  for (int i = 0; i < 100 && !unchanged; ++i) {
    unchanged = respond(lasting, "GET", "/a.txt");
  }
  EXPECT_TRUE(unchanged);
  EXPECT_FALSE(respond(lasting, "GET", "/a.txt", false));  // the same body, with "Connection: close"
  EXPECT_FALSE(respond(lasting, "GET", "/a%20b.txt"));  // "blank", as long as "alpha"
  EXPECT_EQ(reply.Body, "blank");
  EXPECT_FALSE(respond(lasting, "GET", "/a.txt"));
  EXPECT_EQ(reply.Body, "alpha");
  EXPECT_FALSE(respond(lasting, "HEAD", "/a.txt"));
  EXPECT_TRUE(reply.Body.empty());
  EXPECT_FALSE(respond(lasting, "GET", "/a.txt"));
  EXPECT_EQ(reply.Body, "alpha");

  respond(brief, "GET", "/a.txt");
  Write(FRoot / "a.txt", "omega");
  EXPECT_TRUE(test::WaitUntil([&] {
    respond(brief, "GET", "/a.txt");
    return reply.Body == "omega";
  }));
}

// Many threads asking for files while one of them is replaced again and again (by rename, so
// that every version is whole): each reply is one whole version. Run under TSan as well.
TEST_F(HttpFilesTree, TheCacheServesManyThreadsAtOnce) {
  // With so short a validity the entries keep running out, so threads reload the same file while
  // others are being served from it.
  const THttpFiles files(FRoot.string(), 1);
  // Must exist before the readers start, or their first replies would be 404 and count as wrong.
  Write(FRoot / "v.txt", "version-0");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i) {
      // The text goes to a second name first, since writing v.txt directly would let a reader see
      // it empty or half written. The content alternates: round 1 writes version-1, round 200
      // version-0.
      Write(FRoot / "v.tmp", "version-" + std::to_string(i % 2));
      fs::rename(FRoot / "v.tmp", FRoot / "v.txt");
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    // The index is captured by value because the loop variable changes while the thread runs. Even
    // threads read the file being replaced, odd ones the unchanged a.txt.
    readers.emplace_back([&, t] {
      // A reader makes at least 201 rounds, even if the writer is already done, and at most 2000
      // if the writer is slow.
      for (int i = 0; i < 2000 && !(done && i > 200); ++i) {
        const THttpReply reply = files.Respond(Request("GET", t % 2 == 0 ? "/v.txt" : "/a.txt"));
        const bool whole = t % 2 == 0 ? reply.Body == "version-0" || reply.Body == "version-1" : reply.Body == "alpha";
        // Failures are only counted here, in an atomic, and checked once after all threads have
        // been joined.
        wrong += whole && reply.Status == 200 ? 0 : 1;
      }
    });
  }
  // Joining comes before the threads' objects and the captured locals go away: destroying a
  // joinable std::thread ends the program.
  writer.join();
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(HttpContentType, FollowsTheExtension) {
  // The text after the last dot decides, in either case: archive.tar.gz goes by gz, and A.HTM
  // counts as htm. A name that only starts with a dot, like .profile, or ends in one, like odd.,
  // has no extension and gets the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html; charset=utf-8"}, {"A.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"}, {"data.json", "application/json"},
      {"logo.PNG", "image/png"}, {"photo.jpeg", "image/jpeg"}, {"x.svg", "image/svg+xml"},
      {"readme", "application/octet-stream"}, {".profile", "application/octet-stream"},
      {"archive.tar.gz", "application/gzip"}, {"odd.", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(ContentTypeOf(name), type) << name;
  }
}

}  // namespace
}  // namespace ovry::tool
