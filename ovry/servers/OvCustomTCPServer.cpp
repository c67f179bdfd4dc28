#include "ovry/servers/OvCustomTCPServer.h"

#include <string>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvTime.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/ResourceString.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/servers/OvServerIOHandlerStack.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvScheduler.h"
#include "ovry/threads/OvSchedulerOfThreadDefault.h"

namespace ovry {

namespace {

// Pause of a listener thread after a failed accept or context start.
constexpr uint32_t ListenerBackOffMS = 100;
// Interval between the passes of a stop that close the contexts' sockets.
constexpr uint32_t StopPassMS = 20;

}  // namespace

// --- TOvServerContext

TOvServerContext::TOvServerContext(TOvTCPConnection* AConnection, TOvYarn* AYarn, TOvThreadSafeObjectList* AList)
    : TOvContext(AConnection, AYarn, AList) {}

TOvServerContext::~TOvServerContext() = default;

// --- TOvListenerThread

TOvListenerThread::TOvListenerThread(TOvCustomTCPServer* AServer, TOvSocketHandle* ABinding)
    : TOvThread(/*ACreateSuspended=*/true, /*ALoop=*/true, {}), FBinding(ABinding), FServer(AServer) {}

// Joins in this destructor because FWake and the overrides of Run, AfterRun and Terminate exist
// only until its body ends.
TOvListenerThread::~TOvListenerThread() {
  TerminateAndJoin();
}

// A stopped listener closes its binding after the cycle anyway; closing it here ends an accept
// that is waiting for a client at once.
void TOvListenerThread::Stop() {
  TOvThread::Stop();
  FBinding->CloseSocket();
}

void TOvListenerThread::Terminate() {
  TOvThread::Terminate();
  FWake.SetEvent();
  FBinding->CloseSocket();
}

void TOvListenerThread::BeforeRun() {
  TOvThread::BeforeRun();
  if (OnBeforeRun) {
    OnBeforeRun(this);
  }
}

void TOvListenerThread::AfterRun() {
  TOvThread::AfterRun();
  // Also reached when Run stops the thread by itself after an accept without result, where no
  // StopListening has closed the socket.
  FBinding->CloseSocket();
}

void TOvListenerThread::Pause() {
  if (!Stopped()) {
    FWake.WaitFor(ListenerBackOffMS);
  }
}

void TOvListenerThread::Run() {
  Assert(FServer != nullptr, "TOvListenerThread: no server");
  Assert(FServer->IOHandler() != nullptr, "TOvListenerThread: the server has no I/O handler");
  TOvScheduler* scheduler = FServer->Scheduler();
  TOvYarn* yarn = nullptr;
  std::unique_ptr<TOvTCPConnection> connection;
  std::unique_ptr<TOvServerContext> context;
  // Frees what this attempt made, in the order the ownership runs: the context (with the
  // connection it owns), a connection without context, then the yarn that no task took.
  auto release = [&] {
    context.reset();
    connection.reset();
    if (yarn != nullptr) {
      scheduler->TerminateYarn(yarn);
      yarn = nullptr;
    }
  };
  try {
    yarn = scheduler->AcquireYarn();
    std::unique_ptr<TOvIOHandler> handler = FServer->IOHandler()->Accept(FBinding, this, yarn);
    if (handler == nullptr) {
      Stop();
      release();
      return;
    }
    connection = FServer->CreateConnection();
    connection->SetIOHandler(handler.get());
    handler.release();
    connection->SetManagedIOHandler(true);

    context = FServer->FContextClass->Create(connection.get(), yarn, FServer->FContexts.get());
    Assert(context != nullptr,
           [this] { return "TOvListenerThread: cannot create a " + FServer->FContextClass->ClassName(); });
    TOvTCPConnection* served = connection.release();  // the context owns it now
    if (!FServer->ReserveContext(context.get())) {
      FServer->DoMaxConnectionsExceeded(served->IOHandler());
      // Without asking whether the peer is still there: over TLS that question would run the
      // handshake, here on the listener, for as long as the refused client cares to stall it.
      served->Disconnect(/*ANotifyPeer=*/false);
      release();
      return;
    }
    TOvCustomTCPServer* server = FServer;
    context->FServer = server;
    context->OnBeforeRun = [server](TOvContext* AContext) { server->ContextConnected(AContext); };
    context->OnRun = [server](TOvContext* AContext) { return server->DoExecute(AContext); };
    context->OnAfterRun = [server](TOvContext* AContext) { server->ContextDisconnected(AContext); };
    context->OnException = [server](TOvContext* AContext, const std::exception& AException) {
      server->DoException(AContext, AException);
    };
    FServer->ContextCreated(context.get());
    scheduler->StartYarn(yarn, context.get());
    context.release();  // the yarn's thread owns it now
    yarn = nullptr;
  } catch (const std::exception& E) {
    release();
    FServer->DoListenException(this, E);
    Pause();
  }
}

// --- TOvCustomTCPServer

TOvCustomTCPServer::TOvCustomTCPServer(TComponent* AOwner)
    : TOvComponent(AOwner),
      FBindings(std::make_unique<TOvSocketHandles>(this)),
      FContextClass(TOvServerContextClass::Of<TOvServerContext>()),
      FListenerThreads(std::make_unique<TThreadList>()),
      FContexts(std::make_unique<TOvThreadSafeObjectList>()) {}

// Virtual calls made from here reach this class's versions, not those of a derived server. A
// derived class whose overrides take part in the stop or in running contexts must deactivate in
// its own destructor.
TOvCustomTCPServer::~TOvCustomTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
    // a stop that raises cannot be reported from a destructor
  }
  SetIOHandler(nullptr);
}

void TOvCustomTCPServer::SetActive(bool AValue) {
  if (GetIsDesignTime() || GetIsLoading()) {
    FActive = AValue;
    return;
  }
  if (AValue == FActive) {
    return;
  }
  if (!AValue) {
    // Cleared before Shutdown, because Shutdown drops an implicit scheduler through SetScheduler,
    // which raises while the server is active.
    FActive = false;
    Shutdown();
    return;
  }
  CheckOkToBeActive();
  try {
    Startup();
  } catch (...) {
    // Startup may have failed halfway with FActive still false, and SetActive(false) would then
    // return at the equality test. Setting it to true first makes the full Shutdown run.
    FActive = true;
    SetActive(false);
    throw;
  }
  // Set last, since Startup assigns the scheduler through SetScheduler. Listener threads are
  // already running by now, so their first handlers may still read Active as false.
  FActive = true;
}

void TOvCustomTCPServer::Loaded() {
  TOvComponent::Loaded();
  if (FActive) {
    // The value stored while loading is reset first; otherwise SetActive(true) would see no change
    // and start nothing.
    FActive = false;
    SetActive(true);
  }
}

void TOvCustomTCPServer::SetBindings(TOvSocketHandles* AValue) {
  FBindings->Assign(AValue);
}

uint16_t TOvCustomTCPServer::DefaultPort() const {
  return FBindings->DefaultPort();
}

void TOvCustomTCPServer::SetDefaultPort(uint16_t AValue) {
  FBindings->SetDefaultPort(AValue);
}

void TOvCustomTCPServer::SetIntercept(TOvServerIntercept* AValue) {
  if (AValue == FIntercept) {
    return;
  }
  ReplaceReference(FIntercept, AValue);
}

void TOvCustomTCPServer::SetIOHandler(TOvServerIOHandler* AValue) {
  if (AValue == FIOHandler) {
    return;
  }
  if (FImplicitIOHandler) {
    TOvServerIOHandler* implicit = FIOHandler;
    // Pointer and flag are cleared before the delete, so a removal notification arriving during it
    // matches no field.
    FIOHandler = nullptr;
    FImplicitIOHandler = false;
    delete implicit;
  }
  ReplaceReference(FIOHandler, AValue);
  if (FIOHandler != nullptr) {
    FIOHandler->SetScheduler(FScheduler);
  }
}

void TOvCustomTCPServer::SetScheduler(TOvScheduler* AValue) {
  if (AValue == FScheduler) {
    return;
  }
  if (FActive) {
    throw EOvException(LoadResString(RSTCPServerSchedulerAlreadyActive));
  }
  if (FImplicitScheduler) {
    FreeImplicitScheduler();
  }
  ReplaceReference(FScheduler, AValue);
  if (FIOHandler != nullptr) {
    FIOHandler->SetScheduler(FScheduler);
  }
}

void TOvCustomTCPServer::FreeImplicitScheduler() {
  TOvScheduler* implicit = FScheduler;
  FScheduler = nullptr;
  FImplicitScheduler = false;
  // The I/O handler holds the same scheduler and must drop it before it is deleted.
  if (FIOHandler != nullptr) {
    FIOHandler->SetScheduler(nullptr);
  }
  delete implicit;
}

void TOvCustomTCPServer::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == TOperation::opRemove) {
    if (AComponent == FScheduler) {
      // Each implicit flag describes only the current object, so it falls together with the
      // pointer.
      FScheduler = nullptr;
      FImplicitScheduler = false;
    } else if (AComponent == FIntercept) {
      FIntercept = nullptr;
    } else if (AComponent == FIOHandler) {
      FIOHandler = nullptr;
      FImplicitIOHandler = false;
    }
  }
  TOvComponent::Notification(AComponent, AOperation);
}

void TOvCustomTCPServer::CheckActive() const {
  if (FActive && !GetIsDesignTime() && !GetIsLoading()) {
    throw EOvTCPServerError(LoadResString(RSCannotPerformTaskWhileServerIsActive));
  }
}

// --- start and stop

void TOvCustomTCPServer::AddDefaultBindings() {
  // The first binding keeps the IP version that Add gives it, and the other version is added only
  // if the stack supports it. An IPv4 first binding on a stack with IPv6 gives two bindings,
  // without IPv6 just one.
  const TOvIPVersion first = FBindings->Add()->IPVersion();
  if (first == TOvIPVersion::verIPv4 && GStack->SupportsIPv6()) {
    FBindings->Add()->SetIPVersion(TOvIPVersion::verIPv6);
  } else if (first == TOvIPVersion::verIPv6 && GStack->SupportsIPv4()) {
    FBindings->Add()->SetIPVersion(TOvIPVersion::verIPv4);
  }
}

void TOvCustomTCPServer::Startup() {
  // Default bindings stay in the collection after a stop, so a restart finds a count above zero
  // and reuses them.
  if (FBindings->Count() == 0) {
    AddDefaultBindings();
  }
  if (FIOHandler == nullptr) {
    SetIOHandler(new TOvServerIOHandlerStack(this));
    // Set after SetIOHandler, which clears the flag when it replaces an implicit handler. The
    // scheduler's flag below follows the same order.
    FImplicitIOHandler = true;
  }
  FIOHandler->Init();
  if (FScheduler == nullptr) {
    auto* scheduler = new TOvSchedulerOfThreadDefault(this);
    SetScheduler(scheduler);
    FImplicitScheduler = true;
    scheduler->SetName(Name() + "Scheduler");
  }
  // Must come before StartListening, as a listener asks the scheduler for a yarn as soon as it
  // runs.
  FScheduler->Init();
  StartListening();
}

void TOvCustomTCPServer::Shutdown() {
  StopListening();
  // An implicit scheduler is dropped even if ending the contexts raises; the I/O handler's
  // Shutdown below is then skipped.
  TryFinally([this] { TerminateAllThreads(); },
             [this] {
               if (FImplicitScheduler) {
                 SetScheduler(nullptr);
               }
             });
  if (FIOHandler != nullptr) {
    FIOHandler->Shutdown();
  }
}

// A listening binding binds with address reuse unless reuse was switched off explicitly: the
// binding's own rusOSDefault stands for reuse here and is restored afterwards.
void TOvCustomTCPServer::BindListening(TOvSocketHandle* ABinding) {
  const TOvReuseSocket own = ABinding->ReuseSocket();
  if (own != TOvReuseSocket::rusOSDefault) {
    ABinding->Bind();
    return;
  }
  ABinding->SetReuseSocket(TOvReuseSocket::rusTrue);
  // The binding gets its own setting back even when Bind raises, so a later attempt takes this
  // path again.
  TryFinally([ABinding] { ABinding->Bind(); }, [ABinding, own] { ABinding->SetReuseSocket(own); });
}

void TOvCustomTCPServer::CloseSockets(int32_t AFirst, int32_t ALast) {
  for (int32_t i = ALast; i >= AFirst; --i) {
    FBindings->Items(i)->CloseSocket();
  }
}

void TOvCustomTCPServer::StartListener(int32_t AIndex, TList& VThreads) {
  TOvSocketHandle* binding = FBindings->Items(AIndex);
  binding->Listen(FListenQueue);
  auto thread = std::make_unique<TOvListenerThread>(this, binding);
  const std::string name = Name().empty() ? std::string("OvCustomTCPServer") : Name();
  thread->SetName(name + " Listener #" + std::to_string(AIndex + 1));
  thread->OnBeforeRun = [this](TOvThread* AThread) { DoBeforeListenerRun(AThread); };
  thread->SetPriority(TThreadPriority::tpHighest);
  // Listed before it starts, so StopListening can find every running listener. If Add raises, the
  // unique_ptr still frees the thread.
  VThreads.Add(thread.get());
  TOvListenerThread* started = thread.release();  // the list owns it now
  started->Start();
}

void TOvCustomTCPServer::StartListening() {
  TLockedList threads(*FListenerThreads);
  // Thread i serves binding i, so the thread count is the index of the first binding without a
  // listener. With 2 threads and 3 bindings, first and last are both 2 and only the third binding
  // is started. This holds only if bindings are appended while listeners run, not inserted or
  // removed.
  const int32_t first = threads->Count();
  const int32_t last = FBindings->Count() - 1;
  for (int32_t i = first; i <= last; ++i) {
    try {
      TOvSocketHandle* binding = FBindings->Items(i);
      binding->AllocateSocket(Ov_SOCK_STREAM, 0);
      // Overwrites the binding's own choice and, unlike the temporary change in BindListening,
      // stays in it.
      if (FReuseSocket != TOvReuseSocket::rusOSDefault) {
        binding->SetReuseSocket(FReuseSocket);
      }
      DoBeforeBind(binding);
      BindListening(binding);
      binding->SetUseNagle(FUseNagle);
    } catch (...) {
      // Includes binding i, whose socket may be allocated although a later step failed. No
      // listener has been started for this range yet.
      CloseSockets(first, i);
      throw;
    }
  }
  int32_t next = first;
  try {
    if (first <= last) {
      DoAfterBind();
    }
    for (; next <= last; ++next) {
      StartListener(next, *threads);
    }
  } catch (...) {
    CloseSockets(next, last);  // the bindings that got no listener thread
    throw;
  }
}

void TOvCustomTCPServer::StopListening() {
  TLockedList threads(*FListenerThreads);
  // Every listener is told first (which closes its binding), so that their accepts end together.
  for (int32_t i = 0; i < threads->Count(); ++i) {
    static_cast<TOvListenerThread*>(threads->Items(i))->Terminate();
  }
  while (threads->Count() > 0) {
    auto* thread = static_cast<TOvListenerThread*>(threads->Items(0));
    thread->WaitFor();
    delete thread;
    threads->Delete(0);
  }
}

void TOvCustomTCPServer::CloseContextSockets() {
  TLockedList contexts(*FContexts);
  for (int32_t i = 0; i < contexts->Count(); ++i) {
    auto* context = static_cast<TOvContext*>(static_cast<TObject*>(contexts->Items(i)));
    Assert(context != nullptr, "TerminateAllThreads: an empty context entry");
    Assert(context->Connection() != nullptr,
           [context] { return context->ClassName() + ": a context without connection"; });
    DoTerminateContext(context);
  }
}

// Closes the sockets of the listed contexts on every pass until no yarn is active, so that a
// context that starts reading after an earlier pass is ended too; then lets the scheduler wait for
// its threads.
void TOvCustomTCPServer::TerminateAllThreads() {
  // There is no time limit: a context handler that doesn't return keeps its yarn active and the
  // loop going. For the same reason a stop must not be requested from a context's own thread.
  for (;;) {
    CloseContextSockets();
    if (FScheduler == nullptr) {
      return;
    }
    {
      TLockedList yarns(*FScheduler->ActiveYarns());
      if (yarns->Count() == 0) {
        break;
      }
      for (int32_t i = yarns->Count() - 1; i >= 0; --i) {
        // Terminating a yarn may shrink the list, so the index is tested again. If three entries
        // drop to one after i = 2, then i = 1 is skipped and i = 0 is still handled.
        if (i < yarns->Count()) {
          FScheduler->TerminateYarn(static_cast<TOvYarn*>(static_cast<TObject*>(yarns->Items(i))));
        }
      }
    }
    // Sleeps after the yarn list's lock is released, so that ending threads can take their yarns
    // off the list.
    OvrySleep(StopPassMS);
  }
  FScheduler->TerminateAllYarns();
}

bool TOvCustomTCPServer::ReserveContext(TOvServerContext* AContext) {
  TLockedList contexts(*FContexts);
  // With a limit of 2, the third context finds a count of 2 and is refused; a limit of 0 skips the
  // test.
  if (FMaxConnections > 0 && contexts->Count() >= FMaxConnections) {
    return false;
  }
  // Stored as a TObject pointer because CloseContextSockets casts back from that type and
  // LeaveContexts removes by it; the addresses must match.
  contexts->Add(static_cast<TObject*>(AContext));
  return true;
}

// --- events and context callbacks

std::unique_ptr<TOvTCPConnection> TOvCustomTCPServer::CreateConnection() {
  return std::make_unique<TOvTCPConnection>();
}

void TOvCustomTCPServer::ContextCreated(TOvContext* AContext) {
  if (OnContextCreated) {
    OnContextCreated(AContext);
  }
}

void TOvCustomTCPServer::ContextConnected(TOvContext* AContext) {
  auto* context = static_cast<TOvServerContext*>(AContext);
  TOvTCPConnection* connection = AContext->Connection();
  if (FIntercept != nullptr && connection != nullptr && connection->IOHandler() != nullptr) {
    // The intercept is attached before DoConnect, so data exchanged in OnConnect already passes
    // through it. Accept may return null, in which case the handler simply gets no intercept.
    context->FIntercept = FIntercept->Accept(connection);
    connection->IOHandler()->SetIntercept(context->FIntercept.get());
    if (context->FIntercept != nullptr) {
      context->FIntercept->Connect(connection);
    }
  }
  DoConnect(AContext);
}

void TOvCustomTCPServer::ContextDisconnected(TOvContext* AContext) {
  // OnDisconnect runs with the intercept still in place. The context leaves the list even if the
  // handler raises, otherwise it would keep occupying a connection slot.
  TryFinally(
      [this, AContext] {
        DoDisconnect(AContext);
        ReleaseIntercept(static_cast<TOvServerContext*>(AContext));
      },
      [this, AContext] { LeaveContexts(AContext); });
}

void TOvCustomTCPServer::ReleaseIntercept(TOvServerContext* AContext) {
  TOvTCPConnection* connection = AContext->Connection();
  TOvIOHandler* handler = connection != nullptr ? connection->IOHandler() : nullptr;
  if (handler == nullptr || handler->Intercept() == nullptr) {
    return;
  }
  handler->Intercept()->Disconnect();
  // Detached from the handler before it is freed, so the handler never points to a deleted
  // intercept.
  handler->SetIntercept(nullptr);
  AContext->FIntercept.reset();
}

// The context leaves the list here and forgets it: its thread may free it after the server is
// gone, and its destructor must not reach into the server's list then.
void TOvCustomTCPServer::LeaveContexts(TOvContext* AContext) {
  FContexts->Remove(static_cast<TObject*>(AContext));
  AContext->RemoveFromList();
}

bool TOvCustomTCPServer::DoExecute(TOvContext* AContext) {
  if (OnExecute) {
    OnExecute(AContext);
  }
  // Tested after OnExecute, so a handler that disconnects, or a socket closed by a stop, ends the
  // context after this step.
  return AContext != nullptr && AContext->Connection() != nullptr && AContext->Connection()->Connected();
}

void TOvCustomTCPServer::DoBeforeBind(TOvSocketHandle* AHandle) {
  if (OnBeforeBind) {
    OnBeforeBind(AHandle);
  }
}

void TOvCustomTCPServer::DoAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TOvCustomTCPServer::DoBeforeListenerRun(TOvThread* AThread) {
  if (OnBeforeListenerRun) {
    OnBeforeListenerRun(AThread);
  }
}

void TOvCustomTCPServer::DoConnect(TOvContext* AContext) {
  if (OnConnect) {
    OnConnect(AContext);
  }
}

void TOvCustomTCPServer::DoDisconnect(TOvContext* AContext) {
  if (OnDisconnect) {
    OnDisconnect(AContext);
  }
}

void TOvCustomTCPServer::DoException(TOvContext* AContext, const std::exception& AException) {
  if (OnException) {
    OnException(AContext, AException);
  }
}

void TOvCustomTCPServer::DoListenException(TOvListenerThread* AThread, const std::exception& AException) {
  // Without a handler the failure passes silently, and the listener pauses and tries again.
  if (OnListenException) {
    OnListenException(AThread, AException);
  }
}

void TOvCustomTCPServer::DoTerminateContext(TOvContext* AContext) {
  // A context without a binding has no socket to close and is passed over.
  if (TOvSocketHandle* binding = AContext->Binding()) {
    binding->CloseSocket();
  }
}

void TOvCustomTCPServer::SendGreeting(TOvContext* AContext, TOvReply* AReply) {
  // Neither pointer is tested: call this only while the context has a connection with an I/O
  // handler.
  AContext->Connection()->IOHandler()->Write(AReply->FormattedReply());
}

}  // namespace ovry
