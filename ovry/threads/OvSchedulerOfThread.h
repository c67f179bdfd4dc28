#pragma once

#include <cstdint>
#include <memory>

#include "ovry/rtl/Thread.h"
#include "ovry/threads/OvScheduler.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

class TOvSchedulerOfThread;

// A yarn bound to one task thread. The thread owns the yarn while it is active (the thread's
// Yarn); destroying the yarn gives it back to its scheduler (ReleaseYarn), which takes the thread
// back too.
class TOvYarnOfThread : public TOvYarn {
public:
  // Stores both and makes the new yarn AThread's Yarn.
  TOvYarnOfThread(TOvScheduler* AScheduler, TOvThreadWithTask* AThread);
  ~TOvYarnOfThread() override;

  TOvScheduler* Scheduler() const { return FScheduler; }
  // The bound thread; null once the scheduler has taken it back.
  TOvThreadWithTask* Thread() const { return FThread; }

private:
  friend class TOvSchedulerOfThread;

  TOvScheduler* FScheduler;
  TOvThreadWithTask* FThread;
};

class TOvLiveThreadCount;

// A scheduler that binds every yarn to a task thread of class ThreadClass, created suspended in
// loop mode, named "<scheduler name> User" and given ThreadPriority. MaxThreads (0: no limit)
// refuses a new thread once more than MaxThreads yarns are active, so up to MaxThreads + 1 yarns
// can be active at once.
//
// TerminateAllYarns also waits until every thread this scheduler made has been destroyed,
// including threads that free themselves, so that none still runs once it returns. A most
// derived scheduler calls TerminateAllYarns in its own destructor (its overrides are gone by the
// time this class's destructor runs).
//
// Threads: as for every scheduler, AcquireYarn and StartYarn come from listener threads at once;
// MaxThreads, ThreadClass and ThreadPriority are read there without a lock, so set them before
// the first yarn. The count of threads still alive has its own lock and is lowered by each
// thread's last act of destruction, on that thread.
class TOvSchedulerOfThread : public TOvScheduler {
public:
  explicit TOvSchedulerOfThread(TComponent* AOwner = nullptr);
  ~TOvSchedulerOfThread() override;

  int32_t MaxThreads() const { return FMaxThreads; }
  void SetMaxThreads(int32_t AValue) { FMaxThreads = AValue; }
  // Priority of new threads; tpNormal leaves it untouched. A raise the system refuses (without
  // privileges) is ignored.
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority AValue) { FThreadPriority = AValue; }
  const TOvThreadWithTaskClass* ThreadClass() const { return FThreadClass; }
  void SetThreadClass(const TOvThreadWithTaskClass* AValue) { FThreadClass = AValue; }

  // Sets the yarn's thread's task (freeing the one it had) and starts the thread. When the start
  // raises (the system cannot create the thread), the task is taken back out of the thread
  // before the exception propagates, so that the caller still owns it.
  void StartYarn(TOvYarn* AYarn, TOvTask* ATask) override;
  // A running thread is stopped (it frees the yarn itself at the end of its cycle); a yarn whose
  // thread is absent, not started, suspended or finished is freed here.
  void TerminateYarn(TOvYarn* AYarn) override;
  // The base's, then waits for every thread made here to be destroyed.
  void TerminateAllYarns() override;

  // A new suspended thread of ThreadClass, owned by the caller. Raises EAssertionFailed without
  // a ThreadClass and EOvSchedulerMaxThreadsExceeded when more than MaxThreads yarns are active.
  virtual TOvThreadWithTask* NewThread();
  // A new yarn of this scheduler bound to AThread (not added to ActiveYarns). Raises
  // EOvException when AThread is null.
  TOvYarnOfThread* NewYarn(TOvThreadWithTask* AThread);

protected:
  // Unbinds AYarn from its thread and returns the thread (null when it had none).
  static TOvThreadWithTask* TakeThread(TOvYarn* AYarn);
  // Ends a thread no longer wanted: terminates it; on the thread itself lets it free itself when
  // its thread function returns, elsewhere waits for it and frees it.
  static void DisposeThread(TOvThreadWithTask* AThread);
  // Blocks until every thread made by NewThread has been destroyed.
  void WaitForLiveThreads();

private:
  int32_t FMaxThreads = 0;
  TThreadPriority FThreadPriority = TThreadPriority::tpNormal;
  const TOvThreadWithTaskClass* FThreadClass;
  std::shared_ptr<TOvLiveThreadCount> FLiveThreads;
};

}  // namespace ovry
