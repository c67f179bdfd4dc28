#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>

#include "ovry/core/OvThreadSafe.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/ClassRef.h"
#include "ovry/rtl/Thread.h"
#include "ovry/threads/OvTask.h"
#include "ovry/threads/OvYarn.h"

namespace ovry {

class TOvThread;

// What Stop does: end the thread, or suspend it until the next Start (how a pool keeps threads).
enum class TOvThreadStopMode { smTerminate = 0, smSuspend = 1 };

// Flags of a thread's stop state.
enum TOvThreadOption : uint32_t {
  itoStopped = 1u << 0,     // the run loop must end; no new cycle begins until Start
  itoReqCleanup = 1u << 1,  // a run cycle has begun and its Cleanup is still due
  itoDataOwner = 1u << 2,   // the thread owns Data and frees it in Cleanup
};
using TOvThreadOptions = uint32_t;

using TOvNotifyThreadEvent = std::function<void(TOvThread* AThread)>;
using TOvExceptionThreadEvent = std::function<void(TOvThread* AThread, const std::exception& AException)>;
// Declared for users of the library; no class here fires it.
using TOvSynchronizeThreadEvent = std::function<void(TOvThread* AThread, void* AData)>;

// Class reference over library threads: creates a caller-chosen descendant from
// (ACreateSuspended, ALoop, AName).
using TOvThreadClass = TClassRef<TOvThread, bool, bool, const std::string&>;

// The number of TOvThread objects alive in the process. Created on first use and never freed.
TOvThreadSafeInteger& GThreadCount();

// The thread class from which every worker thread of the library derives. It runs *run cycles*:
// BeforeRun, then Run once (or, in loop mode, repeatedly until the thread is stopped), then
// AfterRun and Cleanup. Between cycles the thread can be stopped: it then ends (StopMode
// smTerminate) or suspends itself until the next Start (smSuspend). Exceptions of the
// std::exception family never leave the thread: the one that ends it is recorded
// (TerminatingException, TerminatingExceptionClass) and reported through OnException.
//
// Every overridable step and both events run on the thread itself. Start, Stop, Terminate and
// Stopped may be called from any thread; they are serialised by the thread's own lock, which is
// held only while the stop state is read or changed.
//
// Threads are created suspended or running as TThread describes (a running one starts at
// AfterConstruction, or through TThread::Make). A descendant with members of its own calls
// TerminateAndJoin() first thing in its destructor, so that Run never meets a half-destroyed
// object.
class TOvThread : public TThread {
public:
  TOvThread(bool ACreateSuspended = true, bool ALoop = false, const std::string& AName = {});
  ~TOvThread() override;

  // Starts a thread created suspended, or restarts a stopped one (a new cycle begins). A thread
  // that is not stopped is left alone; a terminated one only runs to its end. Raises EThread when
  // the system cannot create the thread.
  virtual void Start();
  // Ends the current run loop; terminates or suspends the thread according to StopMode. Nothing
  // happens to a thread that is stopped already. Does not wait.
  virtual void Stop();
  // Stops the thread for good (it leaves its run loop and ends). Wakes it if it has suspended
  // itself. Does not wait.
  void Terminate() override;
  // Terminates the thread and blocks until its thread function has returned. Raises
  // EOvThreadTerminateAndWaitFor on a FreeOnTerminate thread (and does nothing else).
  virtual void TerminateAndWaitFor();

  // True when the thread is terminated, flagged stopped, or suspended (or not started yet).
  bool Stopped() const;

  // The caller's per-cycle data; freed after every cycle (and on destruction) while the thread
  // owns it (itoDataOwner, set after construction).
  TObject* Data() const { return FData; }
  void SetData(TObject* AData) { FData = AData; }
  // Loop mode: Run is repeated within one cycle until the thread is stopped. Set before Start.
  // Read by the thread at the top of each cycle, so it may be set from any thread.
  bool Loop() const { return FLoop.load(); }
  void SetLoop(bool ALoop) { FLoop.store(ALoop); }
  // The thread's name, given to the system when the thread starts ("OvThread (unknown)" when
  // empty then). The system keeps 15 bytes of it.
  std::string Name() const;
  void SetName(const std::string& AName);
  TOvThreadStopMode StopMode() const;
  void SetStopMode(TOvThreadStopMode AStopMode);
  // The yarn the thread serves now; the thread owns it.
  TOvYarn* Yarn() const;
  void SetYarn(TOvYarn* AYarn);

  // Message and dynamic class of the exception that ended Execute; empty and null otherwise.
  std::string TerminatingException() const;
  const std::type_info* TerminatingExceptionClass() const;

  // Keeps AToken until the very end of this object's destruction (after GThreadCount has been
  // lowered), so that whoever made the token learns, from its destructor, that the thread object
  // is gone. Schedulers use it to wait for threads that free themselves.
  void SetLifetimeToken(std::unique_ptr<TObject> AToken);

  // Waits until no TOvThread is alive, checking every 250 ms, for at most about AMSec
  // milliseconds. Returns at once for 0 or less.
  static void WaitAllThreadsTerminated(int32_t AMSec);

  TOvExceptionThreadEvent OnException;  // an exception ended Execute
  TOvNotifyThreadEvent OnStopped;       // the thread found itself stopped at the top of a cycle

protected:
  void Execute() override;

  // Hooks of the run cycle; all run on the thread. The base ones do nothing.
  virtual void AfterRun() {}
  virtual void AfterExecute() {}
  virtual void BeforeExecute() {}
  virtual void BeforeRun() {}
  // Ends a cycle: releases the yarn (see the unit's notes) and frees Data when owned.
  // Descendants that override it call the base.
  virtual void Cleanup();
  // Fires OnException.
  virtual void DoException(const std::exception& AException);
  // Fires OnStopped.
  virtual void DoStopped();
  // Offered an exception that Run raised: true drops it (the cycle goes on), false (the base)
  // terminates the thread and lets the exception end it.
  virtual bool HandleRunException(const std::exception& AException);
  virtual void Run() = 0;

  bool HasOption(TOvThreadOption AOption) const;
  void SetOption(TOvThreadOption AOption, bool AValue);

private:
  void ExecuteCycles();
  void RunCycle();
  void RunSteps();
  void RunOnce();
  bool WaitWhileStopped();
  bool StoppedLocked() const;
  void ReleaseYarnHeld();
  void RecordTerminatingException(const std::exception& AException);

  std::unique_ptr<TObject> FLifetimeToken;  // first member: it goes last
  TObject* FData = nullptr;
  mutable TOvCriticalSection FLock;
  std::atomic<bool> FLoop;
  std::string FName;
  TOvThreadStopMode FStopMode = TOvThreadStopMode::smTerminate;
  TOvThreadOptions FOptions;
  std::string FTerminatingException;
  const std::type_info* FTerminatingExceptionClass = nullptr;
  TOvYarn* FYarn = nullptr;
};

// A library thread that runs one task at a time for a thread scheduler: BeforeRun, Run and
// AfterRun forward to the task, and a Run answering false stops the thread, so that with the
// loop mode set by the constructor Run repeats until the task is done. The thread owns its task
// and frees it when a new one replaces it or when the thread is destroyed. A task thread is
// started only with a task assigned.
class TOvThreadWithTask : public TOvThread {
public:
  // Created suspended, in loop mode.
  explicit TOvThreadWithTask(TOvTask* ATask = nullptr, const std::string& AName = {});
  ~TOvThreadWithTask() override;

  TOvTask* Task() const { return FTask.get(); }
  // Frees the current task and takes AValue; assigning the current task changes nothing.
  void SetTask(TOvTask* AValue);
  // Gives the task back to the caller without freeing it (for a start that failed).
  TOvTask* TakeTask() { return FTask.release(); }

protected:
  void AfterRun() override;
  void BeforeRun() override;
  void DoException(const std::exception& AException) override;
  void Run() override;

private:
  TOvTask& CurrentTask() const;

  std::unique_ptr<TOvTask> FTask;
};

// Class reference over task threads, creating a caller-chosen descendant from (ATask, AName).
using TOvThreadWithTaskClass = TClassRef<TOvThreadWithTask, TOvTask*, const std::string&>;

}  // namespace ovry
