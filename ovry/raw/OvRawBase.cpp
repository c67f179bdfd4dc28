/*
 * Opens a raw socket the first time one is needed and moves whole datagrams through it. Sending
 * and receiving both go through Binding, which calls the virtual AllocateBindingSocket and then
 * applies the stored time to live. The text and short forms of Send end in the one that takes a
 * host, a port and bytes, where the name is resolved.
 */
#include "ovry/raw/OvRawBase.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"

namespace ovry {

TOvRawBase::TOvRawBase(TComponent* AOwner)
    : TOvComponent(AOwner), FBinding(std::make_unique<TOvSocketHandle>()), FPkt(std::make_unique<TOvPacketInfo>()) {
  FBinding->SetIPVersion(TOvIPVersion::verIPv4);
}

TOvRawBase::~TOvRawBase() = default;

TOvSocketHandle* TOvRawBase::Binding() {
  if (!FBinding->HandleAllocated()) {
    AllocateBindingSocket(*FBinding);
    // The time to live belongs to the socket, so each new one needs it again; SetTTL before this
    // point has only stored the value.
    FBinding->SetTTL(FTTL);
  }
  return FBinding.get();
}

void TOvRawBase::AllocateBindingSocket(TOvSocketHandle& ABinding) {
  if (ABinding.IPVersion() == TOvIPVersion::verIPv6) {
    AllocateWithReason(ABinding, Ov_SOCK_RAW, FProtocolIPv6);
    ABinding.SetSockOpt(Ov_IPPROTO_IPv6, Ov_IPV6_PKTINFO, 1);
    ABinding.SetSockOpt(Ov_IPPROTO_IPv6, Ov_IPV6_HOPLIMIT, 1);
  } else {
    AllocateWithReason(ABinding, Ov_SOCK_RAW, FProtocol);
  }
}

void TOvRawBase::AllocateWithReason(TOvSocketHandle& ABinding, int32_t ASocketType, int32_t AProtocol) {
  try {
    ABinding.AllocateSocket(ASocketType, AProtocol);
  } catch (const EOvSocketError& E) {
    // The system's error number is carried over, so callers can still test LastError; only the
    // text changes.
    if (E.LastError() == Ov_WSAEPROTONOSUPPORT) {
      OvryRaiseOuterException(
          EOvSocketError(E.LastError(), LoadResFormat(RSRawProtocolNotSupported, {AProtocol})));
    }
    // Limited to raw sockets, because the message about the missing right would mislead for
    // another socket type.
    if (E.LastError() == Ov_WSAEACCES && ASocketType == Ov_SOCK_RAW) {
      OvryRaiseOuterException(EOvSocketError(E.LastError(), LoadResString(RSRawNeedsNetRaw)));
    }
    throw;
  }
}

int32_t TOvRawBase::ReceiveBuffer(TOvBytes& VBuffer, int32_t ATimeOut) {
  if (ATimeOut < 0) {
    ATimeOut = FReceiveTimeout;
  }
  if (VBuffer.empty()) {
    return 0;
  }
  TOvSocketHandle* binding = Binding();
  if (!binding->Readable(ATimeOut)) {
    return 0;
  }
  // An IPv4 raw datagram carries its addresses in its own header; the packet information then
  // holds only the source (and what the socket asked for, such as receive times).
  return binding->ReceivePacket(VBuffer, *FPkt);
}

void TOvRawBase::Send(const std::string& AData, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  Send(ToBytes(AData, AByteEncoding));
}

void TOvRawBase::Send(const TOvBytes& AData) { Send(FHost, FPort, AData); }

void TOvRawBase::Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                      const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  Send(AHost, APort, ToBytes(AData, AByteEncoding));
}

void TOvRawBase::Send(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) {
  // Read once, so that the address is resolved and sent for the same IP version.
  const TOvIPVersion version = IPVersion();
  const std::string address = GStack->ResolveHost(AHost, version);
  Binding()->SendTo(address, version == TOvIPVersion::verIPv6 ? 0 : APort, ABuffer, version);
}

void TOvRawBase::CloseSocket() { FBinding->CloseSocket(); }

void TOvRawBase::SetTTL(int32_t AValue) {
  if (AValue == FTTL) {
    return;
  }
  // Stored even without an open socket, for Binding to apply later.
  FTTL = AValue;
  if (FBinding->HandleAllocated()) {
    FBinding->SetTTL(AValue);
  }
}

}  // namespace ovry
