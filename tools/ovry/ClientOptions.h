#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Command.h"
#include "Intercepts.h"
#include "SocksOptions.h"

namespace ovry {
class IOvTextEncoding;
class TOvCustomTransparentProxy;
class TOvTCPClient;
}

namespace ovry::tool {

// What the client subcommands (connect, cmd, get) take: HOST PORT, then their own positional
// arguments, with the options -6 (IPv6), --connect-timeout MS, --read-timeout MS, --log FILE,
// --simlog FILE and --throttle BITS_PER_SECOND anywhere before a "--" (after which everything is
// positional), the SOCKS options of TSocksOptions, and for cmd --expect CODES. TLS: --tls (from
// the connect on), for cmd --starttls (after a STARTTLS or AUTH TLS command), with --cafile F
// (else the system's store), --insecure (no verification) and --servername NAME (SNI and the
// name verified; else HOST).
struct TClientOptions {
  std::string Host;
  uint16_t Port = 0;
  bool IPv6 = false;
  int32_t ConnectTimeout = 0;  // 0: as long as the system waits
  int32_t ReadTimeout = -1;    // -1: no limit
  std::vector<int16_t> Expect;
  TInterceptOptions Intercepts;  // --log FILE, --simlog FILE, --throttle BITS_PER_SECOND
  TSocksOptions Socks;
  std::vector<std::string> Rest;
  bool TLS = false;
  bool StartTLS = false;
  bool Insecure = false;
  std::string CAFile;
  std::string ServerName;
};

// Throws TUsageError for an unknown option, a missing or malformed value, a port that is no
// number from 0 to 65535, or fewer than two positional arguments. A host that is empty and port
// 0 are left for the client to refuse.
TClientOptions ParseClientOptions(const TArgs& AArgs, bool AAllowExpect);

// Throws TUsageError when AOptions holds positional arguments after HOST PORT (for the
// subcommands that take none).
void RefuseRest(const TClientOptions& AOptions);

// Sets host, port, IP version and time-outs on AClient and gives it an I/O handler whose text
// travels in AEncoding (a TLS handler, owned by AClient, with --tls or --starttls), through the
// SOCKS proxies when there are any, and the intercepts the options ask for. Does not connect.
void ApplyClientOptions(const TClientOptions& AOptions, TOvTCPClient& AClient,
                        const std::shared_ptr<IOvTextEncoding>& AEncoding);

// "Could not connect to HOST port PORT.", and with AProxy in use the first proxy as well, the one
// a refused connection came from ("... through the SOCKS proxy PROXY port PORT.").
std::string ConnectFailure(const std::string& AHost, uint16_t APort, TOvCustomTransparentProxy* AProxy);

// AClient.Connect(), AClient as ApplyClientOptions left it, through NamingTheFailure with ConnectFailure for its host, port and proxy
// ("Could not connect to HOST port PORT: Socket Error # 10061: Connection refused." as main()
// prints it).
void ConnectNamingThePeer(TOvTCPClient& AClient);

}  // namespace ovry::tool
