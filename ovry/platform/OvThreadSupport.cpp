/*
 * Thin wrappers over TThread, the main-thread test and getpid, in which a null thread pointer is
 * answered here instead of being dereferenced.
 */
#include "ovry/platform/OvThreadSupport.h"

#include <unistd.h>

#include <thread>

namespace ovry {

void SetThreadName(const std::string& AName, uint32_t AThreadID) noexcept {
  if (AThreadID == Ov_CurrentThreadID) {
    SetCurrentThreadName(AName);
  }
}

void OvrySetThreadPriority(TThread* AThread, TThreadPriority APriority, int32_t /*APolicy*/) {
  if (AThread != nullptr) {
    AThread->SetPriority(APriority);
  }
}

bool IsCurrentThread(const TThread* AThread) {
  return AThread != nullptr && AThread->ThreadID() == std::this_thread::get_id();
}

bool InMainThread() { return IsMainThread(); }

// POSIX reserves no invalid pthread_t value, so a caller should test AThread for null itself, not
// the result.
pthread_t GetThreadHandle(const TThread* AThread) { return AThread != nullptr ? AThread->Handle() : pthread_t{}; }

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace ovry
