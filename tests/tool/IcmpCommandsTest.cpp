// ovry ping and ovry traceroute run as programs on a routed topology, next to iputils ping and
// traceroute -I run on the same topology.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Command.h"
#include "Icmp.h"
#include "OvryProgram.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/RoutedTopology.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

using test::TPeerProcess;
using test::TRoutedTopology;
using T = TRoutedTopology;

// Runs the tool as a child process in the client namespace and holds its output against that of a
// reference program given the same arguments. Run starts a program and hands back its log and exit
// status, and Ovry puts the path of the tool in front of a subcommand before calling Run. Lines
// then cuts both outputs down to the lines of interest and masks the times, so that two separate
// runs can be compared for equality. The option tests at the end call the parsers directly and
// need no topology.
class IcmpCommands : public test::RoutedTopologyTest {
protected:
  void SetUp() override {
    RoutedTopologyTest::SetUp();
    // OvryProgram() returns an empty string when the program is missing. Skipping here keeps the
    // test body from running, so the tests can use the path without checking it.
    if (OvryProgram().empty()) {
      GTEST_SKIP() << "the ovry program is not built";
    }
  }

  // AArgv run in the client namespace; its output, and its exit status in VStatus.
  static std::string Run(const std::vector<std::string>& AArgv, int& VStatus) {
    TPeerProcess program;
    program.Run(InClientArgv(AArgv), 60000);
    VStatus = program.ExitStatus();
    return program.Log();
  }
  // AArgs is taken by value because the program path is inserted at its front; the caller's list,
  // which starts with the subcommand, stays as it was.
  static std::string Ovry(std::vector<std::string> AArgs, int& VStatus) {
    AArgs.insert(AArgs.begin(), OvryProgram());
    return Run(AArgs, VStatus);
  }
};

// The lines of AText that match APattern, with the times taken out (they differ between runs).
std::vector<std::string> Lines(const std::string& AText, const std::string& APattern) {
  std::vector<std::string> lines;
  std::istringstream in(AText);
  const std::regex pattern(APattern);
  // The alternatives cover "time=0.045 ms" and "time 201ms" from ping, the bare "0.045 ms" of a
  // hop line, and the "= 0.031/0.040/0.049/0.009 ms" of the rtt line, which shrinks to "mdev
  // TIME". Addresses survive because no " ms" follows them.
  const std::regex times(R"(time[= ][0-9.]+ ?ms|[0-9.]+ ms|= [0-9./]+ ms)");
  for (std::string line; std::getline(in, line);) {
    // Each line is searched on its own, so ^ in a pattern means the start of a line, and a pattern
    // without it may match anywhere in the line.
    if (std::regex_search(line, pattern)) {
      lines.push_back(std::regex_replace(line, times, "TIME"));
    }
  }
  return lines;
}

TEST_F(IcmpCommands, PingPrintsRepliesAndStatisticsAsIputilsDoes) {
  for (const bool ipv6 : {false, true}) {
    const std::string dest = T::Target(T::tgDest, ipv6);
    std::vector<std::string> args{"-c", "2", "-i", "0.2", "-W", "2", dest};
    if (ipv6) {
      args.insert(args.begin(), "-6");
    }
    int ours = -1;
    int theirs = -1;
    // The lambda works on a copy, so the same args serve both programs: "ping" goes in front here,
    // and Ovry then puts the program path before it.
    const std::string ovry = Ovry([&] { auto a = args; a.insert(a.begin(), "ping"); return a; }(), ours);
    const std::string iputils = Run([&] { auto a = args; a.insert(a.begin(), "/usr/bin/ping"); return a; }(), theirs);
    EXPECT_EQ(ours, 0) << ovry;
    EXPECT_EQ(theirs, 0) << iputils;
    const std::string shape = "^PING |bytes from|packets transmitted|^rtt ";
    EXPECT_EQ(Lines(ovry, shape), Lines(iputils, shape)) << ovry << "\n" << iputils;
    // Two empty lists would also compare equal, so one reply is checked in full. Sequence numbers
    // start at 1, which makes 2 the last of the two, and ttl=62 is what is left of 64 after two
    // routers.
    EXPECT_NE(ovry.find("64 bytes from " + dest + ": icmp_seq=2 ttl=62 time="), std::string::npos) << ovry;
  }
}

TEST_F(IcmpCommands, PingReportsRouterErrorsAsIputilsDoes) {
  struct Case { std::vector<std::string> args; };
  // The destination lies behind two routers, so -t 1 runs out at the first and -t 2 at the second.
  // The other cases use targets for which a router answers with an unreachable error.
  const Case cases[] = {
      {{"-c", "1", "-W", "2", T::Target(T::tgHostUnreachable, false)}},
      {{"-c", "1", "-W", "2", T::Target(T::tgAdminProhibited, false)}},
      {{"-c", "1", "-W", "2", "-t", "1", T::Target(T::tgDest, false)}},
      {{"-6", "-c", "1", "-W", "2", T::Target(T::tgNetUnreachable, true)}},
      {{"-6", "-c", "1", "-W", "2", "-t", "2", T::Target(T::tgDest, true)}},
  };
  for (const auto& c : cases) {
    int ours = -1;
    int theirs = -1;
    std::vector<std::string> ovryArgs{"ping"};
    ovryArgs.insert(ovryArgs.end(), c.args.begin(), c.args.end());
    std::vector<std::string> iputilsArgs{"/usr/bin/ping"};
    iputilsArgs.insert(iputilsArgs.end(), c.args.begin(), c.args.end());
    const std::string ovry = Ovry(ovryArgs, ours);
    const std::string iputils = Run(iputilsArgs, theirs);
    // An error from a router is not a reply: one request sent and none answered gives exit status
    // 1.
    EXPECT_EQ(ours, 1) << ovry;
    const std::string shape = "^From |packets transmitted";
    EXPECT_EQ(Lines(ovry, shape), Lines(iputils, shape)) << ovry << "\n" << iputils;
    // One request must give exactly one error line; the comparison above would also pass if
    // neither program printed any.
    EXPECT_EQ(Lines(ovry, "^From ").size(), 1u) << ovry;
  }
}

TEST_F(IcmpCommands, PingStopsAtSigintWithItsStatistics) {
  test::TTempDir dir;
  const std::string out = dir.File("out");
  // Without -c the ping runs until it is stopped. The loop polls for the third reply up to 200
  // times, 0.05 s apart, so the signal arrives when there are statistics to print. A
  // non-interactive shell starts background commands with SIGINT ignored, so the program must set
  // its own handler or the wait would not return.
  const std::string script = OvryProgram() + " ping -i 0.05 " + T::Target(T::tgDest, false) + " >" + out +
                             " & P=$!\nfor i in $(seq 200); do grep -q icmp_seq=3 " + out +
                             " && break; sleep 0.05; done\nkill -INT $P\nwait $P\necho status=$?\ncat " + out + "\n";
  int status = -1;
  const std::string output = Run({"/bin/sh", "-c", script}, status);
  // This is the status of ping as wait reports it, printed by the script. The status variable
  // holds the shell's own, which comes from the final cat.
  EXPECT_NE(output.find("status=0"), std::string::npos) << output;
  EXPECT_NE(output.find("icmp_seq=3 ttl=62"), std::string::npos) << output;
  EXPECT_NE(output.find(" ping statistics ---"), std::string::npos) << output;
  EXPECT_NE(output.find("rtt min/avg/max/mdev = "), std::string::npos) << output;
}

// Without CAP_NET_RAW the tool pings through a ping socket where the group range allows one, and
// says why it cannot where it does not (the default range "1 0" refuses even root).
TEST_F(IcmpCommands, PingWithoutTheRawRight) {
  // When root executes a program, its new capabilities come from the inheritable and the bounding
  // set together, so the right has to be dropped from both.
  const std::vector<std::string> noRaw{"/usr/bin/setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw"};
  for (const bool ipv6 : {false, true}) {
    std::vector<std::string> argv = noRaw;
    // The conditional fills one argument slot for both families. With -q the summary line checked
    // below is still printed.
    argv.insert(argv.end(), {OvryProgram(), "ping", ipv6 ? "-6" : "-q", "-c", "1", T::Target(T::tgDest, ipv6)});
    int status = -1;
    const std::string output = Run(argv, status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("1 packets transmitted, 1 received"), std::string::npos) << output;
  }
  // The group range belongs to a network namespace, so this case runs in a fresh one made by
  // unshare, not in the client namespace.
  TPeerProcess refused;
  refused.Run({"/usr/bin/unshare", "-n", "/usr/bin/setpriv", "--inh-caps=-net_raw", "--bounding-set=-net_raw",
               OvryProgram(), "ping", "-c", "1", "-W", "1", "127.0.0.1"},
              30000);
  EXPECT_EQ(refused.ExitStatus(), 1) << refused.Log();
  EXPECT_NE(refused.Log().find("Ping sockets are refused"), std::string::npos) << refused.Log();
}

TEST_F(IcmpCommands, TracerouteFindsTheHopsTracerouteIFinds) {
  for (const bool ipv6 : {false, true}) {
    for (const T::TTarget target : {T::tgDest, T::tgAdminProhibited, T::tgHostUnreachable, T::tgNetUnreachable}) {
      const std::string host = T::Target(target, ipv6);
      std::vector<std::string> args{"-n", "-q", "2", "-w", "2", host};
      if (ipv6) {
        args.insert(args.begin(), "-6");
      }
      int ours = -1;
      int theirs = -1;
      std::vector<std::string> ovryArgs{"traceroute"};
      ovryArgs.insert(ovryArgs.end(), args.begin(), args.end());
      // traceroute sends UDP probes by default; -I makes it send ICMP echo requests, so that
      // routers and targets see the same kind of probe from both programs.
      std::vector<std::string> peerArgs{"/usr/bin/traceroute", "-I"};
      peerArgs.insert(peerArgs.end(), args.begin(), args.end());
      const std::string ovry = Ovry(ovryArgs, ours);
      const std::string traceroute = Run(peerArgs, theirs);
      // The status is 0 for the unreachable targets too: a trace that ends at a router's error has
      // still done its work.
      EXPECT_EQ(ours, 0) << ovry;
      // Hop lines, times aside: the same routers, the same annotations.
      EXPECT_EQ(Lines(ovry, R"(^\s*\d+ )"), Lines(traceroute, R"(^\s*\d+ )")) << ovry << "\n" << traceroute;
    }
  }
}

// Names from the client's hosts file; a hop without an answer shows stars, not the name before it.
TEST_F(IcmpCommands, TracerouteNamesTheRoutersAndStarsTheSilentHops) {
  // Hops 3 and 4 stay silent, and with -q 1 each shows a single star. The trace must go on past
  // the first silent hop to the limit of -m 4, and the short wait keeps that quick.
  int status = -1;
  const std::string output =
      Ovry({"traceroute", "-m", "4", "-q", "1", "-w", "0.3", T::Target(T::tgDropped, false)}, status);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(" 1  r1.ovry.test (198.51.100.1)  "), std::string::npos) << output;
  EXPECT_NE(output.find(" 2  r2.ovry.test (192.0.2.2)  "), std::string::npos) << output;
  EXPECT_NE(output.find(" 3  *\n 4  *\n"), std::string::npos) << output;
}

TEST(IcmpCommandOptions, BadArgumentsAreUsageErrors) {
  // Each list breaks one rule, among them a missing host, an option without its value, a zero,
  // text in place of a number, sizes too small and too large, and a second host.
  const std::vector<TArgs> ping = {{},          {"-c"},         {"-c", "0", "h"},  {"-i", "x", "h"},  {"-W", "0", "h"},
                                   {"-t", "0", "h"}, {"-s", "7", "h"}, {"-s", "1033", "h"}, {"-x", "h"}, {"h", "g"}};
  for (const auto& args : ping) {
    EXPECT_THROW(ParsePingOptions(args), TUsageError) << testing::PrintToString(args);
  }
  // A hop limit is one byte in the IP header, so 256 cannot be sent. -I is refused here although
  // traceroute itself takes it.
  const std::vector<TArgs> trace = {{}, {"-m", "0", "h"}, {"-m", "256", "h"}, {"-q", "11", "h"}, {"-w", "-1", "h"}, {"-I", "h"}};
  for (const auto& args : trace) {
    EXPECT_THROW(ParseTraceOptions(args), TUsageError) << testing::PrintToString(args);
  }
  // Several options are set at once, with different numbers, so a value stored in the wrong field
  // shows up. 0.5 is exact in binary, which lets the interval be compared with plain equality.
  const TPingOptions options = ParsePingOptions({"-6", "-c", "3", "-i", "0.5", "-W", "2", "-t", "9", "-s", "100", "-q", "h"});
  EXPECT_TRUE(options.IPv6 && options.Quiet);
  EXPECT_EQ(options.Count, 3);
  EXPECT_EQ(options.Interval, 0.5);
  EXPECT_EQ(options.TTL, 9);
  EXPECT_EQ(options.Size, 100);
  EXPECT_EQ(options.Host, "h");
}

}  // namespace
}  // namespace ovry::tool
