// RawTestSupport.h: what the raw-socket tests share.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/NetNamespace.h"
#include "tests/support/RoutedTopology.h"

namespace ovry::test {

// A routed topology built once per test program run of a suite that needs it.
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
