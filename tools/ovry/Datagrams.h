#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Command.h"
#include "Serve.h"
#include "SocksOptions.h"
#include "ovry/platform/OvGlobal.h"

namespace ovry::tool {

// "ADDRESS:PORT LENGTH: TEXT" for one datagram from AIP:APort (an IPv6 address in brackets),
// the bytes outside printable ASCII (and the backslash) escaped as \n, \r, \t, \\ or \xHH.
std::string DatagramLine(const std::string& AIP, TOvIPVersion AIPVersion, uint16_t APort, const TOvBytes& AData);

// Prints ALine and a line break on standard output and flushes it; callable from several threads.
void PrintLine(const std::string& ALine);

// Everything on standard input, byte for byte.
std::string ReadStandardInput();

// ovry udp send [-6] [--wait MS] [--socks [USER@]HOST:PORT] HOST PORT [TEXT], options anywhere.
struct TUdpSendOptions {
  bool IPv6 = false;
  int32_t Wait = -1;  // -1: send only; else wait that long for the reply
  TSocksOptions Socks;
  std::string Host;
  uint16_t Port = 0;
  bool HasText = false;  // false: the datagram is standard input
  std::string Text;
};
// ovry udp serve [--port P] [--bind ADDR[:PORT]]... [--echo]
struct TUdpServeOptions {
  uint16_t Port = 0;  // 0: a free port
  std::vector<TServeOptions::TBind> Binds;  // empty: both IP versions
  bool Echo = false;
};
// ovry mcast send [--ttl N] [--loop] [--bind ADDR] GROUP PORT [TEXT]
struct TMcastSendOptions {
  int32_t TimeToLive = 1;
  bool Loop = false;
  std::string Bind;
  std::string Group;
  TOvIPVersion IPVersion = TOvIPVersion::verIPv4;  // the group's
  uint16_t Port = 0;
  bool HasText = false;
  std::string Text;
};
// ovry mcast listen [--bind ADDR]... [--count N] GROUP PORT
struct TMcastListenOptions {
  std::vector<std::string> Binds;  // interface addresses; empty: the system's choice
  int64_t Count = 0;               // 0: until SIGINT or SIGTERM
  std::string Group;
  TOvIPVersion IPVersion = TOvIPVersion::verIPv4;
  uint16_t Port = 0;
};

// The positional arguments of AArgs; every other argument (one that starts with '-' and is not
// "-" alone) goes to AOption with a way to take its value, and AOption returns false for one it
// does not know (a TUsageError then). Options may stand anywhere.
using TOptionValue = std::function<const std::string&()>;
TArgs SplitOptions(const TArgs& AArgs, const std::function<bool(const std::string&, const TOptionValue&)>& AOption);

// Each throws TUsageError for an unknown option, a missing or malformed value, a port outside
// 1..65535 (0 for serve's --port: a free one), a group that is no multicast address, or a wrong
// count of positional arguments.
TUdpSendOptions ParseUdpSendOptions(const TArgs& AArgs);
TUdpServeOptions ParseUdpServeOptions(const TArgs& AArgs);
TMcastSendOptions ParseMcastSendOptions(const TArgs& AArgs);
TMcastListenOptions ParseMcastListenOptions(const TArgs& AArgs);

}  // namespace ovry::tool
