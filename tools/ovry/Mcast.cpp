// ovry mcast send|listen: one datagram to a multicast group, or print the group's datagrams.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "Datagrams.h"
#include "ovry/platform/OvStack.h"
#include "ovry/udp/OvIPMCastClient.h"
#include "ovry/udp/OvIPMCastServer.h"

namespace ovry::tool {

namespace {

// AText as a multicast group: its IP version, or a TUsageError.
TOvIPVersion GroupVersion(const std::string& AText) {
  // The group must be a literal address: a host name passes neither test and ends in the
  // TUsageError.
  if (GStack->IsValidIPv4MulticastGroup(AText)) {
    return TOvIPVersion::verIPv4;
  }
  if (GStack->IsValidIPv6MulticastGroup(AText)) {
    return TOvIPVersion::verIPv6;
  }
  throw TUsageError{"GROUP must be a multicast address (224.0.0.0/4 or ff00::/8), not '" + AText + "'"};
}

int RunMcastSend(const TArgs& AArgs) {
  const TMcastSendOptions options = ParseMcastSendOptions(AArgs);
  const std::string text = options.HasText ? options.Text : ReadStandardInput();
  TOvIPMCastServer sender;
  sender.SetIPVersion(options.IPVersion);
  sender.SetMulticastGroup(options.Group);
  sender.SetPort(options.Port);
  sender.SetTTL(static_cast<uint8_t>(options.TimeToLive));
  sender.SetLoopback(options.Loop);
  sender.SetBoundIP(options.Bind);
  NamingTheFailure("Could not send to the group " + PeerText(options.Group, options.Port) + ".",
                   [&] { sender.Send(TOvBytes(text.begin(), text.end())); });
  return ExitOK;
}

int RunMcastListen(const TArgs& AArgs) {
  const TMcastListenOptions options = ParseMcastListenOptions(AArgs);
  const TBlockedStopSignals signals;  // before the client starts its thread
  TOvIPMCastClient client;
  client.SetIPVersion(options.IPVersion);
  client.SetMulticastGroup(options.Group);
  client.SetThreadedEvent(true);  // the main thread waits for a signal and pumps nothing
  client.SetBufferSize(65535);
  client.SetDefaultPort(options.Port);
  for (const auto& bind : options.Binds) {
    TOvSocketHandle* binding = client.Bindings()->Add();
    binding->SetIPVersion(options.IPVersion);
    binding->SetIP(bind);
    binding->SetPort(options.Port);
  }
  std::atomic<int64_t> received{0};
  const int64_t count = options.Count;
  client.OnIPMCastRead = [&received, count](TObject*, const TOvBytes& AData, TOvSocketHandle* ABinding,
                                            const std::string& APeerIP, uint16_t APeerPort) {
    PrintLine(DatagramLine(APeerIP, ABinding->IPVersion(), APeerPort, AData));
    if (++received == count) {
      ::kill(::getpid(), SIGTERM);  // ends the wait below, like a stop from outside
    }
  };
  NamingTheFailure("Could not join the group " + PeerText(options.Group, options.Port) + ".",
                   [&] { client.SetActive(true); });
  PrintLine("listening on " + ListeningAddress(options.Group, options.IPVersion, options.Port));
  signals.Wait();
  client.SetActive(false);
  return ExitOK;
}

}  // namespace

TMcastSendOptions ParseMcastSendOptions(const TArgs& AArgs) {
  TMcastSendOptions options;
  // The function returns false for an option it doesn't know. AValue is called only by options
  // that take a value, so --loop leaves the next argument alone.
  const TArgs positional = SplitOptions(AArgs, [&](const std::string& AArg, const TOptionValue& AValue) {
    if (AArg == "--ttl") {
      options.TimeToLive = static_cast<int32_t>(Number(AValue(), 0, 255, "--ttl"));
    } else if (AArg == "--loop") {
      options.Loop = true;
    } else if (AArg == "--bind") {
      options.Bind = AValue();
    } else {
      return false;
    }
    return true;
  });
  if (positional.size() < 2 || positional.size() > 3) {
    throw TUsageError{"GROUP and PORT are required, TEXT is optional"};
  }
  options.Group = positional[0];
  // The version follows from the group's own form, so the command needs no -6. A wrong group is
  // reported before a wrong port.
  options.IPVersion = GroupVersion(options.Group);
  options.Port = static_cast<uint16_t>(Number(positional[1], 1, 65535, "PORT"));
  // The count of positionals tells a missing TEXT from an empty one, which RunMcastSend depends
  // on.
  options.HasText = positional.size() == 3;
  options.Text = options.HasText ? positional[2] : std::string();
  return options;
}

TMcastListenOptions ParseMcastListenOptions(const TArgs& AArgs) {
  TMcastListenOptions options;
  const TArgs positional = SplitOptions(AArgs, [&](const std::string& AArg, const TOptionValue& AValue) {
    if (AArg == "--bind") {
      options.Binds.push_back(AValue());
    } else if (AArg == "--count") {
      // The minimum of 1 fits the handler, which compares after incrementing and so could not
      // match 0.
      options.Count = Number(AValue(), 1, INT64_MAX, "--count");
    } else {
      return false;
    }
    return true;
  });
  if (positional.size() != 2) {
    throw TUsageError{"GROUP and PORT are required"};
  }
  options.Group = positional[0];
  options.IPVersion = GroupVersion(options.Group);
  options.Port = static_cast<uint16_t>(Number(positional[1], 1, 65535, "PORT"));
  return options;
}

int RunMcast(const TArgs& AArgs) {
  const std::string mode = AArgs.empty() ? std::string() : AArgs.front();
  // With no arguments, begin() + 1 would lie past the end, so the offset is 0 then. The empty mode
  // matches neither word and ends in the TUsageError.
  const TArgs rest(AArgs.begin() + (AArgs.empty() ? 0 : 1), AArgs.end());
  if (mode == "send") {
    return RunMcastSend(rest);
  }
  if (mode == "listen") {
    return RunMcastListen(rest);
  }
  throw TUsageError{"mcast takes send or listen"};
}

}  // namespace ovry::tool
