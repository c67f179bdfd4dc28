// RawTestSupport.cpp
#include "tests/raw/RawTestSupport.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace ovry::test {

// Null means there is no usable topology, and FError then holds the reason.
TRoutedTopology* RoutedTopologyTest::FTopology = nullptr;
std::string RoutedTopologyTest::FError;

void RoutedTopologyTest::SetUpTestSuite() {
  if (!TNetNamespace::Available()) {
    FError = "needs root and ip";
    return;
  }
  FTopology = new TRoutedTopology;
  if (!FTopology->Build(FError)) {
    // A half-built topology is discarded so that SetUp can take a non-null pointer as proof of a
    // complete build.
    delete FTopology;
    FTopology = nullptr;
  }
}

void RoutedTopologyTest::TearDownTestSuite() {
  delete FTopology;
  FTopology = nullptr;
}

void RoutedTopologyTest::SetUp() {
  // This check has to come first: without the rights the pointer is null too, and the assertion
  // below would turn a skip into a failure.
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  ASSERT_NE(FTopology, nullptr) << FError;
}

void RoutedTopologyTest::InClient(const std::function<void()>& AWork) {
  std::string error;
  // A fatal assertion leaves only this function, so the calling test goes on and must check its
  // own results.
  ASSERT_TRUE(TNetNamespace::RunIn(FTopology->Client(), AWork, error)) << error;
}

std::vector<std::string> RoutedTopologyTest::InClientArgv(const std::vector<std::string>& AArgv) {
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", FTopology->Client()};
  argv.insert(argv.end(), AArgv.begin(), AArgv.end());
  return argv;
}

namespace {

void SetEffective(bool ANetRaw) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability interface passes 64 bits as two 32-bit halves; CAP_NET_RAW lies in
  // the first.
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) {
    throw std::runtime_error("capget failed");
  }
  if (ANetRaw) {
    data[0].effective |= 1u << CAP_NET_RAW;
  } else {
    // Only the effective bit is cleared. The permitted set stays as it was, which lets the later
    // SetEffective(true) succeed.
    data[0].effective &= ~(1u << CAP_NET_RAW);
  }
  if (::syscall(SYS_capset, &header, data) != 0) {
    throw std::runtime_error("capset failed");
  }
}

}  // namespace

void WithoutNetRaw(const std::function<void()>& AWork) {
  SetEffective(false);
  try {
    AWork();
  } catch (...) {
    // Restores the right before the exception travels on, or later work on this thread would run
    // without it.
    SetEffective(true);
    throw;
  }
  SetEffective(true);
}

}  // namespace ovry::test
