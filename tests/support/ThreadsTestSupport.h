// Helpers shared by the thread, scheduler and server tests: a call log, bounded waits, and a runner that
// stops the whole test program when something that must finish hangs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ovry/rtl/SyncObjs.h"

namespace ovry::test {

constexpr int KWaitMS = 10000;  // generous bound for events that must happen

// The calls a thread made, in order; read and written from any thread.
class TCallLog {
public:
  void Add(const std::string& ACall) {
    std::lock_guard guard(FLock);
    FCalls.push_back(ACall);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard guard(FLock);
    return FCalls;
  }
  int Count(const std::string& ACall) const {
    std::lock_guard guard(FLock);
    int count = 0;
    for (const auto& call : FCalls) {
      count += call == ACall ? 1 : 0;
    }
    return count;
  }

private:
  mutable std::mutex FLock;
  std::vector<std::string> FCalls;
};

// Waits up to KWaitMS for ACondition, checking every millisecond; for states that no event
// reports (a thread that has suspended itself cannot say so).
inline bool WaitUntil(const std::function<bool()>& ACondition, int ATimeoutMS = KWaitMS) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMS);
  while (!ACondition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// AEvent was set within KWaitMS.
inline bool Signaled(TEvent& AEvent) { return AEvent.WaitFor(KWaitMS) == TWaitResult::wrSignaled; }

// Runs AWork on a thread of its own and waits for it at most ATimeoutMS. A hang cannot be undone
// (the work still holds the objects under test), so it ends the program with a message instead
// of leaving the test run waiting.
inline void RunBounded(const char* AWhat, const std::function<void()>& AWork, int ATimeoutMS = 30000) {
  std::packaged_task<void()> task(AWork);
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::milliseconds(ATimeoutMS)) != std::future_status::ready) {
    ADD_FAILURE() << AWhat << " did not finish within " << ATimeoutMS << " ms";
    std::fprintf(stderr, "%s hangs; stopping the test program\n", AWhat);
    std::_Exit(1);
  }
  runner.join();
  done.get();  // re-raises what AWork raised
}

}  // namespace ovry::test
