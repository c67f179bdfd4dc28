#pragma once

#include "ovry/core/OvThreadSafe.h"
#include "ovry/platform/OvComponent.h"
#include "ovry/threads/OvTask.h"
#include "ovry/threads/OvYarn.h"

namespace ovry {

// Decides on which thread a task runs. A caller (a TCP server's listener thread) asks for a yarn
// before it has work (AcquireYarn), creates the task for that yarn and hands it over
// (StartYarn); if anything fails in between it gives the yarn back with TerminateYarn. When it
// stops it ends every yarn (TerminateAllYarns). ReleaseYarn is called by a yarn's destructor,
// never by the caller.
//
// The base keeps ActiveYarns, the yarns handed out and not yet released; it does not own them.
// A yarn that has been acquired and not yet started belongs to its caller: TerminateAllYarns must
// not run meanwhile (a server stops its listener threads first).
//
// Threads: listener threads call AcquireYarn and StartYarn (and TerminateYarn after a failure)
// concurrently with each other; ReleaseYarn runs on whichever thread frees the yarn, usually the
// task thread as it ends; TerminateAllYarns runs on the stopping thread, and never between an
// AcquireYarn and its StartYarn. ActiveYarns carries its own lock; a task thread frees its yarn
// only inside that lock while the yarn is still listed. Settings (thread class, priority, limits)
// are read without a lock: set them before the first AcquireYarn.
class TOvScheduler : public TOvBaseComponent {
public:
  explicit TOvScheduler(TComponent* AOwner = nullptr);
  ~TOvScheduler() override;

  TOvThreadSafeObjectList* ActiveYarns() { return &FActiveYarns; }

  // A new yarn, added to ActiveYarns. May block while it makes a thread; raises when no yarn can
  // be had (for example EOvSchedulerMaxThreadsExceeded).
  virtual TOvYarn* AcquireYarn() = 0;
  // Prepares the scheduler for use (a pool fills itself); nothing in the base.
  virtual void Init() {}
  // Removes AYarn from ActiveYarns; called by the yarn's destructor.
  virtual void ReleaseYarn(TOvYarn* AYarn);
  // Runs ATask on AYarn. On success the yarn's thread owns the task; when it raises, the task has
  // been given back to the caller, who still owns it (and the yarn).
  virtual void StartYarn(TOvYarn* AYarn, TOvTask* ATask) = 0;
  // Ends the work on AYarn: a running task is asked to stop (its thread then frees the yarn), an
  // idle yarn is freed at once. Does not wait.
  virtual void TerminateYarn(TOvYarn* AYarn) = 0;
  // Ends every active yarn and blocks until all are released: terminates each, then checks
  // again every 500 ms. There is no time limit: a task that never returns from its run step
  // keeps the caller waiting (a server closes its connections first).
  virtual void TerminateAllYarns();

private:
  TOvThreadSafeObjectList FActiveYarns;
};

}  // namespace ovry
