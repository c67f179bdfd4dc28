#include "ovry/threads/OvThread.h"

#include <mutex>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTime.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/threads/OvSchedulerOfThread.h"
#include "ovry/threads/OvThreadErrors.h"

namespace ovry {

TOvThreadSafeInteger& GThreadCount() {
  static TOvThreadSafeInteger* counter = [] {
    auto* created = new TOvThreadSafeInteger;
    OvryRegisterExpectedMemoryLeak(created);
    return created;
  }();
  return *counter;
}

// --- TOvThread

TOvThread::TOvThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TThread(ACreateSuspended),
      FLoop(ALoop),
      FName(AName),
      FOptions(ACreateSuspended ? (itoDataOwner | itoStopped) : itoDataOwner) {
  GThreadCount().Increment();
}

TOvThread::~TOvThread() {
  TerminateAndJoin();
  // Destructors cannot pass exceptions on: each step runs whatever the one before it did.
  try {
    if (HasOption(itoReqCleanup)) {
      Cleanup();  // this class's Cleanup: a descendant's is gone by now
    }
  } catch (...) {
  }
  try {
    OvDisposeAndNil(FYarn);
  } catch (...) {
  }
  if (HasOption(itoDataOwner)) {
    OvDisposeAndNil(FData);  // a thread that never ran a cycle still owns its data
  }
  // A Start still running on another thread finishes before the lock goes.
  { std::lock_guard guard(FLock); }
  GThreadCount().Decrement();
}

bool TOvThread::StoppedLocked() const {
  return Terminated() || (FOptions & itoStopped) != 0 || Suspended();
}

bool TOvThread::Stopped() const {
  std::lock_guard guard(FLock);
  return StoppedLocked();
}

void TOvThread::Start() {
  std::lock_guard guard(FLock);
  if (!StoppedLocked()) {
    return;
  }
  SetOption(itoStopped, Terminated());
  TThread::Start();
}

void TOvThread::Stop() {
  std::lock_guard guard(FLock);
  if (StoppedLocked()) {
    return;
  }
  if (FStopMode == TOvThreadStopMode::smTerminate) {
    Terminate();
  }
  FOptions |= itoStopped;
}

void TOvThread::Terminate() {
  std::lock_guard guard(FLock);
  FOptions |= itoStopped;
  TThread::Terminate();
}

void TOvThread::TerminateAndWaitFor() {
  if (FreeOnTerminate()) {
    throw EOvThreadTerminateAndWaitFor(LoadResString(RSThreadTerminateAndWaitFor));
  }
  Terminate();
  Start();
  WaitFor();
}

std::string TOvThread::Name() const {
  std::lock_guard guard(FLock);
  return FName;
}

void TOvThread::SetName(const std::string& AName) {
  std::lock_guard guard(FLock);
  FName = AName;
}

TOvThreadStopMode TOvThread::StopMode() const {
  std::lock_guard guard(FLock);
  return FStopMode;
}

void TOvThread::SetStopMode(TOvThreadStopMode AStopMode) {
  std::lock_guard guard(FLock);
  FStopMode = AStopMode;
}

TOvYarn* TOvThread::Yarn() const {
  std::lock_guard guard(FLock);
  return FYarn;
}

void TOvThread::SetYarn(TOvYarn* AYarn) {
  std::lock_guard guard(FLock);
  FYarn = AYarn;
}

std::string TOvThread::TerminatingException() const {
  std::lock_guard guard(FLock);
  return FTerminatingException;
}

const std::type_info* TOvThread::TerminatingExceptionClass() const {
  std::lock_guard guard(FLock);
  return FTerminatingExceptionClass;
}

void TOvThread::SetLifetimeToken(std::unique_ptr<TObject> AToken) { FLifetimeToken = std::move(AToken); }

bool TOvThread::HasOption(TOvThreadOption AOption) const {
  std::lock_guard guard(FLock);
  return (FOptions & AOption) != 0;
}

void TOvThread::SetOption(TOvThreadOption AOption, bool AValue) {
  std::lock_guard guard(FLock);
  FOptions = AValue ? (FOptions | AOption) : (FOptions & ~AOption);
}

void TOvThread::WaitAllThreadsTerminated(int32_t AMSec) {
  while (AMSec > 0 && GThreadCount().Value() != 0) {
    OvrySleep(250);
    AMSec -= 250;
  }
}

// --- the thread's side

void TOvThread::Execute() {
  // A thread that ends without its Cleanup (terminated before its first cycle, or BeforeExecute
  // raised) must still give its yarn back, or the scheduler would wait for it for ever.
  TryFinally([this] { ExecuteCycles(); }, [this] { ReleaseYarnHeld(); });
}

void TOvThread::ExecuteCycles() {
  std::string name = Name();
  if (name.empty()) {
    name = "OvThread (unknown)";
    SetName(name);
  }
  SetThreadName(name, Ov_CurrentThreadID);
  try {
    BeforeExecute();
    TryFinally(
        [this] {
          while (!Terminated()) {
            if (Stopped()) {
              DoStopped();
              if (!WaitWhileStopped()) {
                break;
              }
            }
            SetOption(itoReqCleanup, true);
            RunCycle();
          }
        },
        [this] { AfterExecute(); });
  } catch (const std::exception& E) {
    RecordTerminatingException(E);
    DoException(E);
    Terminate();
  }
}

// Suspends the thread while it stays stopped. Returns false when the thread is terminated (its
// run loop must end), true when it has been started again.
bool TOvThread::WaitWhileStopped() {
  for (;;) {
    {
      std::lock_guard guard(FLock);
      if (Terminated()) {
        return false;
      }
      if (!StoppedLocked()) {
        return true;
      }
      // Decided under the lock: a Start from here on is kept and ends the suspend at once.
      DiscardPendingResume();
    }
    SetSuspended(true);
  }
}

void TOvThread::RunCycle() {
  TryFinally(
      [this] {
        try {
          BeforeRun();
          TryFinally([this] { RunSteps(); }, [this] { AfterRun(); });
        } catch (...) {
          Terminate();
          throw;
        }
      },
      [this] { Cleanup(); });
}

void TOvThread::RunSteps() {
  if (!Loop()) {
    RunOnce();
    return;
  }
  while (!Stopped()) {
    RunOnce();
  }
}

void TOvThread::RunOnce() {
  try {
    Run();
  } catch (const std::exception& E) {
    if (!HandleRunException(E)) {
      Terminate();
      throw;
    }
  }
}

void TOvThread::Cleanup() {
  SetOption(itoReqCleanup, false);
  ReleaseYarnHeld();
  if (HasOption(itoDataOwner)) {
    OvDisposeAndNil(FData);
  }
}

// Gives the yarn back. A scheduler's yarn is freed only while it is still in the scheduler's
// ActiveYarns, and inside that list's lock, so that the scheduler (which frees idle yarns inside
// the same lock) and this thread never both free it. The field is cleared before the yarn goes:
// freeing it may hand this thread to a new yarn at once (a pool), whose link must survive.
void TOvThread::ReleaseYarnHeld() {
  TOvYarn* yarn = Yarn();
  if (yarn == nullptr) {
    return;
  }
  auto* threadYarn = dynamic_cast<TOvYarnOfThread*>(yarn);
  if (threadYarn == nullptr) {
    SetYarn(nullptr);
    delete yarn;
    return;
  }
  TOvScheduler* scheduler = threadYarn->Scheduler();
  if (scheduler == nullptr) {
    return;
  }
  TLockedList active(*scheduler->ActiveYarns());
  if (active->Remove(static_cast<TObject*>(yarn)) < 0) {
    return;  // the scheduler has taken the yarn over
  }
  SetYarn(nullptr);
  delete yarn;
}

void TOvThread::RecordTerminatingException(const std::exception& AException) {
  std::lock_guard guard(FLock);
  FTerminatingExceptionClass = &typeid(AException);
  FTerminatingException = AException.what();
}

void TOvThread::DoException(const std::exception& AException) {
  if (OnException) {
    OnException(this, AException);
  }
}

void TOvThread::DoStopped() {
  if (OnStopped) {
    OnStopped(this);
  }
}

bool TOvThread::HandleRunException(const std::exception& AException) {
  (void)AException;
  return false;
}

// --- TOvThreadWithTask

TOvThreadWithTask::TOvThreadWithTask(TOvTask* ATask, const std::string& AName)
    : TOvThread(/*ACreateSuspended=*/true, /*ALoop=*/true, AName), FTask(ATask) {}

TOvThreadWithTask::~TOvThreadWithTask() { TerminateAndJoin(); }

void TOvThreadWithTask::SetTask(TOvTask* AValue) {
  if (AValue != FTask.get()) {
    FTask.reset(AValue);
  }
}

TOvTask& TOvThreadWithTask::CurrentTask() const {
  Assert(FTask != nullptr, "A task thread runs only with a task");
  return *FTask;
}

void TOvThreadWithTask::BeforeRun() {
  TOvThread::BeforeRun();
  CurrentTask().DoBeforeRun();
}

void TOvThreadWithTask::Run() {
  if (!CurrentTask().DoRun()) {
    Stop();
  }
}

void TOvThreadWithTask::AfterRun() {
  CurrentTask().DoAfterRun();
  TOvThread::AfterRun();
}

void TOvThreadWithTask::DoException(const std::exception& AException) {
  TOvThread::DoException(AException);
  if (FTask != nullptr) {
    FTask->DoException(AException);
  }
}

}  // namespace ovry
