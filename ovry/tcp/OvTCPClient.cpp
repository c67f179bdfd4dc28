#include "ovry/tcp/OvTCPClient.h"

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

TOvTCPClientCustom::TOvTCPClientCustom(TComponent* AOwner) : TOvTCPConnection(AOwner) {}

void TOvTCPClientCustom::Connect() {
  if (Connected()) {
    throw EOvAlreadyConnected(LoadResString(RSAlreadyConnected));
  }
  if (FHost.empty()) {
    throw EOvHostRequired("A Host is required");
  }
  if (FPort == 0) {
    throw EOvPortRequired("A Port is required");
  }
  if (IOHandler() == nullptr) {
    SetIOHandler(MakeImplicitClientHandler());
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
    throw;
  }
}

void TOvTCPClientCustom::OpenHandler() {
  TOvIOHandler* handler = IOHandler();
  if (!FDestination.empty()) {
    handler->SetDestination(FDestination);
  }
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
  DoOnConnected();
}

void TOvTCPClientCustom::Connect(const std::string& AHost) {
  SetHost(AHost);
  Connect();
}

void TOvTCPClientCustom::Connect(const std::string& AHost, uint16_t APort) {
  SetHost(AHost);
  SetPort(APort);
  Connect();
}

std::string TOvTCPClientCustom::ConnectAndGetAll() {
  Connect();
  return TryFinally([this] { return IOHandler()->AllData(); }, [this] { Disconnect(); });
}

void TOvTCPClientCustom::SetIOHandler(TOvIOHandler* AValue) {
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
  if (socket == nullptr) {
    return;
  }
  socket->SetBoundIP(FBoundIP);
  socket->SetBoundPort(FBoundPort);
  socket->SetBoundPortMin(FBoundPortMin);
  socket->SetBoundPortMax(FBoundPortMax);
  socket->SetIPVersion(FIPVersion);
  socket->SetReuseSocket(FReuseSocket);
  socket->SetUseNagle(FUseNagle);
  socket->OnBeforeBind = FOnBeforeBind;
  socket->OnAfterBind = FOnAfterBind;
  socket->OnSocketAllocated = FOnSocketAllocated;
}

TOvIOHandler* TOvTCPClientCustom::MakeImplicitClientHandler() {
  TOvIOHandlerStack::RegisterAsDefault();
  return TOvIOHandler::MakeDefaultIOHandler(this);
}

void TOvTCPClientCustom::DoOnConnected() {
  if (OnConnected) {
    OnConnected(this);
  }
}

void TOvTCPClientCustom::SetHost(const std::string& AValue) {
  FHost = AValue;
  if (IOHandler() != nullptr) {
    IOHandler()->SetHost(AValue);
  }
}

void TOvTCPClientCustom::SetPort(uint16_t AValue) {
  FPort = AValue;
  if (IOHandler() != nullptr) {
    IOHandler()->SetPort(AValue);
  }
}

void TOvTCPClientCustom::SetIPVersion(TOvIPVersion AValue) {
  FIPVersion = AValue;
  if (Socket() != nullptr) {
    Socket()->SetIPVersion(AValue);
  }
}

void TOvTCPClientCustom::SetBoundIP(const std::string& AValue) {
  FBoundIP = AValue;
  if (Socket() != nullptr) {
    Socket()->SetBoundIP(AValue);
  }
}

void TOvTCPClientCustom::SetBoundPort(uint16_t AValue) {
  FBoundPort = AValue;
  if (Socket() != nullptr) {
    Socket()->SetBoundPort(AValue);
  }
}

void TOvTCPClientCustom::SetBoundPortMin(uint16_t AValue) {
  FBoundPortMin = AValue;
  if (Socket() != nullptr) {
    Socket()->SetBoundPortMin(AValue);
  }
}

void TOvTCPClientCustom::SetBoundPortMax(uint16_t AValue) {
  FBoundPortMax = AValue;
  if (Socket() != nullptr) {
    Socket()->SetBoundPortMax(AValue);
  }
}

void TOvTCPClientCustom::SetConnectTimeout(int32_t AValue) {
  FConnectTimeout = AValue;
  if (IOHandler() != nullptr) {
    IOHandler()->SetConnectTimeout(AValue);
  }
}

int32_t TOvTCPClientCustom::ReadTimeout() const {
  return IOHandler() != nullptr ? IOHandler()->ReadTimeout() : FReadTimeout;
}

void TOvTCPClientCustom::SetReadTimeout(int32_t AValue) {
  FReadTimeout = AValue;
  if (IOHandler() != nullptr) {
    IOHandler()->SetReadTimeout(AValue);
  }
}

TOvReuseSocket TOvTCPClientCustom::ReuseSocket() const {
  return Socket() != nullptr ? Socket()->ReuseSocket() : FReuseSocket;
}

void TOvTCPClientCustom::SetReuseSocket(TOvReuseSocket AValue) {
  FReuseSocket = AValue;
  if (Socket() != nullptr) {
    Socket()->SetReuseSocket(AValue);
  }
}

bool TOvTCPClientCustom::UseNagle() const { return Socket() != nullptr ? Socket()->UseNagle() : FUseNagle; }

void TOvTCPClientCustom::SetUseNagle(bool AValue) {
  FUseNagle = AValue;
  if (Socket() != nullptr) {
    Socket()->SetUseNagle(AValue);
  }
}

void TOvTCPClientCustom::SetOnBeforeBind(TNotifyEvent AValue) {
  FOnBeforeBind = std::move(AValue);
  if (Socket() != nullptr) {
    Socket()->OnBeforeBind = FOnBeforeBind;
  }
}

void TOvTCPClientCustom::SetOnAfterBind(TNotifyEvent AValue) {
  FOnAfterBind = std::move(AValue);
  if (Socket() != nullptr) {
    Socket()->OnAfterBind = FOnAfterBind;
  }
}

void TOvTCPClientCustom::SetOnSocketAllocated(TNotifyEvent AValue) {
  FOnSocketAllocated = std::move(AValue);
  if (Socket() != nullptr) {
    Socket()->OnSocketAllocated = FOnSocketAllocated;
  }
}

}  // namespace ovry
