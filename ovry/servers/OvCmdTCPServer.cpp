/*
 * Greets clients, reads their input line by line and passes each line that is not empty to a table
 * of command handlers, on top of the connection handling of TOvTCPServer. Startup builds the
 * replies and the command table before the base class begins to listen, since the connection
 * threads share these objects without a lock. After that, DoConnect sends the greeting, and
 * DoExecute handles one line per call: read, dispatch, and an "unknown command" answer if no
 * handler took it. Replies written here go out as private copies from CopyReply, so the shared
 * ones keep their configured text.
 */
#include "ovry/servers/OvCmdTCPServer.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry {

TOvCmdTCPServer::TOvCmdTCPServer(TComponent* AOwner) : TOvTCPServer(AOwner) {}

// The stop belongs in this destructor: by the time the base destructor runs, the members and
// overrides of this class are gone, while a connection thread could still be inside DoExecute.
TOvCmdTCPServer::~TOvCmdTCPServer() {
  try {
    SetActive(false);
  } catch (...) {
    // a stop that raises cannot be reported from a destructor
  }
}

// --- Replies and tables, made on first use

const TOvReplyClass* TOvCmdTCPServer::GetReplyClass() const { return TOvReplyClass::Of<TOvReplyRFC>(); }

const TOvRepliesClass* TOvCmdTCPServer::GetRepliesClass() const { return TOvRepliesClass::Of<TOvRepliesRFC>(); }

// The class is asked for once and kept, so the text table, the replies and the command table all
// work with the same one. GetReplyClass is virtual, so calling this from a base constructor would
// miss a descendant's override.
const TOvReplyClass* TOvCmdTCPServer::ReplyClass() {
  if (FReplyClass == nullptr) {
    FReplyClass = GetReplyClass();
  }
  return FReplyClass;
}

TOvReplies* TOvCmdTCPServer::ReplyTexts() {
  if (FReplyTexts == nullptr) {
    FReplyTexts = GetRepliesClass()->Create(this, ReplyClass());
  }
  return FReplyTexts.get();
}

std::unique_ptr<TOvReply> TOvCmdTCPServer::MakeReply(int32_t ACode, const std::string& AText) {
  std::unique_ptr<TOvReply> reply = CreateReply(ReplyClass(), ReplyTexts());
  reply->SetReply(ACode, AText);
  return reply;
}

// Callers go on to change the result: they fill in default text, replace the text or add the
// client's line. Done on the shared reply, such a change would show up in the answers to other
// clients.
std::unique_ptr<TOvReply> TOvCmdTCPServer::CopyReply(TOvReply* AReply) {
  std::unique_ptr<TOvReply> reply = CreateReply(ReplyClass(), ReplyTexts());
  reply->Assign(AReply);
  return reply;
}

std::unique_ptr<TOvReply> TOvCmdTCPServer::CreateExceptionReply() { return MakeReply(500, "Unknown Internal Error"); }

std::unique_ptr<TOvReply> TOvCmdTCPServer::CreateGreeting() { return MakeReply(200, "Welcome"); }

std::unique_ptr<TOvReply> TOvCmdTCPServer::CreateHelpReply() { return MakeReply(100, "Help follows"); }

std::unique_ptr<TOvReply> TOvCmdTCPServer::CreateMaxConnectionReply() {
  return MakeReply(300, "Too many connections. Try again later.");
}

std::unique_ptr<TOvReply> TOvCmdTCPServer::CreateReplyUnknownCommand() { return MakeReply(400, "Unknown Command"); }

TOvReply* TOvCmdTCPServer::ExceptionReply() {
  if (FExceptionReply == nullptr) {
    FExceptionReply = CreateExceptionReply();
  }
  return FExceptionReply.get();
}

TOvReply* TOvCmdTCPServer::Greeting() {
  if (FGreeting == nullptr) {
    FGreeting = CreateGreeting();
  }
  return FGreeting.get();
}

TOvReply* TOvCmdTCPServer::HelpReply() {
  if (FHelpReply == nullptr) {
    FHelpReply = CreateHelpReply();
  }
  return FHelpReply.get();
}

TOvReply* TOvCmdTCPServer::MaxConnectionReply() {
  if (FMaxConnectionReply == nullptr) {
    FMaxConnectionReply = CreateMaxConnectionReply();
  }
  return FMaxConnectionReply.get();
}

TOvReply* TOvCmdTCPServer::ReplyUnknownCommand() {
  if (FReplyUnknownCommand == nullptr) {
    FReplyUnknownCommand = CreateReplyUnknownCommand();
  }
  return FReplyUnknownCommand.get();
}

// The table receives plain pointers to ReplyTexts and ExceptionReply, which this server owns. They
// stay valid because the setters assign into the existing objects and do not replace them, so a
// later SetExceptionReply is also seen by the table.
TOvCommandHandlers* TOvCmdTCPServer::CommandHandlers() {
  if (FCommandHandlers != nullptr) {
    return FCommandHandlers.get();
  }
  FCommandHandlers = std::make_unique<TOvCommandHandlers>(this, ReplyClass(), ReplyTexts(), ExceptionReply());
  // The forwarding lambdas look at the server's event when a command arrives, so an event assigned
  // after the table was made still fires.
  FCommandHandlers->OnBeforeCommandHandler = [this](TOvCommandHandlers*, std::string& AData, TOvContext* AContext) {
    if (OnBeforeCommandHandler) {
      OnBeforeCommandHandler(this, AData, AContext);
    }
  };
  FCommandHandlers->OnAfterCommandHandler = [this](TOvCommandHandlers*, TOvContext* AContext) {
    if (OnAfterCommandHandler) {
      OnAfterCommandHandler(this, AContext);
    }
  };
  return FCommandHandlers.get();
}

// --- Start-up

void TOvCmdTCPServer::CheckOkToBeActive() {
  // Before the set-up has run, an empty table proves nothing, as InitializeCommandHandlers and the
  // help command may still fill it. The inherited check therefore waits until the set-up is done.
  if (FCommandHandlersInitialized && CommandHandlers()->Count() == 0) {
    TOvTCPServer::CheckOkToBeActive();
  }
}

void TOvCmdTCPServer::SetUpCommandHandlers() {
  if (FCommandHandlersInitialized) {
    return;
  }
  // Set before the calls below, so that a nested call from InitializeCommandHandlers returns at
  // once and a restart does not add a second help command.
  FCommandHandlersInitialized = true;
  InitializeCommandHandlers();
  // Tested after InitializeCommandHandlers, which can thus still change the help reply or clear
  // its code to leave the command out.
  if (!HelpReply()->Code().empty()) {
    AddHelpCommand();
  }
}

void TOvCmdTCPServer::AddHelpCommand() {
  FHelpCommand = CommandHandlers()->Add();
  FHelpCommand->SetCommand("Help");
  FHelpCommand->Description()->Add("Displays commands that the servers supports.");
  FHelpCommand->SetNormalReply(HelpReply());

  // The help handler is already in the table, so it lists itself. Its entry becomes three response
  // lines: "Help", the description indented by two blanks, and an empty line.
  std::vector<std::pair<std::string, TOvCommandHandler*>> listed;
  for (int32_t i = 0; i < CommandHandlers()->Count(); ++i) {
    TOvCommandHandler* handler = CommandHandlers()->Items(i);
    if (handler->HelpVisible()) {
      listed.emplace_back(handler->Command() + handler->HelpSuperScript(), handler);
    }
  }
  // The sort key includes the superscript; entries that compare equal keep their table order.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const auto& A, const auto& B) { return CompareText(A.first, B.first) < 0; });
  TStrings* response = FHelpCommand->Response();
  for (const auto& [text, handler] : listed) {
    response->Add(text);
    for (int32_t i = 0; i < handler->Description()->Count(); ++i) {
      response->Add("  " + handler->Description()->Strings(i));
    }
    response->Add("");
  }
}

void TOvCmdTCPServer::Startup() {
  // Everything that context and listener threads read exists before the first of them runs.
  CommandHandlers();
  // The getters test for null without a lock, so a first use by two threads at once would be a
  // race. CommandHandlers has already made the reply class, the texts and the exception reply, and
  // SetUpCommandHandlers makes the help reply.
  Greeting();
  MaxConnectionReply();
  ReplyUnknownCommand();
  SetUpCommandHandlers();
  TOvTCPServer::Startup();
}

// --- Connections

void TOvCmdTCPServer::DoConnect(TOvContext* AContext) {
  TOvTCPServer::DoConnect(AContext);
  TOvTCPConnection* connection = AContext->Connection();
  // Checked after the inherited step, which may have ended the connection. A greeting without a
  // code switches the greeting off.
  if (connection == nullptr || !connection->Connected() || !Greeting()->ReplyExists()) {
    return;
  }
  std::unique_ptr<TOvReply> greeting = CopyReply(Greeting());
  greeting->UpdateText();
  SendGreeting(AContext, greeting.get());
}

std::string TOvCmdTCPServer::ReadCommandLine(TOvContext* AContext) {
  return AContext->Connection()->IOHandler()->ReadLn(std::shared_ptr<IOvTextEncoding>());
}

bool TOvCmdTCPServer::DoExecute(TOvContext* AContext) {
  if (CommandHandlers()->Count() == 0) {
    return TOvTCPServer::DoExecute(AContext);
  }
  TOvTCPConnection* connection = AContext->Connection();
  if (connection != nullptr && connection->Connected()) {
    std::string line;
    try {
      line = ReadCommandLine(AContext);
    } catch (const EOvReadLnMaxLineLengthExceeded& E) {
      ReplyLineTooLong(AContext, E);
      return false;
    }
    // An empty line stops at the first test, so it triggers neither the before and after events
    // nor a reply. HandleCommand takes the line by reference, so the unknown-command answer shows
    // it as OnBeforeCommandHandler left it.
    if (!line.empty() && !CommandHandlers()->HandleCommand(AContext, line)) {
      DoReplyUnknownCommand(AContext, line);
    }
  }
  // Asked again after the command, because a handler may have disconnected; the result is then
  // false.
  return connection != nullptr && connection->Connected();
}

void TOvCmdTCPServer::ReplyLineTooLong(TOvContext* AContext, const std::exception& AError) {
  TOvTCPConnection* connection = AContext->Connection();
  if (CommandHandlers()->PerformReplies()) {
    std::unique_ptr<TOvReply> reply = CopyReply(ExceptionReply());
    // Replaces the configured text but keeps the code, so with the defaults the client gets 500
    // and the message of the read error.
    reply->Text()->SetText(AError.what());
    try {
      connection->IOHandler()->Write(reply->FormattedReply(), /*AWriteLinesCount=*/false, nullptr);
    } catch (const std::exception&) {
      // the client is gone already; the connection ends all the same
    }
  }
  // The rest of the line is still on its way and cannot be told from a next command.
  connection->Disconnect(/*ANotifyPeer=*/false);
}

void TOvCmdTCPServer::DoReplyUnknownCommand(TOvContext* AContext, const std::string& ALine) {
  if (!CommandHandlers()->PerformReplies()) {
    return;
  }
  std::unique_ptr<TOvReply> reply = CopyReply(ReplyUnknownCommand());
  // Added after the configured text: with the defaults, the line "FOO" is answered by code 400
  // with the two text lines "Unknown Command" and "FOO".
  reply->Text()->Add(ALine);
  AContext->Connection()->IOHandler()->Write(reply->FormattedReply(), /*AWriteLinesCount=*/false, nullptr);
}

// There is no context for a refused client, so the reply is written straight to its I/O handler.
void TOvCmdTCPServer::DoMaxConnectionsExceeded(TOvIOHandler* AIOHandler) {
  TOvTCPServer::DoMaxConnectionsExceeded(AIOHandler);
  std::unique_ptr<TOvReply> reply = CopyReply(MaxConnectionReply());
  try {
    AIOHandler->Write(reply->FormattedReply(), /*AWriteLinesCount=*/false, nullptr);
  } catch (const std::exception&) {
    // the refused client has gone already; it is disconnected next all the same
  }
}

}  // namespace ovry
