#include "ovry/iohandlers/OvIOHandlerStack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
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

// Sends the whole file over the connected socket with sendfile; returns the bytes sent. A file
// that shrinks meanwhile ends the transfer early. Raises EOvFileNotFound when the file cannot be
// opened and EOvSocketError when the socket fails.
int64_t ServeFile(int32_t ASocket, const std::string& AFileName) {
  const int file = ::open(AFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    throw EOvFileNotFound(LoadResFormat(RSFileNotFound, {AFileName}));
  }
  struct stat info {};
  off_t offset = 0;
  int error = ::fstat(file, &info) == 0 ? 0 : errno;
  {
    TSigPipeGuard guard;
    while (error == 0 && offset < info.st_size) {
      const ssize_t sent = ::sendfile(ASocket, file, &offset, static_cast<size_t>(info.st_size - offset));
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
      ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, 0, /*ARaiseExceptionOnTimeout=*/false);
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
  if (disconnected && ARaiseExceptionIfDisconnected && (InputBufferIsEmpty() || AIgnoreBuffer)) {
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
  if (ATimeout == 0 || TOvAntiFreezeBase::ShouldUse() || FBinding == nullptr || !FBinding->HandleAllocated()) {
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
  return FBinding->Send(ABuffer, AOffset, ALength);
}

void TOvIOHandlerStack::ConnectClient() {
  TOvIOHandlerSocket::ConnectClient();
  TOvCustomTransparentProxy* proxy = TransparentProxyField();
  const bool viaProxy = proxy != nullptr && proxy->Enabled();
  const std::string host = viaProxy ? proxy->Host() : Host();
  const uint16_t port = viaProxy ? proxy->Port() : static_cast<uint16_t>(Port());
  const TOvIPVersion version = viaProxy ? proxy->IPVersion() : IPVersion();

  const bool literal = version == TOvIPVersion::verIPv4 ? GStack->IsIP(host) : !MakeCanonicalIPv6Address(host).empty();
  std::string address = host;
  if (!literal) {
    DoStatus(TOvStatus::ostResolving, {host});
    address = GStack->ResolveHost(host, version);
  }
  FBinding->SetPeer(address, port, version);
  DoStatus(TOvStatus::ostConnecting, {FBinding->PeerIP()});

  if (ConnectTimeout() > 0) {
    ConnectWithTimeout(ConnectTimeout());
  } else if (TOvAntiFreezeBase::ShouldUse()) {
    ConnectWithTimeout(KeepAliveConnectTimeout);  // a waiting user interface must be kept alive
  } else {
    FBinding->Connect();
  }
  if (viaProxy) {
    proxy->Connect(this, Host(), static_cast<uint16_t>(Port()), IPVersion());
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

TOvConnectThread::TOvConnectThread(TOvSocketHandle* ABinding) : TThread(false), FBinding(ABinding) {}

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
