#pragma once

#include <memory>

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvComponent.h"

namespace ovry {

class TOvScheduler;
class TOvSocketHandle;
class TOvThread;
class TOvYarn;

// The TCP server's factory for accepted connections: given a listening binding, it waits for a
// connection and returns a ready per-connection I/O handler with the accepted socket inside. The
// server calls Accept once per connection on each listener thread, Init at every start, Shutdown
// at every stop and SetScheduler whenever its scheduler changes. Descendants choose the class of
// the per-connection handler or wrap the accepted socket (a secured handler, for example).
//
// This base accepts nothing: every Accept returns null, so a server given a plain instance stops
// its listener threads.
//
// Threads: Accept is called on every listener thread at once, each with its own binding; Init,
// Shutdown and SetScheduler only on the thread that starts and stops the server, while no
// listener runs.
class TOvServerIOHandler : public TOvComponent {
public:
  explicit TOvServerIOHandler(TComponent* AOwner = nullptr) : TOvComponent(AOwner) {}

  // Waits for a connection on the listening binding ASocket and returns an opened handler that
  // owns the accepted socket; the caller owns the handler. Returns null when AListenerThread was
  // stopped before a connection arrived. AYarn is the yarn reserved for the coming connection.
  // Runs on listener threads, concurrently for different bindings. The base returns null at once.
  virtual std::unique_ptr<TOvIOHandler> Accept(TOvSocketHandle* ASocket, TOvThread* AListenerThread, TOvYarn* AYarn);
  // A new handler, not opened, for a connection that a task on AYarn makes itself; the caller
  // owns it. The base returns null.
  virtual std::unique_ptr<TOvIOHandler> MakeClientIOHandler(TOvYarn* AYarn);
  // Called by the server at every start and every stop; nothing here.
  virtual void Init() {}
  virtual void Shutdown() {}

  // The server's scheduler: referenced, and cleared when it is destroyed.
  TOvScheduler* Scheduler() const { return FScheduler; }
  virtual void SetScheduler(TOvScheduler* AScheduler);

protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  TOvScheduler* FScheduler = nullptr;
};

}  // namespace ovry
