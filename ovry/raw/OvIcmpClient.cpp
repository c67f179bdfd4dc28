#include "ovry/raw/OvIcmpClient.h"

#include <algorithm>
#include <atomic>
#include <ctime>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/platform/OvTime.h"
#include "ovry/raw/OvRawHeaders.h"

namespace ovry {

namespace {

constexpr int32_t CMaxPacketSize = 1024;
constexpr uint8_t CIcmpEchoRequest = 8;
constexpr uint8_t CIcmp6EchoRequest = 128;
// Room for an error that quotes a whole request: what routers must quote at least (576 bytes for
// IPv4, 1280 for IPv6), and never less than the request plus the largest headers around it.
constexpr size_t CMinReceiveIPv4 = 576;
constexpr size_t CMinReceiveIPv6 = 1280;
constexpr size_t CHeadersAroundIPv4 = 60 + 8 + 60;
constexpr size_t CHeadersAroundIPv6 = 8 + 40;

// Nanoseconds since 1970, the clock of the system's receive times.
int64_t WallTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Each client its own identifier: the process id's low bits for the first, counting up from there.
uint16_t NextIdentifier() {
  static std::atomic<uint32_t> next{CurrentProcessId()};
  return static_cast<uint16_t>(next.fetch_add(1) & 0xFFFF);
}

}  // namespace

TOvCustomIcmpClient::TOvCustomIcmpClient(TComponent* AOwner)
    : TOvRawClient(AOwner), FReplyStatus(std::make_unique<TReplyStatus>()), FIdentifier(NextIdentifier()) {
  SetProtocol(1);
  SetProtocolIPv6(58);
  SetReceiveTimeout(5000);
}

TOvCustomIcmpClient::~TOvCustomIcmpClient() = default;

void TOvCustomIcmpClient::SetPacketSize(int32_t AValue) { FPacketSize = std::clamp(AValue, 0, CMaxPacketSize); }

void TOvCustomIcmpClient::AllocateBindingSocket(TOvSocketHandle& ABinding) {
  const bool ipv6 = ABinding.IPVersion() == TOvIPVersion::verIPv6;
  if (FSocketMode != TOvIcmpSocketMode::ismPingSocket) {
    try {
      TOvRawBase::AllocateBindingSocket(ABinding);
      // Only what can answer an echo request reaches the socket: echo replies and the errors that
      // quote a request (IPv4 types from 32 on cannot be filtered and are skipped when read).
      if (ipv6) {
        ABinding.SetIcmpFilter({1, 2, 3, 4, 129});
      } else {
        ABinding.SetIcmpFilter({0, 3, 4, 5, 11, 12});
      }
      ABinding.SetReceiveTimestamps(true);
      FUsedMode = TOvIcmpSocketMode::ismRawSocket;
      return;
    } catch (const EOvSocketError& E) {
      if (FSocketMode == TOvIcmpSocketMode::ismRawSocket || E.LastError() != Ov_WSAEACCES) {
        throw;
      }
      ABinding.CloseSocket();
    }
  }
  try {
    ABinding.AllocateSocket(Ov_SOCK_DGRAM, ipv6 ? ProtocolIPv6() : Protocol());
  } catch (const EOvSocketError& E) {
    if (E.LastError() != Ov_WSAEACCES) {
      throw;
    }
    OvryRaiseOuterException(EOvSocketError(E.LastError(), LoadResString(RSICMPPingSocketRefused)));
  }
  if (ipv6) {
    ABinding.SetSockOpt(Ov_IPPROTO_IPv6, Ov_IPV6_PKTINFO, 1);
    ABinding.SetSockOpt(Ov_IPPROTO_IPv6, Ov_IPV6_HOPLIMIT, 1);
  } else {
    ABinding.SetSockOpt(Ov_IPPROTO_IP, Ov_IP_PKTINFO, 1);
    ABinding.SetSockOpt(Ov_IPPROTO_IP, Ov_IP_RECVTTL, 1);
  }
  ABinding.SetQueuedErrors(true);
  ABinding.SetReceiveTimestamps(true);
  FUsedMode = TOvIcmpSocketMode::ismPingSocket;
}

void TOvCustomIcmpClient::Send(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) {
  const TOvIPVersion version = IPVersion();
  const std::string address = GStack->ResolveHost(AHost, version);
  TOvSocketHandle* binding = Binding();
  TOvBytes packet = ABuffer;
  if (version == TOvIPVersion::verIPv4 && binding->SocketType() == Ov_SOCK_RAW) {
    GStack->WriteChecksum(Ov_INVALID_SOCKET, packet, 2, address, APort, version);  // IPv4 needs no socket
  }
  FSendTime = TClock::now();
  FSendWallTime = WallTimeNow();
  binding->SendTo(address, version == TOvIPVersion::verIPv6 ? 0 : APort, packet, version);
}

void TOvCustomIcmpClient::DoReply() {
  if (OnReply) {
    OnReply(this, *FReplyStatus);
  }
}

void TOvCustomIcmpClient::InternalPing(const std::string& AIP, const std::string& ABuffer, uint16_t ASequenceID) {
  if (ASequenceID != 0) {
    wSeqNo = ASequenceID;
  }
  FReplyStatus->Reset();
  PrepareEchoRequest(ABuffer);
  SendEchoRequest(AIP);
  GetEchoReply();
  CloseSocket();
  DoReply();
  ++wSeqNo;
}

void TOvCustomIcmpClient::PrepareEchoRequest(const std::string& ABuffer) {
  const TOvBytes data = ToBytes(ABuffer, OvryTextEncoding_8Bit());
  const auto length = std::min<size_t>(data.size(), static_cast<size_t>(FPacketSize));
  FBufIcmp.assign(16 + length, 0);
  const bool ipv6 = IPVersion() == TOvIPVersion::verIPv6;
  FReceiveSize = ipv6 ? std::max(CMinReceiveIPv6, FBufIcmp.size() + CHeadersAroundIPv6)
                      : std::max(CMinReceiveIPv4, FBufIcmp.size() + CHeadersAroundIPv4);
  uint32_t index = 0;
  TOvICMPHdr header;  // ICMP and ICMPv6 echo headers share their layout
  header.Set_icmp_type(ipv6 ? CIcmp6EchoRequest : CIcmpEchoRequest);
  header.icmp_hun().Set_echo_id(FIdentifier);
  header.icmp_hun().Set_echo_seq(wSeqNo);
  header.WriteStruct(FBufIcmp, index);
  CopyTOvTicks(Ticks64(), FBufIcmp, 8);
  std::copy_n(data.begin(), length, FBufIcmp.begin() + 16);
}

void TOvCustomIcmpClient::SendEchoRequest() { SendEchoRequest(GStack->ResolveHost(Host(), IPVersion())); }

void TOvCustomIcmpClient::SendEchoRequest(const std::string& AIP) {
  TOvSocketHandle* binding = Binding();
  FRequest.IPVersion = IPVersion();
  FRequest.DestIP = AIP;
  FRequest.Identifier = FIdentifier;
  FRequest.CheckIdentifier = binding->SocketType() == Ov_SOCK_RAW;
  FRequest.Sequence = wSeqNo;
  Send(AIP, 0, FBufIcmp);
}

TReplyStatus& TOvCustomIcmpClient::GetEchoReply() { return Receive(ReceiveTimeout()); }

TReplyStatus& TOvCustomIcmpClient::Receive(int32_t ATimeOut) {
  if (ATimeOut < 0) {
    ATimeOut = ReceiveTimeout();
  }
  FStartTime = Ticks64();
  // One deadline for the whole wait: datagrams that are not the reply do not stretch it.
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(ATimeOut, 0));
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - TClock::now()).count();
    if (ReceiveOne(static_cast<int32_t>(std::max<int64_t>(left, 0)))) {
      // The system's arrival time of the reply when it gave one (as ping programs measure, without
      // the wake-up of this thread); else the time the reply was taken.
      int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - FSendTime).count();
      if (FReplyArrival > FSendWallTime) {
        elapsed = std::min(elapsed, FReplyArrival - FSendWallTime);
      }
      elapsed = std::max<int64_t>(elapsed, 0);
      FReplyStatus->SetNsRoundTripTime(static_cast<uint64_t>(elapsed));
      FReplyStatus->SetMsRoundTripTime(static_cast<uint32_t>(elapsed / 1000000));
      break;
    }
    // A wait may end a fraction of a millisecond early; only the deadline ends the receive.
    if (TClock::now() >= deadline) {
      FillTimeOut(GetElapsedTicks(FStartTime));
      break;
    }
  }
  FReplyStatus->SetSocketMode(FUsedMode);
  return *FReplyStatus;
}

bool TOvCustomIcmpClient::ReceiveOne(int32_t ATimeOut) {
  FBufReceive.assign(FReceiveSize, 0);
  FReplyArrival = 0;
  if (Binding()->SocketType() == Ov_SOCK_DGRAM) {
    return ReceiveOnPingSocket(ATimeOut);
  }
  const int32_t count = ReceiveBuffer(FBufReceive, ATimeOut);
  if (count <= 0) {
    return false;
  }
  return DecodeDatagram(count);
}

bool TOvCustomIcmpClient::ReceiveOnPingSocket(int32_t ATimeOut) {
  TOvSocketHandle* binding = Binding();
  if (!binding->Readable(ATimeOut)) {
    return false;
  }
  // Router errors wait in the error queue; read it first, since a pending error also makes an
  // ordinary receive fail once.
  TOvQueuedError error;
  const int32_t queued = binding->ReceiveQueuedError(FBufReceive, error);
  if (queued >= 0) {
    FBufReceive.resize(static_cast<size_t>(queued));
    return DecodeQueuedIcmpError(FBufReceive, error, FRequest, *FReplyStatus);
  }
  int32_t count = 0;
  try {
    count = binding->ReceivePacket(FBufReceive, Pkt(), true);
  } catch (const EOvSocketError&) {
    return false;  // the error of a queued message, or nothing to read after all
  }
  return DecodeDatagram(count);
}

bool TOvCustomIcmpClient::DecodeDatagram(int32_t ACount) {
  FBufReceive.resize(static_cast<size_t>(std::max(ACount, 0)));
  FReplyArrival = PacketInfo().ReceiveTime();
  if (IPVersion() == TOvIPVersion::verIPv6) {
    return DecodeIcmpReplyIPv6(FBufReceive, PacketInfo(), FRequest, *FReplyStatus);
  }
  const bool withIPHeader = FUsedMode == TOvIcmpSocketMode::ismRawSocket;
  return DecodeIcmpReplyIPv4(FBufReceive, withIPHeader, PacketInfo(), FRequest, *FReplyStatus, FReplydata);
}

void TOvCustomIcmpClient::FillTimeOut(TOvTicks AElapsed) {
  const bool ipv6 = IPVersion() == TOvIPVersion::verIPv6;
  FReplyStatus->SetMsg(LoadResString(RSICMPTimeout));
  FReplyStatus->SetBytesReceived(0);
  FReplyStatus->SetFromIpAddress(ipv6 ? "::0" : "0.0.0.0");
  FReplyStatus->SetToIpAddress(ipv6 ? "::0" : "0.0.0.0");
  FReplyStatus->SetMsgType(0);
  FReplyStatus->SetMsgCode(0);
  FReplyStatus->SetSequenceId(wSeqNo);
  FReplyStatus->SetTimeToLive(0);
  FReplyStatus->SetReplyStatusType(TReplyStatusTypes::rsTimeOut);
  FReplyStatus->SetMsRoundTripTime(static_cast<uint32_t>(std::min<TOvTicks>(AElapsed, UINT32_MAX)));
  FReplyStatus->SetNsRoundTripTime(AElapsed * 1000000);
}

void TOvIcmpClient::Ping(const std::string& ABuffer, uint16_t ASequenceID) {
  InternalPing(GStack->ResolveHost(Host(), IPVersion()), ABuffer, ASequenceID);
}

}  // namespace ovry
