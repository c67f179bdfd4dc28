// ovry serve: its options, its three protocols over real loopback connections, and the program
// itself stopping cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OvryProgram.h"
#include "Serve.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/servers/OvTCPServer.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;
using test::TLoopbackClient;

// The four --bind values take the forms that must be told apart: IPv4 with a port, bracketed IPv6
// with a port, bare IPv6 and bare IPv4. A bind without a port of its own keeps Port -1, and the
// --port value 7002 is held apart from the binds in options.Port.
TEST(ServeOptions, ParsesBindingsAndLimits) {
  const TServeOptions options = ParseServeOptions({"ping", "--bind", "127.0.0.1:7000", "--bind", "[::1]:7001", "--bind",
                                                   "::1", "--bind", "0.0.0.0", "--port", "7002", "--pool", "8",
                                                   "--max-connections", "100"});
  EXPECT_EQ(options.Protocol, "ping");
  ASSERT_EQ(options.Binds.size(), 4u);
  EXPECT_EQ(options.Binds[0].IP, "127.0.0.1");
  EXPECT_EQ(options.Binds[0].Port, 7000);
  EXPECT_EQ(options.Binds[1].IP, "::1");
  EXPECT_EQ(options.Binds[1].IPVersion, TOvIPVersion::verIPv6);
  EXPECT_EQ(options.Binds[1].Port, 7001);
  // A bare IPv6 address must not be cut at its last colon, which would turn ::1 into an address
  // ":" with port 1.
  EXPECT_EQ(options.Binds[2].IPVersion, TOvIPVersion::verIPv6);
  EXPECT_EQ(options.Binds[2].Port, -1);
  EXPECT_EQ(options.Binds[3].Port, -1);
  EXPECT_EQ(options.Port, 7002);
  EXPECT_EQ(options.Pool, 8);
  EXPECT_EQ(options.MaxConnections, 100);
  EXPECT_EQ(ParseServeOptions({"http", "--root", "/srv"}).Root, "/srv");
  // A burst of connects is queued: 4096 or what the system allows, --backlog to change it.
  const int32_t backlog = ServeBacklog(options);
  EXPECT_GE(backlog, 1);
  EXPECT_LE(backlog, 4096);
  // The server has to carry the same queue length that ServeBacklog works out, so the value is
  // compared with the helper and not with a fixed number, which would differ between systems.
  EXPECT_EQ(MakeServeServer(options)->ListenQueue(), backlog);
  EXPECT_EQ(ServeBacklog(ParseServeOptions({"ping", "--backlog", "1"})), 1);

  // Each entry breaks one rule: no protocol, an unknown one, http without its root, an option of
  // another protocol, an option without a value, numbers out of range (70000 is above 65535, the
  // highest TCP port), a host name in place of an address, broken brackets, a port that is no
  // number, and an unknown option.
  const std::vector<TArgs> refused = {
      {},
      {"gopher"},
      {"http"},
      {"ping", "--root", "/srv"},
      {"ping", "--port"},
      {"ping", "--port", "70000"},
      {"ping", "--pool", "0"},
      {"ping", "--backlog", "0"},
      {"ping", "--bind", "localhost"},
      {"ping", "--bind", "[::1"},
      {"ping", "--bind", "[::1]x"},
      {"ping", "--bind", "127.0.0.1:x"},
      {"ping", "--verbose", "1"},
  };
  for (const auto& args : refused) {
    // Calling back() on an empty vector is undefined, so the entry without arguments gets an empty
    // label.
    EXPECT_THROW(ParseServeOptions(args), TUsageError) << (args.empty() ? "" : args.back());
  }
  // The brackets keep the colons of an IPv6 address apart from the colon before the port; an IPv4
  // address needs none.
  EXPECT_EQ(ListeningAddress("::1", TOvIPVersion::verIPv6, 80), "[::1]:80");
  EXPECT_EQ(ListeningAddress("127.0.0.1", TOvIPVersion::verIPv4, 80), "127.0.0.1:80");
}

// A running `serve` server on 127.0.0.1 with a free port.
struct TRunningServer {
  // Port 0 lets the system pick a free port, so tests do not collide with each other or with other
  // programs. The arguments are taken by value because the bind is appended to them.
  explicit TRunningServer(TArgs AArgs) {
    AArgs.insert(AArgs.end(), {"--bind", "127.0.0.1:0"});
    Server = MakeServeServer(ParseServeOptions(AArgs));
  }
  // Activation has to come before the port is read, since the system's choice is known only once
  // the socket is bound. Item 0 is the constructor's bind, provided that the caller passes no
  // --bind of its own. Intercepts and event handlers are set on Server before this call.
  uint16_t Start() {
    Server->SetActive(true);
    return Server->Bindings()->Items(0)->Port();
  }
  std::unique_ptr<TOvTCPServer> Server;
};

// Counts the sends of every connection of a server.
class TSendCounter : public TOvServerIntercept {
public:
  void Init() override {}
  // Gives each accepted connection an intercept of its own, handed over through the returned
  // pointer; all of them add to the one counter here.
  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent*) override {
    auto intercept = std::make_unique<TOvConnectionIntercept>();
    intercept->OnSend = [this](TOvConnectionIntercept*, TOvBytes&) { ++Sends; };
    return intercept;
  }
  // Atomic because the test reads the count on its own thread while the server may still be adding
  // to it.
  std::atomic<int> Sends{0};
};

TEST(ServePing, AnswersPipelinedRequestsInOrderWithOneSend) {
  TRunningServer running({"ping"});
  TSendCounter counter;
  // The intercept is in place before the server starts, so the first connection is already
  // counted.
  running.Server->SetIntercept(&counter);
  const uint16_t port = running.Start();
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  std::string batch;
  for (int i = 0; i < 16; ++i) {
    // The unknown command sits in the middle, at index 5, so the test shows both that an error
    // does not stop the requests after it and that its reply keeps its place in the order.
    batch += i == 5 ? "HELLO\r\n" : "PING\r\n";
  }
  ASSERT_TRUE(client.Send(batch));
  for (int i = 0; i < 16; ++i) {
    std::string line;
    ASSERT_TRUE(client.ReadLine(line)) << i;
    EXPECT_EQ(line, i == 5 ? "-ERR unknown command" : "+PONG") << i;
  }
  // The batch is 97 bytes (15 times 6, plus 7). TCP may still deliver it in two pieces, hence a
  // bound of 2 and not 1; a send for each reply would give 16.
  EXPECT_LE(counter.Sends.load(), 2);  // one per batch that arrived together, not one per reply

  ASSERT_TRUE(client.Send("PI"));  // a request split across two sends
  // This line ends in a bare LF, which has to end a request just as CR LF does.
  ASSERT_TRUE(client.Send("NG\n"));
  std::string line;
  ASSERT_TRUE(client.ReadLine(line));
  EXPECT_EQ(line, "+PONG");
}

// The error line of the protocol, then the close, for a line longer than the handler's maximum.
TEST(ServeLines, ALineTooLongGetsTheProtocolsErrorLineBeforeTheClose) {
  const std::pair<const char*, const char*> protocols[] = {
      {"ping", "-ERR Protocol error: too big inline request"},
      {"echo", "ERROR line too long"},
  };
  for (const auto& [protocol, error] : protocols) {
    TRunningServer running({protocol});
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", running.Start()));
    // A valid line goes ahead of the 100000-byte one in the same send: it must still be answered,
    // and before the error.
    ASSERT_TRUE(client.Send("PING\r\n" + std::string(100000, 'x') + "\r\n"));
    std::string line;
    ASSERT_TRUE(client.ReadLine(line)) << protocol;
    // The protocol is a C string, so it is turned into a std::string to compare its text and not
    // its address. The echo server returns the word PING itself.
    EXPECT_EQ(line, protocol == std::string("ping") ? "+PONG" : "PING");
    ASSERT_TRUE(client.ReadLine(line)) << protocol;
    EXPECT_EQ(line, error);
    EXPECT_TRUE(client.WaitForClose()) << protocol;
  }
}

TEST(ServeEcho, SendsEveryLineBack) {
  TRunningServer running({"echo"});
  const uint16_t port = running.Start();
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", port));
  // Every byte but the line ends comes back as it was sent: UTF-8 text, and bytes that are no text.
  std::string everyByte;
  for (int value = 0; value < 256; ++value) {
    if (value != '\n' && value != '\r') {
      everyByte += static_cast<char>(value);
    }
  }
  ASSERT_TRUE(client.Send("one\r\ntwo\nthree\r\nsch\xc3\xb6n\r\n" + everyByte + "\r\n"));
  for (const std::string& expected : {std::string("one"), std::string("two"), std::string("three"),
                                     std::string("sch\xc3\xb6n"), everyByte}) {
    std::string line;
    ASSERT_TRUE(client.ReadLine(line));
    EXPECT_EQ(line, expected);
  }
}

struct THttpResponse {
  int Status = 0;
  // Keyed by the name exactly as the server writes it, so lookups are case-sensitive; a header
  // that comes twice keeps its last value.
  std::map<std::string, std::string> Headers;
  std::string Body;
};

// Reads one response; the body by its Content-Length, none for HEAD.
bool ReadResponse(TLoopbackClient& AClient, THttpResponse& VResponse, bool AHead = false) {
  // Clears what an earlier response left in the same object, above all headers that the new one
  // may not have.
  VResponse = {};
  std::string line;
  if (!AClient.ReadLine(line) || line.rfind("HTTP/1.1 ", 0) != 0) {
    return false;
  }
  // "HTTP/1.1 " is 9 characters long, so the three digits of the status start at index 9:
  // "HTTP/1.1 404 ..." gives 404.
  VResponse.Status = std::stoi(line.substr(9, 3));
  while (AClient.ReadLine(line) && !line.empty()) {
    const size_t colon = line.find(':');
    // Skips the colon and exactly one space after it, the form in which the headers are expected.
    VResponse.Headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // A response without Content-Length yields an empty string here, for which std::stoul throws;
  // each reply read this way must therefore state its length, errors and redirects included.
  const size_t length = std::stoul(VResponse.Headers["Content-Length"]);
  // A HEAD reply states the length that a GET would have, but no body follows, so reading one
  // would wait for bytes that do not come.
  return AHead || AClient.ReadBytes(length, VResponse.Body);
}

class ServeHttp : public ::testing::Test {
protected:
  // Builds the served root www with secret.txt beside it, outside the root, then starts the server
  // and opens the one connection that the tests share.
  void SetUp() override {
    const fs::path base = FTemp.Path();
    fs::create_directories(base / "www" / "docs");
    // Each stream is a temporary that ends with its statement, so the file is flushed and closed
    // before the server starts.
    std::ofstream(base / "www" / "index.html") << "<p>home</p>";
    std::ofstream(base / "www" / "docs" / "index.html") << "<p>docs</p>";
    std::ofstream(base / "www" / "data.json") << std::string(100000, 'j');
    std::ofstream(base / "secret.txt") << "secret";
    fs::create_symlink("../secret.txt", base / "www" / "leak");
    FRunning = std::make_unique<TRunningServer>(TArgs{"http", "--root", (base / "www").string()});
    ASSERT_TRUE(FClient.Connect("127.0.0.1", FRunning->Start()));
  }

  // Sends one request on the shared connection and reads its whole response, which leaves the
  // connection ready for the next call. EXPECT is used because gtest's ASSERT macros work only in
  // functions that return void.
  THttpResponse Get(const std::string& ATarget, const std::string& AMethod = "GET") {
    THttpResponse response;
    EXPECT_TRUE(FClient.Send(AMethod + " " + ATarget + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    EXPECT_TRUE(ReadResponse(FClient, response, AMethod == "HEAD")) << ATarget;
    return response;
  }

  // Members are destroyed in reverse order: the client, then the server, then the directory that
  // it serves.
  test::TTempDir FTemp;
  std::unique_ptr<TRunningServer> FRunning;
  TLoopbackClient FClient;
};

TEST_F(ServeHttp, ServesFilesOnOneKeepAliveConnection) {
  THttpResponse home = Get("/");
  EXPECT_EQ(home.Status, 200);
  EXPECT_EQ(home.Body, "<p>home</p>");
  EXPECT_EQ(home.Headers["Content-Type"], "text/html; charset=utf-8");
  // A directory without its slash is sent to the slashed path, so that relative links of its
  // index resolve inside it; an absolute-form target is its path.
  THttpResponse moved = Get("/docs?x=1");
  EXPECT_EQ(moved.Status, 301);
  EXPECT_EQ(moved.Headers["Location"], "/docs/?x=1");
  EXPECT_EQ(Get("/docs/").Body, "<p>docs</p>");
  EXPECT_EQ(Get("http://test/docs/").Body, "<p>docs</p>");
  // A regular file followed by "/." is treated as a directory that does not exist, and must not be
  // served as the file.
  EXPECT_EQ(Get("/data.json/.").Status, 404);
  THttpResponse data = Get("/data.json");
  EXPECT_EQ(data.Headers["Content-Type"], "application/json");
  EXPECT_EQ(data.Body, std::string(100000, 'j'));
  THttpResponse head = Get("/data.json", "HEAD");
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Headers["Content-Length"], "100000");
  EXPECT_EQ(Get("/").Body, "<p>home</p>");  // nothing of the HEAD reply's file was sent
}

// Replies on one connection, one after another, each get the head of their own: a file that
// changes is served fresh (its length too) within the cache's second, the Date moves on, and the
// connection header follows each request's version and wish.
TEST_F(ServeHttp, EachReplyOnAConnectionCarriesItsOwnHead) {
  THttpResponse first = Get("/");
  ASSERT_EQ(first.Body, "<p>home</p>");
  std::ofstream(FTemp.Path() + "/new.html") << "<p>home, changed</p>";
  fs::rename(FTemp.Path() + "/new.html", FTemp.Path() + "/www/index.html");  // whole at once
  EXPECT_TRUE(test::WaitUntil([&] {
    const THttpResponse reply = Get("/");
    EXPECT_TRUE(reply.Body == "<p>home</p>" || reply.Body == "<p>home, changed</p>") << reply.Body;
    return reply.Body == "<p>home, changed</p>";
  }));
  EXPECT_TRUE(test::WaitUntil([&] { return Get("/").Headers["Date"] != first.Headers["Date"]; }));

  const std::pair<const char*, const char*> requests[] = {
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive"},
      {"GET / HTTP/1.1\r\nHost: test\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n", "close"},
  };
  for (const auto& [request, connection] : requests) {
    ASSERT_TRUE(FClient.Send(request));
    THttpResponse reply;
    ASSERT_TRUE(ReadResponse(FClient, reply)) << request;
    EXPECT_EQ(reply.Body, "<p>home, changed</p>") << request;
    EXPECT_EQ(reply.Headers["Connection"], connection) << request;
  }
  EXPECT_TRUE(FClient.WaitForClose());
}

TEST_F(ServeHttp, RefusesPathsThatLeaveTheRootAndAnswersErrors) {
  // The targets climb out of the root with plain dots, with dots written as %2e and with slashes
  // written as %2f: /docs%2f..%2f..%2fsecret.txt decodes to /docs/../../secret.txt. The others
  // hold an encoded NUL, a link that leads outside, and a name that is simply absent, which is a
  // 404 and not a 403.
  const std::pair<const char*, int> cases[] = {
      {"/../secret.txt", 403}, {"/docs/../../secret.txt", 403}, {"/%2e%2e/secret.txt", 403},
      {"/.%2E/secret.txt", 403}, {"/docs%2f..%2f..%2fsecret.txt", 403}, {"/index.html%00", 403},
      {"/leak", 403},          {"/missing.html", 404},
  };
  for (const auto& [target, status] : cases) {
    THttpResponse response = Get(target);
    EXPECT_EQ(response.Status, status) << target;
    // The word is also part of several targets, so an error page that repeated the requested path
    // would fail here too.
    EXPECT_EQ(response.Body.find("secret"), std::string::npos) << target;
  }
  // The method sent is DELETE. A 405 has to list the methods that are allowed, and the connection
  // must outlive it.
  THttpResponse post = Get("/", "DELETE");
  EXPECT_EQ(post.Status, 405);
  EXPECT_EQ(post.Headers["Allow"], "GET, HEAD");
  EXPECT_EQ(Get("/").Status, 200);  // still the same connection

  // Two spaces before the version make the request line malformed. It is sent by hand because Get
  // builds only well-formed lines.
  ASSERT_TRUE(FClient.Send("GET /  HTTP/1.1\r\n\r\n"));
  THttpResponse malformed;
  ASSERT_TRUE(ReadResponse(FClient, malformed));
  EXPECT_EQ(malformed.Status, 400);
  EXPECT_EQ(malformed.Headers["Connection"], "close");
  EXPECT_TRUE(FClient.WaitForClose());
}

// A byte outside ASCII in a request target is refused, never read as some other character
// (as '?', it would cut the path short and serve the file named before it).
TEST_F(ServeHttp, RefusesATargetWithBytesOutsideAscii) {
  const uint16_t port = FRunning->Server->Bindings()->Items(0)->Port();
  for (const char* target : {"/index.html\xff", "/index.html\xc3\xa9", "/\x80/index.html"}) {
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: test\r\n\r\n"));
    THttpResponse response;
    ASSERT_TRUE(ReadResponse(client, response)) << target;
    EXPECT_EQ(response.Status, 400) << target;
    EXPECT_TRUE(client.WaitForClose()) << target;
  }
}

// A head is parsed from what the connection has buffered, so the way it is cut into receives must
// not matter: pipelined requests, a head in pieces that split its lines, and lines ending in LF
// alone are all read as one whole head would be. A CR that does not end its line is refused
// however it arrives, and so is a line that can no longer fit in a head, before it ends.
TEST_F(ServeHttp, ReadsAHeadAlikeHoweverItArrives) {
  const std::string head = "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_TRUE(FClient.Send(head + head + "GET /docs/ HTTP/1.1\nHost: test\n\n"));
  for (const char* body : {"<p>home</p>", "<p>home</p>", "<p>docs</p>"}) {
    THttpResponse response;
    ASSERT_TRUE(ReadResponse(FClient, response));
    EXPECT_EQ(response.Body, body);
  }
  for (const size_t cut : {size_t{1}, size_t{15}, size_t{16}, head.size() - 1}) {
    ASSERT_TRUE(FClient.Send(head.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely a receive of its own
    ASSERT_TRUE(FClient.Send(head.substr(cut)));
    THttpResponse response;
    ASSERT_TRUE(ReadResponse(FClient, response)) << cut;
    EXPECT_EQ(response.Body, "<p>home</p>") << cut;
  }

  const uint16_t port = FRunning->Server->Bindings()->Items(0)->Port();
  const std::vector<std::string> refused[] = {
      {"GET / HTTP/1.1\r\r\nHost: test\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: test\r", "\r\n\r\n"},
      {"GET / HTTP/1.1\r\nHost: test\r\n\r\r\n"},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(20000, 'x')},  // and no line end: no waiting for one
  };
  for (const auto& pieces : refused) {
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(client.Send(piece));
    }
    THttpResponse response;
    ASSERT_TRUE(ReadResponse(client, response)) << pieces.front().substr(0, 40);
    EXPECT_EQ(response.Status, 400) << pieces.front().substr(0, 40);
    EXPECT_TRUE(client.WaitForClose());
  }
}

// A connection that the server ends after a reply may still bring bytes that are never read: a
// body sent with a GET, requests pipelined behind one that closes. They must not cost the client
// the reply: a socket closed with input unread is reset, and the reset throws away what of the
// reply the kernel has still to send, so a client that reads slowly (a small receive buffer here)
// would get a truncated file.
TEST_F(ServeHttp, SendsTheWholeReplyBeforeEndingAConnectionWithUnreadInput) {
  const std::string body(20000, 'b');
  std::string pipelined;
  for (int i = 0; i < 100; ++i) {
    pipelined += "GET / HTTP/1.1\r\nHost: test\r\n\r\n";
  }
  const std::string requests[] = {
      "GET /data.json HTTP/1.1\r\nHost: test\r\nContent-Length: 20000\r\n\r\n" + body,
      "GET /data.json HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n4e20\r\n" + body + "\r\n0\r\n\r\n",
      "GET /data.json HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n" + pipelined,
      "GET /data.json HTTP/1.0\r\n\r\n" + pipelined,
  };
  const uint16_t port = FRunning->Server->Bindings()->Items(0)->Port();
  for (const std::string& request : requests) {
    TLoopbackClient client;
    ASSERT_TRUE(client.Open("127.0.0.1"));
    const int small = 4096;
    ::setsockopt(client.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(client.Send(request));
    THttpResponse response;
    EXPECT_TRUE(ReadResponse(client, response)) << request.substr(0, 60);
    EXPECT_TRUE(response.Body == std::string(100000, 'j')) << response.Body.size() << " bytes";
    EXPECT_EQ(response.Headers["Connection"], "close");
    EXPECT_TRUE(client.WaitForClose());
  }
}

TEST_F(ServeHttp, ClosesAfterAReplyThatEndsTheConnection) {
  // An HTTP/1.0 request that does not ask for keep-alive ends the connection after its reply.
  // ReadResponse still expects the status line to say HTTP/1.1.
  ASSERT_TRUE(FClient.Send("GET / HTTP/1.0\r\n\r\n"));
  THttpResponse response;
  ASSERT_TRUE(ReadResponse(FClient, response));
  EXPECT_EQ(response.Body, "<p>home</p>");
  EXPECT_TRUE(FClient.WaitForClose());
}

// Appends to a file when a connection first sends: between a reply's head, which announces the
// file's length, and its body.
class TGrowOnFirstSend : public TOvServerIntercept {
public:
  explicit TGrowOnFirstSend(std::string APath) : FPath(std::move(APath)) {}
  void Init() override {}
  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent*) override {
    auto intercept = std::make_unique<TOvConnectionIntercept>();
    intercept->OnSend = [this](TOvConnectionIntercept*, TOvBytes&) {
      if (!FGrown.exchange(true)) {
        std::ofstream(FPath, std::ios::app) << "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
      }
    };
    return intercept;
  }

private:
  std::string FPath;
  std::atomic<bool> FGrown{false};
};

// A file that grows while it is sent (a log being written) is sent with the length its head
// announced: a byte more would be read by the client as the start of the next reply.
TEST(ServeHttpFiles, AFileThatGrowsWhileSentKeepsToItsAnnouncedLength) {
  test::TTempDir temp;
  const std::string log(100000, 'l');  // too big for the cache: sent from the file
  std::ofstream(temp.File("app.log")) << log;
  TRunningServer running({"http", "--root", temp.Path()});
  TGrowOnFirstSend grow(temp.File("app.log"));
  running.Server->SetIntercept(&grow);
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", running.Start()));
  ASSERT_TRUE(client.Send("GET /app.log HTTP/1.1\r\nHost: x\r\n\r\nHEAD /app.log HTTP/1.1\r\nHost: x\r\n\r\n"));
  THttpResponse first;
  ASSERT_TRUE(ReadResponse(client, first));
  EXPECT_EQ(first.Body, log);
  THttpResponse second;
  ASSERT_TRUE(ReadResponse(client, second, true));
  EXPECT_EQ(second.Status, 200);
  EXPECT_EQ(second.Headers["Content-Length"], std::to_string(log.size() + 44));
}

// Sends AData a byte at a time, 20 ms apart, until the server closes: a client that never
// finishes its request line or head. True once the server has closed, and that before the last
// byte, so that a server whose wait each byte renews is caught.
bool ClosedWhileDripping(TLoopbackClient& AClient, const std::string& AData, std::string& VRest) {
  bool cutShort = AData.empty();
  for (const char c : AData) {
    pollfd wait{AClient.Handle(), POLLRDHUP, 0};
    if (::poll(&wait, 1, 20) != 0 || !AClient.Send(std::string(1, c))) {
      cutShort = true;
      break;
    }
  }
  return AClient.WaitForClose(&VRest) && cutShort;
}

// Every protocol closes a connection that does not bring a whole request line or head within the
// idle time-out, whether it stays silent, stops half-way, sends a byte now and then (which must
// not stretch the time-out) or idles after an answer.
TEST(ServeTimeouts, ASlowOrSilentClientIsClosed) {
  struct TCase {
    const char* Protocol;
    std::string Sent;      // at once, after connecting
    std::string Dripped;   // then a byte at a time
    const char* Told;      // what the server says before closing
  };
  const std::string drip(200, 'a');
  const TCase cases[] = {
      {"ping", "", "", ""},
      {"ping", "PING\r\nPI", "", "+PONG"},
      {"ping", "", "PIN" + drip, ""},
      {"echo", "hal", "", ""},
      {"http", "", "", ""},
      {"http", "GET / HTTP/1.1\r\nHo", "", ""},
      {"http", "GET / HTTP/1.1\r\n", "X-Slow: " + drip, ""},
      {"http", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 404"},
      {"smtp", "", "NOOP " + drip, "421 localhost Timeout"},
      // A line of message data, and the rest of a command line too long to keep, are bound by
      // the same time-out.
      {"smtp", "EHLO a\r\nMAIL FROM:<a@b.c>\r\nRCPT TO:<d@e.f>\r\nDATA\r\n", "body " + drip, "421 localhost Timeout"},
      {"smtp", "EHLO a\r\nNOOP " + std::string(1001, 'y'), drip, "421 localhost Timeout"},
  };
  test::TTempDir temp;
  for (const TCase& c : cases) {
    TArgs args = {c.Protocol, "--idle-timeout", "300"};
    if (c.Protocol == std::string("http")) {
      args.insert(args.end(), {"--root", temp.Path()});
    } else if (c.Protocol == std::string("smtp")) {
      args.insert(args.end(), {"--maildir", temp.Path()});
    }
    TRunningServer running(args);
    TLoopbackClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", running.Start()));
    std::string rest;
    ASSERT_TRUE(c.Sent.empty() || client.Send(c.Sent));
    EXPECT_TRUE(ClosedWhileDripping(client, c.Dripped, rest)) << c.Protocol << " " << c.Sent << c.Dripped.size();
    EXPECT_NE(rest.find(c.Told), std::string::npos) << c.Protocol << ": " << rest;
  }
  EXPECT_EQ(ServeIdleTimeout(ParseServeOptions({"ping"})), 60000);
  EXPECT_EQ(ServeIdleTimeout(ParseServeOptions({"smtp", "--maildir", temp.Path()})), 300000);
  EXPECT_EQ(ServeIdleTimeout(ParseServeOptions({"echo", "--idle-timeout", "0"})), 0);
}

// A download that the client never reads ends once a send makes no progress for the time-out.
TEST(ServeTimeouts, ADownloadThatIsNeverReadEnds) {
  test::TTempDir temp;
  {
    std::ofstream big(temp.File("big.bin"));
  }
  // 256 MiB is far more than the socket buffers of both ends hold, so the server's send must come
  // to a halt while the client reads nothing.
  fs::resize_file(temp.File("big.bin"), 256 * 1024 * 1024);  // sparse: costs no disk
  TRunningServer running({"http", "--root", temp.Path(), "--idle-timeout", "300"});
  TEvent ended{false, false};
  running.Server->OnDisconnect = [&ended](TOvContext*) { ended.SetEvent(); };
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", running.Start()));
  // A small receive buffer makes the transfer stall sooner. It is set before the request, so
  // before any of the file arrives.
  const int small = 4096;
  ::setsockopt(client.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The wait of 20 seconds leaves ample room beyond the 300 ms time-out for the buffers to fill
  // first; the event is set by the disconnect and not by the client.
  EXPECT_EQ(ended.WaitFor(20000), TWaitResult::wrSignaled) << "the server still sends";
}

// The idle time-out bounds the wait for a request, not the work on one: a download that a client
// reads slowly, but steadily, for longer than the time-out is sent whole. The file is larger than
// the kernel will buffer, so the server's send lasts about as long as the client's reading.
TEST(ServeTimeouts, ADownloadSlowerThanTheIdleTimeOutIsSentWhole) {
  test::TTempDir temp;
  const size_t size = 16 * 1024 * 1024;
  {
    std::ofstream(temp.File("big.bin"));
  }
  fs::resize_file(temp.File("big.bin"), size);
  TRunningServer running({"http", "--root", temp.Path(), "--idle-timeout", "300"});
  TLoopbackClient client;
  ASSERT_TRUE(client.Open("127.0.0.1"));
  const int small = 16384;
  ::setsockopt(client.Handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(client.Connect("127.0.0.1", running.Start()));
  ASSERT_TRUE(client.Send("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string line;
  while (client.ReadLine(line) && !line.empty()) {
  }
  const auto start = std::chrono::steady_clock::now();
  size_t received = 0;
  for (std::string piece; received < size && client.ReadBytes(std::min<size_t>(65536, size - received), piece);) {
    received += piece.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(received, size);
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));  // the test's premise
}

TEST(ServeProgram, PrintsItsAddressesAndStopsWithStatusZeroOnSigterm) {
  const std::string program = OvryProgram();
  if (program.empty()) {
    GTEST_SKIP() << "the ovry program is not built";
  }
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child makes its standard output the write end of the pipe and becomes the program. If
  // execl fails, _exit(127) leaves at once, without running the exit handlers of the test process.
  if (pid == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    ::execl(program.c_str(), program.c_str(), "serve", "ping", "--bind", "127.0.0.1", "--bind", "[::1]:0",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(output[1]);
  std::string text;
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One line is expected for each of the two binds. The parent has closed its write end, so if the
  // child dies early, read returns 0 and the loop ends.
  while (std::count(text.begin(), text.end(), '\n') < 2 && std::chrono::steady_clock::now() < deadline) {
    const ssize_t length = ::read(output[0], buffer, sizeof buffer);
    if (length <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(length));
  }
  ::close(output[0]);
  const size_t v4 = text.find("listening on 127.0.0.1:");
  const size_t v6 = text.find("listening on [::1]:");
  bool answered = false;
  if (v4 != std::string::npos) {
    const auto port = static_cast<uint16_t>(std::stoi(text.substr(v4 + 23)));
    TLoopbackClient client;
    std::string line;
    answered = client.Connect("127.0.0.1", port) && client.Send("PING\r\n") && client.ReadLine(line) && line == "+PONG";
  }
  ::kill(pid, SIGTERM);
  // With -1, WIFEXITED is false, so a child that is still running after the 1000 rounds of 10 ms
  // is told apart from one that exited.
  int status = -1;
  for (int i = 0; i < 1000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program that ignored SIGTERM is killed and reaped, so that none is left running. Its status
  // then shows a signal, and the WIFEXITED assertion below fails.
  if (!WIFEXITED(status)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // The checks wait until the child is gone, because a failed ASSERT returns from the test at
  // once.
  EXPECT_NE(v4, std::string::npos) << text;
  EXPECT_NE(v6, std::string::npos) << text;
  EXPECT_TRUE(answered);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace ovry::tool
