#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/raw/OvIcmpReply.h"
#include "ovry/raw/OvRawBase.h"

namespace ovry {

// Sends one ICMP (IPv4) or ICMPv6 (IPv6) echo request and waits for the reply that belongs to
// it, reporting the outcome in a TReplyStatus and through OnReply: who answered, how long it took,
// the time to live, and the classification with its text. Router errors (unreachable, time
// exceeded, ...) that quote the request are reported as its outcome, which the trace route needs.
//
// Matching: each client has an identifier of its own (two clients in one process never take each
// other's replies); an echo reply must carry the identifier and the current sequence number, an
// error must quote a request of this client to the same destination. Anything else (other
// programs' replies, the host's own echo requests, neighbour discovery, truncated or malformed
// packets) is skipped and the wait goes on until the same deadline. On a raw socket the system
// is also told to drop ICMP types that can never be a reply. The round-trip time is measured
// from the moment of sending, kept in the client, to the system's receive time of the reply (the
// measure ping programs use), never from bytes the peer echoes.
//
// Sockets (SocketMode): a raw socket, or a Linux ping socket (SOCK_DGRAM with IPPROTO_ICMP /
// IPPROTO_ICMPV6) for processes without CAP_NET_RAW whose group net.ipv4.ping_group_range
// admits, for both IP versions; automatic (the default) tries raw first and falls back to a ping
// socket when raw is refused. On a ping socket the system owns the identifier and strips the IP
// header: replies match by sequence number, the time to live comes with each datagram, and
// router errors come through the socket's error queue. ReplyStatus().SocketMode() says which
// socket an exchange used.
//
// Every exchange opens a socket, sends, waits, and closes the socket again, so a late reply never
// reaches a later exchange and each request carries the time to live then in force.
//
// Errors: a socket that cannot be opened (EOvSocketError 10013 with a message naming the missing
// right; see TOvRawBase), resolution and send failures pass to the caller; the socket then stays
// open and the sequence number is not advanced. A time-out is no error: rsTimeOut.
//
// Threads: one thread runs an exchange and OnReply on it; CloseSocket from another thread ends a
// wait with EOvConnClosedGracefully.
class TOvCustomIcmpClient : public TOvRawClient {
public:
  explicit TOvCustomIcmpClient(TComponent* AOwner = nullptr);
  ~TOvCustomIcmpClient() override;

  using TOvRawBase::Send;
  // Resolves AHost, fills the ICMP checksum (raw IPv4; the system fills it for ICMPv6 and on ping
  // sockets) and sends ABuffer as one datagram.
  void Send(const std::string& AHost, uint16_t APort, const TOvBytes& ABuffer) override;

  // Waits up to ATimeOut ms (negative: ReceiveTimeout) for the reply to the current request and
  // returns the status record (rsTimeOut when none came).
  TReplyStatus& Receive(int32_t ATimeOut);

  // Caller data per request: a negative value stores 0, more than 1024 stores 1024.
  int32_t PacketSize() const { return FPacketSize; }
  void SetPacketSize(int32_t AValue);
  TOvIcmpSocketMode SocketMode() const { return FSocketMode; }
  void SetSocketMode(TOvIcmpSocketMode AValue) { FSocketMode = AValue; }
  // The identifier of this client's requests on raw sockets.
  uint16_t Identifier() const { return FIdentifier; }

  TOnReplyEvent OnReply;

protected:
  // Opens a raw or ping socket as SocketMode says (see the class comment).
  void AllocateBindingSocket(TOvSocketHandle& ABinding) override;
  // Fires OnReply with the status record.
  virtual void DoReply();
  // One exchange with the literal address AIP: sequence ASequenceID (0: the running number), then
  // prepare, send, receive, close the socket, DoReply, advance the sequence number.
  void InternalPing(const std::string& AIP, const std::string& ABuffer, uint16_t ASequenceID = 0);
  // The request: the 8-byte header, the send time (Ticks64) and the first PacketSize bytes of
  // ABuffer (one byte per character).
  void PrepareEchoRequest(const std::string& ABuffer);
  void SendEchoRequest();
  void SendEchoRequest(const std::string& AIP);
  TReplyStatus& GetEchoReply();

  TReplyStatus& ReplyStatusRecord() { return *FReplyStatus; }
  const std::string& ReplyDataText() const { return FReplydata; }
  uint16_t SequenceNumber() const { return wSeqNo; }

private:
  // One datagram or queued error within ATimeOut ms, decoded against the current request: true
  // when it is the reply.
  bool ReceiveOne(int32_t ATimeOut);
  bool ReceiveOnPingSocket(int32_t ATimeOut);
  bool DecodeDatagram(int32_t ACount);
  void FillTimeOut(TOvTicks AElapsed);

  using TClock = std::chrono::steady_clock;

  TOvTicks FStartTime = 0;
  int32_t FPacketSize = 32;
  TOvBytes FBufReceive;
  size_t FReceiveSize = 0;
  TOvBytes FBufIcmp;
  uint16_t wSeqNo = 3489;
  std::unique_ptr<TReplyStatus> FReplyStatus;
  std::string FReplydata;
  TOvIcmpSocketMode FSocketMode = TOvIcmpSocketMode::ismAutomatic;
  TOvIcmpSocketMode FUsedMode = TOvIcmpSocketMode::ismRawSocket;
  uint16_t FIdentifier = 0;
  TOvEchoRequest FRequest;
  TClock::time_point FSendTime;
  int64_t FSendWallTime = 0;  // ns since 1970, to compare with the system's receive times
  int64_t FReplyArrival = 0;  // the system's receive time of the reply; 0 when unknown
};

// The ICMP echo client with Ping and its settings public.
class TOvIcmpClient : public TOvCustomIcmpClient {
public:
  explicit TOvIcmpClient(TComponent* AOwner = nullptr) : TOvCustomIcmpClient(AOwner) {}

  // Resolves Host for IPVersion and runs one exchange (see InternalPing); blocks for up to
  // ReceiveTimeout ms. ReplyStatus then holds the outcome and OnReply has fired.
  void Ping(const std::string& ABuffer = "", uint16_t ASequenceID = 0);

  // Data of the last IPv4 echo reply, from the echoed send time on, one character per byte.
  const std::string& ReplyData() const { return ReplyDataText(); }
  TReplyStatus& ReplyStatus() { return ReplyStatusRecord(); }
};

}  // namespace ovry
