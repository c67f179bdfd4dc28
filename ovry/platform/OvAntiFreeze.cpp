#include "ovry/platform/OvAntiFreeze.h"

#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/platform/OvTime.h"

namespace ovry {

std::atomic<TOvAntiFreezeBase*> GAntiFreeze{nullptr};

namespace {

// The object to keep alive, only for the main thread (which alone creates and destroys it).
TOvAntiFreezeBase* UsableAntiFreeze() {
  // The object first: asking for the main thread can cost system calls, and every socket read
  // and write asks here.
  TOvAntiFreezeBase* antiFreeze = GAntiFreeze.load();
  if (antiFreeze == nullptr || !InMainThread()) {
    return nullptr;
  }
  return antiFreeze->Active() ? antiFreeze : nullptr;
}

}  // namespace

TOvAntiFreezeBase::TOvAntiFreezeBase(TComponent* AOwner) : TOvBaseComponent(AOwner) {
  TOvAntiFreezeBase* none = nullptr;
  if (!GAntiFreeze.compare_exchange_strong(none, this)) {
    throw EOvException(LoadResString(RSOnlyOneAntiFreeze));
  }
}

TOvAntiFreezeBase::~TOvAntiFreezeBase() {
  TOvAntiFreezeBase* self = this;
  GAntiFreeze.compare_exchange_strong(self, nullptr);
}

bool TOvAntiFreezeBase::ShouldUse() { return UsableAntiFreeze() != nullptr; }

void TOvAntiFreezeBase::DoProcess(bool AIdle, bool AOverride) {
  TOvAntiFreezeBase* antiFreeze = UsableAntiFreeze();
  if (antiFreeze != nullptr && (AIdle || AOverride || !antiFreeze->OnlyWhenIdle())) {
    antiFreeze->Process();
  }
}

void TOvAntiFreezeBase::Sleep(uint32_t AMilliseconds) {
  TOvAntiFreezeBase* antiFreeze = UsableAntiFreeze();
  if (antiFreeze == nullptr) {
    OvrySleep(AMilliseconds);
    return;
  }
  uint32_t remaining = AMilliseconds;
  while (remaining > 0) {
    const uint32_t slice = remaining < antiFreeze->IdleTimeOut() ? remaining : antiFreeze->IdleTimeOut();
    OvrySleep(slice);
    remaining -= slice;
    DoProcess();
    antiFreeze = UsableAntiFreeze();  // Process may have switched it off or destroyed it
    if (antiFreeze == nullptr) {
      OvrySleep(remaining);
      return;
    }
  }
}

}  // namespace ovry
