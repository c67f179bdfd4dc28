// ovry cmd HOST PORT [--expect CODES] COMMAND...: a numbered-reply conversation (FTP, SMTP, ...).
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ClientOptions.h"
#include "Command.h"
#include "Escape.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/tls/OvIOHandlerTLS.h"

namespace ovry::tool {

namespace {

// Reply text is the server's: it reaches the terminal without its control characters.
void PrintReply(TOvReply& AReply) {
  for (const std::string& line : AReply.FormattedReply()->ToVector()) {
    std::printf("%s\n", WithoutControls(line).c_str());
  }
  std::fflush(stdout);
}

// The reply error's message (its text lines, each ended by CR LF) as lines for a terminal.
std::string MessageLines(const std::string& AMessage) {
  std::string text;
  for (size_t start = 0; start < AMessage.size();) {
    const size_t end = std::min(AMessage.find("\r\n", start), AMessage.size());
    if (start != 0) {
      text += '\n';
    }
    text += WithoutControls(AMessage.substr(start, end - start));
    start = end + 2;
  }
  return text;
}

// A reply is kept whole before it is printed: these bound its size (about 1 MiB).
constexpr int32_t MaxReplyLines = 1000;
constexpr int32_t MaxReplyLineLength = 1024;
// The read time-out when none is given: a silent server cannot hold the tool for ever.
constexpr int32_t DefaultReadTimeout = 30000;

// The commands after which --starttls upgrades the connection (SMTP STARTTLS, FTP AUTH TLS).
bool IsUpgradeCommand(const std::string& ACommand) {
  return TextIsSame(ACommand, "STARTTLS") || TextIsSame(ACommand, "AUTH TLS");
}

// With --starttls and no upgrade command among them, STARTTLS goes first.
std::vector<std::string> CommandsToSend(const TClientOptions& AOptions) {
  std::vector<std::string> commands = AOptions.Rest;
  bool upgrades = false;
  for (const std::string& command : commands) {
    upgrades = upgrades || IsUpgradeCommand(command);
  }
  if (AOptions.StartTLS && !upgrades) {
    commands.insert(commands.begin(), "STARTTLS");
  }
  return commands;
}

}  // namespace

int RunCmd(const TArgs& AArgs) {
  TClientOptions options = ParseClientOptions(AArgs, true);
  if (options.ReadTimeout < 0) {
    options.ReadTimeout = DefaultReadTimeout;
  }
  TOvTCPClient client;
  ApplyClientOptions(options, client, OvryTextEncoding_UTF8());
  client.IOHandler()->SetMaxCapturedLines(MaxReplyLines);
  client.IOHandler()->SetMaxLineLength(MaxReplyLineLength);
  ConnectNamingThePeer(client);
  try {
    client.GetResponse(options.Expect);
    PrintReply(*client.LastCmdResult());
    for (const std::string& command : CommandsToSend(options)) {
      client.SendCmd(command, options.Expect);
      PrintReply(*client.LastCmdResult());
      if (options.StartTLS && IsUpgradeCommand(command)) {
        // 220 (SMTP) or 234 (FTP) says "go ahead"; anything else must not lead to plain text.
        const int32_t code = client.LastCmdResult()->NumericCode();
        if (code != 220 && code != 234) {
          std::fprintf(stderr, "ovry cmd: the server refused %s with %d\n", command.c_str(), code);
          return ExitFailure;
        }
        static_cast<TOvIOHandlerTLS*>(client.IOHandler())->StartTLS();
      }
    }
  } catch (const EOvReplyRFCError& E) {
    PrintReply(*client.LastCmdResult());
    std::fprintf(stderr, "ovry cmd: unexpected reply %d: %s\n", E.ErrorCode(), MessageLines(E.Message()).c_str());
    return ExitFailure;
  } catch (const EOvMaxCaptureLineExceeded&) {
    std::fprintf(stderr, "ovry cmd: a reply has more than %d lines\n", MaxReplyLines);
    return ExitFailure;
  } catch (const EOvReadLnMaxLineLengthExceeded&) {
    std::fprintf(stderr, "ovry cmd: a reply line is longer than %d bytes\n", MaxReplyLineLength);
    return ExitFailure;
  }
  client.Disconnect();
  return ExitOK;
}

}  // namespace ovry::tool
