#pragma once

#include "ovry/platform/OvException.h"

namespace ovry {

// Raised by the command TCP client. EOvCmdTCPClientConnectError: the listening thread could not be
// created after connecting (RSNoCreateListeningThread), raised with the cause as inner exception.
class EOvCmdTCPClientError : public EOvException { public: using EOvException::EOvException; };
class EOvCmdTCPClientConnectError : public EOvCmdTCPClientError {
  public: using EOvCmdTCPClientError::EOvCmdTCPClientError; };

}  // namespace ovry
