/*
 * Lays out a small routed network as one shell script: Build joins ip, sysctl and nft commands
 * into a string and runs it through /bin/sh, and the destructor deletes the namespaces by the
 * names that the constructor chose. Names and Target hold addresses on which the script, the hosts
 * file and the tests must agree. The fixture keeps one topology in a static pointer:
 * SetUpTestSuite builds it, SetUp checks it before each test and TearDownTestSuite destroys it.
 * Tests enter the client namespace through InClient with a function, or through InClientArgv with
 * a command line.
 */
#include "tests/support/RoutedTopology.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tests/support/NetNamespace.h"
#include "tests/support/PeerProcess.h"

namespace ovry::test {

namespace {

// Build writes this map into the client's hosts file and HostName looks addresses up in it, so the
// two cannot disagree. The IPv4 and IPv6 address of a node share one name.
const std::map<std::string, std::string>& Names() {
  static const std::map<std::string, std::string> names = {
      {"198.51.100.1", "r1.ovry.test"},  {"192.0.2.2", "r2.ovry.test"},  {"203.0.113.2", "dest.ovry.test"},
      {"2001:db8:1::1", "r1.ovry.test"}, {"2001:db8:2::2", "r2.ovry.test"}, {"2001:db8:3::2", "dest.ovry.test"},
  };
  return names;
}

// The process id keeps parallel test processes apart and the counter keeps objects within one
// process apart. The first object of process 812 gets "ovt812-1", so its client namespace is
// "ovt812-1c".
std::string UniqueStem() {
  static std::atomic<int> counter{0};
  return "ovt" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

}  // namespace

TRoutedTopology::TRoutedTopology() {
  const std::string stem = UniqueStem();
  FClient = stem + "c";
  FRouter1 = stem + "r1";
  FRouter2 = stem + "r2";
  FDest = stem + "d";
}

std::string TRoutedTopology::Target(TTarget AKind, bool AIPv6) {
  const std::string last = std::to_string(2 + static_cast<int>(AKind));
  return AIPv6 ? "2001:db8:3::" + last : "203.0.113." + last;
}

std::string TRoutedTopology::HostName(const std::string& AAddress) {
  const auto found = Names().find(AAddress);
  return found == Names().end() ? std::string() : found->second;
}

// The -e option ends the script at its first failing command, so a half-built network is reported
// as a failure.
bool TRoutedTopology::RunScript(const std::string& AScript, std::string& VError) {
  TPeerProcess shell;
  if (!shell.Run({"/bin/sh", "-ec", AScript}, 30000)) {
    VError = shell.Error();
    return false;
  }
  return true;
}

bool TRoutedTopology::Build(std::string& VError) {
  const std::string& c = FClient;
  const std::string& r1 = FRouter1;
  const std::string& r2 = FRouter2;
  const std::string& d = FDest;
  FBuilt = true;  // from here on the destructor cleans up whatever exists

  std::string hosts;
  for (const auto& [address, name] : Names()) {
    hosts += address + " " + name + "\n";
  }
  // ip netns exec mounts the files of /etc/netns/<name> over those in /etc, so the file must be in
  // place before a program is started that way.
  std::filesystem::create_directories("/etc/netns/" + c);
  std::ofstream("/etc/netns/" + c + "/hosts") << hosts;

  // The chain hooks into forwarding, so it judges only packets that pass through router 2. The
  // accept policy lets everything through that no rule below names, including traffic to tgDest.
  std::string nft = "table inet ovry { chain relay { type filter hook forward priority 0; policy accept;\n";
  // Both arrays follow the order of TTarget from tgAdminProhibited on, hence the index kind - 1.
  // ICMPv6 has its own names: tgHostUnreachable (2) picks "host-unreachable" here and
  // "addr-unreachable" below.
  const char* kinds4[] = {"admin-prohibited", "host-unreachable", "net-unreachable", "port-unreachable"};
  const char* kinds6[] = {"admin-prohibited", "addr-unreachable", "no-route", "port-unreachable"};
  for (int kind = tgAdminProhibited; kind <= tgPortUnreachable; ++kind) {
    const auto target = static_cast<TTarget>(kind);
    nft += "ip daddr " + Target(target, false) + " reject with icmp type " + kinds4[kind - 1] + "\n";
    nft += "ip6 daddr " + Target(target, true) + " reject with icmpv6 type " + kinds6[kind - 1] + "\n";
  }
  nft += "ip daddr " + Target(tgDropped, false) + " drop\nip6 daddr " + Target(tgDropped, true) + " drop\n}\n}\n";

  std::string extra;
  for (int kind = tgAdminProhibited; kind <= tgDropped; ++kind) {
    extra += "ip -n " + d + " addr add " + Target(static_cast<TTarget>(kind), false) + "/24 dev d0\n";
    extra += "ip -n " + d + " addr add " + Target(static_cast<TTarget>(kind), true) + "/64 dev d0 nodad\n";
  }

  // The leading space matters: the text is appended directly to a namespace name in "ip netns
  // exec".
  const std::string sysctls =
      " sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1 net.ipv4.icmp_ratelimit=0"
      " net.ipv6.icmp.ratelimit=0\n";
  // The order counts. Duplicate address detection is turned off before the links exist, so that
  // new interfaces inherit the setting and their IPv6 addresses work at once. Each veth pair is
  // created with its far end already in the neighbouring namespace. Routes come after the links
  // are up, because the kernel refuses a gateway it cannot reach through an active interface. The
  // quoted 'NFT' marker keeps the shell from expanding anything in the rule set.
  const std::string script =
      "for n in " + c + " " + r1 + " " + r2 + " " + d + "; do ip netns add $n; ip netns exec $n sysctl -qw net.ipv6.conf.all.accept_dad=0"
      " net.ipv6.conf.default.accept_dad=0; ip -n $n link set lo up; done\n" +
      "ip -n " + c + " link add c0 type veth peer name r1a netns " + r1 + "\n" +
      "ip -n " + r1 + " link add r1b type veth peer name r2a netns " + r2 + "\n" +
      "ip -n " + r2 + " link add r2b type veth peer name d0 netns " + d + "\n" +
      "ip -n " + c + " addr add 198.51.100.2/24 dev c0\n" +
      "ip -n " + c + " addr add 2001:db8:1::2/64 dev c0 nodad\n" +
      "ip -n " + r1 + " addr add 198.51.100.1/24 dev r1a\n" +
      "ip -n " + r1 + " addr add 2001:db8:1::1/64 dev r1a nodad\n" +
      "ip -n " + r1 + " addr add 192.0.2.1/24 dev r1b\n" +
      "ip -n " + r1 + " addr add 2001:db8:2::1/64 dev r1b nodad\n" +
      "ip -n " + r2 + " addr add 192.0.2.2/24 dev r2a\n" +
      "ip -n " + r2 + " addr add 2001:db8:2::2/64 dev r2a nodad\n" +
      "ip -n " + r2 + " addr add 203.0.113.1/24 dev r2b\n" +
      "ip -n " + r2 + " addr add 2001:db8:3::1/64 dev r2b nodad\n" +
      "ip -n " + d + " addr add 203.0.113.2/24 dev d0\n" +
      "ip -n " + d + " addr add 2001:db8:3::2/64 dev d0 nodad\n" + extra +
      "ip -n " + c + " link set c0 up\n" +
      "ip -n " + r1 + " link set r1a up\nip -n " + r1 + " link set r1b up\n" +
      "ip -n " + r2 + " link set r2a up\nip -n " + r2 + " link set r2b up\n" +
      "ip -n " + d + " link set d0 up\n" +
      "ip -n " + c + " route add default via 198.51.100.1\n" +
      "ip -n " + c + " -6 route add default via 2001:db8:1::1\n" +
      "ip -n " + r1 + " route add 203.0.113.0/24 via 192.0.2.2\n" +
      "ip -n " + r1 + " -6 route add 2001:db8:3::/64 via 2001:db8:2::2\n" +
      "ip -n " + r2 + " route add 198.51.100.0/24 via 192.0.2.1\n" +
      "ip -n " + r2 + " -6 route add 2001:db8:1::/64 via 2001:db8:2::1\n" +
      "ip -n " + d + " route add default via 203.0.113.1\n" +
      "ip -n " + d + " -6 route add default via 2001:db8:3::1\n" +
      "ip netns exec " + r1 + sysctls + "ip netns exec " + r2 + sysctls +
      "ip netns exec " + d + " sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv6.icmp.ratelimit=0\n" +
      "ip netns exec " + c + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'\n" +
      "ip netns exec " + r2 + " nft -f - <<'NFT'\n" + nft + "NFT\n" +
      // Resolve the neighbours on the way once, so that no test waits for it.
      "ip netns exec " + c + " ping -q -c 1 -W 5 203.0.113.2 >/dev/null\n" +
      "ip netns exec " + c + " ping -q -c 1 -W 5 2001:db8:3::2 >/dev/null\n";
  // The script ends with the two pings under -e, so true also means that the destination answered
  // the client over both IP versions.
  return RunScript(script, VError);
}

TRoutedTopology::~TRoutedTopology() {
  if (!FBuilt) {
    return;
  }
  std::string error;
  // Build may have stopped halfway, so a namespace that does not exist is passed over and the loop
  // goes on to the next. Deleting a namespace takes its veth ends with it.
  RunScript("for n in " + FClient + " " + FRouter1 + " " + FRouter2 + " " + FDest +
                "; do ip netns del $n 2>/dev/null || true; done",
            error);
  // With an error_code, remove_all reports a file system error instead of throwing it out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all("/etc/netns/" + FClient, ignored);
}

TRoutedTopology* RoutedTopologyTest::FTopology = nullptr;
std::string RoutedTopologyTest::FError;

void RoutedTopologyTest::SetUpTestSuite() {
  if (!TNetNamespace::Available()) {
    FError = "needs root and ip";
    return;
  }
  FTopology = new TRoutedTopology;
  // A failed build only leaves its reason in FError and a null pointer; SetUp turns these into a
  // failure of each test. The delete also clears away what the script had already made.
  if (!FTopology->Build(FError)) {
    delete FTopology;
    FTopology = nullptr;
  }
}

void RoutedTopologyTest::TearDownTestSuite() {
  delete FTopology;
  FTopology = nullptr;
}

void RoutedTopologyTest::SetUp() {
  // The pointer is null without root as well, so this check has to come before the assertion to
  // give a skip and not a failure.
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  ASSERT_NE(FTopology, nullptr) << FError;
}

void RoutedTopologyTest::InClient(const std::function<void()>& AWork) {
  std::string error;
  ASSERT_TRUE(TNetNamespace::RunIn(FTopology->Client(), AWork, error)) << error;
}

std::vector<std::string> RoutedTopologyTest::InClientArgv(const std::vector<std::string>& AArgv) {
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", FTopology->Client()};
  argv.insert(argv.end(), AArgv.begin(), AArgv.end());
  return argv;
}

namespace {

// Adds CAP_NET_RAW to the calling thread's effective set or takes it out.
void SetEffective(bool ANetRaw) {
  // Version 3 of the interface uses two data blocks of 32 capabilities each, and CAP_NET_RAW lies
  // in the first. A pid of 0 means the calling thread. Reading the sets first keeps the other
  // capabilities as they are.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    throw std::runtime_error("capget failed");
  }
  if (ANetRaw) {
    data[0].effective |= 1u << CAP_NET_RAW;
  } else {
    // Only the effective bit goes; the permitted set keeps the capability, without which it could
    // not be raised again.
    data[0].effective &= ~(1u << CAP_NET_RAW);
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    throw std::runtime_error("capset failed");
  }
}

}  // namespace

// The capability is raised again on both ways out, whether or not it was effective before. The
// caller therefore needs it in its permitted set, or SetEffective throws.
void WithoutNetRaw(const std::function<void()>& AWork) {
  SetEffective(false);
  try {
    AWork();
  } catch (...) {
    SetEffective(true);
    throw;
  }
  SetEffective(true);
}

}  // namespace ovry::test
