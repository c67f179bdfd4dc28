/*
 * Gives each yarn a fresh thread and ends that thread when the yarn is released.
 */
#include "ovry/threads/OvSchedulerOfThreadDefault.h"

#include <memory>

namespace ovry {

TOvSchedulerOfThreadDefault::~TOvSchedulerOfThreadDefault() { TerminateAllYarns(); }

TOvYarn* TOvSchedulerOfThreadDefault::AcquireYarn() {
  // Holds the thread until a yarn is bound to it, so that it is freed if NewYarn raises.
  std::unique_ptr<TOvThreadWithTask> thread(NewThread());
  TOvYarnOfThread* yarn = NewYarn(thread.get());
  thread.release();  // the yarn's release disposes of it from now on
  ActiveYarns()->Add(yarn);
  return yarn;
}

void TOvSchedulerOfThreadDefault::ReleaseYarn(TOvYarn* AYarn) {
  TOvThreadWithTask* thread = TakeThread(AYarn);
  TOvSchedulerOfThread::ReleaseYarn(AYarn);
  if (thread != nullptr) {
    DisposeThread(thread);
  }
}

}  // namespace ovry
