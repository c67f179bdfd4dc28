// The command-server part of ovry demo: the SMTP server of ovry serve smtp on a loopback port the
// system picks, a message sent through it with the library's own client, and the file it stored.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Command.h"
#include "Serve.h"
#include "SmtpServer.h"
#include "ovry/rtl/Strings.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its files at the end.
class TDemoMaildir {
public:
  TDemoMaildir() {
    // mkdtemp writes the unique name over the six X characters, so it needs a modifiable string.
    // On failure FPath stays empty, which tells both the destructor and the caller that there is
    // no directory.
    std::string path = (fs::temp_directory_path() / "ovry-demo-XXXXXX").string();
    if (::mkdtemp(path.data()) != nullptr) {
      FPath = path;
    }
  }
  ~TDemoMaildir() {
    // The error_code overload reports a failed removal here instead of throwing out of the
    // destructor.
    std::error_code ignored;
    if (!FPath.empty()) {
      fs::remove_all(FPath, ignored);
    }
  }
  // A copy would remove the same directory a second time, possibly while the other object still
  // uses it.
  TDemoMaildir(const TDemoMaildir&) = delete;
  TDemoMaildir& operator=(const TDemoMaildir&) = delete;

  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

void PrintReply(TOvTCPClient& AClient) {
  for (const std::string& line : AClient.LastCmdResult()->FormattedReply()->ToVector()) {
    std::printf("  < %s\n", line.c_str());
  }
}

// A reply with a code other than ACode makes SendCmd throw, so only expected replies are printed
// here and the first refusal ends the conversation.
void Command(TOvTCPClient& AClient, const std::string& ALine, int16_t ACode) {
  std::printf("  > %s\n", ALine.c_str());
  AClient.SendCmd(ALine, ACode);
  PrintReply(AClient);
}

void SendMessage(uint16_t APort) {
  TOvTCPClient client;
  client.SetReadTimeout(5000);
  client.SetConnectTimeout(2000);
  client.Connect("127.0.0.1", APort);
  // The server speaks first; its greeting has to be read before a command is sent, or it would be
  // taken for the reply to EHLO.
  client.GetResponse(220);
  PrintReply(client);
  Command(client, "EHLO demo.example", 250);
  Command(client, "MAIL FROM:<demo@example.org>", 250);
  Command(client, "RCPT TO:<you@example.org>", 250);
  Command(client, "DATA", 354);
  // The last lines exercise dot-stuffing: ".profile" travels as "..profile" and "." as "..", so
  // neither is mistaken for the end of the message.
  TStringList message;
  message.AddStrings(std::vector<std::string>{"Subject: hello from ovry demo", "",
                                              "A line that starts with a dot:", ".profile", "and a lone dot:", "."});
  std::printf("  > (%d lines of message, dot-stuffed, then \".\")\n", message.Count());
  client.WriteRFCStrings(&message);
  // The server answers the message only after the closing dot, so this reply is read on its own
  // and not through Command.
  client.GetResponse(250);
  PrintReply(client);
  Command(client, "QUIT", 221);
  client.Disconnect();
}

void ShowStored(const std::string& AMaildir) {
  for (const auto& entry : fs::directory_iterator(AMaildir)) {
    std::printf("  stored %s:\n", entry.path().filename().c_str());
    std::ifstream in(entry.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // getline removes only the LF, so the CR of a CR LF line end is dropped here.
      if (!line.empty() && line.back() == '\r') {
        line.pop_back();
      }
      std::printf("    | %s\n", line.c_str());
    }
  }
}

}  // namespace

void DemoCommandServer() {
  std::printf("== command server (SMTP)\n");
  // Declared outside the try block, so the directory outlives the server and is removed on every
  // return.
  const TDemoMaildir maildir;
  if (maildir.Path().empty()) {
    std::printf("  no temporary directory for the maildir\n");
    return;
  }
  try {
    TSmtpServer server(maildir.Path());
    TOvSocketHandle* binding = server.Bindings()->Add();
    // Only the address is set; the port to connect to is read from the binding once the server is
    // active.
    binding->SetIP("127.0.0.1");
    server.SetActive(true);
    std::printf("  SMTP server listening on %s, storing into %s\n",
                ListeningAddress(binding->IP(), binding->IPVersion(), binding->Port()).c_str(), maildir.Path().c_str());
    SendMessage(binding->Port());
    // The server is stopped before the stored files are listed.
    server.SetActive(false);
    ShowStored(maildir.Path());
  } catch (const std::exception& E) {
    std::printf("  %s\n", E.what());
  }
}

}  // namespace ovry::tool
