#include "ovry/proxies/OvSocks.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string_view>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvStack.h"
#include "ovry/proxies/OvProxyErrors.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/sockets/OvIPAddress.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

namespace {

using TClock = std::chrono::steady_clock;

// The values below are single bytes as they appear on the wire, so changing one changes the
// protocol and not just a local code.
constexpr uint8_t Socks4Version = 4;
constexpr uint8_t Socks5Version = 5;
constexpr uint8_t CommandConnect = 1;
constexpr uint8_t CommandBind = 2;
constexpr uint8_t CommandUDPAssociate = 3;
constexpr uint8_t AddressIPv4 = 1;
constexpr uint8_t AddressName = 3;
constexpr uint8_t AddressIPv6 = 4;
constexpr uint8_t Socks4Granted = 90;
constexpr uint8_t MethodNone = 0;
constexpr uint8_t MethodUsernamePassword = 2;
// The server's answer when it accepts none of the offered methods; it is never offered itself.
constexpr uint8_t MethodRefused = 255;
constexpr uint8_t PasswordVersion = 1;
constexpr size_t MaxFieldLength = 255;
// The longest SOCKS5 UDP header: RSV RSV FRAG ATYP, a name of 255 bytes with its length, the port.
constexpr size_t MaxUDPHeaderLength = 4 + 1 + MaxFieldLength + 2;

// SOCKS4 ends its user name and host name with a zero byte, so an embedded one would end the field
// early and the server would read the rest as something else. SOCKS5 fields carry a length, but
// the same rule is applied to them.
void CheckNoNul(std::string_view AText) {
  if (AText.find('\0') != std::string_view::npos) {
    throw EOvSocksInvalidRequest(LoadResString(RSSocksNulCharacter));
  }
}

// AText cut to at most AMax bytes, never inside a UTF-8 sequence.
std::string_view CutAtCharacter(std::string_view AText, size_t AMax) {
  if (AText.size() <= AMax) {
    return AText;
  }
  // AText is longer than AMax here, so AText[cut] is a valid index. With AMax 255 and a two-byte
  // character at indexes 254 and 255, AText[255] is a continuation byte, cut drops to 254,
  // AText[254] is a lead byte and the loop stops: 254 bytes are kept.
  size_t cut = AMax;
  while (cut > 0 && (static_cast<uint8_t>(AText[cut]) & 0xC0) == 0x80) {
    --cut;  // AText[cut] continues a character that would be split
  }
  return AText.substr(0, cut);
}

void Append(TOvBytes& VBytes, std::string_view AText) { VBytes.insert(VBytes.end(), AText.begin(), AText.end()); }

// High byte first, as the network order demands: 1080 is 0x0438 and goes out as 4, 56.
void AppendPort(TOvBytes& VBytes, uint16_t APort) {
  VBytes.push_back(static_cast<uint8_t>(APort >> 8));
  VBytes.push_back(static_cast<uint8_t>(APort & 0xFF));
}

// A host name as the protocol carries it: at most 255 bytes and no NUL.
void CheckHostName(std::string_view AHost) {
  CheckNoNul(AHost);
  if (AHost.size() > MaxFieldLength) {
    throw EOvSocksInvalidRequest(LoadResFormat(RSSocksHostNameTooLong, {static_cast<int64_t>(AHost.size())}));
  }
}

// ATYP and DST.ADDR of a SOCKS5 request or UDP header, then the port.
void AppendAddress(TOvBytes& VBytes, const std::string& AHost, uint16_t APort) {
  // A null result means that AHost is not a literal address; it then travels as a name for the
  // proxy to resolve, and nothing is looked up here.
  const std::unique_ptr<TOvIPAddress> literal = TOvIPAddress::MakeAddressObject(AHost);
  if (literal != nullptr) {
    VBytes.push_back(literal->AddrType() == TOvIPVersion::verIPv4 ? AddressIPv4 : AddressIPv6);
    const TOvBytes address = literal->HToNBytes();
    VBytes.insert(VBytes.end(), address.begin(), address.end());
  } else {
    CheckHostName(AHost);
    VBytes.push_back(AddressName);
    // CheckHostName has limited the size to 255, so the cast to one length byte loses nothing. The
    // name "abc" becomes 3 (the type), 3 (the length), then its three characters.
    VBytes.push_back(static_cast<uint8_t>(AHost.size()));
    Append(VBytes, AHost);
  }
  AppendPort(VBytes, APort);
}

std::string IPv4Text(const uint8_t* AOctets) {
  return std::to_string(AOctets[0]) + "." + std::to_string(AOctets[1]) + "." + std::to_string(AOctets[2]) + "." +
         std::to_string(AOctets[3]);
}

// Joins the sixteen bytes in pairs, high byte first, into the eight groups that the formatter
// takes: 0x20 and 0x01 give 0x2001. AOctets must point to at least 16 readable bytes.
std::string IPv6Text(const uint8_t* AOctets) {
  TOvIPv6Address address{};
  for (size_t i = 0; i < address.size(); ++i) {
    address[i] = static_cast<uint16_t>((AOctets[2 * i] << 8) | AOctets[2 * i + 1]);
  }
  return IPv6AddressToStr(address);
}

// The reverse of AppendPort: 4, 56 gives 1080. The caller guarantees two readable bytes.
uint16_t PortAt(const uint8_t* ABytes) { return static_cast<uint16_t>((ABytes[0] << 8) | ABytes[1]); }

// An address that a SOCKS reply or UDP header names.
struct TSocksAddress {
  // A literal address in text form, or a domain name when IsName is set.
  std::string Host;
  uint16_t Port = 0;
  // Describes Host only when that is a literal; for a name it says nothing until the name has been
  // resolved.
  TOvIPVersion IPVersion = TOvIPVersion::verIPv4;
  bool IsName = false;
  // 0.0.0.0 or ::, which a proxy sends for "my own address".
  bool Unspecified() const { return !IsName && (Host == "0.0.0.0" || Host == "::"); }
};

// Being noreturn, it can end a branch that has no address to return.
[[noreturn]] void RaiseServerRespondError() {
  throw EOvSocksServerRespondError(LoadResString(RSSocksServerRespondError));
}

// Only the granted code returns. Bind and Listen call this before they read the address that
// follows, so a refusal is reported without waiting for those bytes.
void CheckSocks4Reply(uint8_t ACode) {
  switch (ACode) {
    case Socks4Granted: return;
    case 91: throw EOvSocksRequestFailed(LoadResString(RSSocksRequestFailed));
    case 92: throw EOvSocksRequestServerFailed(LoadResString(RSSocksRequestServerFailed));
    case 93: throw EOvSocksRequestIdentFailed(LoadResString(RSSocksRequestIdentFailed));
    default: throw EOvSocksUnknownError(LoadResString(RSSocksUnknownError));
  }
}

// Zero is success here, unlike SOCKS4, so the two checks cannot be exchanged. Codes above 8 end as
// the unknown error.
void CheckSocks5Reply(uint8_t ACode) {
  switch (ACode) {
    case 0: return;
    case 1: throw EOvSocksServerGeneralError(LoadResString(RSSocksServerGeneralError));
    case 2: throw EOvSocksServerPermissionError(LoadResString(RSSocksServerPermissionError));
    case 3: throw EOvSocksServerNetUnreachableError(LoadResString(RSSocksServerNetUnreachableError));
    case 4: throw EOvSocksServerHostUnreachableError(LoadResString(RSSocksServerHostUnreachableError));
    case 5: throw EOvSocksServerConnectionRefusedError(LoadResString(RSSocksServerConnectionRefusedError));
    case 6: throw EOvSocksServerTTLExpiredError(LoadResString(RSSocksServerTTLExpiredError));
    case 7: throw EOvSocksServerCommandError(LoadResString(RSSocksServerCommandError));
    case 8: throw EOvSocksServerAddressError(LoadResString(RSSocksServerAddressError));
    default: throw EOvSocksUnknownError(LoadResString(RSSocksUnknownError));
  }
}

// One exchange with a SOCKS server over a connected binding, below any intercept. Reads take
// exactly the bytes asked for, each read within AReadTimeout ms from its start (<= 0: no limit).
class TSocksLink {
public:
  // Keeps a reference to the binding, which must outlive the link, and a copy of the time-out: a
  // later change of the handler's ReadTimeout does not reach an existing link.
  TSocksLink(TOvSocketHandle& ABinding, int32_t AReadTimeout) : FBinding(ABinding), FReadTimeout(AReadTimeout) {}

  // Sends all of ABytes; raises EOvSocketError when the socket fails.
  void Send(const TOvBytes& ABytes) {
    // The socket may take only part of the data. If it accepts 6 of 10 bytes, the next call starts
    // at offset 6 with 4 left. A count of zero is treated as a failure too, otherwise the loop
    // could spin.
    int32_t sent = 0;
    while (sent < static_cast<int32_t>(ABytes.size())) {
      const int32_t count = FBinding.Send(ABytes, sent, static_cast<int32_t>(ABytes.size()) - sent);
      if (count <= 0) {
        GStack->RaiseLastSocketError();
      }
      sent += count;
    }
  }

  // Exactly ACount bytes, within ReadTimeout from the start of the read (or of the reply that
  // ReadSocks5Reply reads, so that a peer sending a byte at a time cannot stretch it); raises
  // EOvReadTimeout, EOvConnClosedGracefully or EOvSocketError.
  TOvBytes Read(size_t ACount) {
    // A reply deadline set by ReadSocks5Reply takes precedence over one counted from now. With no
    // time-out the computed deadline is simply not used, and max keeps a negative setting out of
    // the arithmetic.
    TOvBytes bytes(ACount);
    const auto deadline =
        FReplyDeadline.value_or(TClock::now() + std::chrono::milliseconds(std::max(FReadTimeout, 0)));
    size_t got = 0;
    while (got < ACount) {
      // -2 asks for a wait without limit and stays in place when FReadTimeout is zero or negative.
      int32_t wait = -2;
      if (FReadTimeout > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
        // Clamped at zero because a negative value would mean waiting for ever. Once the time is
        // up, bytes that have already arrived can still be taken, but nothing more is waited for.
        wait = static_cast<int32_t>(std::max<int64_t>(left, 0));
      }
      if (!FBinding.Readable(wait)) {
        throw EOvReadTimeout(LoadResString(RSReadTimeout));
      }
      const int32_t count = FBinding.Receive(bytes.data() + got, static_cast<int32_t>(ACount - got));
      // Zero means that the peer closed in an orderly way; the bytes read so far are discarded,
      // even in the middle of a reply.
      if (count == 0) {
        throw EOvConnClosedGracefully(LoadResString(RSConnectionClosedGracefully));
      }
      if (count < 0) {
        GStack->RaiseLastSocketError();
      }
      got += static_cast<size_t>(count);
    }
    return bytes;
  }

  // As Read; a failure is raised as EOvSocksServerRespondError with the read error inside.
  TOvBytes ReadReply(size_t ACount) {
    try {
      return Read(ACount);
    } catch (const std::exception&) {
      OvryRaiseOuterException(EOvSocksServerRespondError(LoadResString(RSSocksServerRespondError)));
    }
  }

  // The 6 bytes after a SOCKS4 reply code: port, then IPv4 address.
  TSocksAddress ReadSocks4Address(bool AGuarded) {
    // The port takes bytes 0 and 1, the address bytes 2 to 5. AGuarded decides how a failed read
    // appears: wrapped as a server respond error, or under its own class, as Listen wants it.
    const TOvBytes bytes = AGuarded ? ReadReply(6) : Read(6);
    return {IPv4Text(bytes.data() + 2), PortAt(bytes.data()), TOvIPVersion::verIPv4, false};
  }

  // A whole SOCKS5 reply (VER REP RSV ATYP BND.ADDR BND.PORT), REP checked; nothing after it is
  // read. An address type other than 1, 3 and 4 cannot be skipped: EOvSocksServerRespondError.
  TSocksAddress ReadSocks5Reply(bool AGuarded) {
    // One deadline covers the three or four reads of a reply. With a ReadTimeout of 5000 the whole
    // reply gets 5000 ms, not 5000 for each part.
    FReplyDeadline = TClock::now() + std::chrono::milliseconds(std::max(FReadTimeout, 0));
    // The deadline is cleared on failure as well, so that a later Read on this link counts from
    // its own start.
    return TryFinally([&] { return ReadSocks5ReplyFields(AGuarded); }, [&] { FReplyDeadline.reset(); });
  }

private:
  TSocksAddress ReadSocks5ReplyFields(bool AGuarded) {
    const auto read = [&](size_t ACount) { return AGuarded ? ReadReply(ACount) : Read(ACount); };
    // REP is the second byte of the first pair. It is checked before the rest is read, so a
    // refusal raises at once, whether or not an address follows.
    CheckSocks5Reply(read(2)[1]);
    const uint8_t type = read(2)[1];
    TSocksAddress address;
    if (type == AddressIPv4) {
      const TOvBytes bytes = read(4 + 2);
      address = {IPv4Text(bytes.data()), PortAt(bytes.data() + 4), TOvIPVersion::verIPv4, false};
    } else if (type == AddressIPv6) {
      const TOvBytes bytes = read(16 + 2);
      address = {IPv6Text(bytes.data()), PortAt(bytes.data() + 16), TOvIPVersion::verIPv6, false};
    } else if (type == AddressName) {
      // The length byte tells how much is left. The name and the two port bytes are fetched
      // together, so even an empty name leaves 2 bytes to read and PortAt stays inside the vector.
      const size_t length = read(1)[0];
      const TOvBytes bytes = read(length + 2);
      address.Host.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
      address.Port = PortAt(bytes.data() + length);
      address.IsName = true;
    } else {
      RaiseServerRespondError();
    }
    return address;
  }

  TOvSocketHandle& FBinding;
  int32_t FReadTimeout;
  // Has a value only while ReadSocks5Reply runs; without one, each Read sets its own limit.
  std::optional<TClock::time_point> FReplyDeadline;
};

// A null pointer, a handler of another kind and a socket handler without binding all raise here,
// before any exchange. LinkOf dereferences the binding and relies on this check.
TOvIOHandlerSocket& SocketHandler(TOvIOHandler* AIOHandler) {
  auto* handler = dynamic_cast<TOvIOHandlerSocket*>(AIOHandler);
  if (handler == nullptr || handler->Binding() == nullptr) {
    throw EOvCannotUseNonSocketIOHandler(LoadResString(RSCannotUseNonSocketIOHandler));
  }
  return *handler;
}

TSocksLink LinkOf(TOvIOHandlerSocket& AHandler) { return TSocksLink(*AHandler.Binding(), AHandler.ReadTimeout()); }

// Runs AExchange; on any failure closes AHandler (the tunnel is unusable) and passes it on.
template <typename TWork>
auto ClosingOnFailure(TOvIOHandler& AHandler, TWork&& AExchange) {
  try {
    return AExchange();
  } catch (...) {
    // Close may raise as well. Swallowing that inside its own try lets the throw below pass on the
    // original exception.
    try {
      AHandler.Close();
    } catch (...) {
      // the exchange's own failure is the one to report
    }
    throw;
  }
}

// Where the peer is to go: BND as given, or the control connection's peer when BND names none.
TSocksAddress OfferedAddress(TSocksAddress AAddress, const TOvSocketHandle& AControl, TOvIPVersion ANameVersion) {
  // Only the address is replaced; the port stays the one the server named. An unspecified address
  // with port 5000 becomes the control connection's peer at port 5000.
  if (AAddress.Unspecified()) {
    AAddress.Host = AControl.PeerIP();
    AAddress.IPVersion = AControl.IPVersion();
  } else if (AAddress.IsName) {
    // The binding needs an address, so a name is resolved on this side, which can block and can
    // raise.
    AAddress.Host = GStack->ResolveHost(AAddress.Host, ANameVersion);
    AAddress.IPVersion = ANameVersion;
  }
  return AAddress;
}

// The method negotiation that opens every SOCKS5 exchange; with user name and password also the
// RFC 1929 sub-negotiation.
void NegotiateSocks5(TSocksLink& ALink, TSocksAuthentication AAuthentication, const std::string& AUsername,
                     const std::string& APassword) {
  const bool withPassword = AAuthentication == TSocksAuthentication::saUsernamePassword;
  const uint8_t method = withPassword ? MethodUsernamePassword : MethodNone;
  if (withPassword) {
    CheckNoNul(AUsername);
    CheckNoNul(APassword);
  }
  ALink.Send({Socks5Version, 1, method});
  const uint8_t chosen = ALink.ReadReply(2)[1];
  if (chosen != method || chosen == MethodRefused) {
    throw EOvSocksAuthMethodError(LoadResString(RSSocksAuthMethodError));
  }
  if (!withPassword) {
    return;
  }
  const std::string_view user = CutAtCharacter(AUsername, MaxFieldLength);
  const std::string_view password = CutAtCharacter(APassword, MaxFieldLength);
  TOvBytes request;
  request.reserve(3 + user.size() + password.size());
  request.push_back(PasswordVersion);
  request.push_back(static_cast<uint8_t>(user.size()));
  Append(request, user);
  request.push_back(static_cast<uint8_t>(password.size()));
  Append(request, password);
  ALink.Send(request);
  if (ALink.ReadReply(2)[1] != 0) {
    throw EOvSocksAuthError(LoadResString(RSSocksAuthError));
  }
}

// The third byte is reserved and must be zero. Building the request also checks the host name, so
// callers that build it first raise before they send anything.
TOvBytes Socks5Request(uint8_t ACommand, const std::string& AHost, uint16_t APort) {
  TOvBytes request{Socks5Version, ACommand, 0};
  AppendAddress(request, AHost, APort);
  return request;
}

TOvBytes Socks4Request(uint8_t ACommand, bool ASocks4A, const std::string& AUsername, const std::string& AHost,
                       uint16_t APort) {
  CheckNoNul(AUsername);
  TOvBytes request{Socks4Version, ACommand};
  AppendPort(request, APort);
  if (ASocks4A) {
    CheckHostName(AHost);
    // An address of three zeros and a non-zero last byte tells a 4A server that a host name
    // follows the user name.
    request.insert(request.end(), {0, 0, 0, 1});
  } else {
    // Plain SOCKS4 has no field for a name, so anything that is not an IPv4 literal is looked up
    // here; building the request can therefore block or raise.
    const std::string address = IsValidIPv4(AHost) ? AHost : GStack->ResolveHost(AHost, TOvIPVersion::verIPv4);
    bool invalid = false;
    const uint32_t value = IPv4ToUInt32(address, invalid);
    // Most significant byte first, whatever the machine's own order: 0x01020304 is sent as 1, 2,
    // 3, 4.
    for (int shift = 24; shift >= 0; shift -= 8) {
      request.push_back(static_cast<uint8_t>(value >> shift));
    }
  }
  Append(request, AUsername);
  // The terminator is needed even for an empty user name, since the server reads up to it.
  request.push_back(0);
  if (ASocks4A) {
    Append(request, AHost);
    request.push_back(0);
  }
  return request;
}

bool IsSocks4(TSocksVersion AVersion) {
  return AVersion == TSocksVersion::svSocks4 || AVersion == TSocksVersion::svSocks4A;
}

}  // namespace

// 1080 is the port registered for SOCKS; the base class starts at 0.
TOvSocksInfo::TOvSocksInfo(TComponent* AOwner) : TOvCustomTransparentProxy(AOwner) { SetPort(1080); }

// Defined here because the unique_ptr member needs the complete handler type to destroy it, and
// the header only declares that type.
TOvSocksInfo::~TOvSocksInfo() = default;

const TOvCustomTransparentProxyClass* TOvSocksInfo::ProxyClass() const {
  return TOvCustomTransparentProxyClass::Of<TOvSocksInfo>();
}

// A source of another proxy class leaves version and authentication as they are and hands over
// just the common settings. The UDP association is never copied; each object opens its own.
void TOvSocksInfo::Assign(TPersistent* ASource) {
  if (auto* source = dynamic_cast<TOvSocksInfo*>(ASource)) {
    FAuthentication = source->FAuthentication;
    FVersion = source->FVersion;
  }
  TOvCustomTransparentProxy::Assign(ASource);
}

bool TOvSocksInfo::GetEnabled() const { return FVersion != TSocksVersion::svNoSocks; }

// Returns the same object on each call, so a caller can set its time-outs before OpenUDP. The
// pointer stays owned by this proxy and ends with it.
TOvIOHandlerSocket* TOvSocksInfo::UDPSocksAssociation() {
  if (FUDPSocksAssociation == nullptr) {
    FUDPSocksAssociation = std::make_unique<TOvIOHandlerStack>();
  }
  return FUDPSocksAssociation.get();
}

void TOvSocksInfo::MakeConnection(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                                  TOvIPVersion /*AIPVersion*/) {
  if (!GetEnabled()) {
    return;
  }
  TOvIOHandlerSocket& handler = SocketHandler(AIOHandler);
  ClosingOnFailure(handler, [&] {
    TSocksLink link = LinkOf(handler);
    if (IsSocks4(FVersion)) {
      link.Send(Socks4Request(CommandConnect, FVersion == TSocksVersion::svSocks4A, Username(), AHost, APort));
      // All eight bytes are consumed although only the code is used; any left over would reach the
      // caller as the destination's first data. Read is used directly, so a time-out or a closed
      // connection keeps its own exception class.
      CheckSocks4Reply(link.Read(8)[1]);
      return;
    }
    const TOvBytes request = Socks5Request(CommandConnect, AHost, APort);  // refuses a bad name first
    NegotiateSocks5(link, FAuthentication, Username(), Password());
    link.Send(request);
    // The returned address has no use for CONNECT, but reading it takes the reply off the stream
    // and checks its code.
    link.ReadSocks5Reply(/*AGuarded=*/true);
  });
}

void TOvSocksInfo::Bind(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TOvIPVersion /*AIPVersion*/) {
  if (!GetEnabled()) {
    return;
  }
  TOvIOHandlerSocket& handler = SocketHandler(AIOHandler);
  // Built before the handler is touched: a bad host name or a failed SOCKS4 lookup raises while
  // its settings and connection are still as the caller left them.
  const TOvBytes request = IsSocks4(FVersion)
                               ? Socks4Request(CommandBind, FVersion == TSocksVersion::svSocks4A, Username(), AHost, APort)
                               : Socks5Request(CommandBind, AHost, APort);
  // Straight to this proxy's server: with the proxy on the handler, Open would negotiate a
  // CONNECT through it. The handler's own destination comes back afterwards.
  const TOvIOHandlerSocket::TProxyDetach detach(handler);
  // Saved because Open connects to the handler's own Host and Port, which must name the proxy
  // server for this one call. The restoring step below runs even when Open raises.
  const std::string host = handler.Host();
  const int32_t port = handler.Port();
  const TOvIPVersion version = handler.IPVersion();
  TryFinally(
      [&] {
        handler.SetHost(Host());
        handler.SetPort(Port());
        handler.SetIPVersion(IPVersion());
        handler.Open();
      },
      [&] {
        handler.SetHost(host);
        handler.SetPort(port);
        handler.SetIPVersion(version);
      });
  ClosingOnFailure(handler, [&] {
    TOvSocketHandle& binding = *handler.Binding();
    TSocksLink link = LinkOf(handler);
    if (IsSocks4(FVersion)) {
      link.Send(request);
      // Just the code is read first; the remaining six bytes of the reply follow in
      // ReadSocks4Address once the request is known to be granted.
      CheckSocks4Reply(link.Read(2)[1]);
      const TSocksAddress offered = OfferedAddress(link.ReadSocks4Address(/*AGuarded=*/true), binding, TOvIPVersion::verIPv4);
      binding.SetBinding(offered.Host, offered.Port, TOvIPVersion::verIPv4);
      return;
    }
    NegotiateSocks5(link, FAuthentication, Username(), Password());
    link.Send(request);
    // The connection stays open after this reply, because the second one, which Listen reads,
    // arrives on it.
    const TSocksAddress offered = OfferedAddress(link.ReadSocks5Reply(/*AGuarded=*/true), binding, binding.IPVersion());
    binding.SetPeer(offered.Host, offered.Port, offered.IPVersion);
  });
}

bool TOvSocksInfo::Listen(TOvIOHandler* AIOHandler, int32_t ATimeOut) {
  if (!GetEnabled()) {
    return false;
  }
  TOvIOHandlerSocket& handler = SocketHandler(AIOHandler);
  TOvSocketHandle& binding = *handler.Binding();
  // This wait lies outside ClosingOnFailure: a time-out returns false with the handler still open,
  // so Listen can be called again. After the first byte has arrived, the handler's ReadTimeout
  // limits the rest, not ATimeOut.
  if (!binding.Readable(ATimeOut)) {
    return false;
  }
  return ClosingOnFailure(handler, [&] {
    TSocksLink link = LinkOf(handler);
    if (IsSocks4(FVersion)) {
      CheckSocks4Reply(link.Read(2)[1]);
      const TSocksAddress peer = link.ReadSocks4Address(/*AGuarded=*/false);
      binding.SetPeer(peer.Host, peer.Port, TOvIPVersion::verIPv4);
      return true;
    }
    TSocksAddress peer = link.ReadSocks5Reply(/*AGuarded=*/false);
    // A name is resolved in the binding's IP version before it can become the peer. A literal
    // address is kept exactly as the server sent it.
    if (peer.IsName) {
      peer.Host = GStack->ResolveHost(peer.Host, binding.IPVersion());
      peer.IPVersion = binding.IPVersion();
    }
    binding.SetPeer(peer.Host, peer.Port, peer.IPVersion);
    return true;
  });
}

// Lets svNoSocks through along with SOCKS5, so OpenUDP and CloseUDP test GetEnabled separately
// afterwards.
void TOvSocksInfo::CheckUDPVersion() const {
  if (IsSocks4(FVersion)) {
    throw EOvSocksUDPNotSupportedBySOCKSVersion(LoadResString(RSSocksUDPNotSupported));
  }
}

void TOvSocksInfo::OpenUDP(TOvSocketHandle* AHandle, const std::string& /*AHost*/, uint16_t /*APort*/,
                           TOvIPVersion /*AIPVersion*/) {
  CheckUDPVersion();
  if (!GetEnabled()) {
    return;
  }
  TOvIOHandlerSocket& association = *UDPSocksAssociation();
  // A failure closes the association only; AHandle remains the caller's to close, including a
  // socket allocated below.
  ClosingOnFailure(association, [&] {
    association.SetHost(Host());
    association.SetPort(Port());
    association.SetIPVersion(IPVersion());
    association.Open();
    TOvSocketHandle& control = *association.Binding();
    TSocksLink link = LinkOf(association);
    NegotiateSocks5(link, FAuthentication, Username(), Password());
    // Zero address and port tell the server that the sending address of the datagrams is not
    // stated in advance. The family follows the IP version used to reach the proxy.
    link.Send(Socks5Request(CommandUDPAssociate, IPVersion() == TOvIPVersion::verIPv4 ? "0.0.0.0" : "::", 0));
    const TSocksAddress relay = OfferedAddress(link.ReadSocks5Reply(/*AGuarded=*/true), control, IPVersion());
    // A socket that the caller has already allocated is kept with its own settings; otherwise the
    // relay's IP version must be set before the allocation, which depends on it.
    if (!AHandle->HandleAllocated()) {
      AHandle->SetIPVersion(relay.IPVersion);
      AHandle->AllocateSocket(Ov_SOCK_DGRAM);
    }
    AHandle->SetPeer(relay.Host, relay.Port, relay.IPVersion);
    // Connecting a datagram socket fixes its destination, which is why SendToUDP can send without
    // naming the relay. The system then also delivers only datagrams that come from the relay.
    AHandle->Connect();
  });
}

void TOvSocksInfo::CloseUDP(TOvSocketHandle* /*AHandle*/) {
  CheckUDPVersion();
  // Tests the member instead of calling UDPSocksAssociation, which would create a handler just to
  // close it. AHandle itself is left alone.
  if (GetEnabled() && FUDPSocksAssociation != nullptr) {
    FUDPSocksAssociation->Close();
  }
}

void TOvSocksInfo::SendToUDP(TOvSocketHandle* AHandle, const std::string& AHost, uint16_t APort,
                             TOvIPVersion /*AIPVersion*/, const TOvBytes& ABuffer) {
  CheckUDPVersion();
  // Two reserved bytes and fragment number 0, which marks a datagram that stands alone.
  TOvBytes datagram{0, 0, 0};
  datagram.reserve(MaxUDPHeaderLength + ABuffer.size());
  AppendAddress(datagram, AHost, APort);
  datagram.insert(datagram.end(), ABuffer.begin(), ABuffer.end());
  // A datagram goes out whole or not at all, so any other count is handled as a failed send.
  if (AHandle->Send(datagram) != static_cast<int32_t>(datagram.size())) {
    GStack->RaiseLastSocketError();
  }
}

int32_t TOvSocksInfo::RecvFromUDP(TOvSocketHandle* AHandle, TOvBytes& ABuffer, std::string& VPeerIP,
                                  uint16_t& VPeerPort, TOvIPVersion& VIPVersion, int32_t AMSec) {
  CheckUDPVersion();
  // Fixed once before the loop, so dropped datagrams do not restart the wait.
  const auto deadline = TClock::now() + std::chrono::milliseconds(std::max(AMSec, 0));
  // Leaves room for the longest header, 262 bytes, so that a full ABuffer of data fits behind any
  // header: a buffer of 1000 gives 1262.
  TOvBytes datagram(ABuffer.size() + MaxUDPHeaderLength);
  for (;;) {
    int32_t wait = -2;
    if (AMSec >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      wait = static_cast<int32_t>(std::max<int64_t>(left, 0));
    }
    // An empty datagram also returns 0, but with the peer filled in; the empty VPeerIP is what
    // marks a time-out.
    if (!AHandle->Readable(wait)) {
      VPeerIP.clear();
      VPeerPort = 0;
      VIPVersion = TOvIPVersion::verIPv4;
      return 0;
    }
    std::string relayIP;
    uint16_t relayPort = 0;
    TOvIPVersion relayVersion = TOvIPVersion::verIPv4;
    int32_t fullLength = 0;
    // Without waiting: a readiness with no datagram behind it must not turn into a wait past the
    // time-out. The rest of a datagram longer than the room is dropped, as the data beyond
    // ABuffer would be.
    const int32_t count = AHandle->ReceiveDatagram(datagram.data(), static_cast<int32_t>(datagram.size()), relayIP,
                                                   relayPort, relayVersion, fullLength, /*ADontWait=*/true);
    if (count < 0) {
      continue;
    }
    const size_t length = static_cast<size_t>(count);
    const uint8_t* bytes = datagram.data();
    // RSV RSV FRAG ATYP, then the address by its type; fragments are not reassembled (dropped).
    if (length < 5 || bytes[2] != 0) {
      continue;
    }
    size_t header = 0;
    TSocksAddress peer;
    switch (bytes[3]) {
      case AddressIPv4:
        header = 4 + 4 + 2;
        // The fields are read only if the header is complete. A short datagram leaves peer empty
        // and is dropped by the length check after the switch.
        if (length >= header) {
          peer = {IPv4Text(bytes + 4), PortAt(bytes + 8), TOvIPVersion::verIPv4, false};
        }
        break;
      case AddressIPv6:
        header = 4 + 16 + 2;
        if (length >= header) {
          peer = {IPv6Text(bytes + 4), PortAt(bytes + 20), TOvIPVersion::verIPv6, false};
        }
        break;
      case AddressName:
        // The check for at least 5 bytes makes the length byte at index 4 readable. A name of 3
        // bytes gives a header of 4 + 1 + 3 + 2 = 10.
        header = 4 + 1 + bytes[4] + 2;
        if (length >= header) {
          peer = {std::string(bytes + 5, bytes + 5 + bytes[4]), PortAt(bytes + 5 + bytes[4]), VIPVersion, true};
        }
        break;
      // Inside the switch, continue applies to the surrounding loop, so the datagram is dropped
      // and the wait resumes.
      default: continue;
    }
    if (length < header) {
      continue;
    }
    // A short header leaves more data than ABuffer can hold: with a buffer of 1000 and a 10-byte
    // IPv4 header up to 1252 bytes may follow, of which 1000 are copied.
    const size_t data = std::min(length - header, ABuffer.size());
    // Skipped for no data, because an empty vector's pointer may be null and memcpy does not
    // accept that.
    if (data > 0) {
      std::memcpy(ABuffer.data(), bytes + header, data);
    }
    VPeerIP = peer.Host;
    VPeerPort = peer.Port;
    VIPVersion = peer.IPVersion;
    return static_cast<int32_t>(data);
  }
}

}  // namespace ovry
