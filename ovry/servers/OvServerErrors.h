#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the TCP server. EOvTCPNoOnExecute: the server is activated without an OnExecute
// handler (RSNoOnExecute). EOvNoExecuteSpecified and EOvTerminateThreadTimeout are not raised by
// the core's server; they serve the servers built on it.
class EOvTCPServerError : public EOvException { public: using EOvException::EOvException; };
class EOvNoExecuteSpecified : public EOvTCPServerError { public: using EOvTCPServerError::EOvTCPServerError; };
class EOvTerminateThreadTimeout : public EOvTCPServerError { public: using EOvTCPServerError::EOvTCPServerError; };
class EOvTCPNoOnExecute : public EOvTCPServerError { public: using EOvTCPServerError::EOvTCPServerError; };

// Raised by the simple server: its I/O handler is not a socket handler
// (RSCannotUseNonSocketIOHandler).
class EOvCannotUseNonSocketIOHandler : public EOvException { public: using EOvException::EOvException; };

}  // namespace ovry
