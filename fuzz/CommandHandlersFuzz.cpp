// Command lines from a peer dispatched through a table of command handlers: command words and
// delimiters (also beyond ASCII), parameter splitting, replies, responses, exception replies and
// disconnects, with the peer's text as parameters and in the replies.
// Input: command lines separated by LF.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz/support/FuzzInput.h"
#include "ovry/rtl/Exception.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvContext.h"

using namespace ovry;

namespace {

struct TDispatcher {
  TDispatcher() {
    auto* connection = new TOvTCPConnection();
    Handler = new test::TScriptedIOHandler(connection);  // owned by the connection
    connection->SetIOHandler(Handler);
    Handler->Open();
    Context = std::make_unique<TOvContext>(connection, nullptr, nullptr);  // owns the connection
    ExceptionReply.SetReply(500, "Unknown Internal Error");

    Add("HELP", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(214, ACommand->UnparsedParams()); });
    Add("USER", [](TOvCommand* ACommand) {
      std::string text;
      for (const std::string& param : ACommand->Params()->ToVector()) {
        text += param + "\n";
      }
      ACommand->Reply()->SetReply(331, text);
    });
    TOvCommandHandler* list = Add("LIST", [](TOvCommand* ACommand) { ACommand->Response()->Add(ACommand->UnparsedParams()); });
    list->Response()->Add(".hidden");
    TOvCommandHandler* comma = Add("C", [](TOvCommand* ACommand) { (void)ACommand->Params()->Count(); });
    comma->SetParamDelimiter(u',');
    TOvCommandHandler* section = Add("S", [](TOvCommand* ACommand) { (void)ACommand->Params()->Count(); });
    section->SetCmdDelimiter(u'\u00a7');
    section->SetParamDelimiter(u'\u00a7');
    TOvCommandHandler* fail = Add("FAIL", [](TOvCommand* ACommand) { throw std::runtime_error(ACommand->UnparsedParams()); });
    fail->ExceptionReply()->SetReply(451, "");
    Add("EMPTY", [](TOvCommand* ACommand) { ACommand->SetSendEmptyResponse(true); });
    TOvCommandHandler* quit = Add("QUIT");
    quit->SetDisconnect(true);
    TOvCommandHandler* any = Add("X", [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(200, ACommand->UnparsedParams()); });
    any->SetCmdDelimiter(0);
  }

  TOvCommandHandler* Add(const std::string& ACommand, TOvCommandEvent AOnCommand = {}) {
    TOvCommandHandler* handler = Handlers.Add();
    handler->SetCommand(ACommand);
    handler->OnCommand = std::move(AOnCommand);
    return handler;
  }

  TOvComponent Base;
  TOvRepliesRFC Texts{&Base};
  TOvReplyRFC ExceptionReply;
  TOvCommandHandlers Handlers{&Base, TOvReplyClass::Of<TOvReplyRFC>(), &Texts, &ExceptionReply};
  test::TScriptedIOHandler* Handler;
  std::unique_ptr<TOvContext> Context;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  fuzz::TFuzzInput input(AData, ASize);
  TDispatcher dispatcher;
  for (int lines = 0; lines < 1000 && !input.Empty(); ++lines) {
    std::string line = input.Until('\n');
    if (!dispatcher.Handler->Opened()) {
      break;  // QUIT disconnected
    }
    try {
      dispatcher.Handlers.HandleCommand(dispatcher.Context.get(), line);
    } catch (const Exception&) {
      // a disconnect or a send to a closed connection
    }
    dispatcher.Handler->ClearSent();
  }
  return 0;
}
