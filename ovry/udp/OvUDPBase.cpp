/*
 * Opens a UDP binding on demand and moves single datagrams through it. The Send calls narrow down
 * to one SendBuffer that resolves the host and sends; the receiving calls narrow down to
 * ReceiveDatagram, with the time-out that EffectiveTimeout worked out. Both reach the socket
 * through Binding(), so a send or receive on a closed component opens it first, while SetActive
 * switches it explicitly.
 */
#include "ovry/udp/OvUDPBase.h"

#include <algorithm>
#include <chrono>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

void CheckDatagramWhole(int32_t AReceived, int32_t ADatagramLength) {
  // With 8192 bytes kept of a 9000 byte datagram this raises; equal lengths pass.
  if (ADatagramLength > AReceived) {
    throw EOvUDPException(LoadResFormat(RSUDPDatagramTruncated, {AReceived, ADatagramLength}));
  }
}

TOvUDPBase::TOvUDPBase(TComponent* AOwner) : TOvComponent(AOwner) {}

TOvUDPBase::~TOvUDPBase() = default;

void TOvUDPBase::SetActive(bool AValue) {
  if (GetIsLoading()) {
    FDsgnActive = AValue;
    return;
  }
  if (AValue == GetActive()) {
    return;
  }
  if (AValue) {
    GetBinding();
  } else {
    CloseBinding();
  }
}

void TOvUDPBase::Loaded() {
  TOvComponent::Loaded();
  const bool active = FDsgnActive;
  // Cleared before SetActive, so an opening that raises leaves no stored request behind.
  FDsgnActive = false;
  SetActive(active);
}

bool TOvUDPBase::GetActive() { return FBinding != nullptr && FBinding->HandleAllocated(); }

void TOvUDPBase::CloseBinding() { FBinding.reset(); }

void TOvUDPBase::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) {
    return;
  }
  FBroadcastEnabled = AValue;
  if (GetActive()) {
    BroadcastEnabledChanged();
  }
}

void TOvUDPBase::BroadcastEnabledChanged() {
  if (FBinding != nullptr) {
    FBinding->SetBroadcastEnabled(FBroadcastEnabled);
  }
}

void TOvUDPBase::Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                      const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  SendBuffer(AHost, APort, ToBytes(AData, AByteEncoding));
}

void TOvUDPBase::SendBuffer(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) {
  SendBuffer(AHost, APort, IPVersion(), ABuffer);
}

void TOvUDPBase::SendBuffer(const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion,
                            const TOvBytes& ABuffer) {
  // Resolved before Binding() is called, so an unknown host raises here without opening a socket.
  const std::string address = GStack->ResolveHost(AHost, AIPVersion);
  Binding()->SendTo(address, APort, ABuffer, AIPVersion);
}

// With ReceiveTimeout at its initial -2 or at 0, an AMSec of -1 gives -2, no limit; with
// ReceiveTimeout 500 it gives 500. An explicit 0 is passed on as 0 and only polls.
int32_t TOvUDPBase::EffectiveTimeout(int32_t AMSec) const {
  if (AMSec != -1) {
    return AMSec;
  }
  return FReceiveTimeout == 0 ? -2 : FReceiveTimeout;
}

int32_t TOvUDPBase::ReceiveDatagram(TOvSocketHandle& ABinding, TOvBytes& ABuffer, std::string& VPeerIP,
                                    uint16_t& VPeerPort, TOvIPVersion& VIPVersion, int32_t AMSec) {
  if (ABuffer.empty()) {
    throw EOvUDPException(LoadResString(RSUDPReceiveBufferEmpty));
  }
  using TClock = std::chrono::steady_clock;
  // The clamp only keeps this sum harmless for a negative AMSec: the deadline is read back only
  // when AMSec is 0 or more.
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(AMSec, 0));
  int32_t wait = AMSec;
  for (;;) {
    if (!ABinding.Readable(wait)) {
      break;
    }
    // Locals take the results, so a time-out leaves the caller's VIPVersion as it was.
    std::string ip;
    uint16_t port = 0;
    TOvIPVersion version = VIPVersion;
    int32_t length = 0;
    const auto room = static_cast<int32_t>(std::min<size_t>(ABuffer.size(), INT32_MAX));
    const int32_t count = ABinding.ReceiveDatagram(ABuffer.data(), room, ip, port, version, length, true);
    if (count >= 0) {
      // Stored before the length check, so the caller learns the sender even when a truncated
      // datagram raises.
      VPeerIP = ip;
      VPeerPort = port;
      VIPVersion = version;
      CheckDatagramWhole(count, length);
      return count;
    }
    // Readiness without a datagram behind it (a checksum failure found late, or another reader
    // took it): wait again for the time that is left.
    if (AMSec >= 0) {
      // With AMSec 500 and an empty readiness after 200 ms, the next wait is 300 ms. The cast
      // drops fractions, so less than one millisecond left counts as a time-out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      if (left <= 0) {
        break;
      }
      wait = static_cast<int32_t>(left);
    }
  }
  VPeerIP.clear();
  VPeerPort = 0;
  return 0;
}

int32_t TOvUDPBase::ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                                  TOvIPVersion& VIPVersion, int32_t AMSec) {
  return ReceiveDatagram(*Binding(), ABuffer, VPeerIP, VPeerPort, VIPVersion, EffectiveTimeout(AMSec));
}

int32_t TOvUDPBase::ReceiveBuffer(TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort, int32_t AMSec) {
  TOvIPVersion version = IPVersion();
  return ReceiveBuffer(ABuffer, VPeerIP, VPeerPort, version, AMSec);
}

int32_t TOvUDPBase::ReceiveBuffer(TOvBytes& ABuffer, int32_t AMSec) {
  std::string ip;
  uint16_t port = 0;
  return ReceiveBuffer(ABuffer, ip, port, AMSec);
}

std::string TOvUDPBase::ReceiveString(int32_t AMSec, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  std::string ip;
  uint16_t port = 0;
  return ReceiveString(ip, port, AMSec, AByteEncoding);
}

std::string TOvUDPBase::ReceiveString(std::string& VPeerIP, uint16_t& VPeerPort, int32_t AMSec,
                                      const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // A negative BufferSize becomes 0 instead of wrapping to a huge size_t. The buffer keeps its
  // full size after the receive, so count has to bound the decoding.
  TOvBytes buffer(static_cast<size_t>(std::max(BufferSize(), 0)));
  const int32_t count = ReceiveBuffer(buffer, VPeerIP, VPeerPort, AMSec);
  return BytesToString(buffer, 0, count, AByteEncoding);
}

void TOvUDPBase::Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  Binding()->Broadcast(AData, APort, AIP, AByteEncoding);
}

void TOvUDPBase::Broadcast(const TOvBytes& AData, uint16_t APort, const std::string& AIP) {
  Binding()->Broadcast(AData, APort, AIP);
}

}  // namespace ovry
