#pragma once

#include <functional>
#include <memory>

#include "ovry/rtl/Object.h"

namespace ovry {

// Runs work on the main thread while the calling thread waits: a descendant puts the work in
// DoSync and calls Synchronize. The main thread runs it in its pump (CheckSynchronize, or while
// it waits for a thread); on the main thread itself it runs at once. The caller owns the object.
// Threads: any thread; the work runs on the main thread.
class TOvSync : public TObject {
public:
  TOvSync() = default;

  // Runs DoSync on the main thread and blocks until it has run; re-raises here what DoSync
  // raised. Blocks for as long as the main thread does not pump.
  void Synchronize();
  // Runs AMethod on the main thread and blocks until it has run, as Synchronize does.
  static void SynchronizeMethod(std::function<void()> AMethod);

protected:
  // The work; runs on the main thread.
  virtual void DoSync() = 0;
};

// A notification: work handed to the main thread to run later while the poster goes on. A
// descendant puts the work in DoNotify; Notify takes the object over and frees it once DoNotify
// has run (also when it raised), or when the notification is dropped without running
// (RemoveNotifications, the notification thread freed while it is pending, or posting failed).
//
// Posted from another thread, a notification is queued to the main thread. Posted from the main
// thread it runs at once, unless MainThreadUsesNotify is set: then it goes through the
// process-wide notification thread ("OvNotify"), which queues it back, so that it runs later
// from the pump, in posting order. That thread starts on first need and lives until
// FreeNotifyThread (nothing waits for it at exit: the program may just end).
//
// Owner: a notification may carry its poster's tag (SetOwner); RemoveNotifications(owner) drops
// every one of that owner's notifications that has not run yet. An object that posts
// notifications touching itself calls it in its destructor.
//
// Threads: Notify, NotifyMethod and RemoveNotifications from any thread; DoNotify runs on the
// main thread.
class TOvNotify : public TObject {
public:
  TOvNotify() = default;

  // Main-thread posts go through the notification thread (run later) instead of running at once.
  bool MainThreadUsesNotify() const { return FMainThreadUsesNotify; }
  void SetMainThreadUsesNotify(bool AValue) { FMainThreadUsesNotify = AValue; }
  // The poster's tag (not owned, never dereferenced); null tags nothing.
  const void* Owner() const { return FOwner; }
  void SetOwner(const void* AOwner) { FOwner = AOwner; }

  // Posts ANotification as described above and takes it over; a null one is ignored. Run at once
  // (main thread, MainThreadUsesNotify false), DoNotify's exception reaches the caller. Raises
  // what posting raised (EThread when the notification thread cannot start); the notification
  // is freed then. Does not wait otherwise.
  static void Notify(std::unique_ptr<TOvNotify> ANotification);
  // Off the main thread: queues AMethod (tagged with AOwner). On the main thread: with
  // AForceQueue, posts it through the notification thread; without, calls it at once.
  static void NotifyMethod(std::function<void()> AMethod, bool AForceQueue = false, const void* AOwner = nullptr);
  // Frees AOwner's notifications (and AOwner's queued main-thread work) that have not run, without
  // running them; off the main thread it also waits for one the main thread runs now. Raises
  // nothing.
  static void RemoveNotifications(const void* AOwner) noexcept;
  // Stops the notification thread and frees it; the notifications still pending in it are freed
  // without running. Blocks until the thread has ended (it never waits for the main thread, so
  // this cannot hang on the pump). Nothing happens when the thread does not exist. A program that
  // used MainThreadUsesNotify calls it before it ends, if it wants a clean shutdown. Main thread.
  static void FreeNotifyThread();

protected:
  // The work; runs on the main thread.
  virtual void DoNotify() = 0;

private:
  // Runs DoNotify of ANotification and frees it, also when DoNotify raises.
  static void InternalDoNotify(std::unique_ptr<TOvNotify> ANotification);
  // Hands ANotification to the main thread's queue, tagged with its owner; frees it on failure.
  static void QueueToMainThread(std::unique_ptr<TOvNotify> ANotification);
  friend class TOvNotifyThread;

  bool FMainThreadUsesNotify = false;
  const void* FOwner = nullptr;
};

// A notification that calls a method.
class TOvNotifyMethod : public TOvNotify {
public:
  explicit TOvNotifyMethod(std::function<void()> AMethod) : FMethod(std::move(AMethod)) {}

protected:
  void DoNotify() override;

private:
  std::function<void()> FMethod;
};

}  // namespace ovry
