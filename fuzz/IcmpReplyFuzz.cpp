// ICMP and ICMPv6 replies as a raw or ping socket delivers them, from a sender that sends
// anything: every decoder decides whether the bytes answer one waiting echo request, reading only
// the bytes it was given.
// Input: [form] [queued error type] [queued error code] then the received bytes. The form picks
// the decoder: 0 an IPv4 raw datagram, 1 an ICMP message of an IPv4 ping socket, 2 an ICMPv6
// message, 3 a queued error of a ping socket (IPv4), 4 the same for IPv6.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "ovry/raw/OvIcmpReply.h"

using namespace ovry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TFuzzInput input(AData, ASize);
  const uint32_t form = input.Pick(5);
  TOvQueuedError error;
  error.FromIcmp = true;
  error.Type = input.Byte();
  error.Code = input.Byte();
  error.OffenderIP = "192.0.2.2";
  const std::string rest = input.Rest();
  const TOvBytes packet(rest.begin(), rest.end());

  const bool ipv6 = form == 2 || form == 4;
  TOvEchoRequest request;
  request.IPVersion = ipv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4;
  request.DestIP = ipv6 ? "2001:db8:3::2" : "203.0.113.2";
  request.Identifier = 0x1234;
  request.CheckIdentifier = form == 0 || form == 2;
  request.Sequence = 3489;
  TOvPacketInfo info;
  info.SetSourceIP(ipv6 ? "2001:db8:2::2" : "192.0.2.2");
  info.SetHopLimit(63);

  TReplyStatus status;
  std::string data;
  bool matched = false;
  switch (form) {
    case 0: matched = DecodeIcmpReplyIPv4(packet, true, info, request, status, data); break;
    case 1: matched = DecodeIcmpReplyIPv4(packet, false, info, request, status, data); break;
    case 2: matched = DecodeIcmpReplyIPv6(packet, info, request, status); break;
    default: matched = DecodeQueuedIcmpError(packet, error, request, status); break;
  }
  // What a match reports must be sound whatever the bytes were.
  if (matched && (status.BytesReceived() < 0 || status.SequenceId() != request.Sequence)) {
    __builtin_trap();
  }
  return 0;
}
