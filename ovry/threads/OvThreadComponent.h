#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include "ovry/platform/OvComponent.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

class TOvThreadComponent;

using TOvNotifyThreadComponentEvent = std::function<void(TOvThreadComponent* ASender)>;
using TOvExceptionThreadComponentEvent =
    std::function<void(TOvThreadComponent* ASender, const std::exception& AException)>;
using TOvExceptionThreadComponentEventEx =
    std::function<void(TOvThreadComponent* ASender, const std::exception& AException, bool& VHandled)>;

// The thread a thread component runs: a library thread whose run-cycle steps call the
// component's Do hooks. It never frees the component's Data. Made and owned by the component.
class TOvThreadEx : public TOvThread {
public:
  // Created suspended, with the component's Loop, and named with its ThreadName (or its Name
  // when that is empty).
  explicit TOvThreadEx(TOvThreadComponent* AThreadComponent);
  ~TOvThreadEx() override;

  using TThread::SetReturnValue;

protected:
  void Execute() override;
  void AfterExecute() override;
  void AfterRun() override;
  void BeforeExecute() override;
  void BeforeRun() override;
  void Cleanup() override;
  bool HandleRunException(const std::exception& AException) override;
  void Run() override;
  void DoTerminate() override;

private:
  friend class TOvThreadComponent;

  TOvThreadComponent* FThreadComponent;
  std::atomic<bool> FEnding{false};  // the run loop is over (AfterExecute or OnException reached)
};

// A component that drives a library thread through properties and events instead of a derived
// class. It keeps the settings (Loop, Priority, StopMode, ThreadName) and Data while no thread
// exists, makes its thread at Start (a new one each time the last one has terminated), and
// forwards every run-cycle step to an event: OnBeforeExecute, then per cycle OnBeforeRun, OnRun
// (repeated in loop mode until stopped), OnAfterRun and OnCleanup; OnStopped when a smSuspend stop
// suspends the thread; OnException with the exception that ended it; OnAfterExecute last on the
// thread; OnTerminate afterwards on the main thread.
//
// Events: all but OnTerminate run on the component's thread (OnTerminate through Synchronize: the
// thread's end waits for the main thread's pump then). Set them before Start; the thread reads
// them while it runs.
//
// Threads: Start, SetActive(true), WaitFor, TerminateAndWaitFor and destruction belong to the
// owner (one thread at a time); the property getters, Stop and Terminate may be called from any
// thread, the component's own included. On its own thread (in a handler), Start never frees the
// thread it runs on: it resumes a stopped one and raises EOvThreadException
// (RSThreadComponentRestartOnOwnThread) for a terminated one. Elsewhere, Start that replaces a
// terminated thread waits for it to end: for as long as its current OnRun takes (then its
// OnAfterExecute and OnTerminate). Never destroy the component from its own thread.
//
// Destruction terminates the thread, wakes it if stopped, waits for it, and drops the main-thread
// work and notifications tagged with this component (TThread::Queue, TOvNotify::SetOwner). A
// descendant that overrides the Do hooks calls TerminateAndWaitFor first in its own destructor.
class TOvThreadComponent : public TOvBaseComponent {
public:
  explicit TOvThreadComponent(TComponent* AOwner = nullptr);
  ~TOvThreadComponent() override;

  // Whether the component is running (a thread exists and is not stopped). Setting it to the
  // value it has does nothing; true starts, false stops. While loading only the value is kept,
  // and Loaded starts the thread.
  bool Active() const;
  void SetActive(bool AValue);

  // The caller's data, kept here and handed to each new thread; never freed by the component or
  // its threads.
  TObject* Data() const { return FData.load(); }
  void SetData(TObject* AData);
  // Loop mode of the next thread. Raises EOvException (RSThreadComponentLoopAlreadyRunning)
  // while running; the value is then not changed.
  bool Loop() const { return FLoop.load(); }
  void SetLoop(bool AValue);
  // The thread's name. Raises EOvException (RSThreadComponentThreadNameAlreadyRunning) while
  // running.
  std::string ThreadName() const;
  void SetThreadName(const std::string& AValue);
  // The thread's values while there is one; otherwise the stored ones. Setting stores the value
  // and hands it to a thread that has not terminated.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority AValue);
  TOvThreadStopMode StopMode() const;
  void SetStopMode(TOvThreadStopMode AValue);

  // The thread's exit value: 0 without a thread. Setting it needs a thread (EOvThreadException
  // RSThreadComponentNoThread without one).
  int32_t ReturnValue() const;
  void SetReturnValue(int32_t AValue);
  // The thread's state; without a thread: Stopped and Terminated true, Suspended false, Handle
  // the default handle, no terminating exception.
  bool Stopped() const;
  bool Terminated() const;
  bool Suspended() const;
  pthread_t Handle() const;
  std::string TerminatingException() const;
  const std::type_info* TerminatingExceptionClass() const;

  // Starts the thread (see the class comment for the own thread and the wait). Raises EThread
  // when the system cannot create a thread.
  virtual void Start();
  // Ends the current run loop according to StopMode; does nothing without a thread. Does not
  // wait.
  virtual void Stop();
  // Stops the thread for good; does nothing without a thread. Does not wait.
  virtual void Terminate();
  // Terminates the thread (waking it if stopped) and blocks until it has ended, serving the main
  // thread's queue when called there. Does nothing without a thread.
  virtual void TerminateAndWaitFor();
  // Blocks until the thread has ended and returns its exit value. Raises EOvThreadException
  // (RSThreadComponentNoThread) without a thread, EThread on the thread itself.
  uint32_t WaitFor();
  // Runs AMethod on the main thread and blocks until it has run there (TThread::Synchronize).
  // Needs no thread of the component.
  void Synchronize(std::function<void()> AMethod);

  TOvNotifyThreadComponentEvent OnAfterExecute;
  TOvNotifyThreadComponentEvent OnAfterRun;
  TOvNotifyThreadComponentEvent OnBeforeExecute;
  TOvNotifyThreadComponentEvent OnBeforeRun;
  TOvNotifyThreadComponentEvent OnCleanup;
  TOvExceptionThreadComponentEvent OnException;
  TOvExceptionThreadComponentEventEx OnHandleRunException;
  TOvNotifyThreadComponentEvent OnRun;
  TOvNotifyThreadComponentEvent OnStopped;
  TOvNotifyThreadComponentEvent OnTerminate;

protected:
  void Loaded() override;

  virtual void DoAfterExecute();
  virtual void DoAfterRun();
  virtual void DoBeforeExecute();
  virtual void DoBeforeRun();
  virtual void DoCleanup();
  virtual void DoException(TOvThread* AThread, const std::exception& AException);
  virtual bool DoHandleRunException(const std::exception& AException);
  virtual void DoRun();
  virtual void DoStopped(TOvThread* AThread);
  virtual void DoTerminate(TObject* ASender);

private:
  friend class TOvThreadEx;

  // The component's thread when the caller runs on it; null elsewhere.
  TOvThreadEx* OwnThread() const;
  bool RunningLocked() const;
  // Calls AAction with the current thread (or null), which stays alive meanwhile. AAction must
  // not block.
  template <class TAction>
  auto WithThread(TAction AAction) const;
  void StartOnOwnThread(TOvThreadEx& AThread);
  void CopySettingsTo(TOvThreadEx& AThread);
  // Takes the thread out (so that readers see none) and ends it: terminate, wake, wait, free.
  void EndThread() noexcept;
  void ThreadEnded() { FActive.store(false); }

  std::atomic<bool> FActive{false};
  std::atomic<bool> FLoop{false};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::atomic<TOvThreadStopMode> FStopMode{TOvThreadStopMode::smTerminate};
  std::atomic<TObject*> FData{nullptr};
  std::string FThreadName;                  // guarded by FThreadLock
  std::unique_ptr<TOvThreadEx> FThread;     // guarded by FThreadLock; replaced under FControlLock too
  mutable std::mutex FThreadLock;           // held only for short, non-blocking looks at the thread
  std::recursive_mutex FControlLock;        // one owner operation (start, wait, end) at a time
  bool FDestroying = false;                 // guarded by FControlLock: Start does nothing then
  std::unique_ptr<TOvThreadEx> FRetired;    // guarded by FControlLock: replaced in its OnTerminate
};

}  // namespace ovry
