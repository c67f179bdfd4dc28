#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Command.h"
#include "ovry/proxies/OvSocks.h"

namespace ovry {
class TComponent;
}

namespace ovry::tool {

// One --socks [USER@]HOST:PORT (an IPv6 HOST in brackets).
struct TSocksHop {
  std::string User;
  std::string Host;
  uint16_t Port = 0;
};

// The SOCKS options of the subcommands that reach a peer: --socks once per proxy of a chain (the
// first nearest to this side) and --socks-version 4|4a|5 for all of them (5 by default). The
// password is never an argument (others can read a process's arguments): it comes from the
// environment variable OVRY_SOCKS_PASSWORD, for every hop that names a user.
struct TSocksOptions {
  std::vector<TSocksHop> Hops;
  TSocksVersion Version = TSocksVersion::svSocks5;
};

// The environment variable that holds the SOCKS password.
inline constexpr const char* SocksPasswordVariable = "OVRY_SOCKS_PASSWORD";

// Stores AArg when it is --socks or --socks-version, taking its value through AValue, and
// returns true; false for any other argument. Throws TUsageError for a malformed value.
bool ParseSocksOption(const std::string& AArg, const std::function<const std::string&()>& AValue,
                      TSocksOptions& VOptions);

// The chain of proxies of AOptions, each owned by AOwner and linked to the next; the first one,
// or null without --socks.
TOvSocksInfo* MakeSocksChain(const TSocksOptions& AOptions, TComponent* AOwner);

// "address:port", with an IPv6 address in brackets.
std::string HostAndPort(const std::string& AHost, uint16_t APort);

}  // namespace ovry::tool
