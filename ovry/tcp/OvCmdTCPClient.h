#pragma once

#include <memory>
#include <string>

#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/tcp/OvCmdClientErrors.h"
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/threads/OvContext.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

class TOvCmdTCPClient;

using TOvCmdTCPClientAfterCommandHandlerEvent = std::function<void(TOvCmdTCPClient* ASender, TOvContext* AContext)>;
// May rewrite AData, the line the server sent, before the handlers see it.
using TOvCmdTCPClientBeforeCommandHandlerEvent =
    std::function<void(TOvCmdTCPClient* ASender, std::string& AData, TOvContext* AContext)>;

// The context in which a command client's handlers run: its connection is the client itself,
// which it does not own; it has no yarn and no list of contexts.
class TOvCmdClientContext : public TOvContext {
public:
  explicit TOvCmdClientContext(TOvCmdTCPClient* AClient);
  TOvCmdTCPClient* Client() const { return FClient; }

private:
  TOvCmdTCPClient* FClient;
};

// The thread that reads every line the server sends while the client is connected and hands it
// to the client's command handlers. It is the only reader of the connection. It reads in slices
// of ListenSlice ms, so that a request to end is seen within one slice even when the server is
// silent; a slice that passes without a line dispatches nothing. Any exception (the server
// closing the connection among them) ends it. Starts running once constructed (TThread::Make).
class TOvCmdTCPClientListeningThread : public TOvThread {
public:
  static constexpr int32_t ListenSlice = 100;

  explicit TOvCmdTCPClientListeningThread(TOvCmdTCPClient* AClient);
  ~TOvCmdTCPClientListeningThread() override;

  TOvCmdTCPClient* Client() const { return FClient; }
  // The last line read; for the listening thread's own use (its handlers).
  const std::string& RecvData() const { return FRecvData; }
  // Blocks until the thread has left its run loop, for at most AMSec ms; true when it has.
  bool WaitForEnd(int32_t AMSec);

protected:
  void Run() override;
  // Makes this thread the reader of the client's I/O handler, and ends that in DoTerminate.
  void BeforeExecute() override;
  void DoTerminate() override;

private:
  std::unique_ptr<TOvCmdClientContext> FContext;
  TOvCmdTCPClient* FClient;
  TOvIOHandler* FReadHandler = nullptr;
  std::string FRecvData;
  TOvLocalEvent FEnded{false, true};
};

// A TCP client for protocols in which the server sends commands: after Connect, a listening
// thread reads every line the server sends and dispatches it to CommandHandlers, exactly as a
// command server dispatches its clients' lines, and the handlers' replies go back to the server.
// Lines that no handler takes are ignored (DoReplyUnknownCommand).
//
// Threads: the handlers and both events run on the listening thread. The host thread may write
// to the connection meanwhile (requests of its own), and close it: every I/O handler serialises
// writes, the write buffer and its close (TOvIOHandler), and the listening thread is the
// declared reader of the handler (BeginReading), so a close on the host leaves the input buffer
// to it. The host must not read: Connected does not touch the socket while the listening thread runs. Disconnect from the
// host asks the listening thread to end and waits for it (at most about two slices, unless a
// handler is busy: then the socket is closed under it to wake it), and only then closes the
// connection, so the peer notification runs with no other reader. A handler that disconnects the
// client runs the disconnect on the listening thread, which then ends; the next Connect, the
// next Disconnect from the host or the destruction frees that thread.
class TOvCmdTCPClient : public TOvTCPClient {
public:
  explicit TOvCmdTCPClient(TComponent* AOwner = nullptr);
  // Disconnects (waiting for the listening thread) before anything else goes away.
  ~TOvCmdTCPClient() override;

  using TOvTCPClient::Connect;
  // Frees a finished listening thread of an earlier connection, connects as the TCP client does,
  // then starts the listening thread. When that fails, disconnects and raises
  // EOvCmdTCPClientConnectError (RSNoCreateListeningThread) with the cause as inner exception.
  void Connect() override;
  // See the class comment.
  void Disconnect(bool ANotifyPeer = true) override;
  // While the listening thread runs, and on any other thread: whether it still runs (it ends
  // when the server closes the connection); the socket is not read. Otherwise as the connection.
  bool Connected() override;

  // The command table; created on first use with the connection's reply class, no table of
  // default texts, ExceptionReply, and GetCmdHandlerClass's handlers. Setting copies AValue.
  TOvCommandHandlers* CommandHandlers();
  void SetCommandHandlers(TOvCommandHandlers* AValue) { CommandHandlers()->Assign(AValue); }
  // Sent when a handler raises: code 500, "Unknown Internal Error" until changed. Created on first
  // use with the connection's reply class. Setting copies AValue.
  TOvReply* ExceptionReply();
  void SetExceptionReply(TOvReply* AValue) { ExceptionReply()->Assign(AValue); }
  // The running or finished listening thread; null before Connect and after a host Disconnect.
  TOvCmdTCPClientListeningThread* ListeningThread() const { return FListeningThread.get(); }

  TOvCmdTCPClientAfterCommandHandlerEvent OnAfterCommandHandler;
  TOvCmdTCPClientBeforeCommandHandlerEvent OnBeforeCommandHandler;

protected:
  friend class TOvCmdTCPClientListeningThread;

  // A line that no handler took; ignored here.
  virtual void DoReplyUnknownCommand(TOvContext* AContext, const std::string& ALine);
  // The class of new command handlers: TOvCommandHandler here.
  virtual const TOvCommandHandlerClass* GetCmdHandlerClass() const;

private:
  void StopListeningThread();

  std::unique_ptr<TOvReply> FExceptionReply;
  std::unique_ptr<TOvCmdTCPClientListeningThread> FListeningThread;
  std::unique_ptr<TOvCommandHandlers> FCommandHandlers;
};

}  // namespace ovry
