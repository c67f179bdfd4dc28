#pragma once

#include <cstdint>
#include <string>

namespace ovry {
class TOvTCPConnection;
class TOvTCPServer;
}

namespace ovry::tool {

// What --log FILE ("-": standard error), --simlog FILE and --throttle BITS_PER_SECOND ask of a
// connection. Empty names and a rate of 0 ask nothing.
struct TInterceptOptions {
  std::string LogFile;
  std::string SimLogFile;
  int32_t Throttle = 0;

  bool Any() const { return !LogFile.empty() || !SimLogFile.empty() || Throttle > 0; }
};

// Whether AOption is one of the three (each takes a value).
bool IsInterceptOption(const std::string& AOption);
// Parses AOption (one of the three) with AValue into VOptions. Throws TUsageError for a rate that
// is no number from 0 to 2147483647 (0: no throttling) or an empty file name.
void ParseInterceptOption(const std::string& AOption, const std::string& AValue, TInterceptOptions& VOptions);

// Gives AClient (a client, or the one connection of ovry listen) the chain (logger, simulation
// log, throttler, outermost first), owned by AClient. The log file opens now (EFOpenError names
// it); the simulation log is created when the chain is told of the connection (Connect).
void AttachClientIntercepts(const TInterceptOptions& AOptions, TOvTCPConnection& AClient);

// Gives AServer, when anything is asked, a server intercept owned by it: every connection gets
// its own simulation log, named AFile.1, AFile.2, ... in the order they come, and its own
// throttler; all connections share one logger.
void AttachServerIntercepts(const TInterceptOptions& AOptions, TOvTCPServer& AServer);

}  // namespace ovry::tool
