/*
 * Forwards each log text to the matching host callback with the logger as sender; an unset
 * callback is skipped, since calling an empty std::function throws.
 */
#include "ovry/intercepts/OvLogEvent.h"

namespace ovry {

TOvLogEvent::~TOvLogEvent() { SetActive(false); }

void TOvLogEvent::LogStatus(const std::string& AText) {
  if (OnStatus) {
    OnStatus(this, AText);
  }
}

void TOvLogEvent::LogReceivedData(const std::string& ATime, const std::string& AData) {
  if (OnReceived) {
    OnReceived(this, ATime, AData);
  }
}

void TOvLogEvent::LogSentData(const std::string& ATime, const std::string& AData) {
  if (OnSent) {
    OnSent(this, ATime, AData);
  }
}

}  // namespace ovry
