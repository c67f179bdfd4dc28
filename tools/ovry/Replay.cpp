// ovry replay FILE: a recorded session (a simulation log) shown readably; ovry replay --check FILE
// HOST PORT: the session sent again to a live peer, with the first difference from what it
// answered then.
#include <cstdio>
#include <string>
#include <vector>

#include "ClientOptions.h"
#include "Command.h"
#include "Escape.h"
#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"

namespace ovry::tool {

namespace {

// How long --check waits for the peer's answer by default.
constexpr int32_t DefaultCheckWaitMS = 10000;

const char* DirectionName(TOvSimLogDirection ADirection) {
  return ADirection == TOvSimLogDirection::sdReceived ? "Recv" : "Send";
}

// The block's bytes escaped, a line of output for each of its lines, indented.
void PrintBlock(const TOvBytes& AData) {
  std::string line;
  for (const uint8_t byte : AData) {
    line += Escaped(byte);
    if (byte == '\n') {
      std::printf("  %s\n", line.c_str());
      line.clear();
    }
  }
  if (!line.empty()) {
    std::printf("  %s\n", line.c_str());
  }
}

int Show(const std::string& AFile) {
  const std::vector<TOvSimLogRecord> records = TOvSimLogReader::ReadFile(AFile);
  for (size_t i = 0; i < records.size(); ++i) {
    std::printf("#%zu %s %zu bytes\n", i + 1, DirectionName(records[i].Direction), records[i].Data.size());
    PrintBlock(records[i].Data);
  }
  std::fflush(stdout);
  return ExitOK;
}

// Reports a received block that differs: where, and both sides from there on (a line's worth).
int ReportDifference(size_t ARecord, const TOvBytes& AExpected, const TOvBytes& AGot, size_t AAt, const char* AWhy) {
  constexpr size_t Shown = 60;
  const size_t expectedShown = AAt < AExpected.size() ? std::min(Shown, AExpected.size() - AAt) : 0;
  const size_t gotShown = AAt < AGot.size() ? std::min(Shown, AGot.size() - AAt) : 0;
  std::printf("record %zu (Recv, %zu bytes) differs at byte %zu: %s\n  recorded: %s\n  received: %s\n", ARecord,
              AExpected.size(), AAt, AWhy, Escaped(AExpected.data() + AAt, expectedShown).c_str(),
              Escaped(AGot.data() + std::min(AAt, AGot.size()), gotShown).c_str());
  std::fflush(stdout);
  return ExitFailure;
}

int Check(const std::string& AFile, const TArgs& AClientArgs) {
  TClientOptions options = ParseClientOptions(AClientArgs, false);
  RefuseRest(options);
  const std::vector<TOvSimLogRecord> records = TOvSimLogReader::ReadFile(AFile);
  if (options.ReadTimeout <= 0) {
    options.ReadTimeout = DefaultCheckWaitMS;
  }
  TOvTCPClient client;
  ApplyClientOptions(options, client, OvryTextEncoding_8Bit());
  ConnectNamingThePeer(client);
  // The wait bounds the sends too: a peer that stops reading cannot hold the check in a write.
  client.Socket()->Binding()->SetSendTimeout(options.ReadTimeout);
  TOvIOHandler& handler = *client.IOHandler();
  TOvBytes pending;  // received past the block being compared
  for (size_t i = 0; i < records.size(); ++i) {
    const TOvBytes& expected = records[i].Data;
    if (records[i].Direction == TOvSimLogDirection::sdSent) {
      if (!expected.empty()) {
        handler.Write(expected);
      }
      continue;
    }
    // The peer may split its answer differently: compare the bytes as they come, block by block.
    while (pending.size() < expected.size()) {
      for (size_t at = 0; at < pending.size(); ++at) {
        if (pending[at] != expected[at]) {
          return ReportDifference(i + 1, expected, pending, at, "the bytes differ");
        }
      }
      try {
        handler.ReadBytes(pending, -1, true);
      } catch (const EOvConnClosedGracefully&) {
        return ReportDifference(i + 1, expected, pending, pending.size(), "the peer closed the connection");
      } catch (const EOvReadTimeout&) {
        return ReportDifference(i + 1, expected, pending, pending.size(), "nothing more came in time");
      }
    }
    for (size_t at = 0; at < expected.size(); ++at) {
      if (pending[at] != expected[at]) {
        return ReportDifference(i + 1, expected, pending, at, "the bytes differ");
      }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(expected.size()));
  }
  client.Disconnect();
  std::printf("%zu records, every received block as recorded\n", records.size());
  std::fflush(stdout);
  return ExitOK;
}

}  // namespace

int RunReplay(const TArgs& AArgs) {
  if (!AArgs.empty() && AArgs[0] == "--check") {
    if (AArgs.size() < 2) {
      throw TUsageError{"--check needs FILE HOST PORT"};
    }
    return Check(AArgs[1], TArgs(AArgs.begin() + 2, AArgs.end()));
  }
  if (AArgs.size() != 1 || AArgs[0].empty() || AArgs[0][0] == '-') {
    throw TUsageError{"give one FILE, or --check FILE HOST PORT"};
  }
  return Show(AArgs[0]);
}

}  // namespace ovry::tool
