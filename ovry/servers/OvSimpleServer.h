#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry {

class TOvSocketHandle;

// A connection that waits for exactly one incoming TCP connection instead of making one: it
// binds a listening socket (BoundIP, BoundPort or the port range BoundPortMin..BoundPortMax),
// waits for one peer, accepts it into its own socket I/O handler and ends the listening socket;
// from then on it is an ordinary connected TOvTCPConnection. For protocols that open a single
// reverse or data connection.
//
// Through an enabled transparent proxy of its socket handler (SOCKS BIND) it asks the proxy to
// listen instead: BoundIP:BoundPort then name the peer expected to connect (empty BoundIP:
// anyone), and after BeginListen the binding holds the address to announce to the peer (for
// SOCKS4 and 4A its local address IP/Port, for SOCKS5 its peer address PeerIP/PeerPort).
//
// The handler is a socket I/O handler (the default class, owned, when none was assigned). The
// listening socket is owned from BeginListen until Listen ends, EndListen or destruction.
//
// Threads: one thread uses the server; Abort may be called from any thread at any time. Without
// a proxy it shuts the listening socket down, which ends a waiting Listen at once; through a
// proxy the wait ends at the end of the current AcceptWait slice.
class TOvSimpleServer : public TOvTCPConnection {
public:
  explicit TOvSimpleServer(TComponent* AOwner = nullptr);
  ~TOvSimpleServer() override;

  // Refuses a handler that is no socket I/O handler (EOvCannotUseNonSocketIOHandler), keeping
  // the previous one.
  void SetIOHandler(TOvIOHandler* AValue) override;
  // Creates the default socket handler when none is assigned and opens it without a destination:
  // a fresh binding without a socket.
  void CreateBinding();

  // Makes a waiting or coming Listen give up with EOvAcceptTimeout. Safe from any thread; kept
  // until an explicit BeginListen or EndListen.
  virtual void Abort();
  // Ends any earlier listening, clears the abort, binds and listens with a backlog of 1 (or asks
  // the proxy to bind). Raises the binding's errors (address in use, no free port in the range)
  // or the proxy's.
  virtual void BeginListen();
  // Clears the abort and listening flags and ends a listening socket that is left.
  virtual void EndListen();
  // Waits up to ATimeout ms (any negative value: without limit) for one peer, in slices of
  // AcceptWait ms, after BeginListen (made here when not done yet; that one keeps an earlier
  // Abort). Without a proxy the peer is accepted into the handler's binding and the listening
  // socket is ended whether a peer came or not. Raises EOvAcceptTimeout when no peer came in time
  // or Abort was called, and the stack's error when the socket was ready but no connection could
  // be taken.
  virtual void Listen(int32_t ATimeout = -1);

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue) { FBoundIP = AValue; }
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue) { FBoundPort = AValue; }
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin = AValue; }
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax = AValue; }
  TOvIPVersion IPVersion() const { return FIPVersion; }
  // Also sets the socket handler's IP version when one is assigned.
  void SetIPVersion(TOvIPVersion AValue);
  // Milliseconds of one wait slice (1000); values below 1 wait 1 ms.
  int32_t AcceptWait() const { return FAcceptWait; }
  void SetAcceptWait(int32_t AValue) { FAcceptWait = AValue; }
  // The socket handler's binding; null without a handler or before its first Open.
  TOvSocketHandle* Binding() const;

  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;

protected:
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  // Allocates the listening socket on the binding and binds it; on failure no listening socket
  // is left.
  void Bind();

private:
  void StartListening();
  bool ProxyEnabled() const;
  // One wait of at most AMSec ms for a peer (the proxy's Listen or the listening socket's
  // readability).
  bool WaitOnce(int32_t AMSec);
  bool WaitForPeer(int32_t ATimeout);
  // Shuts down and closes the listening socket, if there is one.
  void EndListenSocket();
  // FListenHandle is still the listening socket (under FListenLock).
  bool ListenHandleOpen() const;

  std::atomic<bool> FAbortedRequested{false};
  int32_t FAcceptWait = 1000;
  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMin = 0;
  uint16_t FBoundPortMax = 0;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
  // Guards FListenHandle against Abort on another thread, so that it never shuts down a
  // descriptor that was closed meanwhile.
  TOvCriticalSection FListenLock;
  TOvStackSocketHandle FListenHandle = Ov_INVALID_SOCKET;
  // FListenHandle belongs to this server (the accept took it from the binding); before that the
  // binding owns it.
  bool FListenHandleTaken = false;
  bool FListening = false;
};

}  // namespace ovry
