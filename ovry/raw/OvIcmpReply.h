#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStack.h"
#include "ovry/rtl/Object.h"

namespace ovry {

class TComponent;

// The classification of an ICMP or ICMPv6 reply.
enum class TReplyStatusTypes : uint8_t {
  rsEcho,
  rsError,
  rsTimeOut,
  rsErrorUnreachable,
  rsErrorTTLExceeded,
  rsErrorPacketTooBig,
  rsErrorParameter,
  rsErrorDatagramConversion,
  rsErrorSecurityFailure,
  rsSourceQuench,
  rsRedirect,
  rsTimeStamp,
  rsInfoRequest,
  rsAddressMaskRequest,
  rsTraceRoute,
  rsMobileHostReg,
  rsMobileHostRedir,
  rsIPv6WhereAreYou,
  rsIPv6IAmHere,
  rsSKIP,
};

// Which socket an ICMP client uses: a raw socket (needs CAP_NET_RAW), a Linux ping socket
// (SOCK_DGRAM, allowed to the groups in net.ipv4.ping_group_range, for IPv4 and IPv6), or
// automatic: raw, and a ping socket when the raw socket is refused for lack of the right.
enum class TOvIcmpSocketMode : uint8_t { ismAutomatic, ismRawSocket, ismPingSocket };

// The outcome of one echo exchange: who answered, how long it took, the time to live and the
// classification with its text. A plain holder; one thread at a time.
class TReplyStatus : public TObject {
public:
  // Clears every field but PacketNumber (the trace route's hop number).
  void Reset();

  int32_t BytesReceived() const { return FBytesReceived; }
  void SetBytesReceived(int32_t AValue) { FBytesReceived = AValue; }
  const std::string& FromIpAddress() const { return FFromIpAddress; }
  void SetFromIpAddress(const std::string& AValue) { FFromIpAddress = AValue; }
  const std::string& ToIpAddress() const { return FToIpAddress; }
  void SetToIpAddress(const std::string& AValue) { FToIpAddress = AValue; }
  uint8_t MsgType() const { return FMsgType; }
  void SetMsgType(uint8_t AValue) { FMsgType = AValue; }
  uint8_t MsgCode() const { return FMsgCode; }
  void SetMsgCode(uint8_t AValue) { FMsgCode = AValue; }
  uint16_t SequenceId() const { return FSequenceId; }
  void SetSequenceId(uint16_t AValue) { FSequenceId = AValue; }
  uint32_t MsRoundTripTime() const { return FMsRoundTripTime; }
  void SetMsRoundTripTime(uint32_t AValue) { FMsRoundTripTime = AValue; }
  uint8_t TimeToLive() const { return FTimeToLive; }
  void SetTimeToLive(uint8_t AValue) { FTimeToLive = AValue; }
  TReplyStatusTypes ReplyStatusType() const { return FReplyStatusType; }
  void SetReplyStatusType(TReplyStatusTypes AValue) { FReplyStatusType = AValue; }
  int32_t PacketNumber() const { return FPacketNumber; }
  void SetPacketNumber(int32_t AValue) { FPacketNumber = AValue; }
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& AValue) { FHostName = AValue; }
  const std::string& Msg() const { return FMsg; }
  void SetMsg(const std::string& AValue) { FMsg = AValue; }
  const std::string& RedirectTo() const { return FRedirectTo; }
  void SetRedirectTo(const std::string& AValue) { FRedirectTo = AValue; }
  // The round-trip time in nanoseconds (MsRoundTripTime is the same time in whole ms).
  uint64_t NsRoundTripTime() const { return FNsRoundTripTime; }
  void SetNsRoundTripTime(uint64_t AValue) { FNsRoundTripTime = AValue; }
  // The socket the exchange used: ismRawSocket or ismPingSocket.
  TOvIcmpSocketMode SocketMode() const { return FSocketMode; }
  void SetSocketMode(TOvIcmpSocketMode AValue) { FSocketMode = AValue; }

private:
  int32_t FBytesReceived = 0;
  std::string FFromIpAddress;
  std::string FToIpAddress;
  uint8_t FMsgType = 0;
  uint8_t FMsgCode = 0;
  uint16_t FSequenceId = 0;
  uint32_t FMsRoundTripTime = 0;
  uint8_t FTimeToLive = 0;
  TReplyStatusTypes FReplyStatusType = TReplyStatusTypes::rsEcho;
  int32_t FPacketNumber = 0;
  std::string FHostName;
  std::string FMsg;
  std::string FRedirectTo;
  uint64_t FNsRoundTripTime = 0;
  TOvIcmpSocketMode FSocketMode = TOvIcmpSocketMode::ismRawSocket;
};

using TOnReplyEvent = std::function<void(TComponent* ASender, TReplyStatus& AReplyStatus)>;

// The echo request a reply must answer.
struct TOvEchoRequest {
  TOvIPVersion IPVersion = TOvIPVersion::verIPv4;
  std::string DestIP;            // where it went, as GStack->ResolveHost gives it
  uint16_t Identifier = 0;       // as stored on the wire
  bool CheckIdentifier = true;   // false on ping sockets, whose identifier the system sets
  uint16_t Sequence = 0;         // as stored on the wire
};

// The reply decoders: each looks at received ICMP data that nobody vouches for and decides
// whether it answers ARequest: an echo reply (type 0, ICMPv6 129) with its identifier and
// sequence, or an error message (unreachable, source quench, redirect, time exceeded, parameter
// problem, conversion and security failures; ICMPv6 types 1 to 4) that quotes the request: an
// IPv4 or IPv6 header of the right version and length, sent to ARequest.DestIP, carrying an echo
// request with the identifier and sequence. On a match they fill ReplyStatusType, FromIpAddress,
// ToIpAddress, MsgType, MsgCode, SequenceId, TimeToLive, BytesReceived (never negative),
// RedirectTo and Msg of VStatus and return true; the round-trip time is the caller's. Anything
// else (other types, a foreign request, truncated or malformed data) returns false and leaves
// VStatus as it was. Only the bytes of the array are read. Pure functions: any thread.

// APacket is a datagram of an IPv4 raw socket (IP header first), or with AHasIPHeader false an
// ICMP message of a ping socket, whose addresses and time to live come from APktInfo. An echo
// reply's data (from the echoed send time on) goes to VReplyData.
bool DecodeIcmpReplyIPv4(const TOvBytes& APacket, bool AHasIPHeader, const TOvPacketInfo& APktInfo,
                         const TOvEchoRequest& ARequest, TReplyStatus& VStatus, std::string& VReplyData);
// APacket is an ICMPv6 message; addresses and hop limit come from APktInfo.
bool DecodeIcmpReplyIPv6(const TOvBytes& APacket, const TOvPacketInfo& APktInfo, const TOvEchoRequest& ARequest,
                         TReplyStatus& VStatus);
// An error queued on a ping socket: AError as the system reported it, AQuoted the echo request
// it is about (from its ICMP header on).
bool DecodeQueuedIcmpError(const TOvBytes& AQuoted, const TOvQueuedError& AError, const TOvEchoRequest& ARequest,
                           TReplyStatus& VStatus);

// The classification of a message type.
TReplyStatusTypes IcmpReplyStatusType(TOvIPVersion AIPVersion, uint8_t AType);
// The text of a message type and code from the message table (AParam fills the texts that take
// the MTU or a pointer); false when the pair has no text.
bool IcmpMessageText(TOvIPVersion AIPVersion, uint8_t AType, uint8_t ACode, uint32_t AParam, std::string& VText);

}  // namespace ovry
