// A worker thread driven by a thread component in a program without a GUI: the worker posts its
// progress to the main thread with notifications, hands its result over with a synchronised step
// (waiting until the main thread has taken it), and Ctrl-C (SIGINT) stops it cleanly.
//
// The main thread owns the pump: it calls CheckSynchronize in its loop, which runs what the
// worker posted. Usage: thread_worker [STEPS]   (default 20 steps of about 50 ms each)
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"
#include "ovry/threads/OvSync.h"
#include "ovry/threads/OvThreadComponent.h"

using namespace ovry;

namespace {

// SIGINT may be handled on any thread of the process, the worker's too, so the flag the main
// loop reads is a lock-free atomic (safe in a handler and between threads), not a plain one.
std::atomic<bool> GInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int /*ASignal*/) { GInterrupted.store(true); }

// Runs on the main thread, later: prints how far the worker is.
class TProgress : public TOvNotify {
public:
  TProgress(int32_t AStep, int32_t ASteps) : FStep(AStep), FSteps(ASteps) {}

protected:
  void DoNotify() override { std::printf("progress %d/%d\n", FStep, FSteps); }

private:
  int32_t FStep;
  int32_t FSteps;
};

// Runs on the main thread while the worker waits: takes the result over.
class TResult : public TOvSync {
public:
  TResult(uint64_t AValue, bool& ADone) : FValue(AValue), FDone(ADone) {}

protected:
  void DoSync() override {
    std::printf("result %llu\n", static_cast<unsigned long long>(FValue));
    FDone = true;
  }

private:
  uint64_t FValue;
  bool& FDone;  // main thread only
};

}  // namespace

int main(int argc, char** argv) {
  const int32_t steps = argc > 1 ? std::atoi(argv[1]) : 20;
  if (steps <= 0) {
    std::fprintf(stderr, "usage: thread_worker [STEPS]\n");
    return 2;
  }
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  ::sigaction(SIGINT, &action, nullptr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  bool done = false;
  std::atomic<int32_t> step{0};  // written by the worker, read by main at the end
  uint64_t sum = 0;  // the worker's own
  TEvent stopping;   // wakes the worker's pause when the program stops it
  TOvThreadComponent worker;
  worker.SetThreadName("worker");
  worker.SetLoop(true);
  worker.OnRun = [&](TOvThreadComponent* AWorker) {
    // One step of "work": some arithmetic and a pause that a stop cuts short.
    for (uint64_t i = 0; i < 100000; ++i) {
      sum += i * static_cast<uint64_t>(step.load() + 1);
    }
    if (stopping.WaitFor(50) == TWaitResult::wrSignaled) {
      return;
    }
    const int32_t current = ++step;
    auto progress = std::make_unique<TProgress>(current, steps);
    progress->SetOwner(AWorker);  // dropped unrun if the component goes first
    TOvNotify::Notify(std::move(progress));
    if (current == steps) {
      TResult result(sum, done);
      result.Synchronize();  // blocks until the main thread's pump has run it
      AWorker->Stop();
    }
  };
  worker.OnException = [](TOvThreadComponent*, const std::exception& E) {
    std::fprintf(stderr, "worker failed: %s\n", E.what());
  };
  worker.Start();

  while (!done && !GInterrupted.load() && !worker.Terminated()) {
    CheckSynchronize(100);  // runs the worker's posts; wakes at least every 100 ms for SIGINT
  }
  if (GInterrupted.load()) {
    std::printf("interrupted at step %d\n", step.load());
  }
  stopping.SetEvent();
  worker.TerminateAndWaitFor();  // serves the pump meanwhile, so a pending result cannot block it
  while (CheckSynchronize(0)) {
  }
  std::printf("stopped\n");
  return 0;
}
