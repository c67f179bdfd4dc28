#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the library's threads. EOvThreadTerminateAndWaitFor: TerminateAndWaitFor called on a
// thread that frees itself when it ends (RSThreadTerminateAndWaitFor).
class EOvThreadException : public EOvException { public: using EOvException::EOvException; };
class EOvThreadTerminateAndWaitFor : public EOvThreadException {
  public: using EOvThreadException::EOvThreadException; };

}  // namespace ovry
