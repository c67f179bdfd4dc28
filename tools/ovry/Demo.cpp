// ovry demo: a short tour of the library, all on this machine.
#include <cstdio>

#include "Command.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"

namespace ovry::tool {

namespace {

void DemoMessages() {
  std::printf("== messages and errors\n");
  try {
    throw EOvInvalidPortRange(LoadResFormat(RSInvalidPortRange, {6000, 5000}));
  } catch (const EOvException& E) {
    std::printf("  %s: %s\n", E.ClassName().c_str(), E.Message().c_str());
  }
}

}  // namespace

int RunDemo(const TArgs& AArgs) {
  if (!AArgs.empty()) {
    throw TUsageError{"demo takes no arguments"};
  }
  DemoMessages();
  DemoBindings();
  DemoClient();
  DemoServer();
  DemoCommandServer();
  return ExitOK;
}

}  // namespace ovry::tool
