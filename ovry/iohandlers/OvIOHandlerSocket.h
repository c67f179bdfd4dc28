#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Object.h"

namespace ovry {

class TOvCustomTransparentProxy;
class TOvSocketHandle;

// An I/O handler over one TCP socket binding: it knows the remote host and port, the local
// address and port (or port range) to bind to, the address-reuse and Nagle settings, and an
// optional transparent proxy. Open allocates and binds the socket and, with a host and a port,
// connects (ConnectClient, supplied by TOvIOHandlerStack); without them it only prepares a fresh
// binding, which servers fill by accepting into it.
//
// The binding is created on the first Open and owned for the handler's whole life; Close closes
// its socket and keeps the binding, its addresses and the unread input. Used by one thread at a
// time (see TOvIOHandlerStack for the connect time-out).
class TOvIOHandlerSocket : public TOvIOHandler {
public:
  explicit TOvIOHandlerSocket(TComponent* AOwner = nullptr);
  ~TOvIOHandlerSocket() override;

  // Starts afresh (buffers cleared), closes any socket of the binding and forgets its addresses
  // (or creates the binding), copies the local port range to it, and connects when Host is set
  // and Port > 0. Raises what binding, resolving and connecting raise; the handler is then open
  // without a socket.
  void Open() override;
  // Closes the binding's socket, then tells the intercept chain and ends the open state.
  void Close() override;
  // Open with a socket and not closed by the peer, or unread input remains.
  bool Connected() override;
  // Takes the IP version of the accepted socket.
  void AfterAccept() override;
  // Sends a whole file. A missing file returns 0; one that is there but cannot be sent raises as
  // for the base handler. With AEnableTransferFile, no write buffering and no intercept (which
  // must see every byte), the file goes out by operating-system means (GServeFileProc, sendfile);
  // otherwise it is streamed as by the base handler.
  int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false, int64_t AByteCount = -1) override;

  // A binding exists and has a socket.
  bool BindingAllocated() const;
  // Null before the first Open.
  TOvSocketHandle* Binding() const { return FBinding.get(); }

  // "host", or "host:port" when Port > 0 differs from DefaultPort; an IPv6 address with a port is
  // bracketed ("[::1]:8080").
  // Setting: "host:port" and "[address]:port" give host and port (a port that is no number from 0
  // to 65535 gives DefaultPort); "[address]" and text with several colons without brackets (an
  // IPv6 address) give a host with DefaultPort; text without a colon changes nothing.
  void SetDestination(const std::string& AValue) override;

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
  // The protocol's default port, left out of Destination.
  uint16_t DefaultPort() const { return FDefaultPort; }
  void SetDefaultPort(uint16_t AValue) { FDefaultPort = AValue; }
  // The IP version of connections to a host name (an address literal as Host, "::1" or "[::1]",
  // always connects over its own version).
  TOvIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TOvIPVersion AValue) { FIPVersion = AValue; }
  // Connecting to a host name tries every address it resolves to, of both IP versions (RFC 8305
  // "Happy Eyeballs": the versions interleaved, a new attempt 250 ms after the previous one
  // started or at once when it failed, the first connection kept and the others closed, with
  // ConnectTimeout bounding the whole); IPVersion is then not consulted. Off by default: the
  // connection keeps to IPVersion, so a local address or port range bound for one version keeps
  // working (see TOvIOHandlerStack).
  bool HappyEyeballs() const { return FHappyEyeballs; }
  void SetHappyEyeballs(bool AValue) { FHappyEyeballs = AValue; }
  // The binding's value once a binding exists; setting reaches the binding as well.
  TOvReuseSocket ReuseSocket() const;
  void SetReuseSocket(TOvReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);

  // Never null: with none set, a disabled proxy is created, owned by the handler (implicit).
  TOvCustomTransparentProxy* TransparentProxy() { return GetTransparentProxy(); }
  // A proxy with an owner is referenced (and forgotten when destroyed); one without an owner is a
  // value: the handler keeps its own proxy of the same class and copies the settings into it, and
  // the caller keeps its object. Null releases a referenced proxy and frees an implicit one.
  virtual void SetTransparentProxy(TOvCustomTransparentProxy* AProxy);

  // Takes the proxy off the handler while it lives, without freeing or releasing it, so that an
  // Open meanwhile connects straight to the proxy server (what a proxy's own Bind needs while
  // it runs), and puts the proxy back with its implicit flag when it goes, also after a failure.
  class TProxyDetach {
  public:
    explicit TProxyDetach(TOvIOHandlerSocket& AHandler);
    ~TProxyDetach();
    TProxyDetach(const TProxyDetach&) = delete;
    TProxyDetach& operator=(const TProxyDetach&) = delete;

  private:
    TOvIOHandlerSocket& FHandler;
    TOvCustomTransparentProxy* FProxy;
    bool FImplicit;
  };

  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TNotifyEvent OnSocketAllocated;

protected:
  // Allocates a stream socket of IPVersion (of the proxy's IPVersion through an enabled proxy), binds it to BoundIP/BoundPort or the port range with
  // ReuseSocket, applies UseNagle, firing OnBeforeBind, OnSocketAllocated and OnAfterBind on the
  // way. Descendants connect afterwards.
  virtual void ConnectClient();
  // ConnectClient's work for a socket of AIPVersion in ABinding: the bind events, the socket,
  // BoundIP/BoundPort or the port range with ReuseSocket, and UseNagle.
  void PrepareClientSocket(TOvSocketHandle& ABinding, TOvIPVersion AIPVersion);
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketAllocated();
  virtual TOvCustomTransparentProxy* GetTransparentProxy();
  // The proxy field itself (null when none was set or read); connecting uses this, never the
  // creating getter.
  TOvCustomTransparentProxy* TransparentProxyField() const { return FTransparentProxy; }

  std::string GetDestination() const override;
  bool SourceIsAvailable() override;
  // 10058, 10053, 10054 and 10060 are returned for the caller to handle; any other error raises
  // EOvSocketError.
  int32_t CheckForError(int32_t AErrorCode) override;
  void RaiseError(int32_t AError) override;
  void Notification(TComponent* AComponent, TOperation AOperation) override;

  std::unique_ptr<TOvSocketHandle> FBinding;

private:
  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FDefaultPort = 0;
  TOvCustomTransparentProxy* FTransparentProxy = nullptr;
  bool FImplicitTransparentProxy = false;
  bool FUseNagle = true;
  bool FHappyEyeballs = false;
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
};

}  // namespace ovry
