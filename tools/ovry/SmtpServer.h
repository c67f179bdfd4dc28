#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Serve.h"
#include "SmtpSession.h"
#include "SmtpStore.h"
#include "ovry/servers/OvCmdTCPServer.h"

namespace ovry::tool {

// A small receiving SMTP server on the command server: greeting 220, HELO, EHLO (a multi-line
// 250 reply with the extensions), MAIL FROM, RCPT TO, DATA (354, then the message up to the lone
// dot, with dot stuffing undone), RSET, NOOP, VRFY (252), QUIT (221, then the server closes) and
// HELP (the command server's help listing, sent as one multi-line 214 reply). Unknown commands
// get 500 followed by the line, commands out of order 503, a connection beyond MaxConnections 421.
//
// Each accepted message is stored as one file in the maildir (TSmtpStore) before its final 250
// is sent; a message refused, cut off by a disconnect or silenced by the idle time-out leaves no
// file. Command lines are ASCII: a line with other bytes, or longer than the settings allow, is
// refused with 500 and the connection stays usable. A client that does not complete a command
// line within IdleTimeout, or stays silent that long in a message, gets 421 and is disconnected.
class TSmtpServer : public TOvCmdTCPServer {
public:
  // Opens AMaildir; throws ovry::Exception when no messages can be stored there.
  explicit TSmtpServer(const std::string& AMaildir, const TSmtpSettings& ASettings = {},
                       TComponent* AOwner = nullptr);
  ~TSmtpServer() override;

  const TSmtpSettings& Settings() const { return FSettings; }
  TSmtpStore& Store() { return FStore; }

protected:
  std::unique_ptr<TOvReply> CreateExceptionReply() override;
  std::unique_ptr<TOvReply> CreateGreeting() override;
  std::unique_ptr<TOvReply> CreateHelpReply() override;
  std::unique_ptr<TOvReply> CreateMaxConnectionReply() override;
  std::unique_ptr<TOvReply> CreateReplyUnknownCommand() override;
  // 500 with the line, its control bytes written as \xHH, so that nothing the peer sent reaches
  // its terminal or log as a control byte.
  void DoReplyUnknownCommand(TOvContext* AContext, const std::string& ALine) override;
  void InitializeCommandHandlers() override;
  // Gives the connection its session, line limit and idle time-out, then greets.
  void DoConnect(TOvContext* AContext) override;
  // A command line, or empty after answering a line that is too long or not ASCII, or after the
  // idle time-out (which also disconnects).
  std::string ReadCommandLine(TOvContext* AContext) override;
  // Turns the help listing into the text of the help command's 214 reply, before listening.
  void Startup() override;

private:
  using TFill = std::function<void(TOvReply& VReply)>;

  TOvCommandHandler* AddCommand(const std::string& ACommand, const std::string& ADescription,
                                std::function<void(TSmtpSession& ASession, TOvCommand& ACommand)> AWork);
  void ReceiveData(TSmtpSession& ASession, TOvCommand& ACommand);
  // Sends the reply that AFill makes, on AContext's connection.
  void Answer(TOvContext* AContext, const TFill& AFill);

  TSmtpSettings FSettings;
  TSmtpStore FStore;
};

// The server of `ovry serve smtp`: a TSmtpServer storing into AOptions.Maildir, with the message
// size limit of --max-size when one was given and the idle time-out of ServeIdleTimeout. The options every protocol shares are applied by
// MakeServeServer. Throws ovry::Exception when the maildir cannot be used.
std::unique_ptr<TOvTCPServer> MakeSmtpServer(const TServeOptions& AOptions);

}  // namespace ovry::tool
