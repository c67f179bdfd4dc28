#include "ovry/iohandlers/OvIOHandlerSocket.h"

#include <mutex>
#include <typeinfo>

#include "ovry/iohandlers/OvIOHandlerErrors.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/rtl/Exception.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

namespace {

// The cut comes before the trimming, so leading blanks count towards the limit.
constexpr size_t MaxPortTextLength = 255;

// The port in APortText (blanks trimmed), or ADefault when it is no number from 0 to 65535.
int32_t PortFromText(std::string_view APortText, uint16_t ADefault) {
  const std::string_view text = OvryTrim(APortText.substr(0, MaxPortTextLength));
  // The fallback of -1 fails the range check, so unreadable text and "70000" both end as ADefault.
  // "0" is accepted, and Open then does not connect.
  const int64_t port = OvryStrToInt64(text, -1);
  return port >= 0 && port <= 65535 ? static_cast<int32_t>(port) : ADefault;
}

}  // namespace

TOvIOHandlerSocket::TOvIOHandlerSocket(TComponent* AOwner) : TOvIOHandler(AOwner) {}

TOvIOHandlerSocket::~TOvIOHandlerSocket() {
  // Done first, while the binding and the base part of the handler still exist.
  SetTransparentProxy(nullptr);
  FBinding.reset();  // closes the socket; the base destructor then tells the intercept chain
}

void TOvIOHandlerSocket::Open() {
  TOvIOHandler::Open();
  // The TOvSocketHandle object is reused, so a pointer obtained from Binding() stays the same
  // across repeated Opens.
  if (FBinding != nullptr) {
    FBinding->CloseSocket();  // a socket left open by an earlier connection is not leaked
    FBinding->Reset(true);
  } else {
    FBinding = std::make_unique<TOvSocketHandle>();
  }
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  if (!Host().empty() && Port() > 0) {
    ConnectClient();
  }
}

void TOvIOHandlerSocket::Close() {
  if (FBinding != nullptr) {
    FBinding->CloseSocket();
  }
  TOvIOHandler::Close();
}

// Unread input keeps this true after the socket is gone, so a reader can still drain what arrived
// before the close.
bool TOvIOHandlerSocket::Connected() { return (BindingAllocated() && TOvIOHandler::Connected()) || !InputBufferIsEmpty(); }

void TOvIOHandlerSocket::AfterAccept() {
  TOvIOHandler::AfterAccept();
  if (FBinding != nullptr) {
    // Overwrites the configured version, so a later client connect by this handler uses the
    // accepted socket's version too.
    FIPVersion = FBinding->IPVersion();
  }
}

int64_t TOvIOHandlerSocket::WriteFile(const std::string& AFile, bool AEnableTransferFile, int64_t AByteCount) {
  const std::lock_guard guard(FWriteLock);
  if (!FileToSendExists(AFile)) {
    return 0;
  }
  const TOvServeFileProc serveFile = GServeFileProc.load();
  if (serveFile != nullptr && AEnableTransferFile && !WriteBufferingActive() && Intercept() == nullptr &&
      BindingAllocated()) {
    return FBinding->ServeFile(serveFile, AFile, AByteCount);
  }
  return StreamFile(AFile, AByteCount);
}

bool TOvIOHandlerSocket::BindingAllocated() const { return FBinding != nullptr && FBinding->HandleAllocated(); }

std::string TOvIOHandlerSocket::GetDestination() const {
  if (Port() <= 0 || Port() == FDefaultPort) {
    return Host();
  }
  // A colon in the host marks an IPv6 address. With default port 80, "::1" and port 8080 give
  // "[::1]:8080", while port 80 gives plain "::1".
  const bool bracket = Host().find(':') != std::string::npos;
  return (bracket ? "[" + Host() + "]" : Host()) + ":" + std::to_string(Port());
}

void TOvIOHandlerSocket::SetDestination(const std::string& AValue) {
  if (AValue.find(':') == std::string::npos) {
    return;
  }
  // The colon check above also rules out empty text, which front() must not be called on.
  if (AValue.front() == '[') {
    const auto close = AValue.find(']');
    if (close != std::string::npos) {
      const std::string rest = AValue.substr(close + 1);
      // For "[::1]:8080" the bracket closes at index 4, so the host is the 3 characters from index
      // 1 and the rest is ":8080". A rest that does not start with a colon gives the default port.
      SetHost(AValue.substr(1, close - 1));
      SetPort(rest.empty() || rest.front() != ':' ? FDefaultPort : PortFromText(std::string_view(rest).substr(1), FDefaultPort));
      return;
    }
  }
  const auto colon = AValue.rfind(':');
  // First and last colon differ when there are at least two of them.
  if (AValue.find(':') != colon) {
    SetHost(AValue);  // an IPv6 address without brackets carries no port
    SetPort(FDefaultPort);
    return;
  }
  SetHost(AValue.substr(0, colon));
  SetPort(PortFromText(std::string_view(AValue).substr(colon + 1), FDefaultPort));
}

TOvReuseSocket TOvIOHandlerSocket::ReuseSocket() const {
  return FBinding != nullptr ? FBinding->ReuseSocket() : FReuseSocket;
}

void TOvIOHandlerSocket::SetReuseSocket(TOvReuseSocket AValue) {
  // Stored even when a binding exists, because PrepareClientSocket applies the field, not the
  // binding's value, to each socket it prepares.
  FReuseSocket = AValue;
  if (FBinding != nullptr) {
    FBinding->SetReuseSocket(AValue);
  }
}

bool TOvIOHandlerSocket::UseNagle() const { return FBinding != nullptr ? FBinding->UseNagle() : FUseNagle; }

void TOvIOHandlerSocket::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (FBinding != nullptr) {
    FBinding->SetUseNagle(AValue);
  }
}

TOvCustomTransparentProxy* TOvIOHandlerSocket::GetTransparentProxy() {
  if (FTransparentProxy == nullptr) {
    FTransparentProxy = new TOvSocksInfo(this);  // svNoSocks: not enabled
    // Records that the handler created this proxy itself, which SetTransparentProxy needs when the
    // proxy is replaced.
    FImplicitTransparentProxy = true;
  }
  return FTransparentProxy;
}

void TOvIOHandlerSocket::SetTransparentProxy(TOvCustomTransparentProxy* AProxy) {
  SetHeldTransparentProxy(*this, FTransparentProxy, FImplicitTransparentProxy, AProxy);
}

TOvIOHandlerSocket::TProxyDetach::TProxyDetach(TOvIOHandlerSocket& AHandler)
    : FHandler(AHandler), FProxy(AHandler.FTransparentProxy), FImplicit(AHandler.FImplicitTransparentProxy) {
  // The initializer list has already saved both values. With the field null, ConnectClient sees no
  // proxy and takes FIPVersion.
  FHandler.FTransparentProxy = nullptr;
  FHandler.FImplicitTransparentProxy = false;
}

TOvIOHandlerSocket::TProxyDetach::~TProxyDetach() {
  // Writes the fields directly instead of calling SetTransparentProxy, so the same object returns
  // with no release or copy of settings.
  FHandler.FTransparentProxy = FProxy;
  FHandler.FImplicitTransparentProxy = FImplicit;
}

void TOvIOHandlerSocket::ConnectClient() {
  // Through an enabled proxy the socket goes to the proxy, so it takes the proxy's IP version.
  const bool viaProxy = FTransparentProxy != nullptr && FTransparentProxy->Enabled();
  PrepareClientSocket(*FBinding, viaProxy ? FTransparentProxy->IPVersion() : FIPVersion);
}

// The order matters: the IP version must be known before the socket is allocated, and address,
// port range and reuse must be set before Bind to affect it. The events receive the handler, not
// ABinding, which may be a binding other than FBinding when several addresses are tried.
void TOvIOHandlerSocket::PrepareClientSocket(TOvSocketHandle& ABinding, TOvIPVersion AIPVersion) {
  DoBeforeBind();
  ABinding.SetIPVersion(AIPVersion);
  ABinding.AllocateSocket(Ov_SOCK_STREAM, 0);
  DoSocketAllocated();
  // With no local address configured, the binding keeps the one it already has.
  if (!FBoundIP.empty()) {
    ABinding.SetIP(FBoundIP);
  }
  ABinding.SetPort(FBoundPort);
  ABinding.SetClientPortMin(FBoundPortMin);
  ABinding.SetClientPortMax(FBoundPortMax);
  ABinding.SetReuseSocket(FReuseSocket);
  ABinding.Bind();
  ABinding.SetUseNagle(FUseNagle);
  DoAfterBind();
}

void TOvIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) {
    OnBeforeBind(this);
  }
}

void TOvIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TOvIOHandlerSocket::DoSocketAllocated() {
  if (OnSocketAllocated) {
    OnSocketAllocated(this);
  }
}

bool TOvIOHandlerSocket::SourceIsAvailable() { return BindingAllocated(); }

int32_t TOvIOHandlerSocket::CheckForError(int32_t AErrorCode) {
  // The listed codes come back to the caller as ordinary results, so a lost connection or a
  // time-out can be handled without an exception.
  return GStack->CheckForSocketError(AErrorCode,
                                     {Ov_WSAESHUTDOWN, Ov_WSAECONNABORTED, Ov_WSAECONNRESET, Ov_WSAETIMEDOUT});
}

void TOvIOHandlerSocket::RaiseError(int32_t AError) { GStack->RaiseSocketError(AError); }

void TOvIOHandlerSocket::Notification(TComponent* AComponent, TOperation AOperation) {
  // Drops the pointer when the proxy is destroyed before the handler; otherwise the next connect
  // or the destructor would use a dead object. The flag goes too, so a proxy set later is not
  // taken for an implicit one.
  if (AOperation == TOperation::opRemove && AComponent == FTransparentProxy) {
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
  }
  TOvIOHandler::Notification(AComponent, AOperation);
}

}  // namespace ovry
