#pragma once

#include <cstdint>

#include "ovry/rtl/Lists.h"
#include "ovry/threads/OvSchedulerOfThread.h"

namespace ovry {

// A thread pool: threads stop in mode smSuspend, so that a finished task leaves its thread
// suspended, and a released thread goes back to the pool (while it holds fewer than PoolSize
// threads) to serve the next yarn without a new system thread. The pool hands out the thread that
// has been idle longest. Threads beyond PoolSize, and terminated ones, end as with the default
// scheduler. PoolSize 0 keeps no thread.
//
// Threads: ThreadPool carries its own lock. A listener thread takes an idle thread from it in
// AcquireYarn; ReleaseYarn puts a finished thread back on whichever thread frees the yarn;
// TerminateAllYarns on the stopping thread empties the pool and disposes of the idle threads
// after releasing the pool's lock. PoolSize is read without a lock: set it before use.
class TOvSchedulerOfThreadPool : public TOvSchedulerOfThread {
public:
  explicit TOvSchedulerOfThreadPool(TComponent* AOwner = nullptr) : TOvSchedulerOfThread(AOwner) {}
  // Ends every yarn and frees every pooled thread (TerminateAllYarns).
  ~TOvSchedulerOfThreadPool() override;

  int32_t PoolSize() const { return FPoolSize; }
  void SetPoolSize(int32_t AValue) { FPoolSize = AValue; }

  // Fills the pool with PoolSize new suspended threads (none at design time). Raises as
  // NewThread does.
  void Init() override;
  // A yarn on an idle pooled thread, or on a new one when the pool is empty; added to
  // ActiveYarns.
  TOvYarn* AcquireYarn() override;
  // Removes the yarn; its thread returns to the pool or ends.
  void ReleaseYarn(TOvYarn* AYarn) override;
  // The base's, then ends and frees every pooled thread, then waits for all threads.
  void TerminateAllYarns() override;
  // The base's thread, stopping in mode smSuspend.
  TOvThreadWithTask* NewThread() override;

  // The idle threads (TOvThreadWithTask pointers).
  TThreadList* ThreadPool() { return &FThreadPool; }

private:
  int32_t FPoolSize = 0;
  TThreadList FThreadPool;
};

}  // namespace ovry
