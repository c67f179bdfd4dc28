/*
 * Turns the --socks and --socks-version arguments into TOvSocksInfo objects linked as a chain.
 * ParseSocksOption takes one argument at a time and fills a TSocksOptions, adding a hop for each
 * --socks; MakeSocksChain later builds one object per hop in that order. The version is applied
 * only there, so the two options may come in either order.
 */
#include "SocksOptions.h"

#include <cstdlib>

namespace ovry::tool {

namespace {

TSocksHop ParseHop(const std::string& AText) {
  TSocksHop hop;
  std::string address = AText;
  // The last @ splits, so a user name may hold one itself: a@b@h:1080 gives user a@b and host h.
  const size_t at = AText.rfind('@');
  if (at != std::string::npos) {
    hop.User = AText.substr(0, at);
    address = AText.substr(at + 1);
  }
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // The colon must directly follow the bracket. In [::1]:1080 the ] is at 4 and the colon at 5,
    // so the host is ::1 and the port text 1080.
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      throw TUsageError{"--socks needs [USER@]HOST:PORT, an IPv6 host in brackets"};
    }
    hop.Host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.find(':');
    // A second colon means an IPv6 address without brackets, whose end could not be told from the
    // port.
    if (colon == std::string::npos || address.find(':', colon + 1) != std::string::npos) {
      throw TUsageError{"--socks needs [USER@]HOST:PORT, an IPv6 host in brackets"};
    }
    hop.Host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (hop.Host.empty()) {
    throw TUsageError{"--socks needs a HOST"};
  }
  hop.Port = static_cast<uint16_t>(Number(port, 1, 65535, "the --socks PORT"));
  return hop;
}

TSocksVersion ParseVersion(const std::string& AText) {
  if (AText == "4") {
    return TSocksVersion::svSocks4;
  }
  if (AText == "4a" || AText == "4A") {
    return TSocksVersion::svSocks4A;
  }
  if (AText == "5") {
    return TSocksVersion::svSocks5;
  }
  throw TUsageError{"--socks-version takes 4, 4a or 5"};
}

}  // namespace

bool ParseSocksOption(const std::string& AArg, const std::function<const std::string&()>& AValue,
                      TSocksOptions& VOptions) {
  if (AArg == "--socks") {
    VOptions.Hops.push_back(ParseHop(AValue()));
    return true;
  }
  if (AArg == "--socks-version") {
    VOptions.Version = ParseVersion(AValue());
    return true;
  }
  return false;
}

TOvSocksInfo* MakeSocksChain(const TSocksOptions& AOptions, TComponent* AOwner) {
  const char* password = std::getenv(SocksPasswordVariable);
  TOvSocksInfo* first = nullptr;
  TOvSocksInfo* last = nullptr;
  for (const TSocksHop& hop : AOptions.Hops) {
    auto* proxy = new TOvSocksInfo(AOwner);  // owned by AOwner
    proxy->SetHost(hop.Host);
    proxy->SetPort(hop.Port);
    proxy->SetIPVersion(hop.Host.find(':') != std::string::npos ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
    proxy->SetVersion(AOptions.Version);
    proxy->SetUsername(hop.User);
    // The user name is set for every version, a password only for SOCKS5; an unset variable gives
    // an empty one.
    if (!hop.User.empty() && AOptions.Version == TSocksVersion::svSocks5) {
      proxy->SetAuthentication(TSocksAuthentication::saUsernamePassword);
      proxy->SetPassword(password != nullptr ? password : "");
    }
    if (last != nullptr) {
      last->SetChainedProxy(proxy);
    } else {
      first = proxy;
    }
    last = proxy;
  }
  return first;
}

std::string HostAndPort(const std::string& AHost, uint16_t APort) {
  const bool bracket = AHost.find(':') != std::string::npos;
  return (bracket ? "[" + AHost + "]" : AHost) + ":" + std::to_string(APort);
}

}  // namespace ovry::tool
