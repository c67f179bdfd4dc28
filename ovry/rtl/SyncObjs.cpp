#include "ovry/rtl/SyncObjs.h"

#include <chrono>

namespace ovry {

TEvent::TEvent(bool AManualReset, bool AInitialState) : FManualReset(AManualReset), FSignaled(AInitialState) {}

void TEvent::SetEvent() {
  // Notify under the lock: a waiter that sees the event set may destroy it as soon as it returns.
  std::lock_guard guard(FMutex);
  FSignaled = true;
  if (FManualReset) {
    FCondition.notify_all();
  } else {
    FCondition.notify_one();
  }
}

void TEvent::ResetEvent() {
  std::lock_guard guard(FMutex);
  FSignaled = false;
}

TWaitResult TEvent::WaitFor(uint32_t ATimeoutMS) {
  std::unique_lock guard(FMutex);
  const auto signaled = [this] { return FSignaled; };
  if (ATimeoutMS == INFINITE) {
    FCondition.wait(guard, signaled);
  } else if (!FCondition.wait_for(guard, std::chrono::milliseconds(ATimeoutMS), signaled)) {
    return TWaitResult::wrTimeout;
  }
  if (!FManualReset) {
    FSignaled = false;
  }
  return TWaitResult::wrSignaled;
}

}  // namespace ovry
