#pragma once

#include <atomic>
#include <cstdint>

#include "ovry/platform/OvComponent.h"

namespace ovry {

// The UI keep-alive object: while a blocking call of the library waits on the main thread, it
// lets the host's user interface run its pending work through Process(). A host that wants this
// creates one descendant (at most one exists at a time: it registers itself as GAntiFreeze); by
// default there is none and every class operation below only waits or does nothing.
//
// The object is created and destroyed on the main thread. Other threads may call the class
// operations: they never use the object, since only the main thread is kept alive.
class TOvAntiFreezeBase : public TOvBaseComponent {
public:
  // Registers the new object as GAntiFreeze. Raises EOvException (RSOnlyOneAntiFreeze) when one
  // is registered already.
  explicit TOvAntiFreezeBase(TComponent* AOwner = nullptr);
  // Unregisters it.
  ~TOvAntiFreezeBase() override;

  // True when the caller is the main thread and an active keep-alive object exists.
  static bool ShouldUse();
  // Runs the keep-alive object's Process() when ShouldUse() and the wait is idle (AIdle), or the
  // caller insists (AOverride), or the object does not wait for idle moments (OnlyWhenIdle false).
  static void DoProcess(bool AIdle = true, bool AOverride = false);
  // Sleeps AMilliseconds; with ShouldUse(), in slices of IdleTimeOut with DoProcess after each.
  static void Sleep(uint32_t AMilliseconds);

  bool Active() const { return FActive; }
  void SetActive(bool AValue) { FActive = AValue; }
  // Milliseconds between two Process() calls while waiting (250 by default; at least 1).
  uint32_t IdleTimeOut() const { return FIdleTimeOut; }
  void SetIdleTimeOut(uint32_t AValue) { FIdleTimeOut = AValue > 0 ? AValue : 1; }
  bool OnlyWhenIdle() const { return FOnlyWhenIdle; }
  void SetOnlyWhenIdle(bool AValue) { FOnlyWhenIdle = AValue; }

protected:
  // Runs the user interface's pending work; the descendant supplies it. Called on the main thread.
  virtual void Process() = 0;

private:
  bool FActive = true;
  uint32_t FIdleTimeOut = 250;
  bool FOnlyWhenIdle = true;
};

// The registered keep-alive object, or null (the default).
extern std::atomic<TOvAntiFreezeBase*> GAntiFreeze;

}  // namespace ovry
