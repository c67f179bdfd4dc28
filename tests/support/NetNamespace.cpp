/*
 * Runs test work inside separate Linux network namespaces, either fresh and unnamed or existing
 * and named. Joining a namespace changes only the calling thread, so both Run and RunIn hand an
 * entering step and the work to RunOnThread, which uses a throwaway thread for them.
 * TNamedNetNamespace creates and deletes its namespace with the ip tool, and its name is what
 * RunIn takes to join it.
 */
#include "tests/support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace ovry::test {

bool TNetNamespace::Available() { return ::geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0; }

namespace {

// Runs AEnter on a new thread and, when it succeeds, AWork there; waits for the thread. An
// exception of AWork is raised again in the calling thread. False when AEnter failed.
bool RunOnThread(const std::function<bool()>& AEnter, const std::function<void()>& AWork) {
  std::exception_ptr failure;
  bool entered = false;
  std::thread worker([&] {
    if (!AEnter()) {
      return;
    }
    entered = true;
    try {
      AWork();
    } catch (...) {
      // An exception leaving a thread's function would terminate the process, so it is carried
      // over to the caller.
      failure = std::current_exception();
    }
  });
  // After the join the worker's writes to failure and entered are visible here, so they need no
  // lock.
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return entered;
}

}  // namespace

bool TNetNamespace::Run(const std::vector<std::string>& ACommands, const std::function<void()>& AWork,
                        std::string& VError) {
  const auto enter = [&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      VError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return false;
    }
    // A new namespace starts with its loopback device down, so this comes before the caller's
    // commands, which may depend on it.
    std::vector<std::string> commands{"ip link set lo up"};
    commands.insert(commands.end(), ACommands.begin(), ACommands.end());
    for (const auto& command : commands) {
      // The shell is forked from this thread and so inherits its new namespace.
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        VError = "failed in the namespace: " + command;
        return false;
      }
    }
    return true;
  };
  return RunOnThread(enter, AWork);
}

bool TNetNamespace::RunIn(const std::string& AName, const std::function<void()>& AWork, std::string& VError) {
  const auto enter = [&] {
    const int handle = ::open(("/run/netns/" + AName).c_str(), O_RDONLY | O_CLOEXEC);
    const bool joined = handle >= 0 && ::setns(handle, CLONE_NEWNET) == 0;
    if (!joined) {
      VError = "cannot join network namespace " + AName + ": " + std::strerror(errno);
    }
    // The thread stays in the namespace after the descriptor is closed.
    if (handle >= 0) {
      ::close(handle);
    }
    return joined;
  };
  return RunOnThread(enter, AWork);
}

TNamedNetNamespace::TNamedNetNamespace() {
  static std::atomic<int> counter{0};
  // The process id separates parallel test processes and the counter separates objects within one,
  // giving names such as "ovry-4711-0".
  FName = "ovry-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  FValid = std::system(("ip netns add " + FName + " >/dev/null 2>&1").c_str()) == 0 && Shell("ip link set lo up");
}

TNamedNetNamespace::~TNamedNetNamespace() {
  std::system(("ip netns del " + FName + " >/dev/null 2>&1").c_str());
}

std::vector<std::string> TNamedNetNamespace::Exec(const std::vector<std::string>& AArgv) const {
  // The path of ip is absolute because TPeerProcess executes the first argument without a PATH
  // search.
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", FName};
  argv.insert(argv.end(), AArgv.begin(), AArgv.end());
  return argv;
}

bool TNamedNetNamespace::Shell(const std::string& ACommand) const {
  return std::system(("ip netns exec " + FName + " sh -c '" + ACommand + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace ovry::test
