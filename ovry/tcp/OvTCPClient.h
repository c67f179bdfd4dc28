#pragma once

#include <cstdint>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTimeouts.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry {

// A TCP connection that connects out: it holds the connect settings (host, port, local address
// and port range, IP version, time-outs, socket options and binding events), mirrors them into
// whatever I/O handler is in use (on assignment, on every setter call and again at connect), and
// runs the connect sequence. Without an assigned handler, Connect creates one of the default class
// (TOvIOHandlerStack), owns it, and keeps it across Disconnect; a failed connect frees it again.
// A caller-assigned handler is only closed on failure.
//
// Connect blocks until connected, the ConnectTimeout passes (EOvConnectTimeout) or the connect
// fails (the handler's exception). One thread at a time.
class TOvTCPClientCustom : public TOvTCPConnection {
public:
  explicit TOvTCPClientCustom(TComponent* AOwner = nullptr);

  // Raises EOvAlreadyConnected while connected, EOvHostRequired without host and EOvPortRequired
  // with port 0, before anything else happens. Then copies the settings into the handler (making
  // the implicit one when none is assigned), opens it, tells the intercept, reports ostConnected
  // with the host and fires OnConnected. Any failure from there (OnConnected's included) closes
  // the handler, frees an implicit one, and passes on.
  virtual void Connect();
  void Connect(const std::string& AHost);
  void Connect(const std::string& AHost, uint16_t APort);
  // Connects, then returns everything the peer sends until it closes, decoded with the handler's
  // DefStringEncoding; always disconnects afterwards, also when reading fails. A descendant that
  // overrides Connect() brings the other Connect overloads back with a using-declaration.
  virtual std::string ConnectAndGetAll();

  const std::string& Host() const { return FHost; }
  virtual void SetHost(const std::string& AValue);
  uint16_t Port() const { return FPort; }
  virtual void SetPort(uint16_t AValue);
  // The IP version for a host name; an address literal as Host ("::1", "[::1]", "127.0.0.1")
  // always connects over its own version.
  TOvIPVersion IPVersion() const { return FIPVersion; }
  virtual void SetIPVersion(TOvIPVersion AValue);
  // Tries every address of a host name, of both versions (TOvIOHandlerSocket::HappyEyeballs).
  // Off by default.
  bool HappyEyeballs() const { return FHappyEyeballs; }
  void SetHappyEyeballs(bool AValue);

  const std::string& BoundIP() const { return FBoundIP; }
  void SetBoundIP(const std::string& AValue);
  uint16_t BoundPort() const { return FBoundPort; }
  void SetBoundPort(uint16_t AValue);
  uint16_t BoundPortMin() const { return FBoundPortMin; }
  void SetBoundPortMin(uint16_t AValue);
  uint16_t BoundPortMax() const { return FBoundPortMax; }
  void SetBoundPortMax(uint16_t AValue);
  // Milliseconds; 0 or -1: the connect waits as long as the system does.
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t AValue);
  void SetConnectTimeout(std::chrono::milliseconds AValue) { SetConnectTimeout(TimeoutMS(AValue)); }
  // The handler's value while a handler is assigned.
  int32_t ReadTimeout() const;
  void SetReadTimeout(int32_t AValue);
  void SetReadTimeout(std::chrono::milliseconds AValue) { SetReadTimeout(TimeoutMS(AValue)); }
  // The socket handler's value while one is assigned.
  TOvReuseSocket ReuseSocket() const;
  void SetReuseSocket(TOvReuseSocket AValue);
  bool UseNagle() const;
  void SetUseNagle(bool AValue);

  // Handed to the socket handler; raised around its bind.
  const TNotifyEvent& OnBeforeBind() const { return FOnBeforeBind; }
  void SetOnBeforeBind(TNotifyEvent AValue);
  const TNotifyEvent& OnAfterBind() const { return FOnAfterBind; }
  void SetOnAfterBind(TNotifyEvent AValue);
  const TNotifyEvent& OnSocketAllocated() const { return FOnSocketAllocated; }
  void SetOnSocketAllocated(TNotifyEvent AValue);

  // After a successful connect.
  TNotifyEvent OnConnected;

  // Runs the connection's SetIOHandler, then copies host, port and time-outs into the new
  // handler, and the binding settings and events when it is a socket handler.
  void SetIOHandler(TOvIOHandler* AValue) override;

protected:
  virtual void DoOnConnected();
  // A new handler of the default class, owned by this client.
  virtual TOvIOHandler* MakeImplicitClientHandler();

  // For descendants: a destination text handed to the handler at connect when not empty, and
  // credentials this class only stores.
  std::string FDestination;
  std::string FUsername;
  std::string FPassword;

private:
  void CopySocketSettings();
  void OpenHandler();

  std::string FBoundIP;
  uint16_t FBoundPort = 0;
  uint16_t FBoundPortMax = 0;
  uint16_t FBoundPortMin = 0;
  int32_t FConnectTimeout = 0;
  std::string FHost;
  TOvIPVersion FIPVersion = TOvIPVersion::verIPv4;
  bool FHappyEyeballs = false;
  uint16_t FPort = 0;
  int32_t FReadTimeout = -1;  // no limit, as Ov_TimeoutNone
  TOvReuseSocket FReuseSocket = TOvReuseSocket::rusOSDefault;
  bool FUseNagle = true;
  TNotifyEvent FOnBeforeBind;
  TNotifyEvent FOnAfterBind;
  TNotifyEvent FOnSocketAllocated;
};

// The TCP client with its settings published; it adds nothing else.
//
//   TOvTCPClient client;
//   client.SetConnectTimeout(2000);  // ms; the connect raises EOvConnectTimeout after that
//   client.SetReadTimeout(5000);     // ms; a read raises EOvReadTimeout, ReadLn returns ""
//   client.Connect("127.0.0.1", 7000);
//   client.IOHandler()->WriteLn("hello");
//   std::string reply = client.IOHandler()->ReadLn();
//   client.Disconnect();
class TOvTCPClient : public TOvTCPClientCustom {
public:
  using TOvTCPClientCustom::TOvTCPClientCustom;
};

}  // namespace ovry
