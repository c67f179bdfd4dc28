/*
 * Receives multicast datagrams: activation opens a socket per binding, and one listener thread
 * then waits on all of them and on an eventfd that ends the wait. FCurrentBinding connects the two
 * sides: activation sets it, the listener moves it to the binding of the latest datagram, and
 * closing clears it. Opening and closing both go through FControl, which also takes over a
 * listener that is being shut down.
 */
#include "ovry/udp/OvIPMCastClient.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvSocketErrors.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

namespace {

constexpr int RepeatedFailurePauseMS = 100;

}  // namespace

// --- TOvIPMCastListenerThread

TOvIPMCastListenerThread::TOvIPMCastListenerThread(TOvIPMCastClient* AOwner)
    : TOvThread(true, false),
      FBufferSize(AOwner->BufferSize()),
      FServer(AOwner),
      FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FWake < 0) {
    GStack->RaiseSocketError(SocketErrorFromErrno(errno));
  }
}

TOvIPMCastListenerThread::~TOvIPMCastListenerThread() {
  // The thread has to end before FWake is closed and the members go away, since Run uses both.
  TerminateAndJoin();
  ::close(FWake);
}

void TOvIPMCastListenerThread::Terminate() {
  TOvThread::Terminate();
  const uint64_t one = 1;
  // Nothing reads the counter back, so FWake stays readable and later waits return at once too. A
  // write that fails because the counter is full can be ignored, as the descriptor is readable
  // then anyway.
  [[maybe_unused]] const ssize_t written = ::write(FWake, &one, sizeof one);
}

void TOvIPMCastListenerThread::Run() {
  // At least one byte, even for a BufferSize of 0 or below. The size was taken in the constructor,
  // so a later SetBufferSize counts from the next activation.
  FRoom.resize(static_cast<size_t>(std::max(FBufferSize, 1)));
  // The sockets are closed only once this thread has ended or while it runs the event, so the
  // numbers in the set stay this client's for every wait.
  const std::unique_ptr<TOvSocketList> watched = TOvSocketList::CreateSocketList();
  const std::unique_ptr<TOvSocketList> readable = TOvSocketList::CreateSocketList();
  for (int32_t i = 0; i < FServer->Bindings()->Count(); ++i) {
    watched->Add(FServer->Bindings()->Items(i)->Handle());
  }
  watched->Add(FWake);
  while (!Stopped()) {
    if (!watched->SelectReadList(*readable, AcceptWait())) {
      continue;
    }
    for (int32_t i = 0; i < readable->Count(); ++i) {
      // Checked before each socket, because the handler run for the previous one may have
      // deactivated the client.
      if (Stopped()) {
        return;
      }
      // FWake belongs to no binding, so the lookup passes over it.
      if (TOvSocketHandle* binding = FServer->Bindings()->BindingByHandle(readable->Handles(i))) {
        ServeOne(*binding);
      }
    }
  }
}

void TOvIPMCastListenerThread::ServeOne(TOvSocketHandle& ABinding) {
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = ABinding.IPVersion();
  int32_t length = 0;
  int32_t count = 0;
  try {
    count = ABinding.ReceiveDatagram(FRoom.data(), static_cast<int32_t>(FRoom.size()), ip, port, version, length,
                                     true);
  } catch (const std::exception&) {
    // A receive failure (a port-unreachable report) is not the group's datagram; one that
    // repeats must not turn the wait into a busy loop.
    if (FFailedLast) {
      pollfd wake{FWake, POLLIN, 0};
      ::poll(&wake, 1, RepeatedFailurePauseMS);  // a stop ends the pause at once
    }
    FFailedLast = true;
    return;
  }
  FFailedLast = false;
  // With room for 8192 bytes, a datagram of 9000 gives a length above count and is dropped. An
  // empty datagram has count 0 and length 0, passes, and is delivered with an empty buffer.
  if (count < 0 || length > count || Stopped()) {
    return;  // nothing queued, a datagram cut to fit (never delivered as whole), or a stop
  }
  // Copied out so that FRoom keeps its full size for the next receive while the handler sees
  // exactly count bytes.
  FBuffer.assign(FRoom.begin(), FRoom.begin() + count);
  FPeerIP = ip;
  FPeerPort = port;
  FIncomingData = &ABinding;
  ABinding.SetPeer(ip, port, version);
  const auto run = [this] {
    // Created inside the lambda, so the scope is entered on the thread that runs the handler,
    // which is the main thread when ThreadedEvent is false. It lets a CloseBinding called from the
    // handler be recognized as coming from this listener's own event.
    const TOvListenerControl::TEventScope scope(FServer->FControl, this);
    IPMCastRead();
  };
  try {
    if (FServer->ThreadedEvent()) {
      run();
    } else {
      TThread::Synchronize(run);
    }
  } catch (const std::exception&) {
    // A failing handler must not end reception while the client stays active.
  }
}

void TOvIPMCastListenerThread::IPMCastRead() {
  // Stored before the event, so Binding() called in the handler returns the socket this datagram
  // came on.
  FServer->FCurrentBinding.store(FIncomingData);
  FServer->DoIPMCastRead(FBuffer, FIncomingData, FPeerIP, FPeerPort);
}

// --- TOvIPMCastClient

TOvIPMCastClient::TOvIPMCastClient(TComponent* AOwner)
    : TOvIPMCastBase(AOwner), FBindings(std::make_unique<TOvSocketHandles>(this)) {}

TOvIPMCastClient::~TOvIPMCastClient() { CloseBinding(); }

void TOvIPMCastClient::SetDefaultPort(uint16_t AValue) {
  if (AValue != DefaultPort()) {
    FBindings->SetDefaultPort(AValue);
    SetPort(AValue);
  }
}

bool TOvIPMCastClient::GetActive() {
  const TOvSocketHandle* current = FCurrentBinding.load();
  return current != nullptr && current->HandleAllocated();
}

void TOvIPMCastClient::OpenBinding(TOvSocketHandle& ABinding) {
  try {
    // The reuse option and OnBeforeBind need an allocated socket and must come before Bind,
    // because address reuse has to be set before the address is taken.
    ABinding.AllocateSocket(Ov_SOCK_DGRAM, 0);
    if (ReuseSocket() != TOvReuseSocket::rusOSDefault) {
      ABinding.SetReuseSocket(ReuseSocket());
    }
    DoBeforeBind(&ABinding);
    // Bound to the group, the socket takes no unicast datagrams; the binding's own address
    // names the interface of the membership.
    const std::string interfaceIP = ABinding.IP();
    ABinding.SetIP(MulticastGroup());
    ABinding.Bind();
    ABinding.SetIP(interfaceIP);
    ABinding.AddMulticastMembership(MulticastGroup());
  } catch (...) {
    ABinding.CloseSocket();
    throw;
  }
}

TOvSocketHandle* TOvIPMCastClient::GetBinding() {
  if (TOvSocketHandle* current = FCurrentBinding.load()) {
    return current;
  }
  const TOvListenerControl::TChange change(FControl, false);
  // Checked again after entering, since another caller may have opened the client meanwhile. When
  // entry is refused, the result is whatever is current, which can be null.
  if (!change.Entered() || FCurrentBinding.load() != nullptr) {
    return FCurrentBinding.load();
  }
  // Frees a listener left over from a close made inside its own event, before a new one is
  // created.
  FControl.Reap();
  if (FBindings->Count() == 0) {
    if (DefaultPort() == 0) {
      throw EOvMCastNoBindings(LoadResString(RSNoBindingsSpecified));
    }
    FBindings->Add()->SetIPVersion(IPVersion());
  }
  TOvSocketHandle* first = nullptr;
  std::exception_ptr firstError;
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    TOvSocketHandle* binding = FBindings->Items(i);
    try {
      OpenBinding(*binding);
      if (first == nullptr) {
        first = binding;
      }
    } catch (const std::exception&) {
      // Only the first error is kept. If the second of three bindings fails, the first and third
      // still serve and the error is dropped.
      if (!firstError) {
        firstError = std::current_exception();
      }
    }
  }
  // There is at least one binding here, so without a first one an error has been recorded and the
  // rethrow has something to raise.
  if (first == nullptr) {
    std::rethrow_exception(firstError);
  }
  DoAfterBind();
  auto listener = std::make_unique<TOvIPMCastListenerThread>(this);
  listener->SetName((Name().empty() ? std::string("OvIPMCastClient") : Name()) + " Listener");
  try {
    // Run collects the socket handles once at its beginning, so the bindings must all be open
    // before the start.
    listener->Start();
  } catch (...) {
    listener.reset();
    for (int32_t i = 0; i < FBindings->Count(); ++i) {
      FBindings->Items(i)->CloseSocket();
    }
    throw;
  }
  FListenerThread = std::move(listener);
  // Set only after the listener has started; during OnAfterBind, Active therefore still reads
  // false.
  FCurrentBinding.store(first);
  return first;
}

void TOvIPMCastClient::CloseBinding() {
  const TOvListenerControl::TChange change(FControl, true);
  if (!change.Entered()) {
    return;
  }
  // Cleared first, so Active reads false while the listener is still winding down.
  FCurrentBinding.store(nullptr);
  std::unique_ptr<TOvIPMCastListenerThread> listener = std::move(FListenerThread);
  if (listener != nullptr) {
    listener->Stop();
    // The sockets below are closed only after this, so the listener does not wait on descriptor
    // numbers that the system may have given to something else.
    FControl.Release(std::move(listener));  // waits, unless this is its own event
  }
  for (int32_t i = 0; i < FBindings->Count(); ++i) {
    TOvSocketHandle* binding = FBindings->Items(i);
    if (binding->HandleAllocated()) {
      try {
        // A failure to leave is ignored so that this socket and the remaining ones still get
        // closed; closing a socket ends its memberships anyway.
        binding->DropMulticastMembership(MulticastGroup());
      } catch (const std::exception&) {
      }
    }
    binding->CloseSocket();
  }
  FControl.Reap();
}

void TOvIPMCastClient::DoBeforeBind(TOvSocketHandle* AHandle) {
  if (OnBeforeBind) {
    OnBeforeBind(AHandle);
  }
}

void TOvIPMCastClient::DoAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TOvIPMCastClient::DoIPMCastRead(const TOvBytes& AData, TOvSocketHandle* ABinding, const std::string& APeerIP,
                                     uint16_t APeerPort) {
  if (OnIPMCastRead) {
    OnIPMCastRead(this, AData, ABinding, APeerIP, APeerPort);
  }
}

}  // namespace ovry
