#include "tests/support/NetNamespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

namespace ovry::test {

bool TNetNamespace::Available() { return ::geteuid() == 0 && std::system("command -v ip >/dev/null 2>&1") == 0; }

bool TNetNamespace::Run(const std::vector<std::string>& ACommands, const std::function<void()>& AWork,
                        std::string& VError) {
  std::exception_ptr failure;
  bool ready = false;
  std::thread worker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      VError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    std::vector<std::string> commands{"ip link set lo up"};
    commands.insert(commands.end(), ACommands.begin(), ACommands.end());
    for (const auto& command : commands) {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        VError = "failed in the namespace: " + command;
        return;
      }
    }
    ready = true;
    try {
      AWork();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return ready;
}

bool TNetNamespace::RunIn(const std::string& AName, const std::function<void()>& AWork, std::string& VError) {
  std::exception_ptr failure;
  bool joined = false;
  std::thread worker([&] {
    const int handle = ::open(("/run/netns/" + AName).c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0 || ::setns(handle, CLONE_NEWNET) != 0) {
      VError = "cannot join network namespace " + AName + ": " + std::strerror(errno);
      if (handle >= 0) {
        ::close(handle);
      }
      return;
    }
    ::close(handle);
    joined = true;
    try {
      AWork();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return joined;
}

}  // namespace ovry::test
