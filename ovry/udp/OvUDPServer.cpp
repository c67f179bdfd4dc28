/*
 * Serves several bound sockets at once, giving each binding a listener thread that receives
 * datagrams and passes them to the server's events. GetBinding opens the bindings, publishes the
 * first one in FCurrentBinding and starts the listeners; CloseBinding undoes this in an order that
 * lets the threads leave their waits. In a listener, Run waits, ReceiveOne fills the thread's
 * buffer and peer fields, and Deliver runs the event on that thread or on the main thread.
 * FControl serialises opening and closing, also when an event asks for them.
 */
#include "ovry/udp/OvUDPServer.h"

#include <algorithm>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

namespace {

// Pause after a receive failure that repeats, so that a persistent one is not retried in a busy
// loop.
constexpr uint32_t RepeatedFailurePauseMS = 100;

}  // namespace

// --- TOvUDPListenerThread

TOvUDPListenerThread::TOvUDPListenerThread(TOvUDPServer* AOwner, TOvSocketHandle* ABinding)
    : TOvThread(true, true), FBinding(ABinding), FServer(AOwner) {}

// Joined here, while FWake and the buffers that Run uses still exist; they are destroyed before
// the base destructor runs.
TOvUDPListenerThread::~TOvUDPListenerThread() { TerminateAndJoin(); }

void TOvUDPListenerThread::Terminate() {
  TOvThread::Terminate();
  // Ends a pause in Run at once, so a stop does not have to sit out the 100 ms or the accept wait.
  FWake.SetEvent();
}

void TOvUDPListenerThread::AfterRun() {
  TOvThread::AfterRun();
  FBinding->CloseSocket();
}

void TOvUDPListenerThread::Run() {
  if (!FBinding->HandleAllocated()) {
    FWake.WaitFor(static_cast<uint32_t>(std::max(AcceptWait(), 0)));  // nothing to wait on; no busy loop
    return;
  }
  bool received = false;
  try {
    // After a datagram the next one is tried at once, and only an empty queue waits: one system
    // call less per datagram while they keep coming.
    received = (FQueueMayHoldMore || (FBinding->Select(AcceptWait()) && !Stopped())) && ReceiveOne();
    FQueueMayHoldMore = received;
  } catch (const std::exception& E) {
    FQueueMayHoldMore = false;
    // A stop closes the socket under the listener, so a failure seen now is expected and is not
    // reported.
    if (Stopped()) {
      return;
    }
    // The first failure is reported and retried at once; a second in a row is reported and
    // followed by the pause. A round that does not throw resets the flag.
    const bool repeated = FFailedLast;
    FFailedLast = true;
    Report(E);
    if (repeated) {
      FWake.WaitFor(RepeatedFailurePauseMS);
    }
    return;
  }
  FFailedLast = false;
  // The close of a stop wakes the wait and reads as an empty datagram from nobody.
  if (!received || Stopped()) {
    return;
  }
  try {
    // A truncated datagram is its sender's doing: reported as the handler's failures are, with
    // no pause, so that a stream of large datagrams cannot hold the listener up.
    CheckDatagramWhole(static_cast<int32_t>(FBuffer.size()), FDatagramLength);
    Deliver([this] { UDPRead(); });
  } catch (const std::exception& E) {
    if (!Stopped()) {
      Report(E);
    }
  }
}

bool TOvUDPListenerThread::ReceiveOne() {
  const auto size = static_cast<size_t>(std::max(FServer->BufferSize(), 0));
  if (size == 0) {
    throw EOvUDPException(LoadResString(RSUDPReceiveBufferEmpty));
  }
  // FRoom keeps the full receive size between datagrams, so it is resized only after BufferSize
  // has changed.
  if (FRoom.size() != size) {
    FRoom.resize(size);
  }
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = FBinding->IPVersion();
  int32_t length = 0;
  const int32_t count =
      FBinding->ReceiveDatagram(FRoom.data(), static_cast<int32_t>(size), ip, port, version, length, true);
  // A zero-length datagram from a real sender has a peer address, so it passes this test and is
  // delivered with empty data.
  if (count < 0 || ip.empty()) {
    return false;  // no datagram queued, or the wake-up of a close (0 bytes from nobody)
  }
  // FBuffer holds just the received bytes, 100 for a 100 byte datagram. For 9000 bytes into 8192
  // it holds 8192 while FDatagramLength is 9000, and Run detects the truncation from the two.
  FDatagramLength = length;
  FBuffer.assign(FRoom.begin(), FRoom.begin() + count);
  FPeerIP = ip;
  FPeerPort = port;
  FBinding->SetPeer(ip, port, version);
  return true;
}

void TOvUDPListenerThread::Deliver(const std::function<void()>& AEvent) {
  // The scope is built inside the lambda so that it marks the thread that really runs the event,
  // which for a synchronised event is the main thread. A deactivation from the handler then knows
  // not to join this listener.
  const auto run = [this, &AEvent] {
    const TOvListenerControl::TEventScope scope(FServer->FControl, this);
    AEvent();
  };
  if (FServer->ThreadedEvent()) {
    run();
  } else {
    TThread::Synchronize(run);
  }
}

void TOvUDPListenerThread::Report(const std::exception& AException) {
  FCurrentException = AException.what();
  // typeid gives the dynamic type of the exception, and type_info objects live as long as the
  // program, so the pointer outlasts the exception.
  FCurrentExceptionClass = &typeid(AException);
  Deliver([this] { UDPException(); });
}

void TOvUDPListenerThread::UDPRead() { FServer->DoUDPRead(this, FBuffer, FBinding, FPeerIP, FPeerPort); }

void TOvUDPListenerThread::UDPException() {
  FServer->DoOnUDPException(this, FBinding, FCurrentException, *FCurrentExceptionClass);
}

// --- TOvUDPServer

TOvUDPServer::TOvUDPServer(TComponent* AOwner)
    : TOvUDPBase(AOwner),
      FBindings(std::make_unique<TOvSocketHandles>(this)),
      FThreadClass(TOvUDPListenerThreadClass::Of<TOvUDPListenerThread>()) {}

// Called here because the listeners use FBindings and FControl, which must outlive them.
TOvUDPServer::~TOvUDPServer() { CloseBinding(); }

void TOvUDPServer::SetBindings(TOvSocketHandles* AValue) { FBindings->Assign(AValue); }

bool TOvUDPServer::GetActive() {
  const TOvSocketHandle* current = FCurrentBinding.load();
  return current != nullptr && current->HandleAllocated();
}

TOvSocketHandle* TOvUDPServer::GetBinding() {
  // Checked without the lock, so calls on an open server stay cheap and handlers may ask for the
  // binding during a change. It is checked again below, since another thread may have opened the
  // server while this one waited.
  if (TOvSocketHandle* current = FCurrentBinding.load()) {
    return current;
  }
  const TOvListenerControl::TChange change(FControl, false);
  if (!change.Entered()) {
    return FCurrentBinding.load();
  }
  if (TOvSocketHandle* current = FCurrentBinding.load()) {
    return current;
  }
  // Runs before the sockets open: a listener kept by an earlier stop closes its binding's socket
  // in AfterRun, so the ones that can be joined must be finished first.
  FControl.Reap();
  AddDefaultBindings();
  OpenBindings();
  // Published before OnAfterBind and the listeners, so that a handler calling Binding() returns
  // early instead of locking the change mutex a second time.
  FCurrentBinding.store(FBindings->Items(0));
  DoAfterBind();
  StartListeners();
  BroadcastEnabledChanged();
  return FCurrentBinding.load();
}

void TOvUDPServer::AddDefaultBindings() {
  if (FBindings->Count() > 0) {
    return;
  }
  // The binding of the server's own IP version comes first, which makes it Items(0), the one that
  // Binding() returns and direct sends use.
  FBindings->Add()->SetIPVersion(IPVersion());
  const bool other = IPVersion() == TOvIPVersion::verIPv4 ? GStack->SupportsIPv6() : GStack->SupportsIPv4();
  if (other) {
    FBindings->Add()->SetIPVersion(IPVersion() == TOvIPVersion::verIPv4 ? TOvIPVersion::verIPv6
                                                                         : TOvIPVersion::verIPv4);
  }
}

void TOvUDPServer::OpenBindings() {
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    TOvSocketHandle* binding = FBindings->Items(i);
    try {
      binding->AllocateSocket(Ov_SOCK_DGRAM, 0);
      // The default is not passed on, so a value set on the single binding stays in force.
      if (ReuseSocket() != TOvReuseSocket::rusOSDefault) {
        binding->SetReuseSocket(ReuseSocket());
      }
      // The socket exists but is not bound yet, so the handler can still set options that must
      // precede the bind.
      DoBeforeBind(binding);
      binding->Bind();
    } catch (...) {
      // All or nothing: if the third binding fails, i is 2 and bindings 2, 1 and 0 are closed.
      // FCurrentBinding is not set yet, so the server stays inactive.
      for (int32_t j = i; j >= 0; --j) {
        FBindings->Items(j)->CloseSocket();
      }
      throw;
    }
  }
}

void TOvUDPServer::StartListeners() {
  const std::string base = Name().empty() ? std::string("OvUDPServer") : Name();
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    // A binding whose listener cannot be made or started stays open without one.
    try {
      std::unique_ptr<TOvUDPListenerThread> thread = FThreadClass->Create(this, FBindings->Items(i));
      if (thread == nullptr) {
        continue;
      }
      thread->SetName(base + " Listener #" + std::to_string(i + 1));
      // The raw pointer is taken before the move empties the unique_ptr. Listing the thread before
      // Start means that one which fails to start is still freed by CloseBinding.
      TOvUDPListenerThread* started = thread.get();
      {
        std::lock_guard guard(FListLock);
        FListenerThreads.push_back(std::move(thread));  // the list owns it; a stop frees it
      }
      started->Start();
    } catch (const std::exception&) {
    }
  }
}

void TOvUDPServer::CloseBinding() {
  const TOvListenerControl::TChange change(FControl, true);
  if (!change.Entered()) {
    return;
  }
  TThreads threads;
  {
    // The list is emptied under its lock, but the joins below happen without it.
    std::lock_guard guard(FListLock);
    threads.swap(FListenerThreads);
  }
  FCurrentBinding.store(nullptr);
  // Listeners are told to stop before their sockets close, so one woken by the close finds
  // Stopped() true and reports no error.
  for (const auto& thread : threads) {
    thread->Stop();
  }
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    FBindings->Items(i)->CloseSocket();  // ends the listeners' waits
  }
  // The joins come last, once no listener can still be waiting on an open socket. The listener
  // whose event called this is kept instead of joined.
  for (auto& thread : threads) {
    FControl.Release(std::move(thread));
  }
  FControl.Reap();
}

void TOvUDPServer::BroadcastEnabledChanged() {
  if (FCurrentBinding.load() == nullptr) {
    return;
  }
  // The server keeps its sockets in FBindings and not in the base's FBinding, so the setting goes
  // to each of them here.
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    FBindings->Items(i)->SetBroadcastEnabled(BroadcastEnabled());
  }
}

void TOvUDPServer::DoBeforeBind(TOvSocketHandle* AHandle) {
  if (OnBeforeBind) {
    OnBeforeBind(AHandle);
  }
}

void TOvUDPServer::DoAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TOvUDPServer::DoOnUDPException(TOvUDPListenerThread* AThread, TOvSocketHandle* ABinding,
                                    const std::string& AMessage, const std::type_info& AExceptionClass) {
  if (OnUDPException) {
    OnUDPException(AThread, ABinding, AMessage, AExceptionClass);
  }
}

void TOvUDPServer::DoUDPRead(TOvUDPListenerThread* AThread, const TOvBytes& AData, TOvSocketHandle* ABinding,
                             const std::string& APeerIP, uint16_t APeerPort) {
  if (OnUDPRead) {
    OnUDPRead(AThread, AData, ABinding, APeerIP, APeerPort);
  }
}

}  // namespace ovry
