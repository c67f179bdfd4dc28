// Intercepts.cpp: the logging, recording and throttling options of the connecting and serving
// subcommands.
#include "Intercepts.h"

#include <atomic>
#include <memory>

#include "Command.h"
#include "ovry/intercepts/OvInterceptSimLog.h"
#include "ovry/intercepts/OvInterceptThrottler.h"
#include "ovry/intercepts/OvLogDebug.h"
#include "ovry/intercepts/OvLogFile.h"
#include "ovry/intercepts/OvSharedInterceptLink.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/tcp/OvTCPConnection.h"

namespace ovry::tool {

namespace {

// The logger of --log: lines to standard error for "-", else to the file, opened now.
TOvLogBase* MakeLogger(const std::string& AFile, TComponent* AOwner) {
  if (AFile == "-") {
    SetDebugOutputEnabled(true);
    auto* log = new TOvLogDebug(AOwner);
    log->SetActive(true);
    return log;
  }
  auto* log = new TOvLogFile(AOwner);
  log->SetFilename(AFile);
  // Activation opens the file, so the name must be set before it.
  log->SetActive(true);
  return log;
}

// Links AOuter to ANext (either may be null); the link nearest the wire is returned.
TOvConnectionIntercept* Link(TOvConnectionIntercept* AOuter, TOvConnectionIntercept* ANext) {
  if (AOuter != nullptr && ANext != nullptr) {
    AOuter->SetIntercept(ANext);
  }
  return ANext != nullptr ? ANext : AOuter;
}

// The simulation log and throttler of one connection, linked behind AHead and owned by it.
void AddOwnLinks(const TInterceptOptions& AOptions, const std::string& ASimLogFile, TOvConnectionIntercept* AHead) {
  // Marks the link that the next one is attached to. With both options the chain is AHead, simLog,
  // throttler; with a rate alone the throttler hangs directly on AHead.
  TOvConnectionIntercept* last = AHead;
  if (!ASimLogFile.empty()) {
    auto* simLog = new TOvInterceptSimLog(AHead);
    simLog->SetFilename(ASimLogFile);
    last = Link(last, simLog);
  }
  if (AOptions.Throttle > 0) {
    auto* throttler = new TOvInterceptThrottler(AHead);
    throttler->SetBitsPerSec(AOptions.Throttle);
    Link(last, throttler);
  }
}

// One object serves the whole server: it holds the single logger and builds a fresh chain for each
// connection in Accept. The options are copied, so the caller's may go away after
// AttachServerIntercepts.
class TServeIntercept : public TOvServerIntercept {
public:
  TServeIntercept(TComponent* AOwner, const TInterceptOptions& AOptions)
      : TOvServerIntercept(AOwner),
        FOptions(AOptions),
        FLog(AOptions.LogFile.empty() ? nullptr : MakeLogger(AOptions.LogFile, this)) {}

  void Init() override {}

  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent*) override {
    // Without a logger a plain intercept stands in as head, because AddOwnLinks needs one to link
    // to and to own the other links. The caller gets the head, and the links it owns go with it.
    std::unique_ptr<TOvConnectionIntercept> head =
        FLog != nullptr ? std::make_unique<TOvSharedInterceptLink>(nullptr, FLog) : std::make_unique<TOvConnectionIntercept>();
    // The number rises only when a simulation log is asked for. The first connection with the name
    // "run" writes to "run.1", the second to "run.2". The counter is atomic, so calls on different
    // threads still get different names.
    const std::string simLog =
        FOptions.SimLogFile.empty() ? std::string() : FOptions.SimLogFile + "." + std::to_string(++FConnections);
    AddOwnLinks(FOptions, simLog, head.get());
    return head;
  }

private:
  const TInterceptOptions FOptions;
  TOvLogBase* const FLog;  // owned as a child; outlives every connection's link
  std::atomic<uint64_t> FConnections{0};
};

}  // namespace

bool IsInterceptOption(const std::string& AOption) {
  return AOption == "--log" || AOption == "--simlog" || AOption == "--throttle";
}

// Call this only after IsInterceptOption has accepted the name: whatever is neither --throttle nor
// --log is stored as the simulation log's file.
void ParseInterceptOption(const std::string& AOption, const std::string& AValue, TInterceptOptions& VOptions) {
  if (AOption == "--throttle") {
    VOptions.Throttle = static_cast<int32_t>(Number(AValue, 0, INT32_MAX, "--throttle"));
    return;
  }
  if (AValue.empty()) {
    throw TUsageError{AOption + " needs a file name"};
  }
  (AOption == "--log" ? VOptions.LogFile : VOptions.SimLogFile) = AValue;
}

void AttachClientIntercepts(const TInterceptOptions& AOptions, TOvTCPConnection& AClient) {
  // With nothing asked the client keeps no intercept from here, and RunListen tests for null
  // before it uses one.
  if (!AOptions.Any()) {
    return;
  }
  TOvConnectionIntercept* head = nullptr;
  if (!AOptions.LogFile.empty()) {
    head = MakeLogger(AOptions.LogFile, &AClient);
  } else {
    head = new TOvConnectionIntercept(&AClient);
  }
  // The chain is completed before the client gets its head. AClient owns the head and the head
  // owns the rest, so nothing here needs deleting.
  AddOwnLinks(AOptions, AOptions.SimLogFile, head);
  AClient.SetIntercept(head);
}

void AttachServerIntercepts(const TInterceptOptions& AOptions, TOvTCPServer& AServer) {
  if (AOptions.Any()) {
    AServer.SetIntercept(new TServeIntercept(&AServer, AOptions));
  }
}

}  // namespace ovry::tool
