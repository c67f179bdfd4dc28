#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace ovry::tool {

// Exit statuses of every subcommand.
inline constexpr int ExitOK = 0;
inline constexpr int ExitFailure = 1;  // a network or runtime error; its message went to stderr
inline constexpr int ExitUsage = 2;    // bad arguments; a usage line went to stderr

// Thrown by argument parsing; main() prints the usage line of the subcommand and exits with 2.
struct TUsageError {
  std::string Message;
};

using TArgs = std::vector<std::string>;

// What main() prints for an error: AException's message, then the message of each inner exception
// (the cause) that it does not already contain, joined by ": ", with its control characters
// escaped (a message may quote a peer's bytes, which must not drive the terminal).
std::string ErrorText(const std::exception& AException);

// "HOST port PORT", the way the error texts name a peer or a local address.
std::string PeerText(const std::string& AHost, uint16_t APort);

// Runs AStep; an EOvSocketError from it comes back as one of the same code with the text AFailure
// and the original as its inner exception, so that main() prints "AFailure: Socket Error # 10061:
// Connection refused.". Every other exception passes unchanged (a bind error already names its
// address and port).
void NamingTheFailure(const std::string& AFailure, const std::function<void()>& AStep);

// AText as a whole number from AMin to AMax; anything else is a TUsageError naming AWhat.
int64_t Number(const std::string& AText, int64_t AMin, int64_t AMax, const std::string& AWhat);

// One subcommand of the tool: its name, a usage line, a one-line summary and its entry point.
struct TCommand {
  const char* Name;
  const char* Usage;
  const char* Summary;
  int (*Run)(const TArgs& AArgs);
};

// Every subcommand, in the order --help lists them.
const std::vector<TCommand>& Commands();

int RunDemo(const TArgs& AArgs);
int RunConnect(const TArgs& AArgs);
int RunCmd(const TArgs& AArgs);
int RunGet(const TArgs& AArgs);
int RunListen(const TArgs& AArgs);
int RunPing(const TArgs& AArgs);
int RunTraceroute(const TArgs& AArgs);
int RunServe(const TArgs& AArgs);
int RunUdp(const TArgs& AArgs);
int RunMcast(const TArgs& AArgs);
int RunReplay(const TArgs& AArgs);

// Sections of the demo, each printing a few lines.
void DemoBindings();
void DemoClient();
void DemoServer();
void DemoCommandServer();

}  // namespace ovry::tool
