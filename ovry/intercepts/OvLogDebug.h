#pragma once

#include "ovry/intercepts/OvLogBase.h"

namespace ovry {

// A logger that writes to the process's debug channel (DebugOutput: standard error, once the host
// has enabled debug output). Each block or status becomes one line, "Recv TIME: DATA", "Sent
// TIME: DATA" or "Stat TEXT", written in one piece, so that the lines of several connections
// never mix. Threads: as TOvLogBase; any number of connections may share one.
class TOvLogDebug : public TOvLogBase {
public:
  using TOvLogBase::TOvLogBase;
  ~TOvLogDebug() override;

protected:
  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& ATime, const std::string& AData) override;
  void LogSentData(const std::string& ATime, const std::string& AData) override;
};

}  // namespace ovry
