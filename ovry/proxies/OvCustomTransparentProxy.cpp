#include "ovry/proxies/OvCustomTransparentProxy.h"

#include <memory>
#include <typeinfo>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/proxies/OvProxyErrors.h"
#include "ovry/rtl/Exception.h"

namespace ovry {

TOvCustomTransparentProxy::TOvCustomTransparentProxy(TComponent* AOwner) : TOvComponent(AOwner) {}

void TOvCustomTransparentProxy::SetEnabled(bool /*AValue*/) {}

void TOvCustomTransparentProxy::SetChainedProxy(TOvCustomTransparentProxy* AValue) {
  if (AValue == FChainedProxy) {
    return;
  }
  // Walks the chain from AValue before anything is changed: with A linked to B, setting A on B
  // reaches B and throws, leaving the old link. The walk ends only because this check keeps
  // existing chains free of loops.
  for (const TOvCustomTransparentProxy* proxy = AValue; proxy != nullptr; proxy = proxy->FChainedProxy) {
    if (proxy == this) {
      throw EOvTransparentProxyCircularLink(LoadResFormat(RSInterceptCircularLink, {ClassName()}));
    }
  }
  ReplaceReference(FChainedProxy, AValue);
}

void TOvCustomTransparentProxy::Connect(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                        TOvIPVersion AIPVersion) {
  // With A linked to B and B to C, A connects to B, B to C, and C to the target. A disabled
  // chained proxy ends the chain, even if it has links of its own.
  if (FChainedProxy != nullptr && FChainedProxy->Enabled()) {
    MakeConnection(AIOHandler, FChainedProxy->Host(), FChainedProxy->Port(), TOvIPVersion::verIPv4);
    FChainedProxy->Connect(AIOHandler, AHost, APort, AIPVersion);
    return;
  }
  MakeConnection(AIOHandler, AHost, APort, AIPVersion);
}

void TOvCustomTransparentProxy::Bind(TOvIOHandler* AIOHandler, uint16_t APort) {
  Bind(AIOHandler, "0.0.0.0", APort, TOvIPVersion::verIPv4);
}

void TOvCustomTransparentProxy::Bind(TOvIOHandler* /*AIOHandler*/, const std::string& /*AHost*/, uint16_t /*APort*/,
                                     TOvIPVersion /*AIPVersion*/) {
  throw EOvTransparentProxyCantBind(LoadResString(RSTransparentProxyCannotBind));
}

bool TOvCustomTransparentProxy::Listen(TOvIOHandler* /*AIOHandler*/, int32_t /*ATimeOut*/) {
  throw EOvTransparentProxyCantBind(LoadResString(RSTransparentProxyCannotBind));
}

void TOvCustomTransparentProxy::OpenUDP(TOvSocketHandle* /*AHandle*/, const std::string& /*AHost*/,
                                        uint16_t /*APort*/, TOvIPVersion /*AIPVersion*/) {
  throw EOvTransparentProxyUDPNotSupported(LoadResString(RSTransparentProxyCanNotSupportUDP));
}

void TOvCustomTransparentProxy::CloseUDP(TOvSocketHandle* /*AHandle*/) {
  throw EOvTransparentProxyUDPNotSupported(LoadResString(RSTransparentProxyCanNotSupportUDP));
}

int32_t TOvCustomTransparentProxy::RecvFromUDP(TOvSocketHandle* /*AHandle*/, TOvBytes& /*ABuffer*/,
                                               std::string& /*VPeerIP*/, uint16_t& /*VPeerPort*/,
                                               TOvIPVersion& /*VIPVersion*/, int32_t /*AMSec*/) {
  throw EOvTransparentProxyUDPNotSupported(LoadResString(RSTransparentProxyCanNotSupportUDP));
}

void TOvCustomTransparentProxy::SendToUDP(TOvSocketHandle* /*AHandle*/, const std::string& /*AHost*/,
                                          uint16_t /*APort*/, TOvIPVersion /*AIPVersion*/,
                                          const TOvBytes& /*ABuffer*/) {
  throw EOvTransparentProxyUDPNotSupported(LoadResString(RSTransparentProxyCanNotSupportUDP));
}

void TOvCustomTransparentProxy::Assign(TPersistent* ASource) {
  auto* source = dynamic_cast<TOvCustomTransparentProxy*>(ASource);
  if (source == nullptr) {
    TOvComponent::Assign(ASource);
    return;
  }
  // Only these settings are copied; the chain link of this proxy stays as it was.
  FHost = source->FHost;
  FPassword = source->FPassword;
  FPort = source->FPort;
  FIPVersion = source->FIPVersion;
  FUsername = source->FUsername;
}

void TOvCustomTransparentProxy::Notification(TComponent* AComponent, TOperation AOperation) {
  // Without this, Connect and the loop check would follow a pointer to a destroyed proxy.
  if (AOperation == TOperation::opRemove && AComponent == FChainedProxy) {
    FChainedProxy = nullptr;
  }
  TOvComponent::Notification(AComponent, AOperation);
}

namespace {

void ReleaseHeldProxy(TComponent& AHolder, TOvCustomTransparentProxy*& VProxy, bool& VImplicit) {
  TOvCustomTransparentProxy* proxy = VProxy;
  // Cleared before the delete, so code that runs during destruction already finds the holder's
  // reference null.
  VProxy = nullptr;
  if (VImplicit) {
    VImplicit = false;
    delete proxy;
  } else if (proxy != nullptr) {
    AHolder.RemoveFreeNotification(proxy);
  }
}

}  // namespace

void SetHeldTransparentProxy(TComponent& AHolder, TOvCustomTransparentProxy*& VProxy, bool& VImplicit,
                             TOvCustomTransparentProxy* AValue) {
  if (AValue == VProxy) {
    return;
  }
  if (AValue == nullptr || AValue->Owner() != nullptr) {
    ReleaseHeldProxy(AHolder, VProxy, VImplicit);
    if (AValue != nullptr) {
      VProxy = AValue;
      AHolder.FreeNotification(AValue);
    }
    return;
  }
  // A proxy without owner is a value: keep an own proxy of its class and copy the settings.
  if (VProxy != nullptr && (!VImplicit || typeid(*VProxy) != typeid(*AValue))) {
    ReleaseHeldProxy(AHolder, VProxy, VImplicit);
  }
  if (VProxy == nullptr) {
    std::unique_ptr<TOvCustomTransparentProxy> own = AValue->ProxyClass()->Create(&AHolder);
    Assert(own != nullptr,
           [AValue] { return "the proxy class " + AValue->ClassName() + " cannot be created from an owner"; });
    VProxy = own.release();  // owned by AHolder as its component owner
    VImplicit = true;
  }
  VProxy->Assign(AValue);
}

}  // namespace ovry
