/*
 * Lets a component stop its listener threads even from inside one of their events, without a
 * thread joining itself or two changes waiting for each other. TEventScope records in two
 * thread-local pointers whose event runs here. TChange reads them to choose between waiting for
 * the change lock and giving up, and Release and Reap read them to choose between joining a thread
 * and keeping it.
 */
#include "ovry/udp/OvListenerControl.h"

namespace ovry {

namespace {

// The component and the listener whose event runs on this thread now.
thread_local const TOvListenerControl* GEventControl = nullptr;
thread_local const TThread* GEventListener = nullptr;

}  // namespace

TOvListenerControl::TEventScope::TEventScope(const TOvListenerControl& AControl, const TThread* AListener)
    : FPreviousControl(GEventControl), FPreviousListener(GEventListener) {
  GEventControl = &AControl;
  GEventListener = AListener;
}

TOvListenerControl::TEventScope::~TEventScope() {
  GEventControl = FPreviousControl;
  GEventListener = FPreviousListener;
}

TOvListenerControl::TChange::TChange(TOvListenerControl& AControl, bool ADeactivation)
    : FControl(AControl), FLock(AControl.FChangeLock, std::defer_lock), FDeactivation(ADeactivation) {
  // Tested before the lock, since locking a std::mutex that the same thread already holds is
  // undefined.
  if (FControl.FDeactivator.load() == std::this_thread::get_id()) {
    return;
  }
  if (FControl.InOwnEvent()) {
    if (!FLock.try_lock()) {
      return;
    }
  } else {
    FLock.lock();
  }
  if (FDeactivation) {
    FControl.FDeactivator.store(std::this_thread::get_id());
  }
}

TOvListenerControl::TChange::~TChange() {
  // This body runs before FLock is released, so the id is cleared while no other change can have
  // stored its own.
  if (Entered() && FDeactivation) {
    FControl.FDeactivator.store(std::thread::id());
  }
}

bool TOvListenerControl::InOwnEvent() const { return GEventControl == this; }

void TOvListenerControl::Release(std::unique_ptr<TThread> AThread) {
  if (AThread == nullptr) {
    return;
  }
  if (InOwnEvent() && AThread.get() == GEventListener) {
    std::lock_guard guard(FKeptLock);
    FKept.push_back(std::move(AThread));  // ends when its event returns
    return;
  }
  AThread.reset();  // joins (serving synchronised events meanwhile on the main thread)
}

void TOvListenerControl::Reap() {
  std::vector<std::unique_ptr<TThread>> done;
  {
    std::lock_guard guard(FKeptLock);
    for (auto& thread : FKept) {
      if (!(InOwnEvent() && thread.get() == GEventListener)) {
        done.push_back(std::move(thread));
      }
    }
    std::erase(FKept, nullptr);
  }
  // Joins outside FKeptLock, which an ending listener may itself need in Release.
  done.clear();
}

}  // namespace ovry
