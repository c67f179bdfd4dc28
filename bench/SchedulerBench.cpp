// Task throughput of the thread schedulers: 10,000 short tasks started and finished through the
// default scheduler (a new thread per task) and through a pool of 16, next to a baseline that
// creates and joins 10,000 std::threads doing the same work. At most 16 tasks are in flight at
// once in every case, as with a server whose connections come and go. Each reports tasks per
// second (items_per_second); the schedulers also report how many threads they made.
//
//   make bench          (or: cmake --preset bench && cmake --build build/bench &&
//                        build/bench/bench/bench_SchedulerBench)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <type_traits>
#include <thread>
#include <vector>

#include "ovry/threads/OvSchedulerOfThreadDefault.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"

namespace ovry {
namespace {

constexpr int TaskCount = 10000;
constexpr int InFlight = 16;

using TSlots = std::counting_semaphore<InFlight>;

// The work of one task: a little arithmetic the compiler cannot drop.
void Work() {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < 1000; ++i) {
    sum += i * i;
  }
  benchmark::DoNotOptimize(sum);
}

// Does the work once and gives its slot back.
class TBenchTask : public TOvTask {
public:
  explicit TBenchTask(TSlots& ASlots) : TOvTask(nullptr), FSlots(ASlots) {}

protected:
  bool Run() override {
    Work();
    FSlots.release();
    return false;
  }

private:
  TSlots& FSlots;
};

// Counts the threads a scheduler makes.
template <class TScheduler>
class TCounting : public TScheduler {
public:
  TOvThreadWithTask* NewThread() override {
    ++FThreadsMade;
    return TScheduler::NewThread();
  }
  int64_t FThreadsMade = 0;
};

template <class TScheduler>
void RunTasks(benchmark::State& AState, int32_t APoolSize) {
  int64_t threadsMade = 0;
  for (auto _ : AState) {
    TCounting<TScheduler> scheduler;
    if constexpr (std::is_same_v<TScheduler, TOvSchedulerOfThreadPool>) {
      scheduler.SetPoolSize(APoolSize);
    }
    scheduler.Init();
    TSlots slots(InFlight);
    for (int i = 0; i < TaskCount; ++i) {
      slots.acquire();
      scheduler.StartYarn(scheduler.AcquireYarn(), new TBenchTask(slots));
    }
    for (int i = 0; i < InFlight; ++i) {
      slots.acquire();
    }
    // Every task has run; let the last threads give their yarns back, then end everything (the
    // wait for threads that free themselves is part of the cost).
    while (!scheduler.ActiveYarns()->IsEmpty()) {
      std::this_thread::yield();
    }
    scheduler.TerminateAllYarns();
    threadsMade += scheduler.FThreadsMade;
  }
  AState.SetItemsProcessed(AState.iterations() * TaskCount);
  AState.counters["threads_made"] =
      benchmark::Counter(static_cast<double>(threadsMade) / static_cast<double>(AState.iterations()));
}

void BM_SchedulerOfThreadDefault(benchmark::State& AState) { RunTasks<TOvSchedulerOfThreadDefault>(AState, 0); }

void BM_SchedulerOfThreadPool16(benchmark::State& AState) { RunTasks<TOvSchedulerOfThreadPool>(AState, 16); }

// The baseline: a std::thread per task, joined 16 tasks later.
void BM_StdThreadCreateJoin(benchmark::State& AState) {
  for (auto _ : AState) {
    std::vector<std::thread> ring(InFlight);
    for (int i = 0; i < TaskCount; ++i) {
      std::thread& slot = ring[static_cast<size_t>(i % InFlight)];
      if (slot.joinable()) {
        slot.join();
      }
      slot = std::thread(Work);
    }
    for (auto& thread : ring) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }
  AState.SetItemsProcessed(AState.iterations() * TaskCount);
}

BENCHMARK(BM_StdThreadCreateJoin)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SchedulerOfThreadDefault)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SchedulerOfThreadPool16)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace ovry

BENCHMARK_MAIN();
