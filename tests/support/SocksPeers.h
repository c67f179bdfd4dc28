#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovry/platform/OvGlobal.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TempDir.h"

namespace ovry::test {

// SOCKS servers that nobody here wrote, each run on loopback on a port the test picks (through
// TPeerProcess, stopped by its process id when the object goes away). Start returns false with
// the reason in Error() when the program is missing or does not come up; tests skip then.

// microsocks: SOCKS5 CONNECT, without authentication or with one user name and password.
class TMicrosocks {
public:
  bool Start(const std::string& AUser = {}, const std::string& APassword = {}, const std::string& AAddress = "127.0.0.1");
  uint16_t Port() const { return FProcess.Port(); }
  std::string Error() const { return FProcess.Error(); }

private:
  TPeerProcess FProcess;
};

// A system user made for one test and removed afterwards, for servers that check passwords
// against the system's user database (dante's "username" method). Needs root.
class TThrowAwayUser {
public:
  TThrowAwayUser() = default;
  ~TThrowAwayUser();
  TThrowAwayUser(const TThrowAwayUser&) = delete;
  TThrowAwayUser& operator=(const TThrowAwayUser&) = delete;

  // Creates a user with a name of its own and APassword; false with the reason in VError.
  bool Create(const std::string& APassword, std::string& VError);
  const std::string& Name() const { return FName; }

private:
  std::string FName;
};

// dante's danted: SOCKS4 CONNECT and BIND, SOCKS5 CONNECT, BIND and UDP ASSOCIATE, listening on
// 127.0.0.1 and ::1 on one port, with the methods "none" and "username" (a throw-away system user
// made by Start, whose name and password are User() and Password()).
class TDante {
public:
  bool Start();
  uint16_t Port() const { return FProcess.Port(); }
  const std::string& User() const { return FUser.Name(); }
  const std::string& Password() const { return FPassword; }
  std::string Error() const { return FError.empty() ? FProcess.Error() : FError; }

private:
  TTempDir FDir;
  TThrowAwayUser FUser;
  std::string FPassword = "dante-secret-1";
  TPeerProcess FProcess;
  std::string FError;
};

// ssh -D against an sshd of the test's own (its own config, host key and authorized key in a
// scratch folder, key login for root only): SOCKS4, 4A and 5 CONNECT without authentication.
// It closes the connection without a reply on any failure.
class TSshSocks {
public:
  bool Start();
  uint16_t Port() const { return FClient.Port(); }
  std::string Error() const { return FError; }

private:
  TTempDir FDir;
  TPeerProcess FServer;
  TPeerProcess FClient;
  std::string FError;
};

// A destination on loopback: each connection first gets Greeting(), then everything it sends
// comes back, until it closes. Accepts on its own thread, one thread per connection; the
// destructor closes every socket and joins the threads.
class TGreetingServer {
public:
  explicit TGreetingServer(TOvIPVersion AIPVersion = TOvIPVersion::verIPv4);
  ~TGreetingServer();
  TGreetingServer(const TGreetingServer&) = delete;
  TGreetingServer& operator=(const TGreetingServer&) = delete;

  uint16_t Port() const { return FPort; }
  // The bytes each connection gets first.
  static std::string Greeting() { return "hello from the destination\r\n"; }
  // The number of connections accepted so far.
  int Accepted() const { return FAccepted.load(); }

private:
  void AcceptLoop();
  void Serve(int ASocket);

  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStopping{false};
  std::atomic<int> FAccepted{0};
  std::mutex FLock;
  std::vector<int> FSockets;
  std::vector<std::thread> FThreads;
  std::thread FAcceptThread;
};

}  // namespace ovry::test
