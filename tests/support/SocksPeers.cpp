/*
 * Runs SOCKS servers for tests, and a server that greets each client and then echoes what it gets.
 * The SOCKS classes build a command line, and where needed a configuration, and pass it to
 * TPeerProcess, which puts a port in place of {port}. TDante first makes a system user through
 * TThrowAwayUser; TSshSocks starts sshd and then an ssh client whose -D option provides the SOCKS
 * port. TGreetingServer works inside the test process with one accepting thread and one thread for
 * each connection.
 */
#include "tests/support/SocksPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace ovry::test {

namespace {

// Runs a shell command; true on exit status 0.
bool Shell(const std::string& ACommand) { return std::system((ACommand + " >/dev/null 2>&1").c_str()) == 0; }

// The user database is locked while another test adds or removes a user: try a few times.
bool ShellRetried(const std::string& ACommand) {
  // The pauses grow from 50 ms to 1000 ms and add up to 10.5 seconds, which is also what a command
  // that can never succeed costs.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Shell(ACommand)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (attempt + 1)));
  }
  return false;
}

bool WriteFile(const std::string& APath, const std::string& AText) {
  std::ofstream file(APath);
  file << AText;
  return static_cast<bool>(file);
}

// Starts AProgram with the configuration AConfigTemplate, in which every @PORT@ becomes the
// port that TPeerProcess picks.
std::vector<std::string> WithConfigPort(const std::string& ATemplate, const std::string& AConfig,
                                        const std::string& ACommand) {
  // The port is known only once the command line is filled in, so sed writes the final
  // configuration at launch. With exec the server replaces the shell, and the process that was
  // started is the server itself.
  return {"/bin/sh", "-c", "sed 's/@PORT@/{port}/g' " + ATemplate + " > " + AConfig + " && exec " + ACommand};
}

}  // namespace

bool TMicrosocks::Start(const std::string& AUser, const std::string& APassword, const std::string& AAddress) {
  std::vector<std::string> argv{"/usr/bin/microsocks", "-i", AAddress, "-p", "{port}"};
  // An empty AUser drops APassword as well, and the server then runs without a login.
  if (!AUser.empty()) {
    argv.insert(argv.end(), {"-u", AUser, "-P", APassword});
  }
  return FProcess.Start(argv, AAddress);
}

TThrowAwayUser::~TThrowAwayUser() {
  if (!FName.empty()) {
    ShellRetried("userdel " + FName);
  }
}

bool TThrowAwayUser::Create(const std::string& APassword, std::string& VError) {
  if (::geteuid() != 0) {
    VError = "making a system user needs root";
    return false;
  }
  static std::atomic<int> counter{0};
  const std::string name = "ovsx" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
  if (!ShellRetried("useradd --system --no-create-home --shell /usr/sbin/nologin " + name)) {
    VError = "useradd " + name + " failed";
    return false;
  }
  // The name is stored between the two commands, so that the destructor removes the user even when
  // chpasswd fails. Before this point there is nothing to remove.
  FName = name;
  if (!ShellRetried("echo '" + name + ":" + APassword + "' | chpasswd")) {
    VError = "chpasswd for " + name + " failed";
    return false;
  }
  return true;
}

bool TDante::Start() {
  // This check comes before the user is created, so a missing program leaves the user database
  // untouched.
  if (!TPeerProcess::Installed("/usr/sbin/danted")) {
    FError = "/usr/sbin/danted not installed";
    return false;
  }
  if (!FUser.Create(FPassword, FError)) {
    return false;
  }
  // Both loopback addresses listen on the same port. The username method checks logins against
  // system accounts, which is why FUser is needed. The last rule admits the replies to bind and
  // UDP requests, which the rule before it does not cover.
  const std::string config =
      "logoutput: stderr\n"
      "internal: 127.0.0.1 port = @PORT@\n"
      "internal: ::1 port = @PORT@\n"
      "external: lo\n"
      "external.rotation: route\n"
      "clientmethod: none\n"
      "socksmethod: username none\n"
      "user.privileged: root\n"
      "user.unprivileged: nobody\n"
      "client pass { from: 0/0 to: 0/0 }\n"
      "socks pass { from: 0/0 to: 0/0 command: connect bind udpassociate }\n"
      "socks pass { from: 0/0 to: 0/0 command: bindreply udpreply }\n";
  const std::string templ = FDir.File("danted.conf.in");
  if (!WriteFile(templ, config)) {
    FError = "cannot write " + templ;
    return false;
  }
  const std::string conf = FDir.File("danted.conf");
  return FProcess.Start(WithConfigPort(templ, conf, "/usr/sbin/danted -f " + conf + " -p " + FDir.File("danted.pid")));
}

bool TSshSocks::Start() {
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
    if (!TPeerProcess::Installed(program)) {
      FError = std::string(program) + " not installed";
      return false;
    }
  }
  if (::geteuid() != 0) {
    FError = "sshd needs root";
    return false;
  }
  const std::string hostKey = FDir.File("host_key");
  const std::string clientKey = FDir.File("client_key");
  // The client's public key becomes the only content of authorized_keys, so the ssh client below
  // can log in without a password.
  if (!Shell("ssh-keygen -q -t ed25519 -N '' -f " + hostKey) || !Shell("ssh-keygen -q -t ed25519 -N '' -f " + clientKey) ||
      !Shell("cp " + clientKey + ".pub " + FDir.File("authorized_keys")) || !Shell("mkdir -p /run/sshd")) {
    FError = "cannot make the keys for sshd";
    return false;
  }
  // StrictModes is off so that sshd accepts the key file whatever the permissions of the
  // directories above it.
  const std::string config = "HostKey " + hostKey + "\nAuthorizedKeysFile " + FDir.File("authorized_keys") +
                             "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                             "PermitRootLogin prohibit-password\nUseDNS no\nStrictModes no\nUsePAM no\n"
                             "AllowTcpForwarding yes\nPidFile none\n";
  const std::string conf = FDir.File("sshd_config");
  if (!WriteFile(conf, config)) {
    FError = "cannot write " + conf;
    return false;
  }
  // With -D sshd stays in the foreground, so FServer keeps hold of the server process.
  if (!FServer.Start({"/usr/sbin/sshd", "-D", "-e", "-f", conf, "-o", "ListenAddress=127.0.0.1:{port}"})) {
    FError = FServer.Error();
    return false;
  }
  // The client needs the port of the running server, so it starts second. BatchMode makes ssh fail
  // where it would otherwise prompt, and ExitOnForwardFailure makes it exit when it cannot open
  // the SOCKS port.
  if (!FClient.Start({"/usr/bin/ssh", "-N", "-F", "none", "-i", clientKey, "-o", "BatchMode=yes", "-o",
                      "ExitOnForwardFailure=yes", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                      "-D", "127.0.0.1:{port}", "-p", std::to_string(FServer.Port()), "root@127.0.0.1"})) {
    FError = FClient.Error() + "\nsshd: " + FServer.Log();
    return false;
  }
  return true;
}

TGreetingServer::TGreetingServer(TOvIPVersion AIPVersion) {
  TStackSocket listener = LoopbackListener(AIPVersion);
  FPort = listener.Port();
  // The local listener closes its handle when the constructor ends; the duplicate keeps the socket
  // listening. It must be set before the thread starts, because AcceptLoop reads it.
  FListener = ::dup(listener.Handle());
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TGreetingServer::~TGreetingServer() {
  // The flag is set before the shutdown wakes accept, so the loop sees it and ends. Once that
  // thread is joined, no more sockets or threads are added.
  FStopping = true;
  ::shutdown(FListener, SHUT_RDWR);
  FAcceptThread.join();
  {
    // Shutting the sockets down ends a recv that is still waiting in Serve; without it the joins
    // below could block forever.
    std::lock_guard guard(FLock);
    for (const int socket : FSockets) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
  for (auto& thread : FThreads) {
    thread.join();
  }
  // Closing waits until the threads have ended, since a closed descriptor number could be given to
  // another file while Serve still uses it.
  for (const int socket : FSockets) {
    ::close(socket);
  }
  ::close(FListener);
}

void TGreetingServer::AcceptLoop() {
  while (!FStopping) {
    const int socket = ::accept(FListener, nullptr, nullptr);
    if (socket < 0) {
      // An interrupted call or a connection that was dropped before being accepted concerns one
      // attempt only; any other error ends the loop.
      if (FStopping || (errno != EINTR && errno != ECONNABORTED)) {
        return;
      }
      continue;
    }
    std::lock_guard guard(FLock);
    ++FAccepted;
    FSockets.push_back(socket);
    FThreads.emplace_back([this, socket] { Serve(socket); });
  }
}

void TGreetingServer::Serve(int ASocket) {
  const std::string greeting = Greeting();
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the whole test process.
  if (::send(ASocket, greeting.data(), greeting.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(greeting.size())) {
    return;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t count = ::recv(ASocket, chunk, sizeof chunk, 0);
    // A count of 0 is the client's end of data. The SHUT_WR that follows passes the end on to the
    // client, while the descriptor stays open for the destructor to close.
    if (count <= 0 || ::send(ASocket, chunk, static_cast<size_t>(count), MSG_NOSIGNAL) != count) {
      ::shutdown(ASocket, SHUT_WR);
      return;
    }
  }
}

}  // namespace ovry::test
