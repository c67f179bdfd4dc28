// The ovry program's own part: help for each subcommand, and error texts that carry their cause.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "Command.h"
#include "OvryProgram.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"

namespace ovry::tool {
namespace {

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
  // A connect that fails names the peer, and keeps the code.
  const uint16_t closed = [] { return test::LoopbackListener(TOvIPVersion::verIPv6).Port(); }();
  const std::pair<const char*, std::function<int()>> clients[] = {
      {"cmd", [&] { return RunCmd({"-6", "::1", std::to_string(closed), "QUIT"}); }},
      {"get", [&] { return RunGet({"-6", "--no-progress", "::1", std::to_string(closed)}); }},
  };
  for (const auto& [name, run] : clients) {
    try {
      run();
      ADD_FAILURE() << name << " connected to a closed port";
    } catch (const EOvSocketError& E) {
      EXPECT_EQ(E.LastError(), Ov_WSAECONNREFUSED) << name;
      EXPECT_EQ(E.SystemError(), std::errc::connection_refused) << name;
      EXPECT_EQ(ErrorText(E), "Could not connect to ::1 port " + std::to_string(closed) +
                                  ": Socket Error # 10061: Connection refused.")
          << name;
    }
  }
  try {
    try {
      throw EOvSocketError("Socket Error # 10013: Permission denied.");
    } catch (...) {
      OvryRaiseOuterException(EOvException("Could not open the log file."));
    }
  } catch (const std::exception& E) {
    EXPECT_EQ(ErrorText(E), "Could not open the log file: Socket Error # 10013: Permission denied.");
  }
}

}  // namespace
}  // namespace ovry::tool
