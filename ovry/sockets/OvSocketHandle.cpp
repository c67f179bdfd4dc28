#include "ovry/sockets/OvSocketHandle.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <utility>

#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

// Keeps the binding's handle from being closed while a call uses it.
class TOvSocketHandle::THandleUse {
public:
  // Pairs each AcquireHandle with a ReleaseHandle, also when the call in between raises. Without a
  // socket, Handle() is Ov_INVALID_SOCKET and nothing has been counted.
  explicit THandleUse(TOvSocketHandle& ABinding) : FBinding(ABinding), FHandle(ABinding.AcquireHandle()) {}
  ~THandleUse() { FBinding.ReleaseHandle(FHandle); }
  // A copy would release the same use twice and bring FUseCount to zero too early.
  THandleUse(const THandleUse&) = delete;
  THandleUse& operator=(const THandleUse&) = delete;

  TOvStackSocketHandle Handle() const { return FHandle; }

private:
  TOvSocketHandle& FBinding;
  TOvStackSocketHandle FHandle;
};

TOvSocketHandle::TOvSocketHandle(TCollection* ACollection)
    : TCollectionItem(ACollection), FReadSocketList(TOvSocketList::CreateSocketList()) {
  // Matched by DecUsage at the very end of the destructor, so the closes made there still fall
  // within this usage.
  TOvStack::IncUsage();
  Reset(/*AResetLocal=*/true);
  // Has to follow Reset, which sets the port to 0.
  if (const auto* handles = dynamic_cast<TOvSocketHandles*>(ACollection)) {
    FPort = handles->DefaultPort();
  }
}

TOvSocketHandle::~TOvSocketHandle() {
  CloseSocket();
  for (const auto handle : FPendingCloses) {
    GStack->Close(handle);
  }
  TOvStack::DecUsage();
}

// Lock-free, as it runs around every receive and send: the use is counted first and the handle
// read after it. A close lets go of the handle first and closes it only when it then sees no use
// (ClosePendingIfUnused); a use counted after that check reads the handle as gone, or as a newer
// one, so no call ever holds a descriptor that was closed.
TOvStackSocketHandle TOvSocketHandle::AcquireHandle() {
  FUseCount.fetch_add(1);
  const TOvStackSocketHandle handle = FHandleAllocated.load() ? FHandle.load() : Ov_INVALID_SOCKET;
  if (handle == Ov_INVALID_SOCKET) {
    EndUse();
  }
  return handle;
}

void TOvSocketHandle::ReleaseHandle(TOvStackSocketHandle AHandle) {
  if (AHandle != Ov_INVALID_SOCKET) {
    EndUse();
  }
}

void TOvSocketHandle::EndUse() {
  // A close that queued a handle after this use ended finds the count at 0 and closes it itself.
  if (FUseCount.fetch_sub(1) == 1 && FClosesPending.load()) {
    std::lock_guard guard(FConnectionHandle);
    ClosePendingIfUnused();
  }
}

void TOvSocketHandle::ClosePendingIfUnused() {
  if (FUseCount.load() != 0) {
    return;
  }
  for (const auto handle : FPendingCloses) {
    GStack->Close(handle);
  }
  FPendingCloses.clear();
  FClosesPending.store(false);
}

void TOvSocketHandle::CloseWhenUnused(TOvStackSocketHandle AHandle) {
  FPendingCloses.push_back(AHandle);
  FClosesPending.store(true);
  ClosePendingIfUnused();
}

void TOvSocketHandle::AllocateSocket(int32_t ASocketType, int32_t AProtocol) {
  CloseSocket();
  if (HandleAllocated()) {
    Reset(/*AResetLocal=*/true);
  }
  // The IP version and the overlapped setting are fixed into the socket here, so they must be set
  // beforehand.
  SetHandle(GStack->NewSocket(ASocketType, AProtocol, FIPVersion, FOverLapped));
}

void TOvSocketHandle::SetHandle(TOvStackSocketHandle AHandle) {
  std::lock_guard guard(FConnectionHandle);
  if (!InstallHandle(AHandle)) {
    return;
  }
  int32_t value = 0;
  GStack->GetSocketOption(AHandle, Ov_SOL_SOCKET, Ov_SO_TYPE, value);
  FSocketType = value;
  if (value == Ov_SOCK_STREAM) {
    GStack->GetSocketOption(AHandle, Ov_IPPROTO_TCP, Ov_TCP_NODELAY, value);
    SetNoDelayState(value != 0);
  }
}

// The system gives an accepted socket the type and the no-delay option of the listening one.
void TOvSocketHandle::SetAcceptedHandle(TOvStackSocketHandle AHandle, const TOvSocketHandle& AListener) {
  std::lock_guard guard(FConnectionHandle);
  if (!InstallHandle(AHandle)) {
    return;
  }
  FSocketType = AListener.SocketType();
  if (FSocketType == Ov_SOCK_STREAM) {
    SetNoDelayState(AListener.FNoDelay.load(std::memory_order_relaxed));
  }
}

bool TOvSocketHandle::InstallHandle(TOvStackSocketHandle AHandle) {
  if (FHandle != Ov_INVALID_SOCKET) {
    FReadSocketList->Remove(FHandle);
  }
  FHandle = AHandle;
  FHandleAllocated = AHandle != Ov_INVALID_SOCKET;
  FReceiveTimeout.store(0, std::memory_order_relaxed);
  FNoDelay.store(false, std::memory_order_relaxed);
  if (!FHandleAllocated) {
    FSocketType = 0;
    return false;
  }
  FReadSocketList->Add(AHandle);
  return true;
}

void TOvSocketHandle::SetNoDelayState(bool ANoDelay) {
  FNoDelay.store(ANoDelay, std::memory_order_relaxed);
  FUseNagle = !ANoDelay;
}

void TOvSocketHandle::TakeSocket(TOvSocketHandle& AFrom) {
  CloseSocket();
  const TOvStackSocketHandle handle = AFrom.Handle();
  // The source forgets the handle before this binding takes it, so there is no moment at which
  // both would close it. Its addresses stay readable for the copies below.
  AFrom.SetHandle(Ov_INVALID_SOCKET);
  FIPVersion = AFrom.FIPVersion;
  SetHandle(handle);
  FIP = AFrom.FIP;
  FPort = AFrom.FPort;
  FPeerIP = AFrom.FPeerIP;
  FPeerPort = AFrom.FPeerPort;
}

// Forgets the socket without closing it, so the caller must have closed the handle or handed it to
// another owner first. The IP version falls back to IPv4 even when the local address is kept.
void TOvSocketHandle::Reset(bool AResetLocal) {
  SetHandle(Ov_INVALID_SOCKET);
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FIPVersion = TOvIPVersion::verIPv4;
}

void TOvSocketHandle::Bind() {
  SetSockOpt(Ov_SOL_SOCKET, Ov_SO_REUSEADDR, FReuseSocket == TOvReuseSocket::rusTrue ? Ov_SO_True : Ov_SO_False);
  // The range counts only when no fixed port is set and both limits are nonzero; a single limit is
  // ignored and the system picks the port.
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    const int32_t low = FClientPortMin;
    const int32_t high = FClientPortMax;
    if (low > high) {
      throw EOvInvalidPortRange(LoadResFormat(RSInvalidPortRange, {low, high}));
    }
    if (!BindPortReserved()) {
      // The range message names only the range: the system's reason for the last port tried
      // (taken, not permitted, not a local address) is its inner exception.
      try {
        // The stored failure is thrown again only to make it the current exception for the outer
        // one. Taking it out with std::exchange keeps it from being attached to some later error.
        if (const std::exception_ptr cause = std::exchange(FLastBindFailure, nullptr)) {
          std::rethrow_exception(cause);
        }
      } catch (...) {
        OvryRaiseOuterException(EOvCanNotBindPortInRange(LoadResFormat(RSCannotBindRange, {low, high})));
      }
      throw EOvCanNotBindPortInRange(LoadResFormat(RSCannotBindRange, {low, high}));
    }
    return;
  }
  try {
    {
      THandleUse use(*this);
      GStack->Bind(use.Handle(), FIP, FPort, FIPVersion);
    }
    // Reads back what the system really assigned; after a bind to port 0 this is where FPort gets
    // its actual number.
    UpdateBindingLocal();
  } catch (const std::exception& E) {
    OvryRaiseOuterException(EOvCouldNotBindSocket(
        LoadResFormat(RSCouldNotBindSocket, {FIP.empty() ? std::string("any address") : FIP, int32_t(FPort), E.what()})));
  }
}

// Stores a failure instead of raising it, so that BindPortReserved can move on to the next port. A
// success clears what earlier ports left behind.
bool TOvSocketHandle::TryBind(uint16_t APort) {
  try {
    {
      THandleUse use(*this);
      GStack->Bind(use.Handle(), FIP, APort, FIPVersion);
    }
    UpdateBindingLocal();
    FLastBindFailure = nullptr;
    return true;
  } catch (const std::exception&) {
    FLastBindFailure = std::current_exception();
    return false;
  }
}

bool TOvSocketHandle::BindPortReserved() {
  if (FClientPortMin > FClientPortMax) {
    return false;
  }
  // Goes from the top down: for 5000 to 5002 it tries 5002, 5001, 5000 and stops at the first
  // success. The counter is wider than a port, because a uint16_t would wrap from 0 to 65535 and
  // never fall below a minimum of 0.
  for (int32_t port = FClientPortMax; port >= FClientPortMin; --port) {
    if (TryBind(static_cast<uint16_t>(port))) {
      return true;
    }
  }
  return false;
}

void TOvSocketHandle::Connect() {
  {
    THandleUse use(*this);
    if (GStack->BeginConnect(use.Handle(), FPeerIP, FPeerPort, FIPVersion)) {
      // A close that came between taking the handle and starting the attempt shut down a socket
      // that was not connecting yet; repeat the shutdown, which ends the attempt now under way.
      {
        std::lock_guard guard(FConnectionHandle);
        if (FHandle != use.Handle()) {
          GStack->Disconnect(use.Handle());
        }
      }
      // Runs without the lock, so that CloseSocket on another thread can get in and wake it.
      GStack->EndConnect(use.Handle());
    }
  }
  // Holding the lock keeps CloseSocket out while the addresses are read. If the binding was closed
  // during the attempt, both reads are skipped.
  std::lock_guard guard(FConnectionHandle);
  if (FHandleAllocated) {
    UpdateBindingLocal();
    try {
      UpdateBindingPeer();
    } catch (const EOvSocketError& E) {
      // A peer that reset the connection right after accepting it leaves the system without a
      // peer address: the connect did succeed, the address connected to stands, and the first
      // read reports the reset (10054) instead of the connect a misleading 10057.
      if (E.LastError() != Ov_WSAENOTCONN) {
        throw;
      }
    }
  }
}

void TOvSocketHandle::CloseSocket() {
  std::lock_guard guard(FConnectionHandle);
  if (!FHandleAllocated) {
    return;
  }
  const TOvStackSocketHandle handle = FHandle;
  // Cleared first, so that AcquireHandle turns new calls away from here on, while FHandle still
  // holds the value that Disconnect needs.
  FHandleAllocated = false;
  TryFinally([this] { Disconnect(); },  // wakes any thread blocked on the socket
             [this, handle] {
               // The handle leaves the read set before it is closed, while its number still
               // belongs to this socket.
               SetHandle(Ov_INVALID_SOCKET);
               CloseWhenUnused(handle);
             });
}

void TOvSocketHandle::Disconnect() { GStack->Disconnect(FHandle); }

void TOvSocketHandle::ShutdownSend() {
  THandleUse use(*this);
  if (use.Handle() != Ov_INVALID_SOCKET) {
    GStack->ShutdownSend(use.Handle());
  }
}

void TOvSocketHandle::Listen(int32_t AQueueCount) {
  THandleUse use(*this);
  GStack->Listen(use.Handle(), AQueueCount);
}

bool TOvSocketHandle::Accept(TOvStackSocketHandle ASocket) { return AcceptFrom(ASocket, nullptr); }

bool TOvSocketHandle::Accept(TOvSocketHandle& AListener) {
  THandleUse use(AListener);
  return AcceptFrom(use.Handle(), &AListener);
}

bool TOvSocketHandle::AcceptFrom(TOvStackSocketHandle ASocket, const TOvSocketHandle* AListener) {
  if (Handle() != ASocket) {
    CloseSocket();  // forgetting a socket without closing it would leak its descriptor
  }
  Reset(/*AResetLocal=*/true);
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  const TOvStackSocketHandle handle = GStack->Accept(ASocket, ip, port, version);
  if (handle == Ov_INVALID_SOCKET) {
    return false;
  }
  if (AListener != nullptr) {
    SetAcceptedHandle(handle, *AListener);
  } else {
    SetHandle(handle);
  }
  UpdateBindingLocal();
  // The peer is the one accept reported: asking the socket again fails when the peer has
  // already reset the connection, and a connection that is gone reads as closed anyway.
  SetPeer(ip, port, version);
  return true;
}

int32_t TOvSocketHandle::Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return Send(ToBytes(AData, AByteEncoding));
}

int32_t TOvSocketHandle::Send(const TOvBytes& ABuffer, int32_t AOffset, int32_t ASize) {
  THandleUse use(*this);
  return GStack->Send(use.Handle(), ABuffer, AOffset, ASize);
}

int32_t TOvSocketHandle::Send(const uint8_t* AData, int32_t ALength) {
  THandleUse use(*this);
  return GStack->Send(use.Handle(), AData, ALength);
}

int32_t TOvSocketHandle::Receive(TOvBytes& VBuffer) {
  THandleUse use(*this);
  return GStack->Receive(use.Handle(), VBuffer);
}

int32_t TOvSocketHandle::Receive(uint8_t* VData, int32_t ALength) {
  THandleUse use(*this);
  return GStack->Receive(use.Handle(), VData, ALength);
}

int64_t TOvSocketHandle::ServeFile(TOvServeFileProc AServeFile, const std::string& AFileName, int64_t AByteCount) {
  THandleUse use(*this);
  return AServeFile(use.Handle(), AFileName, AByteCount);
}

void TOvSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const std::string& AData, TOvIPVersion AIPVersion,
                             const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  SendTo(AIP, APort, ToBytes(AData, AByteEncoding), AIPVersion);
}

void TOvSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TOvBytes& ABuffer, TOvIPVersion AIPVersion) {
  SendTo(AIP, APort, ABuffer, 0, -1, AIPVersion);
}

void TOvSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TOvBytes& ABuffer, int32_t AOffset,
                             int32_t ASize, TOvIPVersion AIPVersion) {
  THandleUse use(*this);
  GStack->SendTo(use.Handle(), ABuffer, AOffset, ASize, AIP, APort, AIPVersion);
}

int32_t TOvSocketHandle::RecvFrom(TOvBytes& ABuffer, std::string& VIP, uint16_t& VPort, TOvIPVersion& VIPVersion) {
  THandleUse use(*this);
  return GStack->ReceiveFrom(use.Handle(), ABuffer, VIP, VPort, VIPVersion);
}

int32_t TOvSocketHandle::ReceivePacket(TOvBytes& VBuffer, TOvPacketInfo& VPktInfo, bool ADontWait) {
  THandleUse use(*this);
  return GStack->ReceivePacket(use.Handle(), VBuffer, VPktInfo, ADontWait);
}

int32_t TOvSocketHandle::ReceiveQueuedError(TOvBytes& VBuffer, TOvQueuedError& VError) {
  THandleUse use(*this);
  return GStack->ReceiveQueuedError(use.Handle(), VBuffer, VError);
}

void TOvSocketHandle::SetReceiveTimestamps(bool AEnabled) {
  THandleUse use(*this);
  GStack->SetReceiveTimestamps(use.Handle(), AEnabled);
}

void TOvSocketHandle::SetQueuedErrors(bool AEnabled) {
  THandleUse use(*this);
  GStack->SetQueuedErrors(use.Handle(), AEnabled, FIPVersion);
}

void TOvSocketHandle::SetIcmpFilter(std::initializer_list<uint8_t> APassTypes) {
  THandleUse use(*this);
  GStack->SetIcmpFilter(use.Handle(), APassTypes, FIPVersion);
}

int32_t TOvSocketHandle::ReceiveDatagram(uint8_t* VData, int32_t ALength, std::string& VIP, uint16_t& VPort,
                                         TOvIPVersion& VIPVersion, int32_t& VDatagramLength, bool ADontWait) {
  THandleUse use(*this);
  return GStack->ReceiveDatagram(use.Handle(), VData, ALength, VIP, VPort, VIPVersion, VDatagramLength, ADontWait);
}

void TOvSocketHandle::Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP,
                                const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  Broadcast(ToBytes(AData, AByteEncoding), APort, AIP);
}

void TOvSocketHandle::Broadcast(const TOvBytes& AData, uint16_t APort, const std::string& AIP) {
  const std::string ip(OvryTrim(AIP));
  std::string address;
  // A blank address means the limited broadcast address for IPv4. IPv6 has no broadcast, so there
  // the caller has to name a destination.
  if (!ip.empty()) {
    address = GStack->ResolveHost(ip, FIPVersion);
  } else if (FIPVersion == TOvIPVersion::verIPv4) {
    address = "255.255.255.255";
  } else {
    throw EOvIPVersionUnsupported(LoadResString(RSIPVersionUnsupported));
  }
  // Switches the option on at the socket without touching FBroadcastEnabled; once the datagram is
  // sent, BroadcastEnabledChanged writes the configured value back.
  SetBroadcastFlag(true);
  SendTo(address, APort, AData, FIPVersion);
  BroadcastEnabledChanged();
}

bool TOvSocketHandle::Readable(int32_t AMSec) {
  // Both -1 and -2 wait without limit; folding them into one value leaves a single case to test
  // below.
  if (AMSec == -1) {
    AMSec = -2;
  }
  const TOvAntiFreezeBase* antiFreeze = TOvAntiFreezeBase::ShouldUse() ? GAntiFreeze.load() : nullptr;
  if (antiFreeze != nullptr) {
    // Wait in slices of the keep-alive object's idle time, so that it runs between them.
    const auto slice = static_cast<int32_t>(std::min<uint32_t>(antiFreeze->IdleTimeOut(), INT32_MAX));
    if (AMSec == -2) {
      // Ends with a readable socket or with the exception that ReadableCheck raises for a closed
      // binding.
      while (!ReadableCheck(slice)) {
      }
      return true;
    }
    // With a slice of 250 and AMSec 600 this waits 250 and 250 ms, and the last call below takes
    // the remaining 100.
    for (; slice < AMSec; AMSec -= slice) {
      if (ReadableCheck(slice)) {
        return true;
      }
    }
  }
  return ReadableCheck(AMSec);
}

// Reports a closed binding by raising EOvConnClosedGracefully, before as well as after the wait.
// Otherwise the shutdown that wakes the wait could pass for incoming data.
bool TOvSocketHandle::ReadableCheck(int32_t ATimeout) {
  const auto raiseIfClosed = [this] {
    if (!HandleAllocated()) {
      throw EOvConnClosedGracefully(LoadResString(RSConnectionClosedGracefully));
    }
  };
  raiseIfClosed();
  const bool readable = Select(ATimeout);
  raiseIfClosed();  // closed by another thread during the wait, which woke it
  return readable;
}

bool TOvSocketHandle::Select(int32_t ATimeout) {
  bool readable = false;
  {
    const THandleUse use(*this);  // the set holds the handle; keep it open during the wait
    readable = FReadSocketList->SelectRead(ATimeout);
  }
  // Called after the use has ended, so a pending close is not held up while the keep-alive object
  // runs. A wait that found nothing counts as idle.
  TOvAntiFreezeBase::DoProcess(/*AIdle=*/!readable, /*AOverride=*/false);
  return readable;
}

void TOvSocketHandle::SetPeer(const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  // A datagram listener sets the peer of every datagram while the host reads the binding's own
  // address and version: the version, the socket's own, is only written when it changes.
  if (FIPVersion != AIPVersion) {
    FIPVersion = AIPVersion;
  }
}

void TOvSocketHandle::SetBinding(const std::string& AIP, uint16_t APort, TOvIPVersion AIPVersion) {
  // Only records the values; the system gets them in Bind.
  FIP = AIP;
  FPort = APort;
  FIPVersion = AIPVersion;
}

void TOvSocketHandle::GetSockOpt(int32_t ALevel, int32_t AOptName, int32_t& VOptVal) {
  THandleUse use(*this);
  GStack->GetSocketOption(use.Handle(), ALevel, AOptName, VOptVal);
}

void TOvSocketHandle::SetSockOpt(int32_t ALevel, int32_t AOptName, int32_t AOptVal) {
  THandleUse use(*this);
  GStack->SetSocketOption(use.Handle(), ALevel, AOptName, AOptVal);
  if (ALevel == Ov_IPPROTO_TCP && AOptName == Ov_TCP_NODELAY) {
    FNoDelay.store(AOptVal != 0, std::memory_order_relaxed);  // what accepted sockets inherit
  }
}

void TOvSocketHandle::UpdateBindingLocal() {
  THandleUse use(*this);
  GStack->GetSocketName(use.Handle(), FIP, FPort, FIPVersion);
}

void TOvSocketHandle::UpdateBindingPeer() {
  THandleUse use(*this);
  GStack->GetPeerName(use.Handle(), FPeerIP, FPeerPort, FIPVersion);
}

void TOvSocketHandle::AddMulticastMembership(const std::string& AGroupIP) {
  THandleUse use(*this);
  GStack->AddMulticastMembership(use.Handle(), AGroupIP, FIP, FIPVersion);
}

void TOvSocketHandle::DropMulticastMembership(const std::string& AGroupIP) {
  THandleUse use(*this);
  GStack->DropMulticastMembership(use.Handle(), AGroupIP, FIP, FIPVersion);
}

void TOvSocketHandle::SetKeepAliveValues(bool AEnabled, int32_t ATimeMS, int32_t AInterval) {
  THandleUse use(*this);
  GStack->SetKeepAlive(use.Handle(), AEnabled, ATimeMS, AInterval);
}

void TOvSocketHandle::SetSendTimeout(int32_t AMSec) {
  THandleUse use(*this);
  GStack->SetSendTimeout(use.Handle(), AMSec);
}

void TOvSocketHandle::SetReceiveTimeout(int32_t AMSec) {
  // An unchanged value saves the system call. The cache is written after the call, so a setting
  // that raised is tried again next time.
  if (AMSec == ReceiveTimeout()) {
    return;
  }
  THandleUse use(*this);
  GStack->SetReceiveTimeout(use.Handle(), AMSec);
  FReceiveTimeout.store(AMSec, std::memory_order_relaxed);
}

void TOvSocketHandle::SetLoopBack(bool AValue) {
  THandleUse use(*this);
  GStack->SetLoopback(use.Handle(), AValue, FIPVersion);
}

void TOvSocketHandle::SetMulticastTTL(uint8_t AValue) {
  THandleUse use(*this);
  GStack->SetMulticastTTL(use.Handle(), AValue, FIPVersion);
}

void TOvSocketHandle::SetTTL(int32_t AValue) {
  // IPv4 and IPv6 keep this limit in separate options at separate levels, so the choice has to
  // match the version the socket was made with.
  if (FIPVersion == TOvIPVersion::verIPv6) {
    SetSockOpt(Ov_IPPROTO_IPv6, Ov_IPV6_UNICAST_HOPS, AValue);
  } else {
    SetSockOpt(Ov_IPPROTO_IP, Ov_IP_TTL, AValue);
  }
}

void TOvSocketHandle::SetNagleOpt(bool AEnabled) {
  if (HandleAllocated() && SocketType() == Ov_SOCK_STREAM) {
    // The option disables the algorithm, hence the inverted value: enabling Nagle writes
    // Ov_SO_False.
    SetSockOpt(Ov_IPPROTO_TCP, Ov_TCP_NODELAY, AEnabled ? Ov_SO_False : Ov_SO_True);
  }
}

void TOvSocketHandle::SetBroadcastFlag(bool AEnabled) {
  SetSockOpt(Ov_SOL_SOCKET, Ov_SO_BROADCAST, AEnabled ? Ov_SO_True : Ov_SO_False);
}

void TOvSocketHandle::BroadcastEnabledChanged() { SetBroadcastFlag(FBroadcastEnabled); }

void TOvSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) {
    return;
  }
  FBroadcastEnabled = AValue;
  if (HandleAllocated()) {
    BroadcastEnabledChanged();
  }
}

void TOvSocketHandle::SetUseNagle(bool AValue) {
  if (AValue == FUseNagle) {
    return;
  }
  FUseNagle = AValue;
  SetNagleOpt(AValue);
}

void TOvSocketHandle::SetIPVersion(TOvIPVersion AValue) {
  // Repeating the current version is accepted even with a socket allocated; only a real change is
  // refused then, because a socket's address family is fixed when it is created.
  if (AValue == FIPVersion) {
    return;
  }
  if (HandleAllocated()) {
    throw EOvCannotSetIPVersionWhenConnected(LoadResString(RSCannotSetIPVersionWhenConnected));
  }
  FIPVersion = AValue;
}

// Copies addresses, ports and IP version only. The socket stays with the source, and this binding
// keeps its own socket, options and port range; a source of another class is left to the base.
void TOvSocketHandle::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TOvSocketHandle*>(ASource);
  if (source == nullptr) {
    TCollectionItem::Assign(ASource);
    return;
  }
  FIP = source->FIP;
  FPort = source->FPort;
  FPeerIP = source->FPeerIP;
  FPeerPort = source->FPeerPort;
  FIPVersion = source->FIPVersion;
}

// --- TOvSocketHandles

TOvSocketHandles::TOvSocketHandles(TPersistent* AOwner)
    : TOwnedCollection(AOwner, TCollectionItemClass::Of<TOvSocketHandle>()) {}

TOvSocketHandle* TOvSocketHandles::Add() {
  auto* binding = static_cast<TOvSocketHandle*>(TOwnedCollection::Add());
  binding->SetPort(FDefaultPort);
  return binding;
}

TOvSocketHandle* TOvSocketHandles::BindingByHandle(TOvStackSocketHandle AHandle) const {
  // Runs from last to first, so a search for Ov_INVALID_SOCKET finds the last binding that has no
  // socket.
  for (int32_t i = Count() - 1; i >= 0; --i) {
    if (auto* binding = GetItem(i); binding->Handle() == AHandle) {
      return binding;
    }
  }
  return nullptr;
}

TOvSocketHandle* TOvSocketHandles::GetItem(int32_t AIndex) const {
  // The cast relies on the item class that the constructor gives to the base collection.
  return static_cast<TOvSocketHandle*>(TOwnedCollection::Items(AIndex));
}

void TOvSocketHandles::SetItem(int32_t AIndex, TOvSocketHandle* AValue) { TOwnedCollection::SetItems(AIndex, AValue); }

}  // namespace ovry
