#pragma once

#include "ovry/servers/OvServerIOHandlerSocket.h"

namespace ovry {

// The default server I/O handler, which a TCP server creates when none is assigned: accepted
// connections get TOvIOHandlerStack handlers.
class TOvServerIOHandlerStack : public TOvServerIOHandlerSocket {
public:
  explicit TOvServerIOHandlerStack(TComponent* AOwner = nullptr);

  // A new handler of IOHandlerSocketClass without owner, not opened and without a socket.
  std::unique_ptr<TOvIOHandler> MakeClientIOHandler(TOvYarn* AYarn) override;
};

}  // namespace ovry
