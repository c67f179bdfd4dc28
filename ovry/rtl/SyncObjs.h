#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ovry/rtl/Object.h"

namespace ovry {

// A re-entrant lock: the owning thread may enter it again; each Enter needs its Leave.
// Meets the standard Lockable requirements (lock/unlock/try_lock), so std::lock_guard works.
class TCriticalSection : public TObject {
public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }

  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

private:
  std::recursive_mutex FMutex;
};

enum class TWaitResult { wrSignaled, wrTimeout, wrAbandoned, wrError };

// An event object: set, reset, and waited for with a time-out. A manual-reset event stays set
// until ResetEvent; an auto-reset event releases one waiter and clears itself.
class TEvent : public TObject {
public:
  // Infinite wait time for WaitFor.
  static constexpr uint32_t INFINITE = 0xFFFFFFFF;

  explicit TEvent(bool AManualReset = true, bool AInitialState = false);

  void SetEvent();
  void ResetEvent();
  // Blocks until the event is set or ATimeoutMS (INFINITE: no limit) has passed.
  TWaitResult WaitFor(uint32_t ATimeoutMS = INFINITE);

private:
  std::mutex FMutex;
  std::condition_variable FCondition;
  bool FManualReset;
  bool FSignaled;
};

}  // namespace ovry
