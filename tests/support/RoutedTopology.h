#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ovry::test {

// A routed network of four namespaces for ICMP tests: client - router 1 - router 2 - destination,
// over veth pairs, with IPv4 and IPv6 on every link, forwarding on in the routers and ICMP rate
// limits off (so that peers and the library can be asked in quick succession). Router 2 answers
// with nftables for extra destination addresses: each unreachable kind, and one address whose
// requests it drops. The client namespace admits ping sockets for every group
// (net.ipv4.ping_group_range "0 2147483647") and has a hosts file with names for every router
// address (seen by programs started with Exec). Namespace names are unique per object, so tests
// may build topologies in parallel; the destructor removes everything.
//
// Needs root and the ip and nft programs (TNetNamespace::Available()).
class TRoutedTopology {
public:
  // Address kinds of the destination side.
  enum TTarget { tgDest, tgAdminProhibited, tgHostUnreachable, tgNetUnreachable, tgPortUnreachable, tgDropped };

  TRoutedTopology();
  ~TRoutedTopology();
  TRoutedTopology(const TRoutedTopology&) = delete;
  TRoutedTopology& operator=(const TRoutedTopology&) = delete;

  // Builds the topology; false with the reason in VError.
  bool Build(std::string& VError);

  const std::string& Client() const { return FClient; }
  const std::string& Router1() const { return FRouter1; }
  const std::string& Router2() const { return FRouter2; }
  const std::string& Dest() const { return FDest; }

  // The destination-side address of a kind, IPv4 or IPv6.
  static std::string Target(TTarget AKind, bool AIPv6);
  // Router addresses as the client sees them answer: router 1 on the client's link, router 2 on
  // the link between the routers.
  static std::string Router1Address(bool AIPv6) { return AIPv6 ? "2001:db8:1::1" : "198.51.100.1"; }
  static std::string Router2Address(bool AIPv6) { return AIPv6 ? "2001:db8:2::2" : "192.0.2.2"; }
  // The name the client's hosts file gives AAddress.
  static std::string HostName(const std::string& AAddress);

private:
  bool RunScript(const std::string& AScript, std::string& VError);

  std::string FClient;
  std::string FRouter1;
  std::string FRouter2;
  std::string FDest;
  bool FBuilt = false;
};

// A test fixture with one routed topology for the whole suite (built in SetUpTestSuite). Tests
// skip when the process may not make namespaces (not root); as root a failed build fails them.
class RoutedTopologyTest : public ::testing::Test {
public:
  // Runs AWork on a thread in the client namespace; a failure to join fails the test.
  static void InClient(const std::function<void()>& AWork);
  // AArgv run through `ip netns exec` in the client namespace (which gives it the hosts file).
  static std::vector<std::string> InClientArgv(const std::vector<std::string>& AArgv);
  static TRoutedTopology* Topology() { return FTopology; }

protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

private:
  static TRoutedTopology* FTopology;
  static std::string FError;
};

// Runs AWork with CAP_NET_RAW dropped from the calling thread's effective capabilities (Linux
// capabilities belong to threads), as a process without the right would run it.
void WithoutNetRaw(const std::function<void()>& AWork);

}  // namespace ovry::test
