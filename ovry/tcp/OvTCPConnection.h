#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvComponent.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvReply.h"

namespace ovry {

class TOvConnectionIntercept;
class TOvIOHandlerSocket;
class TStrings;

// One TCP conversation. It does no I/O of its own: every byte goes through its I/O handler (and
// that handler's intercept chain). On top of the handler it offers what request/reply protocols
// need: send a command line and read a numeric reply (SendCmd, GetResponse), check the reply code
// against the acceptable ones and raise the reply as an error otherwise (CheckResponse), write a
// header block (WriteHeader), and disconnect with status notifications (Disconnect).
//
// The handler is owned when the connection created it or was told to own it (ManagedIOHandler),
// else only referenced and forgotten when it is destroyed; so is the intercept. The greeting and
// the last reply are owned reply objects of the class GetReplyClass names (TOvReplyRFC here),
// created on first use so that a descendant's class is seen, and never replaced.
//
// Operations block as their handler's reads and writes do, and raise what the handler raises
// (time-outs, a closed peer, socket errors) unchanged. One thread at a time. A descendant that
// overrides one overload of CheckResponse, GetResponse or SendCmd brings the others back with a
// using-declaration.
//
// It tells its intercepts whether its transport has been closed (IOvInterceptedConnection), so
// that a throttled connection notices a close from another thread.
class TOvTCPConnection : public TOvComponent, public IOvInterceptedConnection {
public:
  using TCodes = std::vector<int16_t>;

  explicit TOvTCPConnection(TComponent* AOwner = nullptr);
  // Closes the handler and frees it when managed; no peer notification, status or OnDisconnected.
  ~TOvTCPConnection() override;

  TOvIOHandler* IOHandler() const { return FIOHandler; }
  // Assigns AValue (never opened or closed here): a managed old handler is freed, the connection
  // becomes the new handler's work target and gives it its intercept, and ManagedIOHandler is false
  // afterwards. Raises EOvException (RSInterceptIsDifferent), changing nothing, when the handler
  // and the connection would carry two different intercepts.
  virtual void SetIOHandler(TOvIOHandler* AValue);
  // Assigns a new handler of ABaseType (the most recently registered class of that type), or of the
  // default class when null, owned and managed by the connection. Raises EOvException
  // (RSIOHandlerCannotChange) while Connected.
  void CreateIOHandler(const TOvIOHandlerClass* ABaseType = nullptr);
  bool ManagedIOHandler() const { return FManagedIOHandler; }
  void SetManagedIOHandler(bool AValue) { FManagedIOHandler = AValue; }
  // The handler when it is a socket handler, else null.
  TOvIOHandlerSocket* Socket() const { return FSocket; }

  // The handler's intercept when a handler is assigned, else the connection's own.
  TOvConnectionIntercept* Intercept() const { return GetIntercept(); }
  // Raises EOvException (RSInterceptIsDifferent), changing nothing, when the handler already has
  // another intercept; otherwise stores AValue and gives it to the handler (null clears both).
  virtual void SetIntercept(TOvConnectionIntercept* AValue);

  // The greeting read from or sent to the peer. Setting copies AValue into it.
  TOvReply* Greeting() const;
  void SetGreeting(TOvReply* AValue);
  // The reply most recently read by GetInternalResponse.
  TOvReply* LastCmdResult() const;

  // Raises EOvNotConnected (RSNotConnected) when no handler is assigned; does not test the socket.
  void CheckConnected() const;
  // The handler's Connected (which may notice that the peer closed); false without handler.
  virtual bool Connected();
  // With ANotifyPeer and a connected peer, DisconnectNotifyPeer first (its failures and those of
  // Connected are swallowed); then, when a handler is assigned and open: status ostDisconnecting,
  // close, OnDisconnected, status ostDisconnected. Does nothing more without an open handler.
  virtual void Disconnect(bool ANotifyPeer = true);
  // The handler's CheckForDisconnect(ARaiseExceptionIfDisconnected, false); without handler raises
  // EOvException (RSNotConnected) when asked to raise.
  virtual void CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected = true);

  // Reads one reply into LastCmdResult: non-blank lines (ReadLnWait, so blank lines are skipped
  // and ReadTimeout applies) until the reply says it is complete. A read failure leaves
  // LastCmdResult as it was; lines that are no valid reply raise the reply's parse error.
  virtual void GetInternalResponse(const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);
  // Reads a reply and checks its code: an empty list accepts any code; a code outside the list
  // raises through RaiseExceptionForLastCmdResult (EOvReplyRFCError for RFC replies). Returns
  // the code.
  virtual int16_t GetResponse(const TCodes& AAllowedResponses, const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);
  int16_t GetResponse(std::initializer_list<int16_t> AAllowedResponses,
                      const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr) {
    return GetResponse(TCodes(AAllowedResponses), AEncoding);
  }
  // A negative AAllowedResponse accepts any code.
  int16_t GetResponse(int16_t AAllowedResponse = -1, const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);
  // The code compared as text without regard to case; an empty AAllowedResponse accepts any code.
  virtual std::string GetResponse(const std::string& AAllowedResponse,
                                  const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);

  // Raises through RaiseExceptionForLastCmdResult when AAllowedResponses is not empty and lacks
  // AResponse; returns AResponse.
  virtual int16_t CheckResponse(int16_t AResponse, const TCodes& AAllowedResponses);
  // The same for text codes, compared without regard to case.
  virtual std::string CheckResponse(const std::string& AResponse, const std::string& AAllowedResponse);
  // LastCmdResult raises itself (RaiseReplyError).
  virtual void RaiseExceptionForLastCmdResult();
  // Raises an AException with LastCmdResult's text lines, each followed by CR LF, as its message.
  virtual void RaiseExceptionForLastCmdResult(const TOvExceptionClass* AException);

  // Writes AOut (after PrepareCmd) as one line and reads the reply as GetResponse does.
  virtual int16_t SendCmd(std::string AOut, const TCodes& AResponse,
                          const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);
  int16_t SendCmd(const std::string& AOut, std::initializer_list<int16_t> AResponse,
                  const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr) {
    return SendCmd(AOut, TCodes(AResponse), AEncoding);
  }
  int16_t SendCmd(const std::string& AOut, int16_t AResponse = -1,
                  const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);
  std::string SendCmd(std::string AOut, const std::string& AResponse,
                      const std::shared_ptr<IOvTextEncoding>& AEncoding = nullptr);

  // Writes every line of AHeader with its first "=" turned into ": ", then an empty line, in one
  // send unless write buffering is already active (then into that buffer). On a failure the block
  // is discarded when this call opened the buffering.
  void WriteHeader(TStrings* AHeader);
  // The handler's WriteRFCStrings with the terminating "." line.
  void WriteRFCStrings(TStrings* AStrings);

  // Work handlers in the shape of the work events: they report to this connection's own work
  // notifications, ignoring the sender.
  void WorkBeginEvent(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCountMax);
  void WorkEvent(TObject* ASender, TWorkMode AWorkMode, int64_t AWorkCount);
  void WorkEndEvent(TObject* ASender, TWorkMode AWorkMode);

  // After Disconnect has closed the handler.
  TNotifyEvent OnDisconnected;

  // True without a handler, with a closed one, and with a socket handler whose socket has been
  // closed (also by another thread). On the connection's thread.
  bool TransportClosed() override;

protected:
  virtual void DoOnDisconnected();
  virtual TOvConnectionIntercept* GetIntercept() const;
  // The class of the greeting and of LastCmdResult: TOvReplyRFC here.
  virtual const TOvReplyClass* GetReplyClass() const;
  // Rewrites a command line before it is sent; nothing here.
  virtual void PrepareCmd(std::string& ACmd);
  // Says goodbye to the peer before the socket is closed (a quit command); nothing here.
  virtual void DisconnectNotifyPeer();
  void Notification(TComponent* AComponent, TOperation AOperation) override;

private:
  void CreateReplies() const;

  TOvConnectionIntercept* FIntercept = nullptr;
  TOvIOHandler* FIOHandler = nullptr;
  bool FManagedIOHandler = false;
  TOvIOHandlerSocket* FSocket = nullptr;
  // Created together on first use, through GetReplyClass.
  mutable const TOvReplyClass* FReplyClass = nullptr;
  mutable std::unique_ptr<TOvReply> FGreeting;
  mutable std::unique_ptr<TOvReply> FLastCmdResult;
};

}  // namespace ovry
