#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvException.h"

namespace ovry {

// The family of errors that a reply raises for the reply it holds (RaiseReplyError).
class EOvReplyError : public EOvException { public: using EOvException::EOvException; };

// A peer answered with an error reply of a numbered (RFC-style) protocol. ErrorCode() is the
// reply's numeric code (550 for "550 No such file"); 0 when raised from the message alone.
class EOvReplyRFCError : public EOvReplyError {
public:
  using EOvReplyError::EOvReplyError;
  EOvReplyRFCError(int32_t AErrorCode, const std::string& AMessage) : EOvReplyError(AMessage), FErrorCode(AErrorCode) {}

  int32_t ErrorCode() const { return FErrorCode; }

protected:
  int32_t FErrorCode = 0;
};

}  // namespace ovry
