#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ovry::test {

// An independent peer program (an FTP or SMTP server, socat, ...) that a test runs on loopback.
// Start picks a free port on the given address, puts it into the program's arguments in place of
// every "{port}", starts the program and waits until the program itself has a listening socket on
// that port (read from /proc, so the wait costs the peer no connection): a TCP listener, or a
// bound UDP socket for a datagram peer. A port taken by someone else in the meantime makes the
// program fail to listen; Start then tries again on a new port. Stop ends the program by its
// process id. Output of the program goes to a log file (Log()).
//
// One object runs one program at a time; not thread-safe.
class TPeerProcess {
public:
  TPeerProcess() = default;
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // Starts AArgv (AArgv[0] is the program's path) listening on AAddress ("127.0.0.1" or "::1").
  // Blocks until it listens, for at most ATimeoutMS per attempt. Returns false, with the reason in
  // Error(), when the program is missing, exits or never listens.
  bool Start(const std::vector<std::string>& AArgv, const std::string& AAddress = "127.0.0.1",
             int ATimeoutMS = 15000);

  // Runs AArgv (a client program, which listens nowhere) to its end, for at most ATimeoutMS.
  // Returns true when it exited with status 0; otherwise false with the reason in Error() (also
  // when it is missing, or still runs at the time-out, when it is stopped). Output goes to Log().
  bool Run(const std::vector<std::string>& AArgv, int ATimeoutMS = 30000);

  // Ends the program: SIGTERM, a bounded wait, then SIGKILL. Does nothing when none runs.
  void Stop();

  // Waits up to ATimeoutMS for the program to end by itself; true when it has ended.
  bool WaitExit(int ATimeoutMS);

  uint16_t Port() const { return FPort; }
  // The exit status of the program that ended last (-1 when it was ended by a signal).
  int ExitStatus() const { return FExitStatus; }
  pid_t Pid() const { return FPid; }
  const std::string& Error() const { return FError; }
  // Everything the program wrote to standard output and standard error so far.
  std::string Log() const;

  // True when APath names an executable file.
  static bool Installed(const std::string& APath);
  // True when Debian's python3 can import every module in AModules.
  static bool PythonHasModules(const std::vector<std::string>& AModules);
  // Debian's own interpreter, which is where python3-* packages install their modules.
  static const char* Python() { return "/usr/bin/python3"; }
  // Path of a script shipped in tests/support/peers/.
  static std::string PeerScript(const std::string& AName);

  // A port on AAddress that nobody listens on at the moment of the call.
  static uint16_t FreePort(const std::string& AAddress);

private:
  bool StartOnce(const std::vector<std::string>& AArgv, const std::string& AAddress, int ATimeoutMS);
  // Forks and executes AArgs with the log as output; false with Error() when fork fails.
  bool Spawn(const std::vector<std::string>& AArgs);
  bool Listening() const;
  void Reap();

  pid_t FPid = -1;
  uint16_t FPort = 0;
  int FExitStatus = -1;
  std::string FError;
  std::unique_ptr<TTempDir> FLogDir;
  std::string FLogPath;
};

}  // namespace ovry::test
