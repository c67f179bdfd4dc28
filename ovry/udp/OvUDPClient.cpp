/*
 * Sends and receives datagrams for one client over one of three routes, chosen anew at each call:
 * the proxy's association, the connected socket, or an unconnected socket that addresses each
 * datagram. ThroughProxy decides first, Connected second, and the base class does the rest.
 * FProxyOpened and FConnected hold the state behind that choice; Connect sets them, Disconnect and
 * CloseProxy clear them. The setters close whatever depends on the old value before they store the
 * new one.
 */
#include "ovry/udp/OvUDPClient.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvStack.h"
#include "ovry/proxies/OvSocks.h"

namespace ovry {

TOvUDPClient::TOvUDPClient(TComponent* AOwner) : TOvUDPBase(AOwner) {}

TOvUDPClient::~TOvUDPClient() {
  // An exception leaving a destructor would end the program, so failures of the proxy or of an
  // OnDisconnected handler are dropped and the binding is freed in any case.
  try {
    CloseProxy();
    Disconnect();
  } catch (...) {
  }
  CloseBinding();
}

TOvSocketHandle* TOvUDPClient::GetBinding() {
  if (FBinding == nullptr) {
    FBinding = std::make_unique<TOvSocketHandle>();
  }
  if (FBinding->HandleAllocated()) {
    return FBinding.get();
  }
  // The IP version has to be set before the socket is allocated, and the address, ports and reuse
  // setting before Bind, which uses them.
  FBinding->SetIPVersion(IPVersion());
  FBinding->AllocateSocket(Ov_SOCK_DGRAM, 0);
  FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetClientPortMin(FBoundPortMin);
  FBinding->SetClientPortMax(FBoundPortMax);
  FBinding->SetReuseSocket(ReuseSocket());
  try {
    FBinding->Bind();
    BroadcastEnabledChanged();
  } catch (...) {
    FBinding->CloseSocket();  // a socket that is not bound as asked is no open client
    throw;
  }
  return FBinding.get();
}

// FConnected alone is not enough: SetActive(false) frees the binding through the base class and
// leaves the flag set.
bool TOvUDPClient::Connected() const { return FConnected && FBinding != nullptr && FBinding->HandleAllocated(); }

bool TOvUDPClient::UseProxy() const { return FTransparentProxy != nullptr && FTransparentProxy->Enabled(); }

bool TOvUDPClient::ThroughProxy() const {
  if (!UseProxy()) {
    return false;
  }
  if (!FProxyOpened) {
    throw EOvMustUseOpenProxy(LoadResString(RSUDPMustUseProxyOpen));
  }
  return true;
}

void TOvUDPClient::OpenProxy() {
  if (UseProxy() && !FProxyOpened) {
    // No target host is given here, as each send names its own. The flag follows the call, so an
    // OpenUDP that raises leaves the association marked as closed.
    FTransparentProxy->OpenUDP(Binding(), {}, 0, TOvIPVersion::verIPv4);
    FProxyOpened = true;
  }
}

void TOvUDPClient::CloseProxy() {
  if (UseProxy() && FProxyOpened) {
    // Cleared first, so a CloseUDP that raises is not repeated by the next close. FBinding is
    // passed directly because Binding() could open a new socket just to close the association.
    FProxyOpened = false;
    FTransparentProxy->CloseUDP(FBinding.get());
  }
}

TOvCustomTransparentProxy* TOvUDPClient::TransparentProxy() {
  if (FTransparentProxy == nullptr) {
    FTransparentProxy = new TOvSocksInfo(this);  // svNoSocks: not enabled
    FImplicitTransparentProxy = true;
  }
  return FTransparentProxy;
}

void TOvUDPClient::SetTransparentProxy(TOvCustomTransparentProxy* AValue) {
  // The association belongs to the old proxy, so it is closed while that proxy is still held.
  // Assigning the same proxy again leaves it open.
  if (AValue != FTransparentProxy) {
    CloseProxy();
  }
  SetHeldTransparentProxy(*this, FTransparentProxy, FImplicitTransparentProxy, AValue);
}

void TOvUDPClient::Notification(TComponent* AComponent, TOperation AOperation) {
  // The proxy is being destroyed, so it is only forgotten, without a CloseUDP call on it. Later
  // datagrams go out directly.
  if (AOperation == TOperation::opRemove && AComponent == FTransparentProxy) {
    FTransparentProxy = nullptr;
    FImplicitTransparentProxy = false;
    FProxyOpened = false;
  }
  TOvUDPBase::Notification(AComponent, AOperation);
}

void TOvUDPClient::Connect() {
  if (Connected()) {
    Disconnect();
  }
  if (UseProxy()) {
    FTransparentProxy->OpenUDP(Binding(), Host(), Port(), TOvIPVersion::verIPv4);
    FProxyOpened = true;
    FConnected = true;
    return;
  }
  const std::string& host = Host();
  std::string address;
  // Decides whether Host needs resolving. With verIPv6, "::1" has a canonical form and is used as
  // it stands, while a name gives an empty string and goes to the resolver; otherwise IsIP makes
  // the choice.
  const bool literal =
      IPVersion() == TOvIPVersion::verIPv6 ? !MakeCanonicalIPv6Address(host).empty() : GStack->IsIP(host);
  if (literal) {
    address = host;
  } else {
    DoStatus(TOvStatus::ostResolving, {host});
    address = GStack->ResolveHost(host, IPVersion());
  }
  TOvSocketHandle* binding = Binding();
  binding->SetPeer(address, Port(), IPVersion());
  binding->Connect();
  DoStatus(TOvStatus::ostConnected);
  DoOnConnected();
  // Set last, so an exception from the connect or from the OnConnected handler leaves Connected()
  // false.
  FConnected = true;
}

void TOvUDPClient::Disconnect() {
  if (!Connected()) {
    FConnected = false;
    return;
  }
  DoStatus(TOvStatus::ostDisconnecting);
  // The association is closed while its socket is still open, since CloseUDP is handed that
  // binding.
  CloseProxy();
  FBinding->CloseSocket();
  DoOnDisconnected();
  DoStatus(TOvStatus::ostDisconnected);
  FConnected = false;
}

void TOvUDPClient::DoOnConnected() {
  if (OnConnected) {
    OnConnected(this);
  }
}

void TOvUDPClient::DoOnDisconnected() {
  if (OnDisconnected) {
    OnDisconnected(this);
  }
}

void TOvUDPClient::Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  TOvUDPBase::Send(Host(), Port(), AData, AByteEncoding);
}

void TOvUDPClient::SendBuffer(const TOvBytes& ABuffer) {
  if (ThroughProxy()) {
    FTransparentProxy->SendToUDP(Binding(), Host(), Port(), IPVersion(), ABuffer);
    return;
  }
  // The peer is already fixed in the socket, so Host is not resolved again. Send reports failure
  // by its result, which CheckForSocketError turns into an exception.
  if (Connected()) {
    GStack->CheckForSocketError(FBinding->Send(ABuffer, 0, -1));
    return;
  }
  TOvUDPBase::SendBuffer(Host(), Port(), IPVersion(), ABuffer);
}

void TOvUDPClient::SendBuffer(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) {
  SendBuffer(AHost, APort, IPVersion(), ABuffer);
}

void TOvUDPClient::SendBuffer(const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion,
                              const TOvBytes& ABuffer) {
  if (ThroughProxy()) {
    FTransparentProxy->SendToUDP(Binding(), AHost, APort, AIPVersion, ABuffer);
    return;
  }
  TOvUDPBase::SendBuffer(AHost, APort, AIPVersion, ABuffer);
}

int32_t TOvUDPClient::ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                                    TOvIPVersion& VIPVersion, int32_t AMSec) {
  if (ThroughProxy()) {
    // The proxy gets the time-out already converted; the base call below takes the raw AMSec
    // because it converts it itself.
    return FTransparentProxy->RecvFromUDP(Binding(), ABuffer, VPeerIP, VPeerPort, VIPVersion, EffectiveTimeout(AMSec));
  }
  return TOvUDPBase::ReceiveBuffer(ABuffer, VPeerIP, VPeerPort, VIPVersion, AMSec);
}

int32_t TOvUDPClient::ReceiveBuffer(TOvBytes& ABuffer, int32_t AMSec) {
  if (ThroughProxy()) {
    std::string ip;
    uint16_t port = 0;
    TOvIPVersion version = IPVersion();
    return FTransparentProxy->RecvFromUDP(Binding(), ABuffer, ip, port, version, EffectiveTimeout(AMSec));
  }
  if (!Connected()) {
    // Comes back through the virtual ReceiveBuffer overloads, with locals for the sender that this
    // caller did not ask for.
    return TOvUDPBase::ReceiveBuffer(ABuffer, AMSec);
  }
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = IPVersion();
  return ReceiveDatagram(*FBinding, ABuffer, ip, port, version, EffectiveTimeout(AMSec));
}

void TOvUDPClient::SocketSettingChanged() {
  // Disconnect already closes the association and the socket and also fires the events. A client
  // that is merely open is closed silently, and the next GetBinding opens it with the new
  // settings.
  if (Connected()) {
    Disconnect();
    return;
  }
  CloseProxy();
  if (FBinding != nullptr) {
    FBinding->CloseSocket();
  }
}

void TOvUDPClient::SetHost(const std::string& AValue) {
  if (AValue != Host()) {
    // Only a connected socket depends on Host, so an unconnected one stays open and bound.
    // Handlers fired by Disconnect still read the old host.
    Disconnect();
    TOvUDPBase::SetHost(AValue);
  }
}

void TOvUDPClient::SetPort(uint16_t AValue) {
  if (AValue != Port()) {
    Disconnect();
    TOvUDPBase::SetPort(AValue);
  }
}

void TOvUDPClient::SetIPVersion(TOvIPVersion AValue) {
  if (AValue != IPVersion()) {
    SocketSettingChanged();
    TOvUDPBase::SetIPVersion(AValue);
  }
}

void TOvUDPClient::SetReuseSocket(TOvReuseSocket AValue) {
  if (AValue != ReuseSocket()) {
    SocketSettingChanged();
    TOvUDPBase::SetReuseSocket(AValue);
  }
}

void TOvUDPClient::SetBoundIP(const std::string& AValue) {
  if (AValue != FBoundIP) {
    SocketSettingChanged();
    FBoundIP = AValue;
  }
}

void TOvUDPClient::SetBoundPort(uint16_t AValue) {
  if (AValue != FBoundPort) {
    SocketSettingChanged();
    FBoundPort = AValue;
  }
}

void TOvUDPClient::SetBoundPortMin(uint16_t AValue) {
  if (AValue != FBoundPortMin) {
    SocketSettingChanged();
    FBoundPortMin = AValue;
  }
}

void TOvUDPClient::SetBoundPortMax(uint16_t AValue) {
  if (AValue != FBoundPortMax) {
    SocketSettingChanged();
    FBoundPortMax = AValue;
  }
}

}  // namespace ovry
