#pragma once

#include "ovry/threads/OvSchedulerOfThread.h"

namespace ovry {

// One thread per yarn: every AcquireYarn makes a new thread, and releasing the yarn ends it
// (a thread whose task has finished frees itself). For a server, one thread per connection.
class TOvSchedulerOfThreadDefault : public TOvSchedulerOfThread {
public:
  explicit TOvSchedulerOfThreadDefault(TComponent* AOwner = nullptr) : TOvSchedulerOfThread(AOwner) {}
  // Ends every yarn and waits for all threads (TerminateAllYarns).
  ~TOvSchedulerOfThreadDefault() override;

  // A yarn on a new suspended thread, added to ActiveYarns. Raises as NewThread does.
  TOvYarn* AcquireYarn() override;
  // Removes the yarn and ends its thread.
  void ReleaseYarn(TOvYarn* AYarn) override;
};

}  // namespace ovry
