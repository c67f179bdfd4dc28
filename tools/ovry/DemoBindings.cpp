// The socket-binding part of ovry demo: a listener on a port the system picks, and one
// connection made and accepted with bindings, on loopback.
#include <algorithm>
#include <cstdio>
#include <string>

#include "Command.h"
#include "ovry/platform/OvStack.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry::tool {

namespace {

// An address with a colon gets brackets so that the port stays distinct: ::1 and 5000 give
// [::1]:5000.
std::string Address(const std::string& AIP, uint16_t APort) {
  return AIP.find(':') != std::string::npos ? "[" + AIP + "]:" + std::to_string(APort)
                                            : AIP + ":" + std::to_string(APort);
}

// One thread plays both ends. This works because the system completes the connection from the
// listener's queue, so Connect can return before Accept is called.
void DemoLoopbackConnection(TOvIPVersion AIPVersion, const std::string& ALoopback) {
  TOvSocketHandle listener;
  listener.SetIPVersion(AIPVersion);
  listener.AllocateSocket(Ov_SOCK_STREAM);
  listener.SetIP(ALoopback);
  listener.Bind();  // port 0: the system chooses
  listener.Listen(1);
  std::printf("  listening on %s (port chosen by the system)\n", Address(listener.IP(), listener.Port()).c_str());

  TOvSocketHandle client;
  client.SetIPVersion(AIPVersion);
  client.AllocateSocket(Ov_SOCK_STREAM);
  // The listener's port can be used only after Bind, when the system's choice has replaced 0.
  client.SetPeer(ALoopback, listener.Port(), AIPVersion);
  client.Connect();
  TOvSocketHandle server;
  if (!server.Accept(listener)) {
    std::printf("  accept failed\n");
    return;
  }
  std::printf("  client %s connected; server accepted it from %s\n", Address(client.IP(), client.Port()).c_str(),
              Address(server.PeerIP(), server.PeerPort()).c_str());
  client.Send("hello over " + ALoopback);
  TOvBytes buffer(64);
  // Waits up to a second for the text; silence counts as 0 bytes. A single receive is enough for
  // this short greeting, and max turns a negative count into an empty string instead of an invalid
  // range.
  const int32_t count = server.Readable(1000) ? server.Receive(buffer) : 0;
  std::printf("  server received \"%s\"\n", std::string(buffer.begin(), buffer.begin() + std::max(count, 0)).c_str());
}

}  // namespace

void DemoBindings() {
  std::printf("== socket bindings\n");
  DemoLoopbackConnection(TOvIPVersion::verIPv4, "127.0.0.1");
  // Without IPv6 on this machine the second round is left out.
  if (GStack->SupportsIPv6()) {
    DemoLoopbackConnection(TOvIPVersion::verIPv6, "::1");
  }
}

}  // namespace ovry::tool
