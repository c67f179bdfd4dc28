// ovry listen [PEER-HOST] PORT: wait for one connection, directly or through a SOCKS BIND, then
// relay standard input and output over it.
#include <cstdio>
#include <string>

#include "Command.h"
#include "Intercepts.h"
#include "Relay.h"
#include "SocksOptions.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/servers/OvSimpleServer.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry::tool {

namespace {

// Takes one incoming TCP connection and couples it to standard input and output, listening either
// on a local address or through a SOCKS proxy. ParseListenOptions turns the arguments into a
// TListenOptions and refuses combinations that don't fit the chosen route. RunListen then works in
// a fixed order: handler, proxy or local address, port and intercept chain are set before
// BeginListen. The listening address is printed between BeginListen and Listen, and the relay
// starts once Listen has returned.
struct TListenOptions {
  TSocksOptions Socks;
  int32_t AcceptTimeout = -1;  // no limit
  int32_t ReadTimeout = -1;    // no limit
  std::string Bind;
  std::string PeerHost;
  uint16_t Port = 0;
  TInterceptOptions Intercepts;  // --log FILE, --simlog FILE, --throttle BITS_PER_SECOND
};

TListenOptions ParseListenOptions(const TArgs& AArgs) {
  TListenOptions options;
  std::vector<std::string> positional;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    // A lone "-" and an empty argument count as positional, like anything without a leading dash.
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // Advances i past the value when called, while arg still refers to the option itself and so
    // names it correctly in errors. ParseSocksOption gets the function, not a value, so an option
    // without one uses up nothing.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= AArgs.size()) {
        throw TUsageError{arg + " needs a value"};
      }
      return AArgs[++i];
    };
    if (arg == "--accept-timeout") {
      options.AcceptTimeout = static_cast<int32_t>(Number(value(), 0, INT32_MAX, "--accept-timeout"));
    } else if (arg == "--read-timeout") {
      options.ReadTimeout = static_cast<int32_t>(Number(value(), 1, INT32_MAX, "--read-timeout"));
    } else if (arg == "--bind") {
      options.Bind = value();
    } else if (IsInterceptOption(arg)) {
      ParseInterceptOption(arg, value(), options.Intercepts);
    } else if (!ParseSocksOption(arg, value, options.Socks)) {
      throw TUsageError{"unknown option '" + arg + "'"};
    }
  }
  if (positional.empty() || positional.size() > 2) {
    throw TUsageError{"PORT, and through --socks optionally PEER-HOST before it, are required"};
  }
  // PORT is the last positional in both forms, so "PEER-HOST PORT" and "PORT" are read alike. Port
  // 0 is allowed and lets the system choose when listening directly; the address printed later is
  // taken from the binding, not from this value.
  options.Port = static_cast<uint16_t>(Number(positional.back(), 0, 65535, "PORT"));
  if (positional.size() == 2) {
    options.PeerHost = positional.front();
  }
  if (options.Socks.Hops.size() > 1) {
    throw TUsageError{"listen goes through one --socks proxy, not a chain"};
  }
  const bool viaProxy = !options.Socks.Hops.empty();
  if (!viaProxy && !options.PeerHost.empty()) {
    throw TUsageError{"PEER-HOST names the peer a --socks proxy is to expect"};
  }
  if (viaProxy && !options.Bind.empty()) {
    throw TUsageError{"--bind has no use through --socks: the proxy listens"};
  }
  return options;
}

}  // namespace

int RunListen(const TArgs& AArgs) {
  const TListenOptions options = ParseListenOptions(AArgs);
  TOvSimpleServer server;
  server.CreateIOHandler();
  TOvIOHandlerSocket& handler = *server.Socket();
  handler.SetDefStringEncoding(RawBytes());
  handler.SetReadTimeout(options.ReadTimeout);
  TOvSocksInfo* proxy = MakeSocksChain(options.Socks, &server);
  if (proxy != nullptr) {
    handler.SetTransparentProxy(proxy);
    server.SetBoundIP(options.PeerHost);
  } else {
    server.SetBoundIP(options.Bind);
    server.SetIPVersion(options.Bind.find(':') != std::string::npos ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  }
  server.SetBoundPort(options.Port);
  AttachClientIntercepts(options.Intercepts, server);
  // Through a proxy every socket error is the proxy's; directly a bind error names its address.
  const auto failure = [&](const std::string& ADirectly) {
    return proxy != nullptr ? "Could not listen through the SOCKS proxy " + PeerText(proxy->Host(), proxy->Port()) + "."
                            : ADirectly;
  };
  const std::string wanted = PeerText(options.Bind.empty() ? "any address" : options.Bind, options.Port);
  NamingTheFailure(failure("Could not listen on " + wanted + "."), [&] { server.BeginListen(); });

  // SOCKS4 offers its listening address as the binding's local one, SOCKS5 as its peer.
  const TOvSocketHandle& binding = *server.Binding();
  const bool offeredAsPeer = proxy != nullptr && proxy->Version() == TSocksVersion::svSocks5;
  std::printf("listening on %s\n", offeredAsPeer ? HostAndPort(binding.PeerIP(), binding.PeerPort()).c_str()
                                                 : HostAndPort(binding.IP(), binding.Port()).c_str());
  std::fflush(stdout);
  NamingTheFailure(failure("Could not accept a connection on " + PeerText(binding.IP(), binding.Port()) + "."),
                   [&] { server.Listen(options.AcceptTimeout); });
  std::fprintf(stderr, "connection from %s\n", HostAndPort(binding.PeerIP(), binding.PeerPort()).c_str());
  if (server.Intercept() != nullptr) {
    server.Intercept()->Connect(&server);  // the connection stands: the simulation log starts
  }
  RelayStandardIO(handler, binding.Handle(), options.ReadTimeout);
  server.Disconnect();
  return ExitOK;
}

}  // namespace ovry::tool
