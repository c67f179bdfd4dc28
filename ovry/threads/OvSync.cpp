#include "ovry/threads/OvSync.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/Thread.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

using TNotifications = std::deque<std::unique_ptr<TOvNotify>>;

// The process-wide notification thread: takes notifications posted on the main thread and queues
// them back to it from here, so that they run later, from the pump, in posting order. It never
// runs notification work itself and never waits for the main thread.
class TOvNotifyThread : public TOvThread {
public:
  TOvNotifyThread() : TOvThread(/*ACreateSuspended=*/true, /*ALoop=*/false, "OvNotify") {}
  ~TOvNotifyThread() override {
    TerminateAndJoin();
    TNotifications pending;
    {
      std::lock_guard guard(FListLock);
      pending.swap(FPending);
    }
    // `pending` is freed here, first to last, without running.
  }

  void AddNotification(std::unique_ptr<TOvNotify> ANotification) {
    {
      std::lock_guard guard(FListLock);
      FPending.push_back(std::move(ANotification));
    }
    FEvent.SetEvent();
  }

  // Takes AOwner's pending notifications out; the caller frees them.
  TNotifications TakeNotificationsOf(const void* AOwner) {
    TNotifications taken;
    std::lock_guard guard(FListLock);
    TNotifications kept;
    for (auto& notification : FPending) {
      (notification->Owner() == AOwner ? taken : kept).push_back(std::move(notification));
    }
    FPending.swap(kept);
    return taken;
  }

  void Wake() { FEvent.SetEvent(); }

protected:
  void Run() override {
    FEvent.WaitForEver();
    while (!Stopped()) {
      if (!ForwardFirst()) {
        return;
      }
    }
  }

private:
  // Queues the first pending notification to the main thread; false when none is pending. It is
  // queued under the list lock, so that RemoveNotifications never misses one in flight. One that
  // cannot be queued (no memory) is freed and the loop goes on.
  bool ForwardFirst() {
    std::lock_guard guard(FListLock);
    if (FPending.empty()) {
      return false;
    }
    std::unique_ptr<TOvNotify> next = std::move(FPending.front());
    FPending.pop_front();
    try {
      TOvNotify::QueueToMainThread(std::move(next));
    } catch (...) {
    }
    return true;
  }

  TOvLocalEvent FEvent;  // auto-reset: a notification was added, or the thread is stopping
  std::mutex FListLock;
  TNotifications FPending;
};

namespace {

// The notification thread and the lock that guards creating, reaching and freeing it. Neither is
// ever destroyed: nothing waits for the thread during static destruction, and a program that
// does not call FreeNotifyThread simply ends with it.
struct TNotifyThreadSlot {
  std::mutex Lock;
  TOvNotifyThread* Thread = nullptr;
};

TNotifyThreadSlot& NotifyThreadSlot() {
  static auto* slot = new TNotifyThreadSlot;
  return *slot;
}

void PostThroughNotifyThread(std::unique_ptr<TOvNotify> ANotification) {
  auto& slot = NotifyThreadSlot();
  std::lock_guard guard(slot.Lock);
  if (slot.Thread == nullptr) {
    auto thread = std::make_unique<TOvNotifyThread>();
    thread->Start();
    slot.Thread = thread.release();  // owned by the slot until FreeNotifyThread
  }
  slot.Thread->AddNotification(std::move(ANotification));
}

}  // namespace

// --- TOvSync

void TOvSync::Synchronize() {
  TThread::Synchronize([this] { DoSync(); });
}

void TOvSync::SynchronizeMethod(std::function<void()> AMethod) { TThread::Synchronize(std::move(AMethod)); }

// --- TOvNotify

void TOvNotify::InternalDoNotify(std::unique_ptr<TOvNotify> ANotification) { ANotification->DoNotify(); }

// The queued method holds the notification: running it frees the notification afterwards (also
// when DoNotify raises), and dropping it unrun (RemoveQueuedEvents) frees it without running.
void TOvNotify::QueueToMainThread(std::unique_ptr<TOvNotify> ANotification) {
  const void* owner = ANotification->Owner();
  std::shared_ptr<TOvNotify> held(std::move(ANotification));
  TThread::Queue(owner, [held = std::move(held)]() mutable {
    std::shared_ptr<TOvNotify> self = std::move(held);
    self->DoNotify();
  });
}

void TOvNotify::Notify(std::unique_ptr<TOvNotify> ANotification) {
  if (ANotification == nullptr) {
    return;
  }
  if (!IsMainThread()) {
    QueueToMainThread(std::move(ANotification));
    return;
  }
  if (!ANotification->MainThreadUsesNotify()) {
    InternalDoNotify(std::move(ANotification));
    return;
  }
  PostThroughNotifyThread(std::move(ANotification));
}

void TOvNotify::NotifyMethod(std::function<void()> AMethod, bool AForceQueue, const void* AOwner) {
  if (!IsMainThread()) {
    TThread::Queue(AOwner, std::move(AMethod));
    return;
  }
  if (!AForceQueue) {
    AMethod();
    return;
  }
  auto notification = std::make_unique<TOvNotifyMethod>(std::move(AMethod));
  notification->SetMainThreadUsesNotify(true);
  notification->SetOwner(AOwner);
  Notify(std::move(notification));
}

void TOvNotify::RemoveNotifications(const void* AOwner) noexcept {
  if (AOwner == nullptr) {
    return;
  }
  TNotifications taken;
  {
    auto& slot = NotifyThreadSlot();
    std::lock_guard guard(slot.Lock);
    if (slot.Thread != nullptr) {
      taken = slot.Thread->TakeNotificationsOf(AOwner);
    }
  }
  taken.clear();
  TThread::RemoveQueuedEvents(AOwner);
}

void TOvNotify::FreeNotifyThread() {
  TOvNotifyThread* thread = nullptr;
  {
    auto& slot = NotifyThreadSlot();
    std::lock_guard guard(slot.Lock);
    std::swap(thread, slot.Thread);
  }
  if (thread == nullptr) {
    return;
  }
  std::unique_ptr<TOvNotifyThread> owned(thread);
  owned->Stop();  // stop mode smTerminate: the thread ends
  owned->Wake();
  owned->WaitFor();
}

// --- TOvNotifyMethod

void TOvNotifyMethod::DoNotify() {
  if (FMethod) {
    FMethod();
  }
}

}  // namespace ovry
