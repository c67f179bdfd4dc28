/*
 * Reuses threads in rotation: AcquireYarn takes from the front of the pool and ReleaseYarn appends
 * to the back. Threads that do not fit are disposed of.
 */
#include "ovry/threads/OvSchedulerOfThreadPool.h"

#include <vector>

namespace ovry {

TOvSchedulerOfThreadPool::~TOvSchedulerOfThreadPool() { TerminateAllYarns(); }

TOvThreadWithTask* TOvSchedulerOfThreadPool::NewThread() {
  TOvThreadWithTask* thread = TOvSchedulerOfThread::NewThread();
  // In mode smTerminate a Stop would also terminate the thread, and ReleaseYarn pools no
  // terminated thread.
  thread->SetStopMode(TOvThreadStopMode::smSuspend);
  return thread;
}

void TOvSchedulerOfThreadPool::Init() {
  TOvSchedulerOfThread::Init();
  if (GetIsDesignTime() || FPoolSize <= 0) {
    return;
  }
  TLockedList pool(FThreadPool);
  // Tops up only: with PoolSize 5 and three threads pooled, two are added.
  while (pool->Count() < FPoolSize) {
    pool->Add(NewThread());
  }
}

TOvYarn* TOvSchedulerOfThreadPool::AcquireYarn() {
  TOvThreadWithTask* thread = nullptr;
  {
    TLockedList pool(FThreadPool);
    if (pool->Count() > 0) {
      thread = static_cast<TOvThreadWithTask*>(pool->First());
      pool->Delete(0);
    }
  }
  if (thread == nullptr) {
    thread = NewThread();
  }
  TOvYarnOfThread* yarn = NewYarn(thread);
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TOvSchedulerOfThreadPool::ReleaseYarn(TOvYarn* AYarn) {
  TOvThreadWithTask* thread = TakeThread(AYarn);
  TOvSchedulerOfThread::ReleaseYarn(AYarn);
  if (thread == nullptr) {
    return;
  }
  {
    TLockedList pool(FThreadPool);
    // A thread whose cycle raised was terminated by RunCycle and cannot serve another yarn, even
    // when there is room.
    if (pool->Count() < FPoolSize && !thread->Terminated()) {
      // Stopped in mode smSuspend, it suspends itself at the top of its next cycle and waits for
      // the next StartYarn.
      pool->Add(thread);
      return;
    }
  }
  DisposeThread(thread);
}

void TOvSchedulerOfThreadPool::TerminateAllYarns() {
  // Not TOvSchedulerOfThread's: its wait for all threads would wait for the pooled ones.
  TOvScheduler::TerminateAllYarns();
  // Disposing waits for each thread to end, and a thread ending its cycle may need the pool's lock
  // in ReleaseYarn, so the threads are copied out first.
  std::vector<TOvThreadWithTask*> idle;
  {
    TLockedList pool(FThreadPool);
    for (int32_t i = 0; i < pool->Count(); ++i) {
      idle.push_back(static_cast<TOvThreadWithTask*>(pool->Items(i)));
    }
    pool->Clear();
  }
  for (TOvThreadWithTask* thread : idle) {
    DisposeThread(thread);
  }
  WaitForLiveThreads();
}

}  // namespace ovry
