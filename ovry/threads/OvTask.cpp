/*
 * Passes the task thread's calls on to the overridable steps.
 */
#include "ovry/threads/OvTask.h"

namespace ovry {

TOvTask::TOvTask(TOvYarn* AYarn) : FYarn(AYarn) {}

TOvTask::~TOvTask() = default;

void TOvTask::SetData(TObject* AData) {
  // Resetting to the object already held would free it.
  if (AData != FData.get()) {
    FData.reset(AData);
  }
}

void TOvTask::DoBeforeRun() {
  // Set first, so it stays true when BeforeRun raises.
  FBeforeRunDone = true;
  BeforeRun();
}

bool TOvTask::DoRun() { return Run(); }

void TOvTask::DoAfterRun() { AfterRun(); }

void TOvTask::DoException(const std::exception& AException) { HandleException(AException); }

}  // namespace ovry
