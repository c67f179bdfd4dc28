#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ovry::test {

// A private network namespace for one piece of test work. Run starts a thread, moves that thread
// alone into a new network namespace (the rest of the test process keeps its own network), brings
// up its loopback device, runs the given shell commands there (ip route ..., which then act on
// that namespace only) and then the work. Threads the work starts inherit the namespace. The
// namespace disappears when the thread has ended and its sockets are closed.
//
// Needs root (CAP_SYS_ADMIN); tests skip when Available() is false.
class TNetNamespace {
public:
  // True when this process may make network namespaces.
  static bool Available();

  // Blocks until AWork has run in a fresh namespace. An exception of AWork is raised again in the
  // calling thread. Returns false, with the reason in VError, when the namespace or one of the
  // commands failed; AWork then did not run.
  static bool Run(const std::vector<std::string>& ACommands, const std::function<void()>& AWork,
                  std::string& VError);

  // Blocks until AWork has run on a thread that joined the named namespace AName (one made with
  // `ip netns add`, as TRoutedTopology does). An exception of AWork is raised again in the
  // calling thread. Returns false, with the reason in VError, when the namespace cannot be
  // joined; AWork then did not run.
  static bool RunIn(const std::string& AName, const std::function<void()>& AWork, std::string& VError);
};

// A named network namespace ("ip netns add") for the far end of a veth pair: a peer program runs
// there through Exec's command line ("ip netns exec NAME ..."), and a Run namespace reaches it
// with "ip link add A type veth peer name B netns NAME". The name is unique to this process and
// object; the namespace is deleted when the object goes. Needs what TNetNamespace needs.
class TNamedNetNamespace {
public:
  TNamedNetNamespace();
  ~TNamedNetNamespace();
  TNamedNetNamespace(const TNamedNetNamespace&) = delete;
  TNamedNetNamespace& operator=(const TNamedNetNamespace&) = delete;

  // False when the namespace could not be made.
  bool Valid() const { return FValid; }
  const std::string& Name() const { return FName; }
  // The argument vector that runs AArgv inside the namespace.
  std::vector<std::string> Exec(const std::vector<std::string>& AArgv) const;
  // Runs the shell command ACommand (without single quotes) inside the namespace; true when it
  // exited with status 0.
  bool Shell(const std::string& ACommand) const;

private:
  std::string FName;
  bool FValid = false;
};

}  // namespace ovry::test
