// A numeric-reply client: logs in to an FTP server, asks for its system type and leaves. Each
// command is sent with SendCmd, which reads the whole reply (multi-line ones included) and checks
// its code against the ones the step allows; any other code raises EOvReplyRFCError with the
// server's text.
//
// Usage: ftp_login HOST PORT [USER [PASSWORD]]   (anonymous login by default)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvTCPClient.h"

using namespace ovry;

namespace {

void Print(TOvTCPClient& AClient) {
  for (const std::string& line : AClient.LastCmdResult()->FormattedReply()->ToVector()) {
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ftp_login HOST PORT [USER [PASSWORD]]\n");
    return 2;
  }
  const std::string user = argc > 3 ? argv[3] : "anonymous";
  const std::string password = argc > 4 ? argv[4] : "guest@example.org";
  try {
    TOvTCPClient client;
    client.SetHost(argv[1]);
    client.SetPort(std::atoi(argv[2]));
    client.SetConnectTimeout(3000);
    client.SetReadTimeout(5000);
    client.Connect();
    client.GetResponse({220});  // the greeting
    Print(client);
    // 331: a password is wanted; 230: logged in already (some servers skip PASS).
    if (client.SendCmd("USER " + user, {331, 230}) == 331) {
      client.SendCmd("PASS " + password, {230});
    }
    Print(client);
    client.SendCmd("SYST", {215});
    Print(client);
    client.SendCmd("QUIT", {221});
    Print(client);
    client.Disconnect();
    return 0;
  } catch (const EOvReplyRFCError& E) {
    std::fprintf(stderr, "ftp_login: the server answered %d: %s\n", E.ErrorCode(), E.what());
    return 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "ftp_login: %s\n", E.what());
    return 1;
  }
}
