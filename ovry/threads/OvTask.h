#pragma once

#include <exception>
#include <memory>

#include "ovry/rtl/Object.h"
#include "ovry/threads/OvYarn.h"

namespace ovry {

// A unit of work that a scheduler runs on a yarn: a before-run step, a run step repeated while it
// answers true, an after-run step and an exception hook. All steps run on the task thread
// (TOvThreadWithTask), which drives them through the Do... entry points. Not thread-safe: a task
// belongs to the thread that runs it.
class TOvTask : public TObject {
public:
  // AYarn is the yarn the task is created for; the task does not own it.
  explicit TOvTask(TOvYarn* AYarn);
  ~TOvTask() override;
  TOvTask(const TOvTask&) = delete;
  TOvTask& operator=(const TOvTask&) = delete;

  // True once the before-run step has been entered (and from then on).
  bool BeforeRunDone() const { return FBeforeRunDone; }
  // The caller's data, owned by the task: freed when the task is destroyed or the data replaced.
  TObject* Data() const { return FData.get(); }
  void SetData(TObject* AData);
  TOvYarn* Yarn() const { return FYarn; }

  // Entry points of the task thread.
  void DoBeforeRun();  // sets BeforeRunDone, then BeforeRun
  bool DoRun();        // Run's answer: true to run again
  void DoAfterRun();   // AfterRun, whether or not BeforeRun ran
  void DoException(const std::exception& AException);  // HandleException

protected:
  virtual void AfterRun() {}
  virtual void BeforeRun() {}
  virtual bool Run() = 0;
  // Told of the exception that ended the task's thread, after the after-run step.
  virtual void HandleException(const std::exception& AException) { (void)AException; }

private:
  bool FBeforeRunDone = false;
  std::unique_ptr<TObject> FData;
  TOvYarn* FYarn;
};

}  // namespace ovry
