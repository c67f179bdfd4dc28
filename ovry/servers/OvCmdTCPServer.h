#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ovry/rtl/ClassRef.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/tcp/OvReply.h"

namespace ovry {

class TOvCmdTCPServer;

using TOvCmdTCPServerAfterCommandHandlerEvent = std::function<void(TOvCmdTCPServer* ASender, TOvContext* AContext)>;
// May rewrite AData, the received line, before the handlers see it.
using TOvCmdTCPServerBeforeCommandHandlerEvent =
    std::function<void(TOvCmdTCPServer* ASender, std::string& AData, TOvContext* AContext)>;

// Class reference over tables of default reply texts, built from an owner and a reply class.
using TOvRepliesClass = TClassRef<TOvReplies, TPersistent*, const TOvReplyClass*>;

// The TCP server for line protocols with numeric replies. On connect it sends Greeting; then each
// received line goes to the matching command handler (CommandHandlers), and a line that none
// takes is answered with ReplyUnknownCommand followed by the line itself. A handler that raises
// is answered with ExceptionReply and the exception's message; a connection beyond
// MaxConnections receives MaxConnectionReply before it is closed. At the first start a built-in
// "Help" command is added (unless HelpReply has no code) that lists every visible command, sorted
// without regard to case, with its description; handlers added later are not listed. Empty lines
// are ignored. With an empty command table the server behaves as a TOvTCPServer (OnExecute).
//
// All replies are of GetReplyClass (TOvReplyRFC) and take default texts from ReplyTexts (a
// TOvRepliesRFC). The replies, the table of texts and the command table are made on first use
// (so that a descendant's factories and classes are the ones used) and at the latest when the
// server starts, before it listens; the help command is added before listening too. While the
// server runs they are only read: every reply is sent from a copy made for that one write, so
// context and listener threads never write a shared object. Configure them while the server is
// inactive.
//
// Threads: as TOvTCPServer; command handlers and their events run on the connection's thread,
// many at once.
class TOvCmdTCPServer : public TOvTCPServer {
public:
  explicit TOvCmdTCPServer(TComponent* AOwner = nullptr);
  // Stops the server before its replies and command table go away.
  ~TOvCmdTCPServer() override;

  // Setting copies AValue into the owned object.
  TOvCommandHandlers* CommandHandlers();
  void SetCommandHandlers(TOvCommandHandlers* AValue) { CommandHandlers()->Assign(AValue); }
  // 500 "Unknown Internal Error" unless changed.
  TOvReply* ExceptionReply();
  void SetExceptionReply(TOvReply* AValue) { ExceptionReply()->Assign(AValue); }
  // 200 "Welcome" unless changed.
  TOvReply* Greeting();
  void SetGreeting(TOvReply* AValue) { Greeting()->Assign(AValue); }
  // 100 "Help follows" unless changed; without a code at the first start there is no help command.
  TOvReply* HelpReply();
  void SetHelpReply(TOvReply* AValue) { HelpReply()->Assign(AValue); }
  // 300 "Too many connections. Try again later." unless changed.
  TOvReply* MaxConnectionReply();
  void SetMaxConnectionReply(TOvReply* AValue) { MaxConnectionReply()->Assign(AValue); }
  // 400 "Unknown Command" unless changed.
  TOvReply* ReplyUnknownCommand();
  void SetReplyUnknownCommand(TOvReply* AValue) { ReplyUnknownCommand()->Assign(AValue); }
  TOvReplies* ReplyTexts();
  void SetReplyTexts(TOvReplies* AValue) { ReplyTexts()->Assign(AValue); }

  TOvCmdTCPServerAfterCommandHandlerEvent OnAfterCommandHandler;
  TOvCmdTCPServerBeforeCommandHandlerEvent OnBeforeCommandHandler;

protected:
  // The reply factories: each makes a reply of GetReplyClass with ReplyTexts, and its default.
  virtual std::unique_ptr<TOvReply> CreateExceptionReply();
  virtual std::unique_ptr<TOvReply> CreateGreeting();
  virtual std::unique_ptr<TOvReply> CreateHelpReply();
  virtual std::unique_ptr<TOvReply> CreateMaxConnectionReply();
  virtual std::unique_ptr<TOvReply> CreateReplyUnknownCommand();
  // Sends a copy of ReplyUnknownCommand with ALine as a further text line, when the command table
  // performs replies. Blocks on the write; raises what it raises.
  virtual void DoReplyUnknownCommand(TOvContext* AContext, const std::string& ALine);
  virtual const TOvRepliesClass* GetRepliesClass() const;
  virtual const TOvReplyClass* GetReplyClass() const;
  // Runs once, at the first start, before the help command is added; nothing here.
  virtual void InitializeCommandHandlers() {}
  // One line from the context's connection (ReadLn with the handler's encoding); empty after a
  // read time-out. Blocks as ReadLn does and raises what it raises.
  virtual std::string ReadCommandLine(TOvContext* AContext);

  // Refuses a start only when the command table is empty after its set-up ran and OnExecute is
  // missing (EOvTCPNoOnExecute).
  void CheckOkToBeActive() override;
  // Sends a copy of Greeting, its default text filled in, when the connection is still there.
  void DoConnect(TOvContext* AContext) override;
  // Reads one line and dispatches it; see the class comment.
  bool DoExecute(TOvContext* AContext) override;
  // Sends a copy of MaxConnectionReply. A refused client that is already gone is no failure of
  // the listener: a failed write is dropped.
  void DoMaxConnectionsExceeded(TOvIOHandler* AIOHandler) override;
  // Makes every reply and the command table, runs the one-time set-up, then starts listening.
  void Startup() override;

  // The one-time set-up of the command table: InitializeCommandHandlers, then the help command.
  // Startup runs it; a descendant may run it earlier (to adjust the help command, for example).
  // Later calls do nothing.
  void SetUpCommandHandlers();
  // The help command, once SetUpCommandHandlers has added it; null otherwise.
  TOvCommandHandler* HelpCommand() const { return FHelpCommand; }
  // A new reply of GetReplyClass with ReplyTexts, holding a copy of AReply.
  std::unique_ptr<TOvReply> CopyReply(TOvReply* AReply);
  // A command line beyond the handler's MaxLineLength: the exception reply with AError's message
  // (when replies are performed), then the connection is closed.
  void ReplyLineTooLong(TOvContext* AContext, const std::exception& AError);

private:
  std::unique_ptr<TOvReply> MakeReply(int32_t ACode, const std::string& AText);
  const TOvReplyClass* ReplyClass();
  void AddHelpCommand();

  bool FCommandHandlersInitialized = false;
  const TOvReplyClass* FReplyClass = nullptr;
  std::unique_ptr<TOvReplies> FReplyTexts;
  std::unique_ptr<TOvReply> FExceptionReply;
  std::unique_ptr<TOvReply> FHelpReply;
  std::unique_ptr<TOvReply> FGreeting;
  std::unique_ptr<TOvReply> FMaxConnectionReply;
  std::unique_ptr<TOvReply> FReplyUnknownCommand;
  TOvCommandHandler* FHelpCommand = nullptr;
  // Last: its handlers refer to the replies and texts above and go first.
  std::unique_ptr<TOvCommandHandlers> FCommandHandlers;
};

}  // namespace ovry
