/*
 * Keeps the connection settings in the client and passes them to whichever I/O handler is
 * attached, so they can be set before a handler exists and outlast its replacement. Setters write
 * the client's field and the current handler together; SetIOHandler and OpenHandler copy the whole
 * set again. Connect checks its preconditions, makes a default handler if there is none, and opens
 * it. On failure it closes the handler and drops it if it is managed, then passes the first error
 * on.
 */
#include "ovry/tcp/OvTCPClient.h"

#include <utility>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

// Stores AValue as the client's setting and, when the client has a handler of the setting's
// kind (ATarget), sets it there too through ASetter.
template <class TTarget, class TValue, class TParam>
void Mirror(TValue& AField, TValue AValue, TTarget* ATarget, void (TTarget::*ASetter)(TParam)) {
  // AValue is moved from here, so the handler must be given AField afterwards. Without a handler
  // the value waits in the field until one is attached.
  AField = std::move(AValue);
  if (ATarget != nullptr) {
    (ATarget->*ASetter)(AField);
  }
}

// The one of a handler's overloaded setters that takes TParam.
template <class TParam, class TTarget>
constexpr auto SetterOf(void (TTarget::*ASetter)(TParam)) {
  // Naming TParam at the call selects one overload; the bare address of an overloaded setter would
  // leave the compiler unable to deduce the type.
  return ASetter;
}

// The same for a handler's event member.
template <class TTarget, class TValue>
void Mirror(TValue& AField, TValue AValue, TTarget* ATarget, TValue TTarget::*AMember) {
  AField = std::move(AValue);
  if (ATarget != nullptr) {
    ATarget->*AMember = AField;
  }
}

}  // namespace

TOvTCPClientCustom::TOvTCPClientCustom(TComponent* AOwner) : TOvTCPConnection(AOwner) {}

void TOvTCPClientCustom::Connect() {
  if (Connected()) {
    throw EOvAlreadyConnected(LoadResString(RSAlreadyConnected));
  }
  // Host and port are checked before a handler is created, so a call refused for either one does
  // not leave a new handler attached.
  if (FHost.empty()) {
    throw EOvHostRequired("A Host is required");
  }
  if (FPort == 0) {
    throw EOvPortRequired("A Port is required");
  }
  if (IOHandler() == nullptr) {
    SetIOHandler(MakeImplicitClientHandler());
    // The managed mark decides the failure path below: a managed handler is detached, and the next
    // Connect makes a new one, while a handler supplied by the caller stays attached after being
    // closed.
    SetManagedIOHandler(true);
    IOHandler()->OnStatus = OnStatus;
  }
  try {
    OpenHandler();
  } catch (...) {
    if (IOHandler() != nullptr) {
      try {
        IOHandler()->Close();
      } catch (...) {
        // the connect's own failure is the one to report
      }
      if (ManagedIOHandler()) {
        SetIOHandler(nullptr);
      }
    }
    // Rethrows the exception from OpenHandler, not one raised by Close, because the inner catch
    // has already finished with that.
    throw;
  }
}

void TOvTCPClientCustom::OpenHandler() {
  TOvIOHandler* handler = IOHandler();
  if (!FDestination.empty()) {
    handler->SetDestination(FDestination);
  }
  // These values are written again although SetIOHandler copied them, so a handler kept from an
  // earlier connection starts from the client's current settings. They must be in place before
  // Open, which uses them.
  handler->SetPort(FPort);
  handler->SetHost(FHost);
  handler->SetConnectTimeout(FConnectTimeout);
  handler->SetReadTimeout(FReadTimeout);
  CopySocketSettings();
  handler->Open();
  if (handler->Intercept() != nullptr) {
    handler->Intercept()->Connect(this);
  }
  DoStatus(TOvStatus::ostConnected);  // its text (RSStatusConnected) takes no argument
  // Runs last, with the connection open and the intercept informed. An exception from the event
  // still counts as a failed Connect, and the handler is closed.
  DoOnConnected();
}

void TOvTCPClientCustom::Connect(const std::string& AHost) {
  SetHost(AHost);
  Connect();
}

void TOvTCPClientCustom::Connect(const std::string& AHost, uint16_t APort) {
  SetHost(AHost);
  SetPort(APort);
  // Goes through the Connect without arguments, so a descendant that overrides it, such as one
  // that starts a thread, also takes effect for this form. The host and port stay stored for later
  // calls.
  Connect();
}

std::string TOvTCPClientCustom::ConnectAndGetAll() {
  // Stands outside TryFinally because a failed Connect cleans up after itself. Once connected,
  // Disconnect runs whether the read returns or throws.
  Connect();
  return TryFinally([this] { return IOHandler()->AllData(); }, [this] { Disconnect(); });
}

void TOvTCPClientCustom::SetIOHandler(TOvIOHandler* AValue) {
  // The base call comes first so that IOHandler() and Socket() below refer to the new handler.
  // Passing null only detaches; the settings remain in the client's fields.
  TOvTCPConnection::SetIOHandler(AValue);
  if (IOHandler() == nullptr) {
    return;
  }
  IOHandler()->SetPort(FPort);
  IOHandler()->SetHost(FHost);
  IOHandler()->SetConnectTimeout(FConnectTimeout);
  IOHandler()->SetReadTimeout(FReadTimeout);
  CopySocketSettings();
}

void TOvTCPClientCustom::CopySocketSettings() {
  TOvIOHandlerSocket* socket = Socket();
  // A handler that is not socket-based has none of these settings, so nothing is copied and the
  // fields keep their values.
  if (socket == nullptr) {
    return;
  }
  socket->SetBoundIP(FBoundIP);
  socket->SetBoundPort(FBoundPort);
  socket->SetBoundPortMin(FBoundPortMin);
  socket->SetBoundPortMax(FBoundPortMax);
  socket->SetIPVersion(FIPVersion);
  socket->SetHappyEyeballs(FHappyEyeballs);
  socket->SetReuseSocket(FReuseSocket);
  socket->SetUseNagle(FUseNagle);
  socket->OnBeforeBind = FOnBeforeBind;
  socket->OnAfterBind = FOnAfterBind;
  socket->OnSocketAllocated = FOnSocketAllocated;
}

TOvIOHandler* TOvTCPClientCustom::MakeImplicitClientHandler() {
  // Registration comes before the request for a default handler, so that there is a default to
  // create.
  TOvIOHandlerStack::RegisterAsDefault();
  return TOvIOHandler::MakeDefaultIOHandler(this);
}

void TOvTCPClientCustom::DoOnConnected() {
  if (OnConnected) {
    OnConnected(this);
  }
}

void TOvTCPClientCustom::SetHost(const std::string& AValue) {
  Mirror(FHost, AValue, IOHandler(), &TOvIOHandler::SetHost);
}

void TOvTCPClientCustom::SetPort(uint16_t AValue) {
  Mirror(FPort, AValue, IOHandler(), &TOvIOHandler::SetPort);
}

void TOvTCPClientCustom::SetIPVersion(TOvIPVersion AValue) {
  Mirror(FIPVersion, AValue, Socket(), &TOvIOHandlerSocket::SetIPVersion);
}

void TOvTCPClientCustom::SetHappyEyeballs(bool AValue) {
  Mirror(FHappyEyeballs, AValue, Socket(), &TOvIOHandlerSocket::SetHappyEyeballs);
}

void TOvTCPClientCustom::SetBoundIP(const std::string& AValue) {
  Mirror(FBoundIP, AValue, Socket(), &TOvIOHandlerSocket::SetBoundIP);
}

void TOvTCPClientCustom::SetBoundPort(uint16_t AValue) {
  Mirror(FBoundPort, AValue, Socket(), &TOvIOHandlerSocket::SetBoundPort);
}

void TOvTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
  Mirror(FBoundPortMin, AValue, Socket(), &TOvIOHandlerSocket::SetBoundPortMin);
}

void TOvTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
  Mirror(FBoundPortMax, AValue, Socket(), &TOvIOHandlerSocket::SetBoundPortMax);
}

void TOvTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  Mirror(FConnectTimeout, AValue, IOHandler(), SetterOf<int32_t>(&TOvIOHandler::SetConnectTimeout));
}

int32_t TOvTCPClientCustom::ReadTimeout() const {
  // The handler's value wins while one is attached, since it can be changed there directly; the
  // client's field answers otherwise. ReuseSocket and UseNagle follow the same rule.
  return IOHandler() != nullptr ? IOHandler()->ReadTimeout() : FReadTimeout;
}

void TOvTCPClientCustom::SetReadTimeout(int32_t AValue) {
  Mirror(FReadTimeout, AValue, IOHandler(), SetterOf<int32_t>(&TOvIOHandler::SetReadTimeout));
}

TOvReuseSocket TOvTCPClientCustom::ReuseSocket() const {
  return Socket() != nullptr ? Socket()->ReuseSocket() : FReuseSocket;
}

void TOvTCPClientCustom::SetReuseSocket(TOvReuseSocket AValue) {
  Mirror(FReuseSocket, AValue, Socket(), &TOvIOHandlerSocket::SetReuseSocket);
}

bool TOvTCPClientCustom::UseNagle() const { return Socket() != nullptr ? Socket()->UseNagle() : FUseNagle; }

void TOvTCPClientCustom::SetUseNagle(bool AValue) {
  Mirror(FUseNagle, AValue, Socket(), &TOvIOHandlerSocket::SetUseNagle);
}

void TOvTCPClientCustom::SetOnBeforeBind(TNotifyEvent AValue) {
  Mirror(FOnBeforeBind, std::move(AValue), Socket(), &TOvIOHandlerSocket::OnBeforeBind);
}

void TOvTCPClientCustom::SetOnAfterBind(TNotifyEvent AValue) {
  Mirror(FOnAfterBind, std::move(AValue), Socket(), &TOvIOHandlerSocket::OnAfterBind);
}

void TOvTCPClientCustom::SetOnSocketAllocated(TNotifyEvent AValue) {
  Mirror(FOnSocketAllocated, std::move(AValue), Socket(), &TOvIOHandlerSocket::OnSocketAllocated);
}

}  // namespace ovry
