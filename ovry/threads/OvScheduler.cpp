#include "ovry/threads/OvScheduler.h"

#include "ovry/platform/OvTime.h"

namespace ovry {

TOvScheduler::TOvScheduler(TComponent* AOwner) : TOvBaseComponent(AOwner) {}

TOvScheduler::~TOvScheduler() = default;

void TOvScheduler::ReleaseYarn(TOvYarn* AYarn) { FActiveYarns.Remove(AYarn); }

void TOvScheduler::TerminateAllYarns() {
  for (;;) {
    {
      TLockedList yarns(FActiveYarns);
      if (yarns->Count() == 0) {
        return;
      }
      // TerminateYarn may free a yarn, which takes it out of the list: walk from the end, and
      // re-check the bound after every call.
      for (int32_t i = yarns->Count() - 1; i >= 0; --i) {
        if (i < yarns->Count()) {
          TerminateYarn(static_cast<TOvYarn*>(static_cast<TObject*>(yarns->Items(i))));
        }
      }
      if (yarns->Count() == 0) {
        return;
      }
    }
    OvrySleep(500);
  }
}

}  // namespace ovry
