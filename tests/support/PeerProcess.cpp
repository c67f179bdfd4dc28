/*
 * Starts an external program, waits until it is ready or finished, and makes sure its process
 * group is ended. Start makes several attempts through StartOnce, which picks a port, calls Spawn
 * and polls /proc until the program holds a socket on that port; Run calls Spawn too but waits for
 * the exit. FPid is positive only while there is a child still to be reaped, and Stop, WaitExit
 * and the destructor rely on that. Start and Run first stop a program left from before, while the
 * log file is kept and appended to.
 */
#include "tests/support/PeerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace ovry::test {

namespace {

using TClock = std::chrono::steady_clock;

constexpr int AttemptCount = 3;
constexpr auto PollInterval = std::chrono::milliseconds(10);

bool IsIPv6(const std::string& AAddress) { return AAddress.find(':') != std::string::npos; }

// Fills in the port on a copy, so that each attempt of Start begins with the placeholders intact.
// Searching again from the start is bounded, since the digits put in never form a new "{port}"; 6
// is the length of that placeholder.
std::vector<std::string> WithPort(const std::vector<std::string>& AArgv, uint16_t APort) {
  std::vector<std::string> result;
  for (std::string arg : AArgv) {
    for (auto pos = arg.find("{port}"); pos != std::string::npos; pos = arg.find("{port}")) {
      arg.replace(pos, 6, std::to_string(APort));
    }
    result.push_back(std::move(arg));
  }
  return result;
}

// The socket inodes among the open descriptors of APid ("socket:[12345]").
std::set<std::string> SocketInodes(pid_t APid) {
  std::set<std::string> inodes;
  std::error_code ec;
  // With the error code given, a process that has already gone yields an empty set instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(APid) + "/fd", ec)) {
    std::error_code linkError;
    const std::string target = std::filesystem::read_symlink(entry.path(), linkError).string();
    if (!linkError && target.rfind("socket:[", 0) == 0) {
      // Cuts off the 8 characters "socket:[" and the closing bracket: for "socket:[12345]", 14
      // characters long, 5 remain, "12345".
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// True when a table of /proc/net/tcp form holds a socket in AState (TCP "0A": listening; UDP
// "07": bound and unconnected) on APort with one of AInodes.
bool TableHasListener(const char* ATable, uint16_t APort, const std::set<std::string>& AInodes,
                      const char* AState = "0A") {
  std::ifstream table(ATable);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The columns are separated by blanks, and the inode is the tenth; the ones before it are read
    // only to get there.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos || state != AState) {
      continue;
    }
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 8080. The inode
    // must match too, because the same port may belong to a socket of another process.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == APort && AInodes.count(inode) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

TPeerProcess::~TPeerProcess() { Stop(); }

bool TPeerProcess::Start(const std::vector<std::string>& AArgv, const std::string& AAddress, int ATimeoutMS) {
  Stop();
  if (AArgv.empty() || !Installed(AArgv[0])) {
    FError = (AArgv.empty() ? std::string("no program") : AArgv[0]) + " not installed";
    return false;
  }
  for (int attempt = 0; attempt < AttemptCount; ++attempt) {
    if (StartOnce(AArgv, AAddress, ATimeoutMS)) {
      return true;
    }
    // Ends a program that runs but does not listen, before the next attempt overwrites FPid.
    // Error() keeps the reason of the last attempt.
    Stop();
  }
  return false;
}

bool TPeerProcess::Spawn(const std::vector<std::string>& AArgs) {
  // The directory is made on first use and then kept, so Log() still works after the program has
  // ended.
  if (FLogDir == nullptr) {
    FLogDir = std::make_unique<TTempDir>();
    FLogPath = FLogDir->File("peer.log");
  }
  std::vector<char*> argv;
  // The pointers refer to the strings in AArgs, which must stay unchanged until the child has
  // called execv.
  for (const auto& arg : AArgs) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) {
    FError = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that Stop also reaches the children it forks
    const int in = ::open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier attempts, and lets standard output and standard error
    // share the file without overwriting each other.
    const int out = ::open(FLogPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  // Both processes set the group, as either may run first after the fork; a Stop right after this
  // can then already signal the group.
  FPid = pid;
  return true;
}

bool TPeerProcess::Run(const std::vector<std::string>& AArgv, int ATimeoutMS) {
  Stop();
  if (AArgv.empty() || !Installed(AArgv[0])) {
    FError = (AArgv.empty() ? std::string("no program") : AArgv[0]) + " not installed";
    return false;
  }
  if (!Spawn(AArgv)) {
    return false;
  }
  if (!WaitExit(ATimeoutMS)) {
    FError = AArgv[0] + " did not end in time: " + Log();
    Stop();
    return false;
  }
  if (FExitStatus != 0) {
    FError = AArgv[0] + " exited with status " + std::to_string(FExitStatus) + ": " + Log();
    return false;
  }
  return true;
}

bool TPeerProcess::StartOnce(const std::vector<std::string>& AArgv, const std::string& AAddress, int ATimeoutMS) {
  FPort = FreePort(AAddress);
  const std::vector<std::string> args = WithPort(AArgv, FPort);
  if (!Spawn(args)) {
    return false;
  }

  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMS);
  while (TClock::now() < deadline) {
    int status = 0;
    // The exit is checked before the tables, so a program that fails at once is reported without
    // using up the time-out. The call also reaps it, and FPid is cleared so that Stop does not
    // signal a process id that may be reused.
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      FError = args[0] + " ended before it listened on port " + std::to_string(FPort) + ": " + Log();
      return false;
    }
    if (Listening()) {
      return true;
    }
    std::this_thread::sleep_for(PollInterval);
  }
  FError = args[0] + " did not listen on port " + std::to_string(FPort) + " in time: " + Log();
  return false;
}

bool TPeerProcess::Listening() const {
  // Read anew at each poll, since the program opens its sockets at some time after the start.
  const std::set<std::string> inodes = SocketInodes(FPid);
  if (inodes.empty()) {
    return false;
  }
  // The program's own view of the tables, which also holds when it runs in another namespace.
  const std::string net = "/proc/" + std::to_string(FPid) + "/net/";
  return TableHasListener((net + "tcp").c_str(), FPort, inodes) || TableHasListener((net + "tcp6").c_str(), FPort, inodes) ||
         TableHasListener((net + "udp").c_str(), FPort, inodes, "07") ||
         TableHasListener((net + "udp6").c_str(), FPort, inodes, "07");
}

void TPeerProcess::Stop() {
  if (FPid <= 0) {
    return;
  }
  ::kill(-FPid, SIGTERM);
  // The program gets 3 seconds to end after SIGTERM. SIGKILL cannot be caught, so the blocking
  // wait in Reap follows only after that signal.
  if (!WaitExit(3000)) {
    ::kill(-FPid, SIGKILL);
    Reap();
  }
  FPid = -1;
}

bool TPeerProcess::WaitExit(int ATimeoutMS) {
  if (FPid <= 0) {
    return true;
  }
  const auto deadline = TClock::now() + std::chrono::milliseconds(ATimeoutMS);
  // The status is checked at least once, even with a time-out of 0.
  do {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      // An exit(3) gives 3, while an end by a signal gives -1, which Run reports as a failure.
      FExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ::kill(-FPid, SIGKILL);  // children of a forking peer outlive their parent otherwise
      FPid = -1;
      return true;
    }
    std::this_thread::sleep_for(PollInterval);
  } while (TClock::now() < deadline);
  return false;
}

void TPeerProcess::Reap() {
  int status = 0;
  ::waitpid(FPid, &status, 0);
}

std::string TPeerProcess::Log() const {
  std::ifstream log(FLogPath);
  std::ostringstream text;
  text << log.rdbuf();
  return text.str();
}

// The path is taken as it stands, without a PATH search, just as Spawn passes it to execv.
bool TPeerProcess::Installed(const std::string& APath) { return ::access(APath.c_str(), X_OK) == 0; }

bool TPeerProcess::PythonHasModules(const std::vector<std::string>& AModules) {
  if (!Installed(Python())) {
    return false;
  }
  std::string imports;
  for (const auto& module : AModules) {
    imports += (imports.empty() ? "" : ", ") + module;
  }
  // The names are placed inside a single-quoted shell argument, so they must not contain single
  // quotes. Two modules a and b give "import a, b".
  const std::string command = std::string(Python()) + " -c 'import " + imports + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string TPeerProcess::PeerScript(const std::string& AName) {
  // The scripts are found relative to this source file's path at compile time, so the source tree
  // must still be there when the tests run.
  return (std::filesystem::path(__FILE__).parent_path() / "peers" / AName).string();
}

uint16_t TPeerProcess::FreePort(const std::string& AAddress) {
  const bool v6 = IsIPv6(AAddress);
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    return 0;
  }
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (v6) {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, AAddress.c_str(), &addr->sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    ::inet_pton(AF_INET, AAddress.c_str(), &addr->sin_addr);
    length = sizeof(sockaddr_in);
  }
  uint16_t port = 0;
  // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
  // socket is closed before returning so that the program can bind the port itself; 0 is returned
  // when a step fails.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace ovry::test
