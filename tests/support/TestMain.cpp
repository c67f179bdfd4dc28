// Test entry point: the thread running main() is the library's main thread, as in a host program.
#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a peer's socket closing under a test must never kill the run
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
