#pragma once

#include <exception>
#include <functional>

#include "ovry/core/OvThreadSafe.h"
#include "ovry/rtl/ClassRef.h"
#include "ovry/tcp/OvTCPConnection.h"  // complete, so that a handler can use Connection() at once
#include "ovry/threads/OvTask.h"
#include "ovry/threads/OvYarn.h"

namespace ovry {

class TOvContext;
class TOvSocketHandle;

// Run step of a context: true runs it again.
using TOvContextRun = std::function<bool(TOvContext* AContext)>;
using TOvContextEvent = std::function<void(TOvContext* AContext)>;
using TOvContextExceptionEvent = std::function<void(TOvContext* AContext, const std::exception& AException)>;

// The task that serves one TCP connection. It owns the connection (unless told otherwise),
// registers itself in a list of live contexts from its before-run step until its after-run step,
// and forwards its steps to events that a server or command client assigns. All steps and events
// run on the task thread; Data and Connection belong to that thread.
//
// Threads: the task thread runs every step and event; another thread touches a context only
// through the server, which closes the connection's socket to stop it (the list of live
// contexts carries its own lock). Data and Connection are not locked.
class TOvContext : public TOvTask {
public:
  // AList (may be null) is the list of live contexts; the context does not own it and does not
  // register here, only when its before-run step begins.
  TOvContext(TOvTCPConnection* AConnection, TOvYarn* AYarn, TOvThreadSafeObjectList* AList = nullptr);
  // Leaves the list (when still linked to one) and frees the connection when it owns it.
  ~TOvContext() override;

  TOvTCPConnection* Connection() const { return FConnection; }
  // The binding of the connection's socket I/O handler; null without connection or socket handler.
  TOvSocketHandle* Binding() const;
  // True after construction: the context frees the connection when it is destroyed.
  bool OwnsConnection() const { return FOwnsConnection; }
  void SetOwnsConnection(bool AValue) { FOwnsConnection = AValue; }

  // Forgets the list without touching it, for good; its owner calls this before discarding the
  // list, so that a later destruction does not reach into it.
  void RemoveFromList() { FContextList = nullptr; }

  TOvContextRun OnRun;                // none: the run step answers true
  TOvContextEvent OnBeforeRun;        // fired after the context has joined the list
  TOvContextEvent OnAfterRun;         // fired before the context leaves the list
  TOvContextExceptionEvent OnException;

protected:
  void BeforeRun() override;
  bool Run() override;
  void AfterRun() override;
  void HandleException(const std::exception& AException) override;

private:
  void LeaveList();

  TOvThreadSafeObjectList* FContextList;
  TOvTCPConnection* FConnection;
  bool FOwnsConnection = true;
};

// Class reference over contexts, creating a caller-chosen descendant from (AConnection, AYarn,
// AList).
using TOvContextClass = TClassRef<TOvContext, TOvTCPConnection*, TOvYarn*, TOvThreadSafeObjectList*>;

}  // namespace ovry
