#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the intercept chain: linking an intercept would make the chain a cycle
// (RSInterceptCircularLink, with the intercept's class name).
class EOvInterceptCircularLink : public EOvException { public: using EOvException::EOvException; };
// A simulation-log file that cannot be read back: truncated or corrupt (RSSimLogRecordError, with
// the file's name, the record's number and the cause).
class EOvSimLogError : public EOvException { public: using EOvException::EOvException; };

}  // namespace ovry
