#include "ovry/threads/OvSchedulerOfThread.h"

#include <condition_variable>
#include <mutex>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/Exception.h"

namespace ovry {

// Counts the threads a scheduler has made and not yet destroyed. Shared by the scheduler and a
// token in every such thread, so that a thread freeing itself after the scheduler has gone never
// touches freed memory.
class TOvLiveThreadCount {
public:
  void Add() {
    std::lock_guard guard(FLock);
    ++FCount;
  }
  void Done() {
    std::lock_guard guard(FLock);
    --FCount;
    // Waiters wake at each drop and test again: with two threads alive, the first Done leaves 1
    // and they sleep on, the second leaves 0 and lets them go.
    FNone.notify_all();
  }
  void WaitForNone() {
    std::unique_lock lock(FLock);
    FNone.wait(lock, [this] { return FCount == 0; });
  }

private:
  std::mutex FLock;
  std::condition_variable FNone;
  int32_t FCount = 0;
};

namespace {

// Lives as long as its thread object: its destructor runs at the very end of the thread's.
class TLiveThreadToken : public TObject {
public:
  explicit TLiveThreadToken(std::shared_ptr<TOvLiveThreadCount> ACount) : FCount(std::move(ACount)) { FCount->Add(); }
  ~TLiveThreadToken() override { FCount->Done(); }
  TLiveThreadToken(const TLiveThreadToken&) = delete;
  TLiveThreadToken& operator=(const TLiveThreadToken&) = delete;

private:
  std::shared_ptr<TOvLiveThreadCount> FCount;
};

}  // namespace

// --- TOvYarnOfThread

TOvYarnOfThread::TOvYarnOfThread(TOvScheduler* AScheduler, TOvThreadWithTask* AThread)
    : FScheduler(AScheduler), FThread(AThread) {
  FThread->SetYarn(this);
}

// In this destructor the object still counts as a TOvYarnOfThread, so the dynamic_cast in
// TakeThread succeeds.
TOvYarnOfThread::~TOvYarnOfThread() { FScheduler->ReleaseYarn(this); }

// --- TOvSchedulerOfThread

TOvSchedulerOfThread::TOvSchedulerOfThread(TComponent* AOwner)
    : TOvScheduler(AOwner),
      FThreadClass(TOvThreadWithTaskClass::Of<TOvThreadWithTask>()),
      FLiveThreads(std::make_shared<TOvLiveThreadCount>()) {}

TOvSchedulerOfThread::~TOvSchedulerOfThread() { TOvSchedulerOfThread::TerminateAllYarns(); }

TOvThreadWithTask* TOvSchedulerOfThread::NewThread() {
  Assert(FThreadClass != nullptr, "The scheduler has no thread class");
  if (FMaxThreads != 0 && !IsCountLessThan(ActiveYarns(), static_cast<uint32_t>(FMaxThreads) + 1)) {
    throw EOvSchedulerMaxThreadsExceeded(LoadResString(RSchedMaxThreadEx));
  }
  std::unique_ptr<TOvThreadWithTask> thread = FThreadClass->Create(nullptr, Name() + " User");
  Assert(thread != nullptr, "The scheduler's thread class cannot be created");
  thread->SetLifetimeToken(std::make_unique<TLiveThreadToken>(FLiveThreads));
  if (FThreadPriority != TThreadPriority::tpNormal) {
    OvrySetThreadPriority(thread.get(), FThreadPriority);
  }
  return thread.release();
}

TOvYarnOfThread* TOvSchedulerOfThread::NewYarn(TOvThreadWithTask* AThread) {
  if (AThread == nullptr) {
    throw EOvException(LoadResString(RSThreadSchedulerThreadRequired));
  }
  return new TOvYarnOfThread(this, AThread);
}

void TOvSchedulerOfThread::StartYarn(TOvYarn* AYarn, TOvTask* ATask) {
  // Neither the cast nor the pointer is checked: AYarn must be a TOvYarnOfThread that still has
  // its thread.
  TOvThreadWithTask* thread = static_cast<TOvYarnOfThread*>(AYarn)->Thread();
  thread->SetTask(ATask);
  try {
    thread->Start();
  } catch (...) {
    thread->TakeTask();
    throw;
  }
}

void TOvSchedulerOfThread::TerminateYarn(TOvYarn* AYarn) {
  Assert(AYarn != nullptr, "TerminateYarn needs a yarn");
  auto* yarn = dynamic_cast<TOvYarnOfThread*>(AYarn);
  TOvThreadWithTask* thread = yarn != nullptr ? yarn->Thread() : nullptr;
  if (thread != nullptr && !thread->Suspended() && !thread->Finished()) {
    // This only marks the thread. RunSteps notices once the current Run returns, so a Run that
    // blocks delays the yarn's release.
    thread->Stop();
    return;
  }
  delete AYarn;
}

void TOvSchedulerOfThread::TerminateAllYarns() {
  TOvScheduler::TerminateAllYarns();
  WaitForLiveThreads();
}

TOvThreadWithTask* TOvSchedulerOfThread::TakeThread(TOvYarn* AYarn) {
  auto* yarn = dynamic_cast<TOvYarnOfThread*>(AYarn);
  if (yarn == nullptr) {
    return nullptr;
  }
  TOvThreadWithTask* thread = yarn->FThread;
  yarn->FThread = nullptr;
  // A thread giving back its own yarn has already cleared this link in ReleaseYarnHeld; a link to
  // another yarn is left alone.
  if (thread != nullptr && thread->Yarn() == AYarn) {
    thread->SetYarn(nullptr);
  }
  return thread;
}

void TOvSchedulerOfThread::DisposeThread(TOvThreadWithTask* AThread) {
  AThread->Terminate();  // also wakes a thread that has suspended itself
  // ReleaseYarnHeld leads here on the thread itself, where a delete would make the thread wait for
  // its own end.
  if (IsCurrentThread(AThread)) {
    AThread->SetFreeOnTerminate(true);
    return;
  }
  delete AThread;  // its destructor waits for the thread function to end
}

// Must not be called on a thread made by this scheduler: its own token would keep the count above
// zero.
void TOvSchedulerOfThread::WaitForLiveThreads() { FLiveThreads->WaitForNone(); }

}  // namespace ovry
