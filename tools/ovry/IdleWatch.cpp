#include "IdleWatch.h"

#include <algorithm>

#include "ovry/sockets/OvSocketHandle.h"

namespace ovry::tool {

namespace {

constexpr std::chrono::milliseconds LongestInterval{100};

}  // namespace

TIdleWatch::TIdleWatch(std::chrono::milliseconds ATimeout)
    : FTimeout(ATimeout),
      FInterval(std::clamp<TClock::duration>(ATimeout / 10, std::chrono::milliseconds(1), LongestInterval)),
      FThread([this] { Run(); }) {}

TIdleWatch::~TIdleWatch() {
  {
    const std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_one();
  FThread.join();
}

void TIdleWatch::Run() {
  std::unique_lock lock(FLock);
  while (!FStopping) {
    FWake.wait_for(lock, FInterval);
    const TClock::rep now = TClock::now().time_since_epoch().count();
    for (TEntry& entry : FEntries) {
      TClock::rep deadline = entry.Deadline.load(std::memory_order_acquire);
      // Claimed first, so that a connection whose wait just ended learns that it came too late.
      if (deadline != Ended && deadline <= now &&
          entry.Deadline.compare_exchange_strong(deadline, Ended, std::memory_order_acq_rel)) {
        entry.Binding.CloseSocket();
      }
    }
  }
}

TIdleWatch::TWatched::TWatched(TIdleWatch* AWatch, TOvSocketHandle& ABinding) : FWatch(AWatch) {
  if (FWatch != nullptr) {
    const std::lock_guard lock(FWatch->FLock);
    FEntry = FWatch->FEntries.emplace(FWatch->FEntries.end(), ABinding);
    FEntry->Deadline.store(NoDeadline, std::memory_order_relaxed);
  }
}

TIdleWatch::TWatched::~TWatched() {
  if (FWatch != nullptr) {
    const std::lock_guard lock(FWatch->FLock);  // the watch is never inside the entry afterwards
    FWatch->FEntries.erase(FEntry);
  }
}

void TIdleWatch::TWatched::WaitingSince(TClock::time_point AStart) {
  if (FWatch != nullptr) {
    TClock::rep none = NoDeadline;
    // An entry the watch has ended stays ended.
    FEntry->Deadline.compare_exchange_strong(none, (AStart + FWatch->FTimeout).time_since_epoch().count(),
                                             std::memory_order_acq_rel);
  }
}

bool TIdleWatch::TWatched::Working() {
  if (FWatch == nullptr) {
    return true;
  }
  TClock::rep deadline = FEntry->Deadline.load(std::memory_order_acquire);
  while (deadline != Ended && !FEntry->Deadline.compare_exchange_weak(deadline, NoDeadline, std::memory_order_acq_rel)) {
  }
  return deadline != Ended;
}

}  // namespace ovry::tool
