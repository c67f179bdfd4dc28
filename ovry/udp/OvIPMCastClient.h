#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/threads/OvThread.h"
#include "ovry/udp/OvIPMCastBase.h"
#include "ovry/udp/OvListenerControl.h"

namespace ovry {

class TOvIPMCastClient;

// A datagram of the group arrived on ABinding from APeerIP:APeerPort. AData is the listener's own
// buffer and ABinding's peer fields hold the sender: both are valid during the call only.
using TIPMCastReadEvent = std::function<void(TObject* ASender, const TOvBytes& AData, TOvSocketHandle* ABinding,
                                             const std::string& APeerIP, uint16_t APeerPort)>;

// The one thread of a multicast client: it waits up to AcceptWait ms for any of the client's
// sockets to become readable and hands each datagram to the client (on itself, or on the main
// thread with ThreadedEvent false). An exception of the handler is dropped and reception goes
// on; a datagram longer than BufferSize is dropped, never delivered as whole; a receive failure
// that repeats pauses 100 ms. Made, started and freed by the client. Threads: AcceptWait, Stop
// and Terminate may be called from any thread; everything else runs on the listener (or, for the
// event, the main thread).
class TOvIPMCastListenerThread : public TOvThread {
public:
  explicit TOvIPMCastListenerThread(TOvIPMCastClient* AOwner);
  ~TOvIPMCastListenerThread() override;

  int32_t AcceptWait() const { return FAcceptWait.load(); }
  void SetAcceptWait(int32_t AValue) { FAcceptWait.store(AValue); }
  // Also wakes the thread from its wait at once.
  void Terminate() override;

  // Hands the current datagram to the client (on the calling thread).
  void IPMCastRead();

protected:
  void Run() override;

private:
  // Receives and delivers one datagram of ABinding when one is queued.
  void ServeOne(TOvSocketHandle& ABinding);

  TOvSocketHandle* FIncomingData = nullptr;
  std::atomic<int32_t> FAcceptWait{1000};
  TOvBytes FRoom;
  TOvBytes FBuffer;
  std::string FPeerIP;
  uint16_t FPeerPort = 0;
  int32_t FBufferSize;
  TOvIPMCastClient* FServer;
  int FWake;  // an eventfd in the wait set; Terminate makes it readable
  bool FFailedLast = false;
};

// Receives the datagrams of a multicast group (MulticastGroup:Port) on one or more bindings.
// Activating it opens a socket per binding, bound to the group address and the binding's port,
// and joins the group on the interface that the binding's IP names (empty: the system's choice;
// an IPv6 zone or address picks the interface); the socket receives the group's datagrams only.
// Without bindings it makes one on DefaultPort (raising EOvMCastNoBindings when that is 0).
// A binding that cannot be opened, bound or joined is closed and skipped; when none gets
// through, activation raises the first error and starts nothing. One listener thread serves all
// sockets and fires OnIPMCastRead per datagram, with the binding it came on, which becomes
// Binding.
//
// ThreadedEvent false (the default) runs OnIPMCastRead on the main thread through
// TThread::Synchronize: the program's main thread must pump (CheckSynchronize, or a WaitFor) or
// nothing is delivered. True runs it on the listener thread.
//
// Active := false stops the listener, leaves the group, closes the sockets and waits for the
// listener, except when it is called from the client's own event (then the listener ends once
// the handler returns and is freed at the next activation or at destruction).
//
// Threads: the host thread configures, activates and deactivates (also from inside the event);
// the listener reads the bindings, ThreadedEvent and OnIPMCastRead while it runs. Active, and
// Binding while the client is active, may be read from any thread.
class TOvIPMCastClient : public TOvIPMCastBase {
public:
  explicit TOvIPMCastClient(TComponent* AOwner = nullptr);
  ~TOvIPMCastClient() override;

  // The binding of the latest datagram (at first the first one set up), opening the client
  // when it is not active. Raises what activation raises.
  TOvSocketHandle* Binding() { return GetBinding(); }
  TOvSocketHandles* Bindings() const { return FBindings.get(); }
  void SetBindings(TOvSocketHandles* AValue) { FBindings->Assign(AValue); }
  int32_t BufferSize() const { return FBufferSize.load(); }
  void SetBufferSize(int32_t AValue) { FBufferSize.store(AValue); }
  // The port of bindings added later; a new value is also Port.
  uint16_t DefaultPort() const { return FBindings->DefaultPort(); }
  void SetDefaultPort(uint16_t AValue);
  bool ThreadedEvent() const { return FThreadedEvent.load(); }
  void SetThreadedEvent(bool AValue) { FThreadedEvent.store(AValue); }

  TOvSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TIPMCastReadEvent OnIPMCastRead;

protected:
  friend class TOvIPMCastListenerThread;

  virtual void DoBeforeBind(TOvSocketHandle* AHandle);
  virtual void DoAfterBind();
  virtual void DoIPMCastRead(const TOvBytes& AData, TOvSocketHandle* ABinding, const std::string& APeerIP,
                             uint16_t APeerPort);

  void CloseBinding() override;
  bool GetActive() override;
  TOvSocketHandle* GetBinding() override;

private:
  // Opens, binds and joins ABinding; closes it again and raises when a step fails.
  void OpenBinding(TOvSocketHandle& ABinding);

  std::unique_ptr<TOvSocketHandles> FBindings;
  std::atomic<int32_t> FBufferSize{8192};
  std::atomic<TOvSocketHandle*> FCurrentBinding{nullptr};
  std::unique_ptr<TOvIPMCastListenerThread> FListenerThread;
  std::atomic<bool> FThreadedEvent{false};
  TOvListenerControl FControl;
};

}  // namespace ovry
