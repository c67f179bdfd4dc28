// Helpers of the TCP server tests: an echo server on loopback, descriptor counting and a gate
// that holds task threads at the start of their cycle.
#pragma once

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandler.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvThread.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry::test {

// Every line received is sent back; a peer that closes ends its context quietly.
inline void EchoLine(TOvContext* AContext) {
  TOvIOHandler* handler = AContext->Connection()->IOHandler();
  try {
    handler->WriteLn(handler->ReadLn());
  } catch (const EOvConnClosedGracefully&) {
    handler->InputBuffer()->Clear();
    AContext->Connection()->Disconnect(false);
  }
}

// An inactive echo server with one binding on 127.0.0.1 and a free port.
inline std::unique_ptr<TOvTCPServer> MakeEchoServer() {
  auto server = std::make_unique<TOvTCPServer>();
  TOvSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  server->OnExecute = EchoLine;
  return server;
}

inline uint16_t PortOf(const TOvCustomTCPServer& AServer, int32_t AIndex = 0) {
  return AServer.Bindings()->Items(AIndex)->Port();
}

// Sends ALine and expects it back.
inline bool RoundTrip(test::TLoopbackClient& AClient, const std::string& ALine) {
  std::string reply;
  return AClient.Send(ALine + "\r\n") && AClient.ReadLine(reply) && reply == ALine;
}

inline int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
  }
  return count - 1;  // the directory's own descriptor
}

// Raises the soft descriptor limit to at least ACount; false when the hard limit is lower.
inline bool EnsureDescriptors(rlim_t ACount) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= ACount) {
    return true;
  }
  if (limit.rlim_max < ACount) {
    return false;
  }
  limit.rlim_cur = ACount;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Holds every TGatedThread at the start of its first cycle, before its task's before-run step,
// until Open.
inline TEvent& Gate() {
  static TEvent gate(true, true);
  return gate;
}

// A task thread that waits for the gate before its task begins.
class TGatedThread : public TOvThreadWithTask {
public:
  using TOvThreadWithTask::TOvThreadWithTask;
  ~TGatedThread() override { TerminateAndJoin(); }

protected:
  void BeforeRun() override {
    Gate().WaitFor(KWaitMS);
    TOvThreadWithTask::BeforeRun();
  }
};

}  // namespace ovry::test
