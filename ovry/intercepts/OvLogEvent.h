#pragma once

#include <functional>

#include "ovry/intercepts/OvLogBase.h"

namespace ovry {

// ATime is empty without LogTime; AData is the block's data text.
using TLogItemDataEvent = std::function<void(TComponent* ASender, const std::string& ATime, const std::string& AData)>;
using TLogItemStatusEvent = std::function<void(TComponent* ASender, const std::string& AText)>;

// A logger that hands every log text to the host's events. The events run on the connection's
// thread; what they raise is handled as a failure to log (see TOvLogBase).
class TOvLogEvent : public TOvLogBase {
public:
  using TOvLogBase::TOvLogBase;
  ~TOvLogEvent() override;

  TLogItemDataEvent OnReceived;
  TLogItemDataEvent OnSent;
  TLogItemStatusEvent OnStatus;

protected:
  void LogStatus(const std::string& AText) override;
  void LogReceivedData(const std::string& ATime, const std::string& AData) override;
  void LogSentData(const std::string& ATime, const std::string& AData) override;
};

}  // namespace ovry
