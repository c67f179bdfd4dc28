#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvGlobal.h"

namespace ovry {

class TOvConnectionIntercept;

// Implemented by connection components: whether the connection's transport has been closed, also
// by another thread. Asked on the connection's own thread; an intercept that waits (a throttler)
// asks it so that a close ends the wait.
class IOvInterceptedConnection {
public:
  virtual bool TransportClosed() = 0;

protected:
  ~IOvInterceptedConnection() = default;
};

using TOvInterceptNotifyEvent = std::function<void(TOvConnectionIntercept* ASender)>;
// Sees, and may replace, a block of bytes on its way (ABuffer may come back with another length).
using TOvInterceptStreamEvent = std::function<void(TOvConnectionIntercept* ASender, TOvBytes& ABuffer)>;

// One link of a connection's intercept chain: it sees every block of bytes that the connection's
// I/O handler sends or receives and may inspect, record or replace it, and it is told when the
// connection is established and closed. The I/O handler holds the outermost link (nearest the
// application); each link's Intercept is the next one towards the wire.
//
// Outgoing bytes pass the links from the outermost to the innermost (Send: own event first, then
// the next link); incoming bytes the other way (Receive: the next link first, then the own event),
// so each link sees received data in the form in which it produced sent data. Connect reaches the
// outer link first, Disconnect the inner one first.
//
// Descendants override the four operations; an override that keeps the chain going calls the base
// operation. Exceptions from events or descendants pass on to the I/O handler operation that
// called the chain. The next link is referenced, not owned, and cleared when it is destroyed.
// Nothing is locked: an intercept shared by several connections receives their calls concurrently
// (Connection, which each Connect overwrites, is atomic).
class TOvConnectionIntercept : public TOvBaseComponent {
public:
  explicit TOvConnectionIntercept(TComponent* AOwner = nullptr);

  // Stores AConnection, raises OnConnect, then connects the next link.
  virtual void Connect(TComponent* AConnection);
  // Disconnects the next link, raises OnDisconnect, then clears Connection.
  virtual void Disconnect();
  // Passes VBuffer to the next link, then to OnReceive.
  virtual void Receive(TOvBytes& VBuffer);
  // Passes VBuffer to OnSend, then to the next link.
  virtual void Send(TOvBytes& VBuffer);

  // The next link towards the wire. SetIntercept refuses a link that would close a loop (this
  // intercept itself, or a chain that leads back to it) with EOvInterceptCircularLink and leaves
  // the chain unchanged.
  TOvConnectionIntercept* Intercept() const { return FIntercept; }
  void SetIntercept(TOvConnectionIntercept* AValue);

  // The connection component given to Connect; null outside Connect .. Disconnect.
  TComponent* Connection() const { return FConnection.load(); }
  bool IsClient() const { return FIsClient; }
  // Free for the user; not owned.
  TObject* Data() const { return FData; }
  void SetData(TObject* AValue) { FData = AValue; }

  TOvInterceptNotifyEvent OnConnect;
  TOvInterceptNotifyEvent OnDisconnect;
  TOvInterceptStreamEvent OnReceive;
  TOvInterceptStreamEvent OnSend;

protected:
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  std::atomic<TComponent*> FConnection{nullptr};
  TOvConnectionIntercept* FIntercept = nullptr;
  bool FIsClient = true;
  TObject* FData = nullptr;
};

// The server-side factory of connection intercepts: a TCP server asks it for a fresh intercept
// for each accepted connection.
class TOvServerIntercept : public TOvBaseComponent {
public:
  using TOvBaseComponent::TOvBaseComponent;

  // Prepares the factory before the server accepts connections.
  virtual void Init() = 0;
  // A new intercept for AConnection, or null for none. The caller owns it.
  virtual std::unique_ptr<TOvConnectionIntercept> Accept(TComponent* AConnection) = 0;
};

}  // namespace ovry
