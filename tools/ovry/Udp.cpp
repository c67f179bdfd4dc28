// ovry udp send|serve: one datagram to a peer (and its reply), or a UDP server that prints what
// it receives and may echo it.
#include <cstdio>
#include <string>

#include "ClientOptions.h"
#include "Datagrams.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/udp/OvUDPClient.h"
#include "ovry/udp/OvUDPServer.h"

namespace ovry::tool {

namespace {

// UDP counts a datagram's length, header included, in 16 bits, so an ordinary payload always fits.
// The reply buffer of send and the receive buffer of serve both take this size.
constexpr size_t MaxDatagram = 65535;

int RunUdpSend(const TArgs& AArgs) {
  const TUdpSendOptions options = ParseUdpSendOptions(AArgs);
  // An empty TEXT argument still counts as text and is sent as it is; standard input is read only
  // when the argument is absent.
  const std::string text = options.HasText ? options.Text : ReadStandardInput();
  TOvUDPClient client;
  client.SetIPVersion(options.IPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  client.SetHost(options.Host);
  client.SetPort(options.Port);
  if (TOvSocksInfo* proxy = MakeSocksChain(options.Socks, &client)) {
    client.SetTransparentProxy(proxy);  // owned by the client as its component owner
  }
  NamingTheFailure(ConnectFailure(options.Host, options.Port, client.TransparentProxy()), [&] {
    client.Connect();  // directly, a refusal by the peer's host then comes back as an error
    client.SendBuffer(TOvBytes(text.begin(), text.end()));
  });
  // The parser takes --wait from 0 up, so a negative value can only be the option's default:
  // sending is then the whole job.
  if (options.Wait < 0) {
    return ExitOK;
  }
  TOvBytes reply(MaxDatagram);
  std::string ip;
  uint16_t port = 0;
  int32_t count = 0;
  NamingTheFailure("No reply from " + PeerText(options.Host, options.Port) + ".",
                   [&] { count = client.ReceiveBuffer(reply, ip, port, options.Wait); });
  // The missing sender address marks the time-out, not a count of 0, because an empty datagram is
  // a valid reply.
  if (ip.empty()) {
    std::fprintf(stderr, "ovry udp: no reply within %d ms\n", options.Wait);
    return ExitFailure;
  }
  std::fwrite(reply.data(), 1, static_cast<size_t>(count), stdout);
  // The test for 0 must come first, since the index would otherwise wrap around. A reply of "hi"
  // gets a line end added, "hi\n" does not.
  if (count == 0 || reply[static_cast<size_t>(count) - 1] != '\n') {
    std::fputc('\n', stdout);
  }
  return ExitOK;
}

int RunUdpServe(const TArgs& AArgs) {
  const TUdpServeOptions options = ParseUdpServeOptions(AArgs);
  const TBlockedStopSignals signals;  // before the server starts any thread
  TOvUDPServer server;
  server.SetThreadedEvent(true);  // the main thread waits for a signal and pumps nothing
  server.SetBufferSize(static_cast<int32_t>(MaxDatagram));
  server.SetDefaultPort(options.Port);
  for (const auto& bind : options.Binds) {
    TOvSocketHandle* binding = server.Bindings()->Add();
    binding->SetIP(bind.IP);
    binding->SetIPVersion(bind.IPVersion);
    // A negative port stands for a binding without its own and takes --port; 0 is kept. With
    // --port 5000, -1 becomes 5000 and 0 stays 0.
    binding->SetPort(bind.Port < 0 ? options.Port : static_cast<uint16_t>(bind.Port));
  }
  const bool echo = options.Echo;
  server.OnUDPRead = [echo](TOvUDPListenerThread*, const TOvBytes& AData, TOvSocketHandle* ABinding,
                            const std::string& APeerIP, uint16_t APeerPort) {
    PrintLine(DatagramLine(APeerIP, ABinding->IPVersion(), APeerPort, AData));
    if (echo) {
      // Answering through the binding that received the datagram makes the echo come from the port
      // the peer sent to.
      ABinding->SendTo(APeerIP, APeerPort, AData, ABinding->IPVersion());
    }
  };
  server.OnUDPException = [](TOvUDPListenerThread*, TOvSocketHandle*, const std::string& AMessage,
                             const std::type_info&) { std::fprintf(stderr, "ovry udp: %s\n", AMessage.c_str()); };
  server.SetActive(true);
  // Listed only after activation, because for port 0 the system picks the number when the socket
  // is bound.
  for (int32_t i = 0; i < server.Bindings()->Count(); ++i) {
    const TOvSocketHandle* binding = server.Bindings()->Items(i);
    PrintLine("listening on " + ListeningAddress(binding->IP(), binding->IPVersion(), binding->Port()));
  }
  signals.Wait();
  server.SetActive(false);
  return ExitOK;
}

}  // namespace

TUdpSendOptions ParseUdpSendOptions(const TArgs& AArgs) {
  TUdpSendOptions options;
  const TArgs positional = SplitOptions(AArgs, [&](const std::string& AArg, const TOptionValue& AValue) {
    if (AArg == "-6") {
      options.IPv6 = true;
    } else if (AArg == "--wait") {
      options.Wait = static_cast<int32_t>(Number(AValue(), 0, INT32_MAX, "--wait"));
    } else {
      // Arguments not matched above are offered to the SOCKS parser, whose false result marks them
      // as unknown.
      return ParseSocksOption(AArg, AValue, options.Socks);
    }
    return true;
  });
  if (positional.size() < 2 || positional.size() > 3) {
    throw TUsageError{"HOST and PORT are required, TEXT is optional"};
  }
  options.Host = positional[0];
  options.Port = static_cast<uint16_t>(Number(positional[1], 1, 65535, "PORT"));
  // Decided by the number of arguments, not by their content, so that RunUdpSend can tell an empty
  // TEXT from none.
  options.HasText = positional.size() == 3;
  options.Text = options.HasText ? positional[2] : std::string();
  // Each --socks adds a hop, so the count is final only after all arguments are split.
  if (options.Socks.Hops.size() > 1) {
    throw TUsageError{"datagrams go through one --socks proxy, not a chain"};
  }
  return options;
}

TUdpServeOptions ParseUdpServeOptions(const TArgs& AArgs) {
  TUdpServeOptions options;
  const TArgs positional = SplitOptions(AArgs, [&](const std::string& AArg, const TOptionValue& AValue) {
    if (AArg == "--port") {
      // Unlike the PORT of send, which starts at 1, 0 is accepted here: a server can leave the
      // choice to the system, a sender needs a real destination.
      options.Port = static_cast<uint16_t>(Number(AValue(), 0, 65535, "--port"));
    } else if (AArg == "--bind") {
      options.Binds.push_back(ParseBind(AValue()));
    } else if (AArg == "--echo") {
      options.Echo = true;
    } else {
      return false;
    }
    return true;
  });
  if (!positional.empty()) {
    throw TUsageError{"unexpected argument '" + positional.front() + "'"};
  }
  return options;
}

int RunUdp(const TArgs& AArgs) {
  const std::string mode = AArgs.empty() ? std::string() : AArgs.front();
  // Without arguments the range is empty instead of starting past the end, and the empty mode then
  // reaches the usage error below.
  const TArgs rest(AArgs.begin() + (AArgs.empty() ? 0 : 1), AArgs.end());
  if (mode == "send") {
    return RunUdpSend(rest);
  }
  if (mode == "serve") {
    return RunUdpServe(rest);
  }
  throw TUsageError{"udp takes send or serve"};
}

}  // namespace ovry::tool
