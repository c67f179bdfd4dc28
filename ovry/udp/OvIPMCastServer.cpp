/*
 * Sends multicast datagrams through a single socket that GetBinding opens on demand and configures
 * from the stored settings. Each Send goes through MulticastBuffer, which checks the group and
 * then fetches the binding, so sending also activates the component. Closing discards the binding
 * object, and the next use builds a new one.
 */
#include "ovry/udp/OvIPMCastServer.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"

namespace ovry {

TOvIPMCastServer::TOvIPMCastServer(TComponent* AOwner) : TOvIPMCastBase(AOwner) {}

TOvIPMCastServer::~TOvIPMCastServer() { CloseBinding(); }

bool TOvIPMCastServer::GetActive() { return FBinding != nullptr && FBinding->HandleAllocated(); }

void TOvIPMCastServer::CloseBinding() { FBinding.reset(); }

TOvSocketHandle* TOvIPMCastServer::GetBinding() {
  if (FBinding == nullptr) {
    FBinding = std::make_unique<TOvSocketHandle>();
  }
  if (FBinding->HandleAllocated()) {
    return FBinding.get();
  }
  FBinding->SetIPVersion(IPVersion());
  FBinding->AllocateSocket(Ov_SOCK_DGRAM, 0);
  FBinding->SetIP(FBoundIP);
  FBinding->SetPort(FBoundPort);
  FBinding->SetReuseSocket(ReuseSocket());
  try {
    FBinding->Bind();
    FBinding->SetMulticastTTL(FTimeToLive);
    FBinding->SetLoopBack(FLoopback);
  } catch (...) {
    // Without this the handle would stay allocated, and the next GetBinding would return a socket
    // that is unbound or lacks its options.
    FBinding->CloseSocket();  // not open as asked
    throw;
  }
  return FBinding.get();
}

void TOvIPMCastServer::SetLoopback(bool AValue) {
  if (AValue == FLoopback) {
    return;
  }
  FLoopback = AValue;
  // Asks GetActive instead of Binding(), which would open the socket; when closed, the stored
  // value is applied at the next opening.
  if (GetActive()) {
    FBinding->SetLoopBack(AValue);
  }
}

void TOvIPMCastServer::SetTTL(uint8_t AValue) {
  if (AValue == FTimeToLive) {
    return;
  }
  FTimeToLive = AValue;
  if (GetActive()) {
    FBinding->SetMulticastTTL(AValue);
  }
}

void TOvIPMCastServer::Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  MulticastBuffer(MulticastGroup(), Port(), ToBytes(AData, AByteEncoding));
}

void TOvIPMCastServer::Send(const TOvBytes& ABuffer) { MulticastBuffer(MulticastGroup(), Port(), ABuffer); }

void TOvIPMCastServer::MulticastBuffer(const std::string& AGroupIP, uint16_t APort, const TOvBytes& ABuffer) {
  // Checked before Binding(), so a bad group does not open a socket.
  if (!IsValidMulticastGroup(AGroupIP)) {
    throw EOvMCastNotValidAddress(LoadResString(RSIPMCastInvalidMulticastAddress));
  }
  TOvSocketHandle* binding = Binding();
  binding->SendTo(AGroupIP, APort, ABuffer, binding->IPVersion());
}

}  // namespace ovry
