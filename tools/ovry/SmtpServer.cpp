/*
 * Adapts a line-based command server to SMTP: the base class runs the connections and dispatches
 * commands, while a session object per connection decides what each command may do and fills in
 * its reply. DoConnect attaches that session before the greeting, ReadCommandLine filters each
 * line, and the handlers registered in InitializeCommandHandlers look the session up again through
 * the context. DATA is the exception to one command, one reply: ReceiveData takes over the
 * connection to move the message into the store. The settings and the store belong to the server
 * and are shared by its connections.
 */
#include "SmtpServer.h"

#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvContext.h"

namespace ovry::tool {

namespace {

// The cast is unchecked, so it relies on DoConnect having stored a TSmtpSession in the context
// before a command runs.
TSmtpSession& SessionOf(TOvContext* AContext) { return *static_cast<TSmtpSession*>(AContext->Data()); }

bool IsAscii(const std::string& ALine) {
  for (const char c : ALine) {
    // Plain char may be signed, which would make bytes above 127 negative and let them pass the
    // comparison; the cast prevents that.
    if (static_cast<unsigned char>(c) > 127) {
      return false;
    }
  }
  return true;
}

}  // namespace

TSmtpServer::TSmtpServer(const std::string& AMaildir, const TSmtpSettings& ASettings, TComponent* AOwner)
    : TOvCmdTCPServer(AOwner), FSettings(ASettings), FStore(AMaildir) {}

TSmtpServer::~TSmtpServer() {
  try {
    // Stops the server here, while FStore, FSettings and this class's overrides still exist for
    // connections that are being served. The base destructor would run too late for that.
    SetActive(false);
  } catch (...) {
    // a stop that raises cannot be reported from a destructor
  }
}

// --- Replies

std::unique_ptr<TOvReply> TSmtpServer::CreateExceptionReply() {
  std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateExceptionReply();
  // A 4xx code marks the failure as temporary, so a client may try again later; a 5xx code would
  // tell it to give up.
  reply->SetReply(451, "Requested action aborted: local error in processing");
  return reply;
}

std::unique_ptr<TOvReply> TSmtpServer::CreateGreeting() {
  std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateGreeting();
  TSmtpSession::Greeting(FSettings, *reply);
  return reply;
}

std::unique_ptr<TOvReply> TSmtpServer::CreateHelpReply() {
  std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateHelpReply();
  reply->SetReply(214, "Commands:");
  return reply;
}

std::unique_ptr<TOvReply> TSmtpServer::CreateMaxConnectionReply() {
  std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateMaxConnectionReply();
  TSmtpSession::ServiceUnavailable(FSettings, *reply);
  return reply;
}

std::unique_ptr<TOvReply> TSmtpServer::CreateReplyUnknownCommand() {
  std::unique_ptr<TOvReply> reply = TOvCmdTCPServer::CreateReplyUnknownCommand();
  reply->SetReply(500, "Syntax error, command unrecognized");
  return reply;
}

void TSmtpServer::DoReplyUnknownCommand(TOvContext* AContext, const std::string& ALine) {
  std::string shown;
  for (const char c : ALine) {
    const auto byte = static_cast<unsigned char>(c);
    // DEL (0x7f) needs its own test because it lies above the range below 0x20. Bytes over 127
    // were already refused by ReadCommandLine.
    if (byte < 0x20 || byte == 0x7f) {
      static constexpr char digits[] = "0123456789ABCDEF";
      shown += "\\x";
      // The high half of the byte comes first: 0x1B gives 1 and then 11, so the text becomes \x1B.
      shown += digits[byte >> 4];
      shown += digits[byte & 0x0f];
    } else {
      shown += c;
    }
  }
  TOvCmdTCPServer::DoReplyUnknownCommand(AContext, shown);
}

// Serves ReadCommandLine, which has to reply before there is a TOvCommand whose Reply could be
// filled. The formatted reply is therefore written straight to the connection.
void TSmtpServer::Answer(TOvContext* AContext, const TFill& AFill) {
  std::unique_ptr<TOvReply> reply = CreateReply(GetReplyClass(), ReplyTexts());
  AFill(*reply);
  AContext->Connection()->IOHandler()->Write(reply->FormattedReply(), false, nullptr);
}

// --- Commands

TOvCommandHandler* TSmtpServer::AddCommand(const std::string& ACommand, const std::string& ADescription,
                                           std::function<void(TSmtpSession& ASession, TOvCommand& ACommand)> AWork) {
  TOvCommandHandler* handler = CommandHandlers()->Add();
  handler->SetCommand(ACommand);
  handler->Description()->Add(ADescription);
  // Leaves the text after the command name in one piece, since the handlers hand UnparsedParams to
  // the session, which interprets it itself.
  handler->SetParseParams(false);
  handler->OnCommand = [AWork = std::move(AWork)](TOvCommand* ACommand) {
    AWork(SessionOf(ACommand->Context()), *ACommand);
  };
  return handler;
}

void TSmtpServer::InitializeCommandHandlers() {
  AddCommand("HELO", "HELO domain: start a session", [](TSmtpSession& ASession, TOvCommand& ACommand) {
    ASession.Helo(ACommand.UnparsedParams(), *ACommand.Reply());
  });
  AddCommand("EHLO", "EHLO domain: start a session and list the extensions",
             [](TSmtpSession& ASession, TOvCommand& ACommand) {
               ASession.Ehlo(ACommand.UnparsedParams(), *ACommand.Reply());
             });
  AddCommand("MAIL", "MAIL FROM:<sender> [SIZE=n] [BODY=8BITMIME]: start a message",
             [](TSmtpSession& ASession, TOvCommand& ACommand) {
               ASession.Mail(ACommand.UnparsedParams(), *ACommand.Reply());
             });
  AddCommand("RCPT", "RCPT TO:<recipient>: add a recipient", [](TSmtpSession& ASession, TOvCommand& ACommand) {
    ASession.Rcpt(ACommand.UnparsedParams(), *ACommand.Reply());
  });
  AddCommand("DATA", "DATA: send the message, ending with a line holding only \".\"",
             [this](TSmtpSession& ASession, TOvCommand& ACommand) { ReceiveData(ASession, ACommand); });
  AddCommand("RSET", "RSET: drop the message", [](TSmtpSession& ASession, TOvCommand& ACommand) {
    ASession.Rset(*ACommand.Reply());
  });
  AddCommand("NOOP", "NOOP: do nothing", [](TSmtpSession& ASession, TOvCommand& ACommand) {
    ASession.Noop(*ACommand.Reply());
  });
  AddCommand("VRFY", "VRFY address: not answered", [](TSmtpSession&, TOvCommand& ACommand) {
    ACommand.Reply()->SetReply(252, "Cannot VRFY user, but will accept message and attempt delivery");
  });
  // Without the offer no handler is registered, so STARTTLS is answered like an unknown command.
  // FSettings must be final before the handlers are set up.
  if (FSettings.OfferStartTLS) {
    AddCommand("STARTTLS", "STARTTLS: go on over TLS", [](TSmtpSession& ASession, TOvCommand& ACommand) {
      auto* tls = dynamic_cast<TOvIOHandlerTLS*>(ACommand.Context()->Connection()->IOHandler());
      // Tested before the session is asked, so a connection that cannot do TLS gets 454 and its
      // session state stays as it was.
      if (tls == nullptr) {
        ACommand.Reply()->SetReply(454, "TLS not available due to temporary reason");
      } else if (ASession.StartTLS(ACommand.UnparsedParams(), *ACommand.Reply())) {
        // The go-ahead has to leave in plain text before the handshake starts, because the client
        // waits for it before sending its first TLS message.
        ACommand.SendReply();
        tls->StartTLS();
      }
    });
  }
  TOvCommandHandler* quit = AddCommand("QUIT", "QUIT: end the session", [](TSmtpSession& ASession, TOvCommand& ACommand) {
    ASession.Quit(*ACommand.Reply());
  });
  quit->SetDisconnect(true);
}

// The final 250 goes out only once the message is on disk. A client that disconnects raises out
// of ReceiveMessage, which leaves no file, and ends the connection.
void TSmtpServer::ReceiveData(TSmtpSession& ASession, TOvCommand& ACommand) {
  // On a refusal the reply filled by the session is left to be sent in the ordinary way, as for
  // the other commands, and no message is read.
  if (!ASession.Data(ACommand.UnparsedParams(), *ACommand.Reply())) {
    return;
  }
  // Sent by hand because the client holds the message back until it sees 354. The same reply
  // object is then refilled by DataDone and sent a second time with the outcome.
  ACommand.SendReply();
  TOvIOHandler& handler = *ACommand.Context()->Connection()->IOHandler();
  const TSmtpDataOutcome outcome = ReceiveMessage(handler, FStore, FSettings.MaxMessageSize);
  ASession.DataDone(outcome, *ACommand.Reply());
  ACommand.SendReply();
  // Set on this command only, after its reply has gone out. Other outcomes keep the connection
  // open for the next message.
  if (outcome.Result == TSmtpDataResult::TimedOut) {
    ACommand.SetDisconnect(true);
  }
}

// --- Connections

void TSmtpServer::Startup() {
  // The handlers must exist before HelpCommand can find one and before its listing can be moved.
  SetUpCommandHandlers();
  TOvCommandHandler* help = HelpCommand();
  if (help != nullptr && help->Response()->Count() > 0) {
    // SMTP answers HELP with one reply: the listing becomes its lines, and nothing follows it.
    TStrings* text = help->NormalReply()->Text();
    for (int32_t i = 0; i < help->Response()->Count(); ++i) {
      // Blank entries are skipped, so a listing of two commands with a blank between them adds
      // three lines, counting the closing one.
      if (!help->Response()->Strings(i).empty()) {
        text->Add(help->Response()->Strings(i));
      }
    }
    text->Add("End of HELP info");
    help->Response()->Clear();
  }
  TOvCmdTCPServer::Startup();
}

void TSmtpServer::DoConnect(TOvContext* AContext) {
  TOvIOHandler* handler = AContext->Connection()->IOHandler();
  handler->SetMaxLineLength(FSettings.MaxLineLength);
  // An idle time-out of 0 means no limit, so it is passed as -1 instead of as a wait of zero
  // milliseconds. ReadCommandLine maps it the same way.
  handler->SetReadTimeout(FSettings.IdleTimeout > 0 ? FSettings.IdleTimeout : -1);
  AContext->SetData(new TSmtpSession(FSettings));
  // Comes last because it greets: the limits and the session have to be in place before the client
  // can answer.
  TOvCmdTCPServer::DoConnect(AContext);
}

std::string TSmtpServer::ReadCommandLine(TOvContext* AContext) {
  TOvIOHandler& handler = *AContext->Connection()->IOHandler();
  // 8-bit text keeps every byte, so that bytes above 127 can be told from '?'.
  const auto& latin1 = OvryTextEncoding_8Bit();
  std::string line;
  // The whole line must come within the idle time-out: a byte now and then does not stretch it.
  // So must each piece of the rest of a line too long to keep.
  const int32_t wait = FSettings.IdleTimeout > 0 ? FSettings.IdleTimeout : -1;
  try {
    line = handler.ReadLn("\n", wait, FSettings.MaxLineLength, latin1);
  } catch (const EOvReadLnMaxLineLengthExceeded&) {
    // Starts as true so that the rest of the line is read at least once. Reading up to its end
    // keeps the tail from being taken for the next command; a time-out also ends the loop and
    // falls through to the check below.
    bool wasSplit = true;
    while (wasSplit && !handler.ReadLnTimedout()) {
      handler.ReadLnSplit(wasSplit, "\n", wait, FSettings.MaxLineLength, latin1);
    }
    if (!handler.ReadLnTimedout()) {
      Answer(AContext, &TSmtpSession::LineTooLong);
      return {};
    }
  }
  // The flag decides, not the text, since a client that sends a blank line also yields an empty
  // string.
  if (handler.ReadLnTimedout()) {
    Answer(AContext, [this](TOvReply& VReply) { TSmtpSession::IdleTimedOut(FSettings, VReply); });
    AContext->Connection()->Disconnect();
    return {};
  }
  if (!IsAscii(line)) {
    Answer(AContext, &TSmtpSession::NotAscii);
    return {};
  }
  return line;
}

std::unique_ptr<TOvTCPServer> MakeSmtpServer(const TServeOptions& AOptions) {
  TSmtpSettings settings;
  // A limit of 0 counts as given and is passed on; only a negative value keeps the default in
  // TSmtpSettings.
  if (AOptions.MaxMessageSize >= 0) {
    settings.MaxMessageSize = AOptions.MaxMessageSize;
  }
  settings.IdleTimeout = ServeIdleTimeout(AOptions);
  settings.OfferStartTLS = !AOptions.TLSCert.empty();
  return std::make_unique<TSmtpServer>(AOptions.Maildir, settings);
}

}  // namespace ovry::tool
