/*
 * Supplies the null-returning factory defaults and keeps the scheduler link, which SetScheduler
 * exchanges and Notification drops.
 */
#include "ovry/servers/OvServerIOHandler.h"

#include "ovry/threads/OvScheduler.h"

namespace ovry {

std::unique_ptr<TOvIOHandler> TOvServerIOHandler::Accept(TOvSocketHandle* /*ASocket*/, TOvThread* /*AListenerThread*/,
                                                         TOvYarn* /*AYarn*/) {
  return nullptr;
}

std::unique_ptr<TOvIOHandler> TOvServerIOHandler::MakeClientIOHandler(TOvYarn* /*AYarn*/) {
  return nullptr;
}

void TOvServerIOHandler::SetScheduler(TOvScheduler* AScheduler) {
  if (AScheduler == FScheduler) {
    return;
  }
  ReplaceReference(FScheduler, AScheduler);
}

void TOvServerIOHandler::Notification(TComponent* AComponent, TOperation AOperation) {
  // Without this, Scheduler() could go on returning a pointer to a destroyed component; the base
  // class is told in either case.
  if (AOperation == TOperation::opRemove && AComponent == FScheduler) {
    FScheduler = nullptr;
  }
  TOvComponent::Notification(AComponent, AOperation);
}

}  // namespace ovry
