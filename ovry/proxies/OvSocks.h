#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"

namespace ovry {

class TOvIOHandlerSocket;

// The SOCKS protocol version spoken; svNoSocks switches the proxy off.
enum class TSocksVersion : uint8_t { svNoSocks = 0, svSocks4 = 1, svSocks4A = 2, svSocks5 = 3 };
// The one SOCKS5 authentication method offered to the server.
enum class TSocksAuthentication : uint8_t { saNoAuthentication = 0, saUsernamePassword = 1 };

// The transparent proxy that speaks SOCKS 4, 4A or 5 (RFC 1928, user name and password by
// RFC 1929): TCP connections to a destination (CONNECT), one incoming connection for a listening
// server (BIND, then Listen), and SOCKS5 datagrams (UDP ASSOCIATE, then SendToUDP / RecvFromUDP).
// A socket I/O handler without a proxy of its own makes a TOvSocksInfo with svNoSocks, which is
// not enabled, so connections stay direct until Version is set.
//
// Every exchange runs straight on the handler's socket binding, below the intercept chain: no
// intercept sees the negotiation (nor the password), and intercepts only ever see the tunnel's
// bytes. Each read of an exchange waits at most the handler's ReadTimeout (> 0; otherwise without
// limit) and takes exactly the bytes of the reply, so the first byte read after Connect is the
// destination's. On any failure of a TCP exchange the handler is closed and the exception says
// why: the reply-code classes of EOvSocksError, EOvSocksAuthMethodError, EOvSocksAuthError,
// EOvSocksServerRespondError (no, short or malformed reply; the read error as inner exception),
// EOvSocksInvalidRequest (a host name over 255 bytes, a NUL byte in user name, password or host
// name; raised before anything is sent), or the stack's own errors for resolving and connecting.
// No message carries the password.
//
// User name and password are sent in UTF-8, each cut to at most 255 bytes for SOCKS5 at a
// character boundary. SOCKS4 resolves the destination for IPv4 on this side; SOCKS4A and SOCKS5
// send host names as names for the proxy to resolve, and SOCKS5 literal addresses with their own
// type.
//
// Ownership: the proxy owns the TCP connection that keeps a UDP association alive. Threads: a
// proxy is used by the one thread that connects, binds, listens or transfers through it.
class TOvSocksInfo : public TOvCustomTransparentProxy {
public:
  explicit TOvSocksInfo(TComponent* AOwner = nullptr);
  ~TOvSocksInfo() override;

  TSocksAuthentication Authentication() const { return FAuthentication; }
  void SetAuthentication(TSocksAuthentication AValue) { FAuthentication = AValue; }
  TSocksVersion Version() const { return FVersion; }
  void SetVersion(TSocksVersion AValue) { FVersion = AValue; }

  using TOvCustomTransparentProxy::Bind;
  // Connects AIOHandler (a socket I/O handler) straight to this proxy's server (its Host, Port and
  // IPVersion, within the handler's ConnectTimeout) and asks it to listen for a connection from
  // AHost:APort (0.0.0.0 / port 0: from anyone). Blocks for the exchange. The address the proxy
  // offers to the peer is then, for SOCKS4 and 4A, the binding's local address (IP, Port) and for
  // SOCKS5 its peer address (PeerIP, PeerPort); a proxy that names no address (0.0.0.0 or ::)
  // offers its own. The handler's proxy is untouched afterwards. svNoSocks does nothing.
  void Bind(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion) override;
  // After Bind: waits up to ATimeOut ms (-1, -2: without limit) for the proxy's second reply, which
  // says that a peer connected; then the binding's peer address is that peer and the handler
  // carries its data. False when nothing came in time. svNoSocks returns false.
  bool Listen(TOvIOHandler* AIOHandler, int32_t ATimeOut) override;

  // SOCKS5: opens this proxy's association connection (to Host:Port over IPVersion), asks for a UDP
  // association and connects AHandle to the relay the proxy names (its own address when the
  // reply names none); AHandle gets a datagram socket of the relay's IP version if it has no
  // socket. AHost and APort are not used. On failure the association is closed and the exception
  // passes on. SOCKS4 and 4A raise EOvSocksUDPNotSupportedBySOCKSVersion; svNoSocks does nothing.
  void OpenUDP(TOvSocketHandle* AHandle, const std::string& AHost = {}, uint16_t APort = 0,
               TOvIPVersion AIPVersion = TOvIPVersion::verIPv4) override;
  // Closes the association connection (which ends the association at the proxy).
  void CloseUDP(TOvSocketHandle* AHandle) override;
  // Waits up to AMSec ms (negative: without limit, 0: poll) for one relayed datagram, strips its
  // SOCKS5 header into VPeerIP, VPeerPort and VIPVersion (a domain name leaves VIPVersion as it
  // was), copies at most ABuffer.size() data bytes to the start of ABuffer and returns their count.
  // Datagrams that are shorter than their header, fragmented (FRAG not 0) or of an unknown
  // address type are dropped and the wait goes on for the time left. 0, with VPeerIP empty,
  // VPeerPort 0 and verIPv4, when none came in time. Raises EOvSocketError when the receive fails.
  int32_t RecvFromUDP(TOvSocketHandle* AHandle, TOvBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                      TOvIPVersion& VIPVersion, int32_t AMSec = -1) override;
  // Sends ABuffer in one datagram on AHandle (connected to the relay by OpenUDP), behind a SOCKS5
  // UDP request header for AHost:APort (a literal address with its own type, anything else as a
  // name). Raises EOvSocksInvalidRequest for a host name the header cannot carry, EOvSocketError
  // when the send fails. AIPVersion is not used.
  void SendToUDP(TOvSocketHandle* AHandle, const std::string& AHost, uint16_t APort, TOvIPVersion AIPVersion,
                 const TOvBytes& ABuffer) override;

  const TOvCustomTransparentProxyClass* ProxyClass() const override;
  // From another TOvSocksInfo also copies Authentication and Version.
  void Assign(TPersistent* ASource) override;

  // The connection that carries the UDP association (made on first use, owned): open from a
  // successful OpenUDP until CloseUDP or destruction. Its ConnectTimeout and ReadTimeout bound
  // the association's exchange.
  TOvIOHandlerSocket* UDPSocksAssociation();

protected:
  // True for svSocks4, svSocks4A and svSocks5.
  bool GetEnabled() const override;
  // Runs the CONNECT exchange of Version for AHost:APort over AIOHandler (AIPVersion is not used).
  void MakeConnection(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                      TOvIPVersion AIPVersion) override;

private:
  void CheckUDPVersion() const;

  TSocksAuthentication FAuthentication = TSocksAuthentication::saNoAuthentication;
  TSocksVersion FVersion = TSocksVersion::svNoSocks;
  std::unique_ptr<TOvIOHandlerSocket> FUDPSocksAssociation;
};

}  // namespace ovry
