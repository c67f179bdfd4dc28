#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the I/O handlers.
class EOvIOHandler : public EOvException { public: using EOvException::EOvException; };
// A stream of 2 GB or more is sent without LargeStream (RSRequiresLargeStream).
class EOvIOHandlerRequiresLargeStream : public EOvIOHandler { public: using EOvIOHandler::EOvIOHandler; };
// A stream cannot grow by the length announced for it (RSDataTooLarge).
class EOvIOHandlerStreamDataTooLarge : public EOvIOHandler { public: using EOvIOHandler::EOvIOHandler; };

}  // namespace ovry
