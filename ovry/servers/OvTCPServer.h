#pragma once

#include "ovry/servers/OvCustomTCPServer.h"

namespace ovry {

// The multi-connection TCP server with a public OnExecute, which must be assigned before the
// server becomes active (EOvTCPNoOnExecute otherwise). OnExecute runs on each context's thread,
// again and again while the connection stays connected; a handler that returns at once is called
// at once again.
//
//   TOvTCPServer server;
//   server.SetDefaultPort(7000);  // one binding per IP version unless Bindings are added
//   server.OnExecute = [](TOvContext* AContext) {  // on the connection's own thread
//     TOvIOHandler* io = AContext->Connection()->IOHandler();
//     io->WriteLn(io->ReadLn());
//   };
//   server.SetActive(true);   // listening; returns at once
//   ...
//   server.SetActive(false);  // returns once every connection's thread has ended
//
// Threads: as TOvCustomTCPServer.
class TOvTCPServer : public TOvCustomTCPServer {
public:
  explicit TOvTCPServer(TComponent* AOwner = nullptr) : TOvCustomTCPServer(AOwner) {}
  // Stops the server before this class's part goes away (its threads call into it).
  ~TOvTCPServer() override;

  using TOvCustomTCPServer::OnExecute;

protected:
  // Raises EOvTCPNoOnExecute (RSNoOnExecute) when OnExecute is not assigned.
  void CheckOkToBeActive() override;
};

}  // namespace ovry
