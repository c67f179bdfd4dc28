#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// A TLS failure: a handshake that failed, a record that could not be read, an alert from the
// peer, settings that cannot be loaded. The message names OpenSSL's reason.
class EOvTLSError : public EOvException { public: using EOvException::EOvException; };
// The peer's certificate was not accepted; the message is the verification error's text.
class EOvTLSVerifyError : public EOvTLSError { public: using EOvTLSError::EOvTLSError; };
// The handshake did not end within the handler's HandshakeTimeout.
class EOvTLSHandshakeTimeout : public EOvTLSError { public: using EOvTLSError::EOvTLSError; };

}  // namespace ovry
