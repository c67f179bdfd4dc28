#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/threads/OvThread.h"
#include "ovry/udp/OvListenerControl.h"
#include "ovry/udp/OvUDPBase.h"

namespace ovry {

class TOvUDPServer;
class TOvUDPListenerThread;

// A datagram arrived on ABinding from APeerIP:APeerPort. AData is the listener's own buffer and
// ABinding's peer fields hold the sender: both are valid during the call only.
using TUDPReadEvent = std::function<void(TOvUDPListenerThread* AThread, const TOvBytes& AData,
                                         TOvSocketHandle* ABinding, const std::string& APeerIP, uint16_t APeerPort)>;
// Receiving or handling a datagram on ABinding failed with AMessage, an exception of
// AExceptionClass (its dynamic type).
using TOvUDPExceptionEvent = std::function<void(TOvUDPListenerThread* AThread, TOvSocketHandle* ABinding,
                                                const std::string& AMessage, const std::type_info& AExceptionClass)>;

// Class reference of the listener threads, created from the server and the binding they serve.
using TOvUDPListenerThreadClass = TClassRef<TOvUDPListenerThread, TOvUDPServer*, TOvSocketHandle*>;

// The thread that serves one binding of a UDP server: it waits up to AcceptWait ms for the socket
// to become readable, takes one datagram without blocking and hands it to the server's OnUDPRead
// (on itself or, with ThreadedEvent false, on the main thread); after a datagram it tries the next
// one before it waits again. Failures of the receive and of the
// handler go to OnUDPException and the listener goes on; a failure that repeats is not retried in
// a busy loop. A readiness without a datagram behind it waits again; a wake-up by the server's
// stop delivers nothing. When it ends, it closes its binding's socket. Created suspended by the
// server, which starts, stops and frees it. Threads: AcceptWait, Stop and Terminate may be called
// from any thread; everything else runs on the listener (or, for the events, the main thread).
class TOvUDPListenerThread : public TOvThread {
public:
  TOvUDPListenerThread(TOvUDPServer* AOwner, TOvSocketHandle* ABinding);
  ~TOvUDPListenerThread() override;

  int32_t AcceptWait() const { return FAcceptWait.load(); }
  void SetAcceptWait(int32_t AValue) { FAcceptWait.store(AValue); }
  TOvSocketHandle* Binding() const { return FBinding; }
  TOvUDPServer* Server() const { return FServer; }
  // Free for the user; never freed by the thread.
  TObject* Data() const { return FUserData; }
  void SetData(TObject* AValue) { FUserData = AValue; }

  // Also ends a wait on a binding without socket and the pause after a repeated failure.
  void Terminate() override;

  // Hands the current datagram / exception to the server's events (on the calling thread).
  void UDPRead();
  void UDPException();

protected:
  void AfterRun() override;
  void Run() override;

private:
  // Receives one datagram when one is queued; false when none was.
  bool ReceiveOne();
  // Runs AEvent here or on the main thread, as the server's ThreadedEvent says.
  void Deliver(const std::function<void()>& AEvent);
  void Report(const std::exception& AException);

  TOvSocketHandle* FBinding;
  std::atomic<int32_t> FAcceptWait{1000};
  TOvBytes FRoom;    // receives land here, BufferSize bytes
  TOvBytes FBuffer;  // the datagram being delivered, exactly its bytes
  int32_t FDatagramLength = 0;  // its length as sent (more than FBuffer when truncated)
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
  std::string FCurrentException;
  const std::type_info* FCurrentExceptionClass = nullptr;
  TObject* FUserData = nullptr;
  TOvUDPServer* FServer;
  TEvent FWake{true, false};
  bool FFailedLast = false;
  bool FQueueMayHoldMore = false;
};

// A UDP server: receives datagrams on one or more local bindings, one listener thread each.
// Activating it opens and binds a datagram socket per binding (without bindings: one on
// DefaultPort for each IP version the stack supports) and starts the listeners; each datagram
// fires OnUDPRead with the sender, and a handler replies through the binding it was given (for
// example with its SendTo to APeerIP:APeerPort). Errors of receiving and handling fire
// OnUDPException and never stop a listener.
//
// ThreadedEvent false (the default) runs the events on the main thread, through
// TThread::Synchronize: the program's main thread must pump (CheckSynchronize, or a WaitFor) or
// nothing is delivered. True runs them on the listener threads, those of different bindings at
// the same time.
//
// Activation binds every binding or none: when one fails, the sockets opened before it and its
// own are closed, the server stays inactive and the error propagates; a later activation starts
// afresh. Address reuse is off unless ReuseSocket (of the server, or of a binding while the
// server's is rusOSDefault) is rusTrue.
//
// Active := false stops every listener, closes the sockets and waits for the listeners to end,
// except one whose event is running on the calling thread (a handler that deactivates the server
// after N datagrams): that one ends once its handler returns and is reaped at the next
// activation or at destruction. A deactivation nested in another (an event pumped while the
// outer one waits) returns at once. With ThreadedEvent false, deactivate on the main thread or
// while it pumps, since a listener may wait for it.
//
// Threads: the host thread configures, activates and deactivates (also from inside an event);
// listeners read BufferSize, ThreadedEvent and the events while they run. Active, and Binding
// while the server is active, may be read from any thread.
class TOvUDPServer : public TOvUDPBase {
public:
  explicit TOvUDPServer(TComponent* AOwner = nullptr);
  ~TOvUDPServer() override;

  // The local bindings; owned. SetBindings copies AValue's items.
  TOvSocketHandles* Bindings() const { return FBindings.get(); }
  void SetBindings(TOvSocketHandles* AValue);
  uint16_t DefaultPort() const { return FBindings->DefaultPort(); }
  void SetDefaultPort(uint16_t AValue) { FBindings->SetDefaultPort(AValue); }
  bool ThreadedEvent() const { return FThreadedEvent.load(); }
  void SetThreadedEvent(bool AValue) { FThreadedEvent.store(AValue); }
  const TOvUDPListenerThreadClass* ThreadClass() const { return FThreadClass; }
  void SetThreadClass(const TOvUDPListenerThreadClass* AValue) { FThreadClass = AValue; }

  TOvSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TUDPReadEvent OnUDPRead;
  TOvUDPExceptionEvent OnUDPException;

protected:
  friend class TOvUDPListenerThread;

  virtual void DoBeforeBind(TOvSocketHandle* AHandle);
  virtual void DoAfterBind();
  virtual void DoOnUDPException(TOvUDPListenerThread* AThread, TOvSocketHandle* ABinding, const std::string& AMessage,
                                const std::type_info& AExceptionClass);
  virtual void DoUDPRead(TOvUDPListenerThread* AThread, const TOvBytes& AData, TOvSocketHandle* ABinding,
                         const std::string& APeerIP, uint16_t APeerPort);

  void CloseBinding() override;
  bool GetActive() override;
  TOvSocketHandle* GetBinding() override;
  void BroadcastEnabledChanged() override;

private:
  using TThreads = std::vector<std::unique_ptr<TOvUDPListenerThread>>;

  // Adds the default bindings when there are none.
  void AddDefaultBindings();
  // Opens and binds every binding; on a failure closes them all and re-raises.
  void OpenBindings();
  void StartListeners();

  std::unique_ptr<TOvSocketHandles> FBindings;
  std::atomic<TOvSocketHandle*> FCurrentBinding{nullptr};
  std::mutex FListLock;  // guards FListenerThreads
  TThreads FListenerThreads;
  TOvListenerControl FControl;
  const TOvUDPListenerThreadClass* FThreadClass;
  std::atomic<bool> FThreadedEvent{false};
};

}  // namespace ovry
