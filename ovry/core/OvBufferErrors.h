#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the byte buffer (TOvBuffer).
// More bytes were asked for than the buffer holds (RSNotEnoughDataInBuffer, with both counts).
class EOvNotEnoughDataInBuffer : public EOvException { public: using EOvException::EOvException; };
// Adding would take the buffer past 2147483647 bytes (RSTooMuchDataInBuffer).
class EOvTooMuchDataInBuffer : public EOvException { public: using EOvException::EOvException; };

}  // namespace ovry
