// The ovry program's own part: help for each subcommand, and error texts that carry their cause.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "Command.h"
#include "OvryProgram.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"

namespace ovry::tool {
namespace {

// ErrorText of an EOvException with AOuter raised while AInner was being handled (its cause).
template <class TInner>
std::string ErrorTextOfOuter(const TInner& AInner, const std::string& AOuter) {
  try {
    try {
      throw AInner;
    } catch (...) {
      OvryRaiseOuterException(EOvException(AOuter));
    }
  } catch (const std::exception& E) {
    return ErrorText(E);
  }
  return "nothing was raised";
}

TEST(Main, EverySubcommandAnswersHelpWithItsUsage) {
  const std::string ovry = OvryProgram();
  if (ovry.empty()) {
    GTEST_SKIP() << "needs the ovry program";
  }
  // The usage lines of the overall help ("  ovry NAME ..."), one per subcommand.
  test::TPeerProcess help;
  ASSERT_TRUE(help.Run({ovry, "--help"})) << help.Error();
  std::istringstream lines(help.Log());
  int commands = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  ovry ", 0) != 0) {
      continue;
    }
    const std::string usage = line.substr(2);
    const std::string name = usage.substr(5, usage.find(' ', 5) - 5);
    ++commands;
    for (const char* flag : {"--help", "-h"}) {
      test::TPeerProcess run;
      EXPECT_TRUE(run.Run({ovry, name, flag})) << name << " " << flag << ": " << run.Error() << run.Log();
      EXPECT_EQ(run.Log().rfind("usage: " + usage + "\n", 0), 0u) << run.Log();
    }
  }
  EXPECT_GT(commands, 4);
}

// A bind or connect that fails names the address, the port and the system's reason, and the text
// main() prints follows the chain of causes without repeating one.
TEST(Main, ErrorTextsNameTheCause) {
  const test::TStackSocket taken = test::LoopbackListener(TOvIPVersion::verIPv4);
  TOvSocketHandle binding;
  binding.AllocateSocket();
  binding.SetIP("127.0.0.1");
  binding.SetPort(taken.Port());
  binding.SetReuseSocket(TOvReuseSocket::rusFalse);
  try {
    binding.Bind();
    FAIL() << "a taken port was bound";
  } catch (const std::exception& E) {
    EXPECT_EQ(ErrorText(E), "Could not bind socket to 127.0.0.1 port " + std::to_string(taken.Port()) +
                                " (Socket Error # 10048: Address already in use.)");
  }
  // A connect, listen or send that fails names the peer (and the proxy it went through), and
  // keeps the code.
  const std::string closed = std::to_string(test::LoopbackListener(TOvIPVersion::verIPv6).Port());
  const std::string refused = ": Socket Error # 10061: Connection refused.";
  const std::string proxy = " through the SOCKS proxy ::1 port " + closed;
  struct TFailure {
    const char* Name;
    std::function<int()> Run;
    std::string Text;
    std::errc Error;
  };
  const TFailure failures[] = {
      {"cmd", [&] { return RunCmd({"-6", "::1", closed, "QUIT"}); }, "Could not connect to ::1 port " + closed + refused,
       std::errc::connection_refused},
      {"get", [&] { return RunGet({"-6", "--no-progress", "::1", closed}); },
       "Could not connect to ::1 port " + closed + refused, std::errc::connection_refused},
      {"connect through a proxy", [&] { return RunConnect({"--socks", "[::1]:" + closed, "::1", "7"}); },
       "Could not connect to ::1 port 7" + proxy + refused, std::errc::connection_refused},
      {"listen through a proxy", [&] { return RunListen({"--socks", "[::1]:" + closed, "7"}); },
       "Could not listen" + proxy + refused, std::errc::connection_refused},
      {"udp send", [&] { return RunUdp({"send", "-6", "--wait", "60000", "::1", closed, "x"}); },
       "No reply from ::1 port " + closed + refused, std::errc::connection_refused},
      {"udp send through a proxy", [&] { return RunUdp({"send", "--socks", "[::1]:" + closed, "::1", "7", "x"}); },
       "Could not connect to ::1 port 7" + proxy + refused, std::errc::connection_refused},
      // An interface address that no device has: the group cannot be joined there.
      {"mcast listen", [&] { return RunMcast({"listen", "--bind", "203.0.113.250", "239.1.2.3", closed}); },
       "Could not join the group 239.1.2.3 port " + closed + ": Socket Error # 19: No such device.",
       std::errc::no_such_device},
  };
  for (const auto& failure : failures) {
    try {
      failure.Run();
      ADD_FAILURE() << failure.Name << " did not fail";
    } catch (const EOvSocketError& E) {
      EXPECT_EQ(E.SystemError(), failure.Error) << failure.Name;
      EXPECT_EQ(ErrorText(E), failure.Text) << failure.Name;
    }
  }
  // A fresh namespace has no route for a group, nor to a name server.
  if (test::TNetNamespace::Available()) {
    std::string error;
    const bool ran = test::TNetNamespace::Run({}, [&] {
      try {
        RunMcast({"send", "239.1.2.3", closed, "x"});
        ADD_FAILURE() << "mcast send without a route did not fail";
      } catch (const EOvSocketError& E) {
        EXPECT_EQ(ErrorText(E), "Could not send to the group 239.1.2.3 port " + closed +
                                    ": Socket Error # 10051: Network is unreachable.");
      }
      for (const auto& [name, run] : std::initializer_list<std::pair<const char*, int (*)(const TArgs&)>>{
               {"ping", RunPing}, {"traceroute", RunTraceroute}}) {
        try {
          run({"no-such-host.invalid"});
          ADD_FAILURE() << name << " resolved a name without a name server";
        } catch (const EOvSocketError& E) {
          EXPECT_EQ(ErrorText(E).rfind("Could not resolve no-such-host.invalid: Socket Error # 110", 0), 0u)
              << name << ": " << ErrorText(E);
        }
      }
    }, error);
    EXPECT_TRUE(ran) << error;
  }
  EXPECT_EQ(ErrorTextOfOuter(EOvSocketError("Socket Error # 10013: Permission denied."), "Could not open the log file."),
            "Could not open the log file: Socket Error # 10013: Permission denied.");
  // A message that quotes a peer's bytes (a reply code, a cause) reaches the terminal escaped.
  EXPECT_EQ(ErrorTextOfOuter(EOvException("Reply Code is not valid: \x1b]0"), "Could not log in to h\xc3\xb6st\x07."),
            "Could not log in to h\xc3\xb6st\\x07: Reply Code is not valid: \\x1B]0");
}

}  // namespace
}  // namespace ovry::tool
