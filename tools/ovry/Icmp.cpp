// Icmp.cpp: options and reply texts of ovry ping and ovry traceroute.
#include "Icmp.h"

#include "ovry/platform/OvStack.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

namespace ovry::tool {

namespace {

// The value after option AArgs[VIndex]; a missing one is a TUsageError.
const std::string& Value(const TArgs& AArgs, size_t& VIndex) {
  // The argument after the option counts as its value whatever it looks like, so in "-c -q" the
  // "-q" goes to Number and does not set quiet.
  if (VIndex + 1 >= AArgs.size()) {
    throw TUsageError{AArgs[VIndex] + " needs a value"};
  }
  // This moves the caller's loop index onto the value, and the loop's own ++i then steps past it.
  // With "-c 5 host" the index goes from 0 to 1 here, and the next argument examined is "host" at
  // 2.
  return AArgs[++VIndex];
}

// Receives whatever matched no option. A leading dash marks an unknown option, so a lone "-" is
// refused too. An empty argument leaves VHost empty while no host is set, and RequireHost then
// reports a missing HOST unless a real one follows.
void TakeHost(const std::string& AArg, std::string& VHost) {
  if (!AArg.empty() && AArg[0] == '-') {
    throw TUsageError{"unknown option " + AArg};
  }
  if (!VHost.empty()) {
    throw TUsageError{"one HOST only, not also '" + AArg + "'"};
  }
  VHost = AArg;
}

void RequireHost(const std::string& AHost) {
  if (AHost.empty()) {
    throw TUsageError{"HOST is missing"};
  }
}

}  // namespace

double Seconds(const std::string& AText, double AMin, double AMax, const std::string& AWhat) {
  char* end = nullptr;
  const double value = std::strtod(AText.c_str(), &end);
  // strtod stops at the first character it can't use, so "1.5s" leaves end on the "s" and is
  // refused. Empty text needs its own test, because there end equals both the start and the end
  // and the value is 0. The range is tested as a negation so that NaN, for which both comparisons
  // are false, is refused as well.
  if (AText.empty() || end != AText.c_str() + AText.size() || !(value >= AMin && value <= AMax)) {
    // std::to_string writes six decimals, so the range for -W reads "from 0.001000 to
    // 3600.000000".
    throw TUsageError{AWhat + " must be a number of seconds from " + std::to_string(AMin) + " to " +
                      std::to_string(AMax) + ", not '" + AText + "'"};
  }
  return value;
}

// The defaults of TPingOptions stand until an option replaces them, and a repeated option keeps
// its last value. HOST may stand before, between or after the options, so its presence can be
// checked only after the loop.
TPingOptions ParsePingOptions(const TArgs& AArgs) {
  TPingOptions options;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    if (arg == "-6") {
      options.IPv6 = true;
    } else if (arg == "-q") {
      options.Quiet = true;
    } else if (arg == "-c") {
      // The minimum is 1 because a Count of 0 means no limit, which is had by leaving the option
      // out.
      options.Count = Number(Value(AArgs, i), 1, INT32_MAX, "-c COUNT");
    } else if (arg == "-i") {
      options.Interval = Seconds(Value(AArgs, i), 0, 3600, "-i");
    } else if (arg == "-W") {
      options.Wait = Seconds(Value(AArgs, i), 0.001, 3600, "-W");
    } else if (arg == "-t") {
      // SetUpIcmpClient reads a TTL of 0 as "leave it alone", so 0 must not get through here; 255
      // is the most the one-byte header field holds.
      options.TTL = static_cast<int32_t>(Number(Value(AArgs, i), 1, 255, "-t TTL"));
    } else if (arg == "-s") {
      // RunPing subtracts 8 from this for the send time, so anything below 8 would give a negative
      // packet size. A size of 8 leaves no filler bytes, the default 56 leaves 48.
      options.Size = static_cast<int32_t>(Number(Value(AArgs, i), 8, 1032, "-s SIZE"));
    } else {
      TakeHost(arg, options.Host);
    }
  }
  RequireHost(options.Host);
  return options;
}

// Works like ParsePingOptions, but the letters differ: -q takes a number here and is a plain flag
// in ping, and the wait is a lower-case -w.
TTraceOptions ParseTraceOptions(const TArgs& AArgs) {
  TTraceOptions options;
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& arg = AArgs[i];
    if (arg == "-6") {
      options.IPv6 = true;
    } else if (arg == "-n") {
      options.Numeric = true;
    } else if (arg == "-m") {
      options.MaxHops = static_cast<int32_t>(Number(Value(AArgs, i), 1, 255, "-m MAXHOPS"));
    } else if (arg == "-q") {
      options.Queries = static_cast<int32_t>(Number(Value(AArgs, i), 1, 10, "-q QUERIES"));
    } else if (arg == "-w") {
      options.Wait = Seconds(Value(AArgs, i), 0.001, 3600, "-w");
    } else {
      TakeHost(arg, options.Host);
    }
  }
  RequireHost(options.Host);
  return options;
}

void SetUpIcmpClient(TOvCustomIcmpClient& AClient, bool AIPv6, const std::string& AHost, double AWaitSeconds,
                     int32_t ATTL) {
  const TOvIPVersion version = AIPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4;
  AClient.SetIPVersion(version);
  NamingTheFailure("Could not resolve " + AHost + ".",
                   [&] { AClient.SetHost(GStack->ResolveHost(AHost, version)); });
  AClient.SetReceiveTimeout(static_cast<int32_t>(std::ceil(AWaitSeconds * 1000)));
  if (ATTL != 0) {
    AClient.SetTTL(ATTL);
  }
}

// ICMP and ICMPv6 number their messages differently, so the IP version must be settled before the
// type is read. Type 3 code 1 is "Destination Host Unreachable" for IPv4 but "Time exceeded:
// Defragmentation failure" for IPv6.
std::string PingErrorText(const TReplyStatus& AStatus, bool AIPv6) {
  const uint8_t type = AStatus.MsgType();
  const uint8_t code = AStatus.MsgCode();
  if (AIPv6) {
    static const char* const unreachable[] = {"No route", "Administratively prohibited", "Beyond scope",
                                              "Address unreachable", "Port unreachable",
                                              "Source address failed ingress/egress policy",
                                              "Reject route to destination"};
    // The code indexes the table directly and comes from the reply, so it is checked against the
    // seven entries first; a code of 7 or more gets the library's text.
    if (type == 1 && code < std::size(unreachable)) {
      return std::string("Destination unreachable: ") + unreachable[code];
    }
    if (type == 3 && code <= 1) {
      return code == 0 ? "Time exceeded: Hop limit" : "Time exceeded: Defragmentation failure";
    }
    return AStatus.Msg();
  }
  // The position in the table is the ICMP code. The null holds the place of code 4, so that the
  // entries after it keep their index; the test below sends that code to the library's text.
  static const char* const unreachable[] = {"Destination Net Unreachable",
                                            "Destination Host Unreachable",
                                            "Destination Protocol Unreachable",
                                            "Destination Port Unreachable",
                                            nullptr,
                                            "Source Route Failed",
                                            "Destination Net Unknown",
                                            "Destination Host Unknown",
                                            "Source Host Isolated",
                                            "Destination Net Prohibited",
                                            "Destination Host Prohibited",
                                            "Destination Net Unreachable for Type of Service",
                                            "Destination Host Unreachable for Type of Service",
                                            "Packet filtered",
                                            "Precedence Violation",
                                            "Precedence Cutoff"};
  if (type == 3 && code < std::size(unreachable) && unreachable[code] != nullptr) {
    return unreachable[code];
  }
  if (type == 11 && code <= 1) {
    return code == 0 ? "Time to live exceeded" : "Frag reassembly time exceeded";
  }
  if (type == 4) {
    return "Source Quench";
  }
  return AStatus.Msg();
}

std::string TraceAnnotation(const TReplyStatus& AStatus, bool AIPv6) {
  const uint8_t type = AStatus.MsgType();
  const uint8_t code = AStatus.MsgCode();
  const TReplyStatusTypes status = AStatus.ReplyStatusType();
  // These outcomes are settled by status before type and code are looked at. Otherwise an ordinary
  // IPv4 hop answering with type 11 code 0 would reach the last line and be marked "!<11-0>".
  if (status == TReplyStatusTypes::rsEcho || status == TReplyStatusTypes::rsTimeOut ||
      status == TReplyStatusTypes::rsErrorTTLExceeded) {
    return "";
  }
  if (AIPv6) {
    if (type == 1) {
      switch (code) {
        case 0: return "!N";
        case 2:
        case 3: return "!H";
        case 1: return "!X";
        case 4: return "";  // the destination itself answered
        default: return "!<" + std::to_string(code) + ">";
      }
    }
    // Type 2 is ICMPv6's Packet Too Big, the counterpart of IPv4's type 3 code 4, which gets the
    // same mark below.
    if (type == 2) {
      return "!F";
    }
    return "!<" + std::to_string(type) + "-" + std::to_string(code) + ">";
  }
  if (type == 3) {
    switch (code) {
      case 0:
      case 6:
      case 8:
      case 11: return "!N";
      case 1:
      case 7:
      case 12: return "!H";
      case 9:
      case 10:
      case 13: return "!X";
      case 3: return "";  // the destination itself answered
      case 2: return "!P";
      case 4: return "!F";
      case 5: return "!S";
      case 14: return "!V";
      case 15: return "!C";
      default: return "!<" + std::to_string(code) + ">";
    }
  }
  // Other types show both numbers, so type 12 code 0 gives "!<12-0>". An unlisted code of type 3
  // shows the code alone, as in "!<16>".
  return "!<" + std::to_string(type) + "-" + std::to_string(code) + ">";
}

}  // namespace ovry::tool
