// A command server from a table of handlers: each received line is matched against the table by
// its first word, the handler's event runs on the connection's thread, and its reply goes back as
// a numeric reply ("200 Hello, you"). "HELP" lists the table. Ctrl-C (SIGINT) or SIGTERM stops
// the server.
//
// Usage: command_server [PORT]   (0 or none: a port the system picks; the program prints it)
//   HELLO [NAME]   200 Hello, NAME
//   ADD A B        200 the sum (501 when A or B is no number)
//   QUIT           221 Bye, and the server closes the connection
// Any other line gets the unknown-command reply: "400-Unknown Command" and the line itself.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ovry/rtl/Strings.h"
#include "ovry/servers/OvCmdTCPServer.h"
#include "ovry/servers/OvCommandHandlers.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvReply.h"

using namespace ovry;

namespace {

struct TEntry {
  const char* Command;
  bool Disconnect;  // close the connection after the reply
  TOvCommandEvent Run;
};

// The command table: one row per command.
const TEntry Table[] = {
    {"HELLO", false,
     [](TOvCommand* ACommand) {
       const std::string name = ACommand->UnparsedParams().empty() ? "you" : ACommand->UnparsedParams();
       ACommand->Reply()->SetReply(200, "Hello, " + name);
     }},
    {"ADD", false,
     [](TOvCommand* ACommand) {
       TStrings* params = ACommand->Params();  // the words after the command, split at blanks
       char* end = nullptr;
       long sum = 0;
       bool valid = params->Count() == 2;
       for (int32_t i = 0; valid && i < params->Count(); ++i) {
         const std::string word = params->Strings(i);
         sum += std::strtol(word.c_str(), &end, 10);
         valid = end != word.c_str() && *end == '\0';
       }
       ACommand->Reply()->SetReply(valid ? 200 : 501, valid ? std::to_string(sum) : "Usage: ADD A B");
     }},
    {"QUIT", true, [](TOvCommand* ACommand) { ACommand->Reply()->SetReply(221, "Bye"); }},
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop;  // waited for on this thread only; blocked before any thread starts
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    TOvCmdTCPServer server;
    TOvSocketHandle* binding = server.Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0));
    server.Greeting()->SetReply(220, "Example command server ready");
    for (const TEntry& entry : Table) {
      TOvCommandHandler* handler = server.CommandHandlers()->Add();  // owned by the table
      handler->SetCommand(entry.Command);
      handler->SetDisconnect(entry.Disconnect);
      handler->OnCommand = entry.Run;
    }
    server.SetActive(true);
    std::printf("listening on 127.0.0.1:%u\n", binding->Port());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    server.SetActive(false);
    std::printf("stopped\n");
    return 0;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "command_server: %s\n", E.what());
    return 1;
  }
}
