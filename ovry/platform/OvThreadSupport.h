#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"

namespace ovry {

// The thread id that stands for the calling thread in SetThreadName (all 32 bits set, "-1").
inline constexpr uint32_t Ov_CurrentThreadID = 0xFFFFFFFF;

// Names the calling thread (AThreadID = Ov_CurrentThreadID, the default) for debuggers and the
// system; Linux keeps 15 bytes, cut at a UTF-8 character boundary. Linux can only name another
// thread through its handle, so any other id is ignored. Never raises.
void SetThreadName(const std::string& AName, uint32_t AThreadID = Ov_CurrentThreadID) noexcept;

// Sets AThread's priority (TThread::SetPriority; the system may refuse a raise without
// privileges, which is not an error). APolicy selects a scheduling policy on systems that have
// several; Linux threads keep theirs, so it is ignored. A null thread is ignored.
void OvrySetThreadPriority(TThread* AThread, TThreadPriority APriority, int32_t APolicy = -2147483647);

// True when the caller runs on AThread's system thread (false for null or a thread not started).
bool IsCurrentThread(const TThread* AThread);
// True when the caller is the library's main thread (see MainThreadID in ovry/rtl/Thread.h).
bool InMainThread();
// AThread's system handle (a default value before it starts).
pthread_t GetThreadHandle(const TThread* AThread);
// The id of this process.
uint32_t CurrentProcessId();

// The library's re-entrant lock: the platform's critical section itself.
using TOvCriticalSection = TCriticalSection;

// An event for one process: auto-reset and not signalled unless asked otherwise. SetEvent
// releases one waiter (auto-reset) or all of them until ResetEvent (manual-reset).
class TOvLocalEvent : public TEvent {
public:
  explicit TOvLocalEvent(bool AInitialState = false, bool AManualReset = false) : TEvent(AManualReset, AInitialState) {}

  // Blocks until the event is set.
  TWaitResult WaitForEver() { return WaitFor(INFINITE); }
};

}  // namespace ovry
