// The tool through SOCKS proxies: --socks and --socks-version of the client subcommands, and
// ovry listen, directly and through dante's BIND.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Command.h"
#include "OvryProgram.h"
#include "SocksOptions.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/rtl/Component.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/SocksPeers.h"

namespace ovry::tool {
namespace {

using test::TLoopbackClient;

// Every byte value, line ends and NULs among them, so that nothing may be read as text.
std::string Payload() {
  std::string bytes;
  // 64 rounds of 256 values are 16384 bytes; the tail adds 8. Its lone dot line would cut the
  // output short if anything treated the bytes as dot-terminated text.
  for (int round = 0; round < 64; ++round) {
    for (int value = 0; value < 256; ++value) {
      bytes.push_back(static_cast<char>(value));
    }
  }
  return bytes + "\r\n.\r\nend";
}

// Sends Payload() to every connection and closes it; on loopback of AIPVersion.
class TPayloadServer {
public:
  explicit TPayloadServer(TOvIPVersion AIPVersion = TOvIPVersion::verIPv4)
      : FListener(test::LoopbackListener(AIPVersion)), FThread([this] { Run(); }) {}
  // The shutdown wakes the thread blocked in accept, which then fails and lets Run return. Without
  // it the join would wait forever.
  ~TPayloadServer() {
    ::shutdown(FListener.Handle(), SHUT_RDWR);
    FThread.join();
  }
  uint16_t Port() const { return FListener.Port(); }

private:
  void Run() {
    for (;;) {
      const int socket = ::accept(FListener.Handle(), nullptr, nullptr);
      if (socket < 0) {
        return;
      }
      const std::string payload = Payload();
      (void)!::send(socket, payload.data(), payload.size(), MSG_NOSIGNAL);
      ::close(socket);
    }
  }
  // The listener must be declared before the thread, which starts in the initializer list and uses
  // it at once.
  test::TStackSocket FListener;
  std::thread FThread;
};

// Returns what the command wrote to standard output; VStatus is set only if RunGet returns.
std::string GetThrough(const TArgs& AArgs, int& VStatus) {
  testing::internal::CaptureStdout();
  try {
    VStatus = RunGet(AArgs);
  } catch (...) {
    // The capture must be ended before the exception goes on, because googletest allows one
    // capture of standard output at a time and the next call would abort.
    testing::internal::GetCapturedStdout();
    throw;
  }
  return testing::internal::GetCapturedStdout();
}

TEST(SocksTool, RefusesMalformedSocksArguments) {
  // An IPv6 host needs its brackets, since in "::1:1080" the port could not be told from the
  // address. A user name needs a host behind it, port 0 is refused, and in the last row the option
  // has no value.
  const std::vector<TArgs> bad = {
      {"--socks", "proxyhost", "127.0.0.1", "21"},
      {"--socks", "::1:1080", "127.0.0.1", "21"},
      {"--socks", "[::1", "127.0.0.1", "21"},
      {"--socks", "[::1]1080", "127.0.0.1", "21"},
      {"--socks", "u@:1080", "127.0.0.1", "21"},
      {"--socks", "h:0", "127.0.0.1", "21"},
      {"--socks", "h:port", "127.0.0.1", "21"},
      {"--socks-version", "6", "127.0.0.1", "21"},
      {"127.0.0.1", "21", "--socks"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(RunGet(args), TUsageError) << testing::PrintToString(args);
    EXPECT_THROW(RunConnect(args), TUsageError) << testing::PrintToString(args);
    EXPECT_THROW(RunCmd(args), TUsageError) << testing::PrintToString(args);
  }
  // Unlike the client subcommands, listen takes a single proxy, and --bind cannot be combined with
  // it.
  const std::vector<TArgs> badListen = {
      {},
      {"a", "b", "1"},
      {"127.0.0.1", "1"},  // a peer host only means something through a proxy
      {"--socks", "h:1", "--socks", "i:1", "1"},
      {"--socks", "h:1", "--bind", "127.0.0.1", "1"},
      {"--accept-timeout", "-1", "1"},
  };
  for (const auto& args : badListen) {
    EXPECT_THROW(RunListen(args), TUsageError) << testing::PrintToString(args);
  }
}

TEST(SocksTool, ParsesHopsAndTakesThePasswordFromTheEnvironment) {
  TSocksOptions options;
  const std::vector<std::string> values = {"alice@[::1]:1080", "proxy.example:1081", "a@b@10.0.0.1:9"};
  for (const std::string& value : values) {
    // The value comes through a callback, and each call with --socks appends a hop, so the order
    // of the options is the order of the chain.
    ASSERT_TRUE(ParseSocksOption("--socks", [&]() -> const std::string& { return value; }, options));
  }
  ASSERT_EQ(options.Hops.size(), 3U);
  EXPECT_EQ(options.Hops[0].User, "alice");
  EXPECT_EQ(options.Hops[0].Host, "::1");
  EXPECT_EQ(options.Hops[0].Port, 1080);
  EXPECT_EQ(options.Hops[1].User, "");
  EXPECT_EQ(options.Hops[2].User, "a@b");
  EXPECT_EQ(options.Hops[2].Host, "10.0.0.1");

  ::setenv(SocksPasswordVariable, "from-the-environment", 1);
  TComponent owner(nullptr);
  // The password is read from the environment during this call. The variable is removed right
  // after it, before any assertion can leave the test and let it reach others.
  TOvSocksInfo* first = MakeSocksChain(options, &owner);
  ::unsetenv(SocksPasswordVariable);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->IPVersion(), TOvIPVersion::verIPv6);
  EXPECT_EQ(first->Authentication(), TSocksAuthentication::saUsernamePassword);
  EXPECT_EQ(first->Password(), "from-the-environment");
  auto* second = dynamic_cast<TOvSocksInfo*>(first->ChainedProxy());
  ASSERT_NE(second, nullptr);
  // The second hop has no user name, so it gets neither authentication nor the password, although
  // the variable was set.
  EXPECT_EQ(second->Authentication(), TSocksAuthentication::saNoAuthentication);
  EXPECT_EQ(second->Password(), "");
  ASSERT_NE(second->ChainedProxy(), nullptr);
  EXPECT_EQ(second->ChainedProxy()->Host(), "10.0.0.1");
}

// ovry get through each peer and each version it speaks gives the destination's bytes exactly.
TEST(SocksTool, GetThroughEveryPeerReturnsTheDestinationsBytes) {
  test::TMicrosocks microsocks;
  test::TMicrosocks guarded;
  test::TDante dante;
  test::TSshSocks ssh;
  // The peers start one after the other and the first failure ends the chain, so a missing program
  // skips the test instead of failing it.
  if (!microsocks.Start() || !guarded.Start("bob", "env-secret") || !dante.Start() || !ssh.Start()) {
    GTEST_SKIP() << microsocks.Error() << guarded.Error() << dante.Error() << ssh.Error();
  }
  TPayloadServer destination;
  TPayloadServer destination6(TOvIPVersion::verIPv6);
  const std::string port = std::to_string(destination.Port());
  const std::string port6 = std::to_string(destination6.Port());
  // Builds the HOST:PORT value of --socks for a proxy on loopback.
  const auto at = [](uint16_t AProxyPort) { return "127.0.0.1:" + std::to_string(AProxyPort); };
  struct TCase {
    const char* Name;
    TArgs Args;
  };
  // SOCKS4 requests carry an IPv4 address, so "localhost" appears only with versions 5 and 4a,
  // which can pass a name to the proxy. In the last case ssh is the first hop and is asked to
  // connect to microsocks.
  const std::vector<TCase> cases = {
      {"microsocks", {"--socks", at(microsocks.Port()), "127.0.0.1", port}},
      {"microsocks, password", {"--socks", "bob@" + at(guarded.Port()), "127.0.0.1", port}},
      {"microsocks, IPv6 destination", {"--socks", at(microsocks.Port()), "::1", port6}},
      {"dante 5", {"--socks", at(dante.Port()), "localhost", port}},
      {"dante 4", {"--socks-version", "4", "--socks", at(dante.Port()), "127.0.0.1", port}},
      {"dante over IPv6", {"--socks", "[::1]:" + std::to_string(dante.Port()), "::1", port6}},
      {"ssh 5", {"--socks", at(ssh.Port()), "127.0.0.1", port}},
      {"ssh 4", {"--socks-version", "4", "--socks", at(ssh.Port()), "127.0.0.1", port}},
      {"ssh 4a", {"--socks-version", "4a", "--socks", at(ssh.Port()), "localhost", port}},
      {"chain ssh, microsocks", {"--socks", at(ssh.Port()), "--socks", at(microsocks.Port()), "127.0.0.1", port}},
  };
  ::setenv(SocksPasswordVariable, "env-secret", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int status = -1;
    std::string output;
    ASSERT_NO_THROW(output = GetThrough(c.Args, status));
    EXPECT_EQ(status, ExitOK);
    // Compared inside EXPECT_TRUE so that a failure prints the size and not 16 KB of binary data.
    EXPECT_TRUE(output == Payload()) << output.size() << " bytes";
  }
  ::setenv(SocksPasswordVariable, "wrong-secret", 1);
  int status = -1;
  // Only the proxy started with a password can notice the wrong one, so this run goes through it.
  EXPECT_THROW(GetThrough({"--socks", "bob@" + at(guarded.Port()), "127.0.0.1", port}, status), EOvSocksAuthError);
  ::unsetenv(SocksPasswordVariable);
}

// The ovry program as a child with its three standard streams on pipes.
class TOvryChild {
public:
  explicit TOvryChild(const std::vector<std::string>& AArgs) {
    int in[2], out[2], err[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
      return;
    }
    const std::string program = OvryProgram();
    FPid = ::fork();
    // In the child, the pipe ends become the standard streams and then the originals are closed.
    // If it kept in[1], it would hold its own input open and never see the end of it.
    if (FPid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      for (const int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        ::close(fd);
      }
      // execv wants pointers to non-const characters but does not change them. They point into
      // program and AArgs, which live until the call.
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& arg : AArgs) {
        argv.push_back(const_cast<char*>(arg.c_str()));
      }
      // The list must end in a null pointer. If execv fails, the child leaves with status 127
      // through _exit, which skips the exit handlers copied from the test process.
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The parent keeps only its own three ends. With the child's ends closed here, reading meets
    // the end once the program exits, and CloseInput really ends the program's input.
    FIn = in[1];
    FOut = out[0];
    FErr = err[0];
  }
  // A program that has not ended by itself is killed and then waited for, so a failed assertion
  // leaves neither a running process nor a zombie.
  ~TOvryChild() {
    CloseInput();
    if (FPid > 0 && !Exited(0)) {
      ::kill(FPid, SIGKILL);
      ::waitpid(FPid, nullptr, 0);
    }
    ::close(FOut);
    ::close(FErr);
  }

  // Reads standard output (or error) until it holds AText, at most 10 s; what it read.
  std::string ReadUntil(const std::string& AText, bool AError = false) {
    // The text is kept between calls, so a later call also finds what an earlier one read past its
    // own match, and returns everything read so far from that stream.
    std::string& text = AError ? FErrText : FOutText;
    const int fd = AError ? FErr : FOut;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (text.find(AText) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fd, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop check its deadline even when nothing arrives.
      if (::poll(&wait, 1, 100) <= 0) {
        continue;
      }
      char chunk[512];
      const ssize_t count = ::read(fd, chunk, sizeof chunk);
      // At the end of the stream the text is returned as it is; callers have to look for AText in
      // it themselves.
      if (count <= 0) {
        break;
      }
      text.append(chunk, static_cast<size_t>(count));
    }
    return text;
  }
  void Write(const std::string& AText) { (void)!::write(FIn, AText.data(), AText.size()); }
  void CloseInput() {
    if (FIn >= 0) {
      ::close(FIn);
      // The reset makes a second call harmless: the destructor calls this again, when the number
      // could already belong to another descriptor.
      FIn = -1;
    }
  }
  // Waits up to ATimeoutMS for the program to end; its exit status is then Status().
  bool Exited(int ATimeoutMS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
    // The status is asked for at least once, so a timeout of 0 is a plain check without waiting
    // for the program.
    do {
      int status = 0;
      if (::waitpid(FPid, &status, WNOHANG) == FPid) {
        // A program ended by a signal has no exit status and is reported as -1.
        FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The process is reaped now and its id may be reused, so the destructor must not send it a
        // signal.
        FPid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return FPid <= 0;
  }
  int Status() const { return FStatus; }

private:
  pid_t FPid = -1;
  int FIn = -1, FOut = -1, FErr = -1;
  int FStatus = -1;
  std::string FOutText, FErrText;
};

// "listening on A:P" in AText: the address and port, IPv6 in brackets.
bool ListeningAddress(const std::string& AText, std::string& VAddress, uint16_t& VPort) {
  const std::string prefix = "listening on ";
  const size_t start = AText.find(prefix);
  const size_t end = AText.find('\n', start);
  if (start == std::string::npos || end == std::string::npos) {
    return false;
  }
  const std::string text = AText.substr(start + prefix.size(), end - start - prefix.size());
  // The last colon separates the port: "[::1]:4000" gives "[::1]" and 4000, and dropping the first
  // and last character leaves "::1".
  const size_t colon = text.rfind(':');
  VAddress = text.substr(0, colon);
  if (!VAddress.empty() && VAddress.front() == '[') {
    VAddress = VAddress.substr(1, VAddress.size() - 2);
  }
  VPort = static_cast<uint16_t>(std::stoi(text.substr(colon + 1)));
  return true;
}

// ovry listen, directly and through dante (SOCKS4 and 5): a peer connects to the announced
// address, and lines go both ways until standard input ends and the peer closes.
TEST(SocksTool, ListenAcceptsOneConnectionAndRelaysBothWays) {
  if (OvryProgram().empty()) {
    GTEST_SKIP() << "the ovry program is not built";
  }
  test::TDante dante;
  if (!dante.Start()) {
    GTEST_SKIP() << dante.Error();
  }
  const std::string proxy = "127.0.0.1:" + std::to_string(dante.Port());
  // Port 0 lets the system or the proxy choose, which is why the test has to read the announced
  // address. Through a proxy, the argument before the port names the peer host.
  const std::vector<std::vector<std::string>> runs = {
      {"listen", "--bind", "127.0.0.1", "0"},
      {"listen", "--bind", "::1", "0"},
      {"listen", "--socks", proxy, "127.0.0.1", "0"},
      {"listen", "--socks-version", "4", "--socks", proxy, "127.0.0.1", "0"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(testing::PrintToString(args));
    TOvryChild ovry(args);
    std::string address;
    uint16_t port = 0;
    // The announcement is the first line on standard output. If it does not come, the failure
    // message shows standard error instead.
    ASSERT_TRUE(ListeningAddress(ovry.ReadUntil("\n"), address, port)) << ovry.ReadUntil("\n", true);
    TLoopbackClient peer;
    ASSERT_TRUE(peer.Connect(address, port));
    // The notice about the peer goes to standard error, apart from the announcement and the
    // relayed data.
    EXPECT_NE(ovry.ReadUntil("connection from", true).find("connection from "), std::string::npos);
    ASSERT_TRUE(peer.Send("from the peer\n"));
    EXPECT_NE(ovry.ReadUntil("from the peer\n").find("from the peer\n"), std::string::npos);
    ovry.Write("from standard input\n");
    std::string line;
    ASSERT_TRUE(peer.ReadLine(line));
    EXPECT_EQ(line, "from standard input");
    // The order matters: ending the input closes one direction only, and the program runs on until
    // the peer closes the other.
    ovry.CloseInput();
    EXPECT_TRUE(peer.WaitForClose());  // the end of input shuts the sending side down
    peer.Close();
    ASSERT_TRUE(ovry.Exited(10000));
    EXPECT_EQ(ovry.Status(), ExitOK);
  }

  // Nobody connects here, so the program has to give up by itself after 200 ms.
  TOvryChild lonely({"listen", "--accept-timeout", "200", "--bind", "127.0.0.1", "0"});
  ASSERT_TRUE(lonely.Exited(10000));
  EXPECT_EQ(lonely.Status(), ExitFailure);
  // The pipe still holds what the program wrote before it ended, so its message can be read after
  // the exit.
  EXPECT_NE(lonely.ReadUntil("Accept timed out.", true).find("Accept timed out."), std::string::npos);
}

}  // namespace
}  // namespace ovry::tool
