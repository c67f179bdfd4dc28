// The TCP client part of ovry demo: a small reply server on a loopback port the system picks,
// and a TCP client that reads its multi-line greeting, sends commands and checks reply codes.
#include <cstdio>
#include <string>
#include <thread>

#include "Command.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Strings.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

namespace {

// Serves one connection from AListener: a greeting, then an answer to each command until QUIT.
void ServeOneClient(TOvSocketHandle& AListener) {
  try {
    TOvIOHandlerStack handler;
    handler.SetReadTimeout(5000);
    handler.Open();  // no host: a fresh binding to accept into
    if (!handler.Binding()->Accept(AListener)) {
      return;
    }
    handler.AfterAccept();
    handler.WriteLn("220-OvryCore demo server");
    handler.WriteLn("The list: HELP, NOOP, QUIT");  // a continuation line without a code
    handler.WriteLn("220 ready");
    for (;;) {
      const std::string command = handler.ReadLn();
      if (command == "QUIT") {
        handler.WriteLn("221 bye");
        return;
      }
      if (command == "HELP") {
        handler.WriteLn("214-Commands:");
        handler.WriteLn(" HELP NOOP QUIT");
        handler.WriteLn("214 end of help");
      } else {
        handler.WriteLn("502 " + command + " is not implemented");
      }
    }
  } catch (const std::exception& E) {
    std::printf("  server: %s\n", E.what());
  }
}

void PrintReply(TOvReply& AReply) {
  for (const std::string& line : AReply.FormattedReply()->ToVector()) {
    std::printf("  < %s\n", line.c_str());
  }
}

void Converse(uint16_t APort) {
  TOvTCPClient client;
  client.SetReadTimeout(5000);
  client.SetConnectTimeout(2000);
  client.Connect("127.0.0.1", APort);
  client.GetResponse(220);
  PrintReply(*client.LastCmdResult());
  for (const char* command : {"HELP", "NOOP"}) {
    std::printf("  > %s\n", command);
    try {
      client.SendCmd(command, {214, 250});
      PrintReply(*client.LastCmdResult());
    } catch (const EOvReplyRFCError& E) {
      const std::string text(OvryTrim(E.Message()));  // the reply text ends with CR LF
      std::printf("  %s %d: %s\n", E.ClassName().c_str(), E.ErrorCode(), text.c_str());
    }
  }
  std::printf("  > QUIT\n");
  client.SendCmd("QUIT", 221);
  PrintReply(*client.LastCmdResult());
  client.Disconnect();
}

}  // namespace

void DemoClient() {
  std::printf("== TCP client and numeric replies\n");
  TOvSocketHandle listener;
  listener.AllocateSocket(Ov_SOCK_STREAM);
  listener.SetIP("127.0.0.1");
  listener.Bind();
  listener.Listen(1);
  std::printf("  reply server on 127.0.0.1:%u\n", listener.Port());
  std::thread server(ServeOneClient, std::ref(listener));
  try {
    Converse(listener.Port());
  } catch (const std::exception& E) {
    std::printf("  client: %s\n", E.what());
  }
  listener.CloseSocket();  // ends a server still waiting for the client
  server.join();
}

}  // namespace ovry::tool
