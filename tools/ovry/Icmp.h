// Icmp.h: what ovry ping and ovry traceroute share.
#pragma once

#include <cstdint>
#include <string>

#include "Command.h"
#include "ovry/raw/OvIcmpClient.h"
#include "ovry/raw/OvIcmpReply.h"

namespace ovry::tool {

struct TPingOptions {
  bool IPv6 = false;
  int64_t Count = 0;      // 0: until SIGINT or SIGTERM
  double Interval = 1.0;  // seconds between the starts of two requests
  double Wait = 10.0;     // seconds to wait for each reply
  int32_t TTL = 64;
  int32_t Size = 56;      // ICMP data bytes (the 8-byte send time included)
  bool Quiet = false;
  std::string Host;
};

struct TTraceOptions {
  bool IPv6 = false;
  int32_t MaxHops = 30;
  int32_t Queries = 3;
  double Wait = 5.0;
  bool Numeric = false;
  std::string Host;
};

// Throw TUsageError for an unknown option, a value out of range, or not exactly one HOST.
TPingOptions ParsePingOptions(const TArgs& AArgs);
TTraceOptions ParseTraceOptions(const TArgs& AArgs);

// AText as seconds from AMin to AMax (a decimal number); anything else is a TUsageError.
double Seconds(const std::string& AText, double AMin, double AMax, const std::string& AWhat);

// Sets AClient up for AHost (resolved once, for the IP version), the time to live or hop limit
// ATTL when it is not 0, and a wait of AWaitSeconds for each reply. Raises the resolver's error
// as the inner one of an EOvSocketError of the same code that names AHost.
void SetUpIcmpClient(TOvCustomIcmpClient& AClient, bool AIPv6, const std::string& AHost, double AWaitSeconds,
                     int32_t ATTL = 0);

// How iputils ping words an error reply ("Destination Host Unreachable", "Time to live
// exceeded", "Destination unreachable: No route", ...); the library's text for the others.
std::string PingErrorText(const TReplyStatus& AStatus, bool AIPv6);
// The annotation traceroute -I gives an error reply ("!H", "!N", "!P", "!X", ...); empty for
// time exceeded and the destination's answers.
std::string TraceAnnotation(const TReplyStatus& AStatus, bool AIPv6);

}  // namespace ovry::tool
