#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"

namespace ovry {

class TOvConnectThread;

// The socket I/O handler over the socket stack GStack, and the library's default I/O handler
// class (registered when the library starts; MakeDefaultIOHandler creates one).
//
// Connecting (Open with a host and a port): an address literal as host ("127.0.0.1", "::1",
// "[::1]") connects over its own IP version whatever IPVersion says; a name is resolved (status
// ostResolving) for IPVersion, or with HappyEyeballs for both versions, whose addresses are then
// tried in turn (ConnectToFirstAnswering). The socket connects (status ostConnecting) to the host
// or, with an enabled transparent proxy, to the proxy, which then negotiates the tunnel. With a
// ConnectTimeout above 0 the blocking connect runs on a TOvConnectThread while the calling thread
// waits at most that long; on time-out the calling thread closes the socket, which ends the
// pending connect, waits for the connect thread to finish and raises EOvConnectTimeout. The
// connect thread never outlives the Open call. While a UI keep-alive object is in use
// (TOvAntiFreezeBase::ShouldUse), a connect without time-out runs threaded with 120000 ms, and the
// wait lets the keep-alive object run at least every 125 ms. A failed connect raises the stack's
// EOvSocketError in the calling thread, also for a threaded connect.
class TOvIOHandlerStack : public TOvIOHandlerSocket {
public:
  explicit TOvIOHandlerStack(TComponent* AOwner = nullptr);

  // Makes this class the default I/O handler class and installs the operating-system file sender
  // (GServeFileProc), once per process. Runs when the library starts; calling it again does
  // nothing, so a default class that the host chose later stays in force.
  static void RegisterAsDefault();

  // Moves pending input into the buffer when the buffer is empty (a poll, which also notices an
  // orderly close or a reset), then as TOvIOHandlerSocket. A reset, abort or shutdown gives false
  // without raising. While unread input remains the result is true and nothing is received, so a
  // peer that sends faster than lines are taken meets TCP back-pressure.
  bool Connected() override;
  // Closes the handler when the peer closed (status ostDisconnected); raises
  // EOvConnClosedGracefully when asked to and disconnected with no buffered input (or AIgnoreBuffer).
  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  // Waits up to AMSec ms (-1, -2: without limit; 0: poll) for the socket to become readable;
  // raises EOvConnClosedGracefully when there is no socket.
  bool Readable(int32_t AMSec = -1) override;
  // As TOvIOHandlerSocket; a close from another thread also ends the attempts of a connect to
  // every address of a name (HappyEyeballs) at once, and that connect then raises 10053.
  void Close() override;

protected:
  // Both receive through the binding; a receive that fails because another thread closed the
  // binding meanwhile counts as a close (0).
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override;
  int32_t ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) override;
  // True for a wait without limit (-1, -2) or of ATimeout > 0 ms while no UI keep-alive object is
  // to run: the blocking receive then waits by itself, bounded by the socket's receive time-out
  // (set only when it changes, so a steady time-out costs no system call per receive), and a
  // close from another thread, which shuts the socket down first, still wakes it.
  bool ReceiveWaitsItself(int32_t ATimeout) override;
  // A receive that the socket's receive time-out ended is a read time-out (10060).
  int32_t CheckForError(int32_t AErrorCode) override;
  int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  // Connects as the class comment says; a host that is an address literal (brackets allowed)
  // connects over its own IP version, and with HappyEyeballs a name is tried at every address.
  void ConnectClient() override;

private:
  using TAddresses = std::vector<std::pair<std::string, TOvIPVersion>>;
  struct TAttempt;

  // AAddresses with the two IP versions alternating, the version of the first address first.
  static TAddresses Interleaved(const TAddresses& AAddresses);
  // Starts an attempt per address in turn, the next one AttemptDelay after the previous one or
  // at once when none is pending, keeps the socket of the first that connects in the binding and
  // closes the others. Raises the last attempt's error when all fail, EOvConnectTimeout when
  // ConnectTimeout (> 0) passes first; no attempt thread outlives the call.
  void ConnectToFirstAnswering(const TAddresses& AAddresses, uint16_t APort);
  // AReceived, or 0 when the receive failed on a binding that another thread closed meanwhile
  // (a receive that its time-out ended is noted for CheckForError).
  int32_t ClosedMeanwhileAsClose(int32_t AReceived);
  void ConnectWithTimeout(int32_t ATimeout);
  // Waits up to ATimeout ms for the connect thread; while a user interface is kept alive, in
  // slices of at most 125 ms with the keep-alive object run between them. True when it ended.
  bool WaitForConnect(TOvConnectThread& AThread, int32_t ATimeout);

  // Set by a receive that its time-out ended, taken by the CheckForError that follows it.
  std::atomic<bool> FReceiveTimedOut{false};
  // The attempts of a running ConnectToFirstAnswering (null while none runs), the event that
  // wakes it, and whether a close came meanwhile. All under FAttemptsLock, which every change to
  // the attempts holds, so that a close never reaches a binding being destroyed (re-entrant: the
  // winning attempt closes the others under it).
  std::recursive_mutex FAttemptsLock;
  std::vector<TAttempt>* FAttempts = nullptr;
  TEvent* FAttemptsWake = nullptr;
  bool FClosedWhileConnecting = false;
};

// The thread of a connect with time-out: runs the binding's blocking Connect and keeps what it
// raised for the thread that waits. Starts once constructed (TThread::Make). The result is handed
// over through Done(), an atomic flag set with release order after the result was stored, and
// through WaitForDone; read it only after one of them reported the end.
class TOvConnectThread : public TThread {
public:
  // AEnded, when given, is set as well when the connect has ended (one event for several threads).
  explicit TOvConnectThread(TOvSocketHandle* ABinding, TEvent* AEnded = nullptr);
  ~TOvConnectThread() override;

  // Blocks until the connect has ended, at most ATimeoutMS ms; true when it has.
  bool WaitForDone(uint32_t ATimeoutMS);
  // True once the connect has ended, successful or not.
  bool Done() const { return FDone.load(std::memory_order_acquire); }
  // After the end: raises the connect's exception in the calling thread (taking it out of the
  // thread), or nothing after a success. Raises EOvConnectException with an empty message when
  // the connect failed without a kept exception, and EAssertionFailed before the end.
  void CheckForConnectError();

protected:
  void Execute() override;

private:
  TOvSocketHandle* FBinding;  // not owned
  TEvent* FEnded;             // not owned
  std::exception_ptr FConnectException;
  bool FExceptionOccured = false;
  std::atomic<bool> FDone{false};
  TEvent FDoneEvent{true, false};
};

}  // namespace ovry
