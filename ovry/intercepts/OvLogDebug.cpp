/*
 * Formats each log text as a prefixed line ending in a line feed for DebugOutput; with an empty
 * time, a received block reads "Recv : DATA".
 */
#include "ovry/intercepts/OvLogDebug.h"

namespace ovry {

TOvLogDebug::~TOvLogDebug() { SetActive(false); }

void TOvLogDebug::LogStatus(const std::string& AText) { DebugOutput("Stat " + AText + "\n"); }

void TOvLogDebug::LogReceivedData(const std::string& ATime, const std::string& AData) {
  DebugOutput("Recv " + ATime + ": " + AData + "\n");
}

void TOvLogDebug::LogSentData(const std::string& ATime, const std::string& AData) {
  DebugOutput("Sent " + ATime + ": " + AData + "\n");
}

}  // namespace ovry
