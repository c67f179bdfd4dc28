#include "ovry/iohandlers/OvIOHandlerStack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvSocketErrors.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/rtl/Exception.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

namespace {

// RFC 8305's "Connection Attempt Delay": the next address is tried this long after the previous
// attempt started while that one is still pending.
constexpr auto AttemptDelay = std::chrono::milliseconds(250);

// Keeps a SIGPIPE raised on this thread from reaching the process while it lives: sendfile, unlike
// the stack's sends, has no flag to suppress it.
class TSigPipeGuard {
public:
  TSigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &FOldMask);
    sigset_t pending;
    sigpending(&pending);
    FWasPending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~TSigPipeGuard() {
    sigset_t pending;
    sigpending(&pending);
    if (!FWasPending && sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec none{0, 0};
      sigtimedwait(&pipe, nullptr, &none);  // take the one this thread raised
    }
    pthread_sigmask(SIG_SETMASK, &FOldMask, nullptr);
  }
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
  sigset_t FOldMask{};
  bool FWasPending = false;
};

// Whether the process ignores SIGPIPE (as servers commonly set it at start): a sendfile to a peer
// that has gone then cannot end the process, and the signal mask need not be changed around it.
bool SigPipeIgnored() {
  struct sigaction current {};
  return ::sigaction(SIGPIPE, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// Sends the whole file over the connected socket with sendfile; returns the bytes sent. A file
// that shrinks meanwhile ends the transfer early. Raises what RaiseFileOpenError raises when the
// file cannot be opened (EOvFileNotFound for a missing one) and EOvSocketError when the socket fails.
int64_t ServeFile(int32_t ASocket, const std::string& AFileName, int64_t AByteCount) {
  const int file = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    RaiseFileOpenError(AFileName, errno);
  }
  struct stat info {};
  off_t offset = 0;
  int error = ::fstat(file, &info) == 0 ? 0 : errno;
  const off_t end = AByteCount >= 0 ? std::min<off_t>(info.st_size, AByteCount) : info.st_size;
  {
    std::optional<TSigPipeGuard> guard;
    if (!SigPipeIgnored()) {
      guard.emplace();
    }
    while (error == 0 && offset < end) {
      const ssize_t sent = ::sendfile(ASocket, file, &offset, static_cast<size_t>(end - offset));
      if (sent < 0 && errno != EINTR) {
        error = errno;
      } else if (sent == 0) {
        break;
      }
    }
  }
  ::close(file);
  if (error != 0) {
    GStack->RaiseSocketError(SocketErrorFromErrno(error));
  }
  return offset;
}

// The connect time-out while a user interface is kept alive and none was set, and the longest
// wait between two keep-alive runs during a connect.
constexpr int32_t KeepAliveConnectTimeout = 120000;
constexpr int64_t ConnectWaitSlice = 125;

bool IsDisconnectError(int32_t ACode) {
  return ACode == Ov_WSAESHUTDOWN || ACode == Ov_WSAECONNABORTED || ACode == Ov_WSAECONNRESET;
}

// Registered while the library starts (this unit is linked whenever a socket handler is used).
const bool GStackIOHandlerRegistered = (TOvIOHandlerStack::RegisterAsDefault(), true);

}  // namespace

TOvIOHandlerStack::TOvIOHandlerStack(TComponent* AOwner) : TOvIOHandlerSocket(AOwner) { (void)GStackIOHandlerRegistered; }

void TOvIOHandlerStack::RegisterAsDefault() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetDefaultClass(TOvIOHandlerClass::Of<TOvIOHandlerStack>());
    TOvServeFileProc none = nullptr;
    GServeFileProc.compare_exchange_strong(none, &ServeFile);
  });
}

bool TOvIOHandlerStack::Connected() {
  try {
    if (InputBufferIsEmpty()) {
      ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, Ov_TimeoutPoll, /*ARaiseExceptionOnTimeout=*/false);
    }
    return TOvIOHandlerSocket::Connected();
  } catch (const EOvSocketError& E) {
    if (IsDisconnectError(E.LastError())) {
      return false;
    }
    throw;
  }
}

void TOvIOHandlerStack::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected = !BindingAllocated();
  if (ClosedGracefully()) {
    if (BindingAllocated()) {
      Close();
      DoStatus(TOvStatus::ostDisconnected);
    }
    disconnected = true;
  }
  if (disconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
    RaiseConnClosedGracefully();
  }
}

bool TOvIOHandlerStack::Readable(int32_t AMSec) {
  if (FBinding == nullptr) {
    RaiseConnClosedGracefully();
  }
  return FBinding->Readable(AMSec);
}

int32_t TOvIOHandlerStack::ReadDataFromSource(TOvBytes& VBuffer) {
  Assert(FBinding != nullptr, "the I/O handler has no binding");
  return ClosedMeanwhileAsClose(FBinding->Receive(VBuffer));
}

int32_t TOvIOHandlerStack::ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) {
  Assert(FBinding != nullptr, "the I/O handler has no binding");
  return ClosedMeanwhileAsClose(FBinding->Receive(VData, ALength));
}

int32_t TOvIOHandlerStack::ClosedMeanwhileAsClose(int32_t AReceived) {
  if (AReceived >= 0) {
    return AReceived;
  }
  if (!FBinding->HandleAllocated()) {
    return 0;
  }
  if (FBinding->ReceiveTimeout() > 0 && GStack->LastError() == Ov_WSAEWOULDBLOCK) {
    FReceiveTimedOut.store(true, std::memory_order_relaxed);
  }
  return AReceived;
}

bool TOvIOHandlerStack::ReceiveWaitsItself(int32_t ATimeout) {
  if (ATimeout == Ov_TimeoutPoll || TOvAntiFreezeBase::ShouldUse() || FBinding == nullptr || !FBinding->HandleAllocated()) {
    return false;
  }
  // A time-out a little longer than asked is kept (a deadline that has just moved on by a
  // millisecond would otherwise cost a system call per receive); a shorter one never is.
  const int32_t wanted = ATimeout > 0 ? ATimeout : 0;
  const int32_t current = FBinding->ReceiveTimeout();
  const bool fits = wanted == 0 ? current == 0 : current >= wanted && current - wanted <= wanted / 64;
  if (!fits) {
    try {
      FBinding->SetReceiveTimeout(wanted);
    } catch (const EOvSocketError&) {
      return false;  // closed meanwhile: the readability wait reports it
    }
  }
  return true;
}

int32_t TOvIOHandlerStack::CheckForError(int32_t AErrorCode) {
  if (AErrorCode < 0 && FReceiveTimedOut.exchange(false, std::memory_order_relaxed)) {
    return Ov_WSAETIMEDOUT;
  }
  return TOvIOHandlerSocket::CheckForError(AErrorCode);
}

int32_t TOvIOHandlerStack::WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  Assert(FBinding != nullptr, "the I/O handler has no binding");
  return FBinding->Send(ABuffer.data() + AOffset, ALength);  // the caller checked the range
}

void TOvIOHandlerStack::ConnectClient() {
  TOvCustomTransparentProxy* proxy = TransparentProxyField();
  const bool viaProxy = proxy != nullptr && proxy->Enabled();
  const std::string host = WithoutIPv6Brackets(viaProxy ? proxy->Host() : Host());
  const uint16_t port = viaProxy ? proxy->Port() : static_cast<uint16_t>(Port());
  const TOvIPVersion version = viaProxy ? proxy->IPVersion() : IPVersion();

  TAddresses addresses;
  if (GStack->IsIP(host)) {
    addresses = {{host, TOvIPVersion::verIPv4}};
  } else if (!MakeCanonicalIPv6Address(host).empty()) {
    addresses = {{host, TOvIPVersion::verIPv6}};  // an IPv6 literal goes over IPv6 whatever IPVersion says
  } else {
    DoStatus(TOvStatus::ostResolving, {host});
    addresses = HappyEyeballs() ? Interleaved(GStack->ResolveHostAddresses(host))
                                : TAddresses{{GStack->ResolveHost(host, version), version}};
  }
  if (addresses.size() > 1) {
    ConnectToFirstAnswering(addresses, port);
  } else {
    PrepareClientSocket(*FBinding, addresses.front().second);
    FBinding->SetPeer(addresses.front().first, port, addresses.front().second);
    DoStatus(TOvStatus::ostConnecting, {FBinding->PeerIP()});
    if (ConnectTimeout() > 0) {
      ConnectWithTimeout(ConnectTimeout());
    } else if (TOvAntiFreezeBase::ShouldUse()) {
      ConnectWithTimeout(KeepAliveConnectTimeout);  // a waiting user interface must be kept alive
    } else {
      FBinding->Connect();
    }
  }
  if (viaProxy) {
    proxy->Connect(this, Host(), static_cast<uint16_t>(Port()), IPVersion());
  }
}

TOvIOHandlerStack::TAddresses TOvIOHandlerStack::Interleaved(const TAddresses& AAddresses) {
  TAddresses first;
  TAddresses other;
  for (const auto& address : AAddresses) {
    (address.second == AAddresses.front().second ? first : other).push_back(address);
  }
  TAddresses result;
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) {
      result.push_back(first[i]);
    }
    if (i < other.size()) {
      result.push_back(other[i]);
    }
  }
  return result;
}

// One connect attempt of ConnectToFirstAnswering: its own binding and the thread connecting it.
struct TOvIOHandlerStack::TAttempt {
  std::unique_ptr<TOvSocketHandle> Binding;
  std::unique_ptr<TOvConnectThread> Thread;
};

void TOvIOHandlerStack::Close() {
  {
    const std::lock_guard guard(FAttemptsLock);
    if (FAttempts != nullptr) {
      FClosedWhileConnecting = true;
      for (TAttempt& attempt : *FAttempts) {
        attempt.Binding->CloseSocket();
      }
      FAttemptsWake->SetEvent();
    }
  }
  TOvIOHandlerSocket::Close();
}

void TOvIOHandlerStack::ConnectToFirstAnswering(const TAddresses& AAddresses, uint16_t APort) {
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto started = now();
  const bool limited = ConnectTimeout() > 0;
  const auto deadline = started + std::chrono::milliseconds(limited ? ConnectTimeout() : 0);
  TEvent ended(false, false);  // set by every attempt's thread as it ends, and by a close
  std::vector<TAttempt> attempts;
  // The attempts are shown to Close while this runs; every change to them holds FAttemptsLock.
  {
    const std::lock_guard guard(FAttemptsLock);
    FAttempts = &attempts;
    FAttemptsWake = &ended;
    FClosedWhileConnecting = !Opened();  // a close that came before this began
  }
  struct THideAttempts {
    TOvIOHandlerStack& Handler;
    ~THideAttempts() {
      const std::lock_guard guard(Handler.FAttemptsLock);
      Handler.FAttempts = nullptr;
      Handler.FAttemptsWake = nullptr;
    }
  } hideAttempts{*this};
  // Closing a binding ends its pending connect at once; the thread is then joined as it goes.
  const auto endAll = [this, &attempts] {
    const std::lock_guard guard(FAttemptsLock);
    for (TAttempt& attempt : attempts) {
      attempt.Binding->CloseSocket();
    }
    attempts.clear();
  };
  const auto raiseIfClosed = [this] {
    if (FClosedWhileConnecting) {
      GStack->RaiseSocketError(Ov_WSAECONNABORTED);
    }
  };
  std::exception_ptr lastError;
  size_t next = 0;
  auto nextStart = started;
  try {
    for (;;) {
      {
        const std::lock_guard guard(FAttemptsLock);
        raiseIfClosed();
      }
      if (next < AAddresses.size() && (now() >= nextStart || attempts.empty())) {
        const auto& [ip, version] = AAddresses[next++];
        nextStart = now() + AttemptDelay;
        auto binding = std::make_unique<TOvSocketHandle>();
        try {
          PrepareClientSocket(*binding, version);
        } catch (...) {
          lastError = std::current_exception();  // a local address of the other version, say
          continue;
        }
        binding->SetPeer(ip, APort, version);
        DoStatus(TOvStatus::ostConnecting, {ip});
        const std::lock_guard guard(FAttemptsLock);
        raiseIfClosed();  // the new binding is not yet where a close finds it
        std::unique_ptr<TOvConnectThread> thread = TThread::Make<TOvConnectThread>(binding.get(), &ended);
        attempts.push_back({std::move(binding), std::move(thread)});
      }
      for (size_t i = 0; i < attempts.size();) {
        if (!attempts[i].Thread->Done()) {
          ++i;
          continue;
        }
        attempts[i].Thread->WaitFor();
        const std::lock_guard guard(FAttemptsLock);
        try {
          attempts[i].Thread->CheckForConnectError();
        } catch (...) {
          lastError = std::current_exception();
          attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        // Under the lock: a close either came before, and ends this connect, or comes after the
        // socket is in the binding, where it closes it.
        raiseIfClosed();
        TAttempt winner = std::move(attempts[i]);
        attempts.erase(attempts.begin() + static_cast<std::ptrdiff_t>(i));
        endAll();
        FBinding->TakeSocket(*winner.Binding);
        return;
      }
      if (attempts.empty() && next >= AAddresses.size()) {
        if (lastError != nullptr) {
          std::rethrow_exception(lastError);
        }
        throw EOvConnectException("");
      }
      if (limited && now() >= deadline) {
        endAll();
        throw EOvConnectTimeout(LoadResString(RSConnectTimeout));
      }
      auto wake = next < AAddresses.size() ? nextStart : now() + std::chrono::hours(1);
      if (limited) {
        wake = std::min(wake, deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now()).count();
      if (wait > 0 && !attempts.empty()) {
        ended.WaitFor(static_cast<uint32_t>(wait));
      }
    }
  } catch (...) {
    endAll();
    throw;
  }
}

void TOvIOHandlerStack::ConnectWithTimeout(int32_t ATimeout) {
  const auto thread = TThread::Make<TOvConnectThread>(FBinding.get());
  if (WaitForConnect(*thread, ATimeout)) {
    thread->WaitFor();
    thread->CheckForConnectError();
    return;
  }
  thread->Terminate();
  Close();  // shuts the socket down, which ends the pending connect at once
  thread->WaitFor();
  throw EOvConnectTimeout(LoadResString(RSConnectTimeout));
}

bool TOvIOHandlerStack::WaitForConnect(TOvConnectThread& AThread, int32_t ATimeout) {
  if (!TOvAntiFreezeBase::ShouldUse()) {
    return AThread.WaitForDone(static_cast<uint32_t>(ATimeout));
  }
  const int64_t slice = std::min<int64_t>(GAntiFreeze.load()->IdleTimeOut(), ConnectWaitSlice);
  for (int64_t left = ATimeout; left > 0 && !AThread.Done(); left -= slice) {
    if (AThread.WaitForDone(static_cast<uint32_t>(std::min<int64_t>(left, slice)))) {
      return true;
    }
    TOvAntiFreezeBase::DoProcess(/*AIdle=*/true, /*AOverride=*/false);
  }
  return AThread.Done();
}

TOvConnectThread::TOvConnectThread(TOvSocketHandle* ABinding, TEvent* AEnded)
    : TThread(false), FBinding(ABinding), FEnded(AEnded) {}

TOvConnectThread::~TOvConnectThread() { TerminateAndJoin(); }

void TOvConnectThread::Execute() {
  try {
    FBinding->Connect();
  } catch (...) {
    FConnectException = std::current_exception();
    FExceptionOccured = true;
  }
  FDone.store(true, std::memory_order_release);
  FDoneEvent.SetEvent();
  if (FEnded != nullptr) {
    FEnded->SetEvent();
  }
}

bool TOvConnectThread::WaitForDone(uint32_t ATimeoutMS) {
  return FDoneEvent.WaitFor(ATimeoutMS) == TWaitResult::wrSignaled && Done();
}

void TOvConnectThread::CheckForConnectError() {
  Assert(Done(), "the connect has not ended yet");
  if (!FExceptionOccured) {
    return;
  }
  std::exception_ptr error = std::move(FConnectException);
  FConnectException = nullptr;
  if (error == nullptr) {
    throw EOvConnectException("");
  }
  std::rethrow_exception(error);
}

}  // namespace ovry
