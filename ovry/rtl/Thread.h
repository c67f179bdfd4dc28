#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "ovry/rtl/Object.h"

namespace ovry {

// Scheduling priority of a thread, from lowest to highest.
enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The main thread: the process's initial thread (the one that ran main()), whichever thread first
// used the library, unless the host names another. SetMainThread(std::thread::id()) goes back to
// the initial thread. MainThreadID() is the default id while the initial thread is the main
// thread and has not asked yet.
std::thread::id MainThreadID();
void SetMainThread(std::thread::id AThread = std::this_thread::get_id());
bool IsMainThread();

// The main thread's pump: runs, in posting order, the work that other threads handed over with
// TThread::Synchronize and TThread::Queue. Waits up to ATimeoutMS milliseconds for work to arrive
// (0: does not wait; negative: waits without limit); returns true when it ran anything. An
// exception raised by queued work propagates to the caller (the rest stays queued for the next
// call); one raised by synchronised work goes back to the thread that asked for it.
// Raises EThread when called on any other thread than the main thread.
bool CheckSynchronize(int32_t ATimeoutMS = 0);

// Names the calling thread for debuggers and the system (/proc/self/task/*/comm). Linux keeps
// 15 bytes: a longer name is cut at a UTF-8 character boundary. Never raises; a failure is ignored.
void SetCurrentThreadName(const std::string& AName) noexcept;

// A thread object: Execute runs on a thread of its own.
//
// Starting. No thread ever starts inside a constructor: the object must be complete before
// Execute may run. A thread created suspended (ACreateSuspended) starts at Start(). A thread
// created running starts at AfterConstruction(), which the creator calls once the whole object
// exists; TThread::Make<T>(...) constructs and calls it in one step. (A descendant may also call
// AfterConstruction as the last statement of its constructor, provided nothing derives from it.)
//
// Stopping. C++ destroys the derived part first, so a thread still running Execute would call
// into a half-destroyed object while a base destructor waits for it. Every descendant that has
// members or overrides Execute calls TerminateAndJoin() first thing in its destructor; the base
// destructor calls it again as a last resort (harmless once the thread is gone).
//
// Suspending. A thread suspends itself with SetSuspended(true) and blocks until another thread
// calls Start() or SetSuspended(false), or terminates it. A resume that arrives before the
// thread has suspended is kept (one at most) and makes its next suspend return at once, so that
// a resume racing with the suspend is never lost. A thread that decides under its own lock
// whether to suspend calls DiscardPendingResume() under that lock as part of the decision, so
// that only resumes after the decision count.
//
// Failures. Whatever Execute raises is caught on the thread and kept in FatalException(); it
// never reaches the process. The same holds for OnTerminate.
//
// Stack. A thread gets a modest stack (DefaultStackSize, 256 KiB unless the host changes it)
// rather than the process default of several MiB, since a server runs a thread per connection.
class TThread : public TObject {
public:
  explicit TThread(bool ACreateSuspended = false);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Constructs a T and calls AfterConstruction: a thread created running starts now. The caller
  // owns the result, unless the thread frees itself (FreeOnTerminate): then release() it at once.
  template <class T, class... TArgs>
  static std::unique_ptr<T> Make(TArgs&&... AArgs) {
    static_assert(std::is_base_of_v<TThread, T>, "Make creates threads");
    auto thread = std::make_unique<T>(std::forward<TArgs>(AArgs)...);
    thread->AfterConstruction();
    return thread;
  }

  // Starts a thread created running, once (see above). Does nothing for one created suspended.
  // Raises EThread when the system cannot create the thread.
  void AfterConstruction();
  // Starts a thread that has not started yet, or resumes a suspended one (see SetSuspended).
  // Raises EThread when the system cannot create the thread.
  void Start();

  // Asks Execute to end: sets Terminated (which Execute polls) and wakes the thread if it has
  // suspended itself. Does not wait.
  virtual void Terminate();
  bool Terminated() const { return FTerminated.load(); }
  // The thread object whose Execute runs on the calling thread; null on threads that no TThread
  // started (the main thread, for one).
  static TThread* CurrentThread();

  // True while the thread has not started or has suspended itself.
  bool Suspended() const;
  // true: on the thread itself, blocks until resumed or terminated (raises EThread on another
  // thread; on a thread that has not started, does nothing). false: the same as Start().
  void SetSuspended(bool ASuspended);
  // True once Execute has returned.
  bool Finished() const { return FFinished.load(); }

  // When set, the thread deletes its own object after Execute and OnTerminate. Nobody else may
  // delete it or wait for it then.
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool AFree) { FFreeOnTerminate.store(AFree); }

  // Blocks until the thread function has ended (after OnTerminate) and returns ReturnValue. On
  // the main thread it keeps running synchronised and queued work meanwhile, so a thread that
  // synchronises with the main thread cannot deadlock it; exceptions of queued work propagate.
  // Returns at once for a thread that never started. Raises EThread on the thread itself and on
  // a FreeOnTerminate thread.
  int32_t WaitFor();
  int32_t ReturnValue() const { return FReturnValue.load(); }

  // The requested priority. Applied to the running thread (or when it starts) through the
  // thread's nice value; the system may refuse a raise without privileges, which is not an error.
  TThreadPriority Priority() const;
  void SetPriority(TThreadPriority APriority);

  // Stack size of the system thread in bytes; 0 (the default) means DefaultStackSize. Takes effect
  // when the thread starts; the system raises values below its minimum to that minimum.
  size_t StackSize() const;
  void SetStackSize(size_t ABytes);
  // The stack size of threads that set none; 256 KiB unless the host changes it.
  static size_t DefaultStackSize();
  static void SetDefaultStackSize(size_t ABytes);

  // Identity of the system thread; default values before the thread starts. Once Start has
  // returned, ThreadID waits, if need be, until the new thread has begun and knows its id.
  std::thread::id ThreadID() const;
  pthread_t Handle() const;

  // What ended Execute (or OnTerminate) with an exception; null when nothing did. Anything thrown
  // is kept as it was; ExceptionMessage() gives "Unknown exception" for objects that are not
  // std::exceptions. Read it after WaitFor.
  std::exception_ptr FatalException() const;

  // Fired after Execute, on the main thread (through Synchronize), with the thread as sender.
  // Set it before the thread starts.
  TNotifyEvent OnTerminate;

  // Runs AMethod on the main thread and blocks until it has run there (the main thread runs it
  // in CheckSynchronize or while it waits in WaitFor); re-raises here what AMethod raised. On the
  // main thread itself AMethod runs at once.
  static void Synchronize(std::function<void()> AMethod);
  // Hands AMethod to the main thread and returns at once; on the main thread it runs at once.
  // Whatever AMethod uses must outlive its run, or be tagged with an owner (below).
  static void Queue(std::function<void()> AMethod);
  // The same, with the work tagged as AOwner's, so that RemoveQueuedEvents(AOwner) can take it
  // back before it runs. A null owner tags nothing.
  static void Queue(const void* AOwner, std::function<void()> AMethod);
  // Drops AOwner's queued work that has not begun to run; its method objects are destroyed
  // (outside the queue's lock) without being called. On any thread but the main thread it also
  // waits until a piece of AOwner's work that the main thread is running now has returned, so
  // that afterwards nothing of AOwner's runs or will run. An object whose work may still be
  // queued calls it from its destructor. Raises nothing.
  static void RemoveQueuedEvents(const void* AOwner) noexcept;

protected:
  // The thread's work; it should return soon after Terminated() becomes true.
  virtual void Execute() = 0;
  void SetReturnValue(int32_t AValue) { FReturnValue.store(AValue); }
  // Fires OnTerminate on the main thread when it is assigned. Runs on the thread after Execute.
  virtual void DoTerminate();
  // Forgets a resume that arrived while the thread was not suspended (see the class comment).
  void DiscardPendingResume();
  // Terminates the thread, wakes it if suspended and waits until its thread function has ended
  // (serving Synchronize on the main thread meanwhile; queued work that raises during this wait
  // is dropped, since a destructor cannot pass it on). Does nothing before the thread started,
  // after it was joined, or on the thread itself.
  void TerminateAndJoin() noexcept;

private:
  void Launch();
  static void* ThreadStart(void* AThread);
  void ThreadProc();
  void Join();
  void RecordFatalException(std::exception_ptr AException);

  const bool FCreateSuspended;
  mutable std::mutex FLock;  // guards everything below that is not atomic
  std::condition_variable FResumed;
  mutable std::condition_variable FIdentified;  // the new thread has stored its id
  std::mutex FJoinLock;  // one joiner at a time
  std::thread::id FThreadID;
  pthread_t FHandle{};
  bool FJoinable = false;  // FHandle names a system thread nobody has joined or detached yet
  size_t FStackSize = 0;
  pid_t FKernelID = 0;  // the system's id of the running thread; 0 before it runs and after it ends
  bool FStarted = false;
  bool FSuspended = false;
  bool FResumePending = false;
  TThreadPriority FPriority = TThreadPriority::tpNormal;
  // The nice value to take at start instead of the inherited one (set by Launch when the maker
  // runs raised), and, for a thread raised at start, its value at normal priority: the one the
  // threads it makes go back to (written and read by the thread itself). NiceOfProcess: not
  // known, the process's is asked for.
  static constexpr int NoNiceChange = INT_MAX;
  static constexpr int NiceOfProcess = INT_MIN;
  int FNiceToTake = NoNiceChange;
  int FNormalNice = NiceOfProcess;
  std::exception_ptr FFatalException;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FExited{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<int32_t> FReturnValue{0};
};

}  // namespace ovry
