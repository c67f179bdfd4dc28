// ClientOptions.cpp: the options that every client subcommand shares.
#include "ClientOptions.h"

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/tls/OvIOHandlerTLS.h"

namespace ovry::tool {

namespace {

// Splits at commas and passes each piece to Number, so an empty piece is an error too. "220,"
// gives 220, then start is 4, equal to the size, and the "<=" lets the loop run once more on ""
// and throw. The range 100 to 999 also keeps the cast to int16_t lossless.
std::vector<int16_t> Codes(const std::string& AText) {
  std::vector<int16_t> codes;
  size_t start = 0;
  while (start <= AText.size()) {
    const size_t comma = AText.find(',', start);
    const std::string code = AText.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    codes.push_back(static_cast<int16_t>(Number(code, 100, 999, "every --expect code")));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return codes;
}

}  // namespace

// One pass sorts the arguments into options and positionals; the checks that involve several of
// them wait until after the loop, because options may come in any order and even after HOST and
// PORT.
TClientOptions ParseClientOptions(const TArgs& AArgs, bool AAllowExpect) {
  TClientOptions options;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    // A lone "-" and an empty string count as positional, as does everything once "--" has been
    // seen.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // Moves i onto the value, so the loop's own ++i then steps past it. It must run at most once
    // per option, and it takes the next argument even when that starts with '-'. The reference arg
    // still names the option afterwards.
    const auto value = [&]() -> const std::string& {
      if (i + 1 >= AArgs.size()) {
        throw TUsageError{arg + " needs a value"};
      }
      return AArgs[++i];
    };
    if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-6") {
      options.IPv6 = true;
    } else if (arg == "--connect-timeout") {
      options.ConnectTimeout = static_cast<int32_t>(Number(value(), 0, INT32_MAX, "--connect-timeout"));
    } else if (arg == "--read-timeout") {
      // The minimum of 1 means that the default -1, no limit, cannot be asked for on the command
      // line.
      options.ReadTimeout = static_cast<int32_t>(Number(value(), 1, INT32_MAX, "--read-timeout"));
    } else if (IsInterceptOption(arg)) {
      ParseInterceptOption(arg, value(), options.Intercepts);
    } else if (arg == "--expect" && AAllowExpect) {
      // A second --expect replaces the first list instead of adding to it.
      options.Expect = Codes(value());
    } else if (arg == "--tls") {
      options.TLS = true;
    } else if (arg == "--starttls" && AAllowExpect) {
      options.StartTLS = true;
    } else if (arg == "--insecure") {
      options.Insecure = true;
    } else if (arg == "--cafile") {
      options.CAFile = value();
    } else if (arg == "--servername") {
      // Receives the callable itself, not its result, because at this point it is still open
      // whether arg is a known option that has a value.
      options.ServerName = value();
    } else if (ParseSocksOption(arg, value, options.Socks)) {
      // stored in options.Socks
    } else {
      throw TUsageError{"unknown option '" + arg + "'"};
    }
  }
  if (positional.size() < 2) {
    throw TUsageError{"HOST and PORT are required"};
  }
  if (options.TLS && options.StartTLS) {
    throw TUsageError{"--tls and --starttls exclude each other"};
  }
  // TLS settings without TLS are refused, so nobody believes a plain connection is verified.
  if (!options.TLS && !options.StartTLS && (options.Insecure || !options.CAFile.empty() || !options.ServerName.empty())) {
    throw TUsageError{"--cafile, --insecure and --servername need --tls" + std::string(AAllowExpect ? " or --starttls" : "")};
  }
  options.Host = positional[0];
  options.Port = static_cast<uint16_t>(Number(positional[1], 0, 65535, "PORT"));
  // The size check above guarantees two elements, so begin() + 2 is valid and Rest may be empty.
  options.Rest.assign(positional.begin() + 2, positional.end());
  return options;
}

void RefuseRest(const TClientOptions& AOptions) {
  if (!AOptions.Rest.empty()) {
    throw TUsageError{"unexpected argument '" + AOptions.Rest.front() + "'"};
  }
}

void ApplyClientOptions(const TClientOptions& AOptions, TOvTCPClient& AClient,
                        const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  AClient.SetHost(AOptions.Host);
  AClient.SetPort(AOptions.Port);
  AClient.SetIPVersion(AOptions.IPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  AClient.SetHappyEyeballs(!AOptions.IPv6);  // -6 keeps to IPv6; otherwise every address is tried
  AClient.SetConnectTimeout(AOptions.ConnectTimeout);
  AClient.SetReadTimeout(AOptions.ReadTimeout);
  // The handler's type matters beyond this function: with StartTLS set, RunCmd casts the client's
  // handler to TOvIOHandlerTLS without a check.
  if (AOptions.TLS || AOptions.StartTLS) {
    auto* handler = new TOvIOHandlerTLS(&AClient);  // owned by the client as its component owner
    TOvTLSOptions tls;
    tls.CAFile = AOptions.CAFile;
    tls.VerifyPeer = !AOptions.Insecure;
    tls.ServerName = AOptions.ServerName;
    handler->SetOptions(tls);
    // With --starttls the handler begins in pass-through and RunCmd calls StartTLS on it after the
    // server agrees; with --tls pass-through is off.
    handler->SetPassThrough(AOptions.StartTLS);
    AClient.SetIOHandler(handler);
  } else {
    AClient.CreateIOHandler();
  }
  // Needs the handler that either branch above has just installed, so it cannot move up.
  AClient.IOHandler()->SetDefStringEncoding(AEncoding);
  AttachClientIntercepts(AOptions.Intercepts, AClient);
  if (TOvSocksInfo* proxy = MakeSocksChain(AOptions.Socks, &AClient)) {
    AClient.Socket()->SetTransparentProxy(proxy);
  }
}

std::string ConnectFailure(const std::string& AHost, uint16_t APort, TOvCustomTransparentProxy* AProxy) {
  std::string text = "Could not connect to " + PeerText(AHost, APort);
  // A null or disabled proxy leaves the text at the peer alone, such as "Could not connect to h
  // port 21."
  if (AProxy != nullptr && AProxy->Enabled()) {
    text += " through the SOCKS proxy " + PeerText(AProxy->Host(), AProxy->Port());
  }
  return text + ".";
}

void ConnectNamingThePeer(TOvTCPClient& AClient) {
  // The text is built before the attempt, from the host, port and proxy as they are set at that
  // moment.
  NamingTheFailure(ConnectFailure(AClient.Host(), AClient.Port(), AClient.Socket()->TransparentProxy()),
                   [&] { AClient.Connect(); });
}

}  // namespace ovry::tool
