#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "ovry/core/OvThreadSafe.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Lists.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/threads/OvContext.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

class TOvCustomTCPServer;
class TOvIOHandler;
class TOvListenerThread;
class TOvReply;
class TOvScheduler;
class TOvServerIOHandler;
class TOvTCPConnection;

using TOvServerThreadEvent = std::function<void(TOvContext* AContext)>;
using TOvServerThreadExceptionEvent = std::function<void(TOvContext* AContext, const std::exception& AException)>;
using TOvListenExceptionEvent = std::function<void(TOvListenerThread* AThread, const std::exception& AException)>;

// The context of one connection of a TCP server: the server's context class, or a base of it.
// It knows the server it serves.
class TOvServerContext : public TOvContext {
public:
  TOvServerContext(TOvTCPConnection* AConnection, TOvYarn* AYarn, TOvThreadSafeObjectList* AList = nullptr);
  ~TOvServerContext() override;

  TOvCustomTCPServer* Server() const { return FServer; }

private:
  friend class TOvCustomTCPServer;
  friend class TOvListenerThread;
  TOvCustomTCPServer* FServer = nullptr;
  // The connection intercept the server intercept made for this connection; owned until the
  // context ends.
  std::unique_ptr<TOvConnectionIntercept> FIntercept;
};

// Class reference of the server's context class: built from the connection (which the context
// then owns), the yarn and the server's context list.
using TOvServerContextClass = TClassRef<TOvServerContext, TOvTCPConnection*, TOvYarn*, TOvThreadSafeObjectList*>;

// One listener thread per binding of a TCP server. It loops: every Run reserves a yarn, accepts
// one connection through the server I/O handler and starts a context for it (or refuses it when
// MaxConnections is reached). Failures are reported through the server's OnListenException and
// followed by a short pause, so that a persistent failure (no descriptors left, MaxThreads
// reached) is not retried in a busy loop. Stopping or terminating the thread closes the binding's
// socket (AfterRun closes it too, for a thread that stops itself). Created suspended by the server, which starts, stops and frees it.
class TOvListenerThread : public TOvThread {
public:
  TOvListenerThread(TOvCustomTCPServer* AServer, TOvSocketHandle* ABinding);
  ~TOvListenerThread() override;

  TOvSocketHandle* Binding() const { return FBinding; }
  TOvCustomTCPServer* Server() const { return FServer; }
  // Both also close the binding, which ends a wait for a client (and Terminate the pause after
  // a failure) at once.
  void Stop() override;
  void Terminate() override;

  TOvNotifyThreadEvent OnBeforeRun;

protected:
  void BeforeRun() override;
  void AfterRun() override;
  void Run() override;

private:
  void Pause();

  TOvSocketHandle* FBinding;
  TOvCustomTCPServer* FServer;
  TEvent FWake{true, false};
};

// The multi-connection TCP server. Made active, it binds one listening socket per binding, runs
// one listener thread per binding, and turns every accepted socket into a TOvTCPConnection wrapped
// in a context (ContextClass) that the scheduler runs on a yarn: a thread of its own or one of a
// pool. The context calls back into the server: OnConnect, then OnExecute while the connection
// stays connected, then OnDisconnect; exceptions go to OnException.
//
// Without bindings it listens on DefaultPort of every IP version the stack supports; without a
// server I/O handler or scheduler it makes its own (a TOvServerIOHandlerStack, kept until the
// server is destroyed, and a thread-per-connection TOvSchedulerOfThreadDefault, freed at every
// stop). Listening bindings always bind with address reuse unless ReuseSocket (of the server or
// the binding) is rusFalse, so that a restart on the same port is not refused while connections
// of the previous run are in TIME_WAIT (on Linux this never lets a second live listener take the
// port).
//
// Threads: the thread that sets Active binds (OnBeforeBind, OnAfterBind) and stops; listener
// threads fire OnBeforeListenerRun, OnContextCreated and OnListenException; each context's thread
// fires OnConnect, OnExecute, OnDisconnect and OnException. Handlers must be written for the
// thread they run on. Properties are set while the server is inactive.
//
// Lifetime: Active := false returns once every listener and every context thread has ended; no
// context or thread of the server runs afterwards, so the server may be destroyed at once.
class TOvCustomTCPServer : public TOvComponent {
public:
  explicit TOvCustomTCPServer(TComponent* AOwner = nullptr);
  ~TOvCustomTCPServer() override;

  // true starts the server (CheckOkToBeActive, Startup); on failure everything started is
  // stopped again, Active stays false and the error propagates (EOvCouldNotBindSocket and the
  // other binding errors, EThread, ...). false stops it: blocks until all its threads have
  // ended. While the host is loading, only stores the value. Active may be read from any thread
  // (it turns false as soon as a stop begins).
  bool Active() const { return FActive.load(); }
  void SetActive(bool AValue);

  // The listening addresses; owned. SetBindings copies AValue's items.
  TOvSocketHandles* Bindings() const { return FBindings.get(); }
  virtual void SetBindings(TOvSocketHandles* AValue);
  // The port that new bindings (and the default ones) receive.
  uint16_t DefaultPort() const;
  virtual void SetDefaultPort(uint16_t AValue);

  // Makes a connection intercept for every accepted connection; referenced.
  TOvServerIntercept* Intercept() const { return FIntercept; }
  virtual void SetIntercept(TOvServerIntercept* AValue);
  // Referenced when assigned by the caller; an implicit one is freed on replacement.
  TOvServerIOHandler* IOHandler() const { return FIOHandler; }
  virtual void SetIOHandler(TOvServerIOHandler* AValue);
  // Raises EOvException (RSTCPServerSchedulerAlreadyActive), changing nothing, while active.
  TOvScheduler* Scheduler() const { return FScheduler; }
  virtual void SetScheduler(TOvScheduler* AValue);
  bool ImplicitIOHandler() const { return FImplicitIOHandler; }
  bool ImplicitScheduler() const { return FImplicitScheduler; }

  // The contexts of the connections being served (TOvContext pointers), under the list's lock.
  TOvThreadSafeObjectList* Contexts() const { return FContexts.get(); }
  const TOvServerContextClass* ContextClass() const { return FContextClass; }
  void SetContextClass(const TOvServerContextClass* AValue) { FContextClass = AValue; }

  int32_t ListenQueue() const { return FListenQueue; }
  void SetListenQueue(int32_t AValue) { FListenQueue = AValue; }
  // Connections served at once; 0 or less: no limit. A connection beyond it is accepted and
  // disconnected at once (DoMaxConnectionsExceeded first), without an event.
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t AValue) { FMaxConnections = AValue; }
  // Copied into every binding before it is bound unless rusOSDefault.
  TOvReuseSocket ReuseSocket() const { return FReuseSocket; }
  void SetReuseSocket(TOvReuseSocket AValue) { FReuseSocket = AValue; }
  // Stored; nothing here consults it (a stop waits until every context has ended).
  int32_t TerminateWaitTime() const { return FTerminateWaitTime; }
  void SetTerminateWaitTime(int32_t AValue) { FTerminateWaitTime = AValue; }
  // The Nagle choice applied to every binding after bind; accepted sockets inherit it.
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool AValue) { FUseNagle = AValue; }

  // Binds the bindings that have no listener thread yet and starts their listener threads.
  // Raises the binding's and the thread's errors; the new bindings' sockets are then closed and
  // the running listeners are untouched.
  void StartListening();
  // Stops every listener thread (closing its socket) and waits for it; running contexts go on.
  void StopListening();

  TOvSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TOvNotifyThreadEvent OnBeforeListenerRun;
  TOvServerThreadEvent OnContextCreated;
  TOvServerThreadEvent OnConnect;
  TOvServerThreadEvent OnDisconnect;
  TOvServerThreadExceptionEvent OnException;
  TOvListenExceptionEvent OnListenException;

protected:
  // Called before start-up; raises to refuse it. Nothing here.
  virtual void CheckOkToBeActive() {}
  virtual void ContextCreated(TOvContext* AContext);
  virtual void ContextConnected(TOvContext* AContext);
  virtual void ContextDisconnected(TOvContext* AContext);
  // The connection for an accepted socket: a plain TOvTCPConnection without owner.
  virtual std::unique_ptr<TOvTCPConnection> CreateConnection();
  virtual void DoBeforeBind(TOvSocketHandle* AHandle);
  virtual void DoAfterBind();
  virtual void DoBeforeListenerRun(TOvThread* AThread);
  virtual void DoConnect(TOvContext* AContext);
  virtual void DoDisconnect(TOvContext* AContext);
  virtual void DoException(TOvContext* AContext, const std::exception& AException);
  // OnExecute, then whether the connection is still connected (false without one).
  virtual bool DoExecute(TOvContext* AContext);
  virtual void DoListenException(TOvListenerThread* AThread, const std::exception& AException);
  // Told of a connection refused for MaxConnections, before it is disconnected. Nothing here.
  virtual void DoMaxConnectionsExceeded(TOvIOHandler* AIOHandler) { (void)AIOHandler; }
  // Closes the socket of the context's connection, which ends its pending read or write.
  virtual void DoTerminateContext(TOvContext* AContext);
  // Writes AReply's formatted lines to the context's connection.
  virtual void SendGreeting(TOvContext* AContext, TOvReply* AReply);
  virtual void Startup();
  virtual void Shutdown();

  // Raises EOvTCPServerError (RSCannotPerformTaskWhileServerIsActive) while active and not
  // loading.
  void CheckActive() const;
  // Ends every context and waits for the scheduler's threads.
  void TerminateAllThreads();

  void Loaded() override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  // Raised each step of a context; TOvTCPServer publishes it.
  TOvServerThreadEvent OnExecute;

private:
  friend class TOvListenerThread;

  void AddDefaultBindings();
  void BindListening(TOvSocketHandle* ABinding);
  void CloseSockets(int32_t AFirst, int32_t ALast);
  void StartListener(int32_t AIndex, TList& VThreads);
  void CloseContextSockets();
  // Adds AContext to Contexts unless MaxConnections is reached; the count test and the addition
  // are one step under the list's lock, so a burst of accepts never exceeds the limit.
  bool ReserveContext(TOvServerContext* AContext);
  // Disconnects and frees the connection intercept of AContext's handler.
  void ReleaseIntercept(TOvServerContext* AContext);
  void LeaveContexts(TOvContext* AContext);
  void FreeImplicitScheduler();

  std::atomic<bool> FActive{false};
  TOvScheduler* FScheduler = nullptr;
  std::unique_ptr<TOvSocketHandles> FBindings;
  const TOvServerContextClass* FContextClass;
  bool FImplicitScheduler = false;
  bool FImplicitIOHandler = false;
  TOvServerIntercept* FIntercept = nullptr;
  TOvServerIOHandler* FIOHandler = nullptr;
  std::unique_ptr<TThreadList> FListenerThreads;
  int32_t FListenQueue = 15;
  int32_t FMaxConnections = 0;
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
  int32_t FTerminateWaitTime = 5000;
  std::unique_ptr<TOvThreadSafeObjectList> FContexts;
  bool FUseNagle = true;
};

}  // namespace ovry
