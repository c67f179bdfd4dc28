/*
 * Turns a component's settings and event handlers into a running thread. Start makes or reuses a
 * TOvThreadEx, copies the settings into it and starts it; the thread's overridden steps then call
 * the component's Do methods, which fire the events. FControlLock serialises starting, waiting and
 * ending and is taken before FThreadLock, which covers brief looks at the thread pointer and is
 * released before any join. Start and the waiting methods recognise a caller on the component's
 * own thread by a thread-local pointer and then avoid FControlLock, because the owner may hold it
 * while waiting for that very thread.
 */
#include "ovry/threads/OvThreadComponent.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvThreadSupport.h"
#include "ovry/rtl/TryFinally.h"
#include "ovry/threads/OvSync.h"
#include "ovry/threads/OvThreadErrors.h"

namespace ovry {

namespace {

// The component thread the caller runs on, if any.
thread_local TOvThreadEx* tRunningThread = nullptr;
// The component whose OnTerminate the caller (the main thread) is running now.
thread_local const TOvThreadComponent* tInOnTerminate = nullptr;

}  // namespace

// --- TOvThreadEx

TOvThreadEx::TOvThreadEx(TOvThreadComponent* AThreadComponent)
    : TOvThread(/*ACreateSuspended=*/true, AThreadComponent->Loop(),
                AThreadComponent->ThreadName().empty() ? AThreadComponent->Name() : AThreadComponent->ThreadName()),
      FThreadComponent(AThreadComponent) {
  // Ownership is switched off before the pointer is handed over; with the flag set, the base
  // Cleanup would free the caller's object after the first cycle.
  SetOption(itoDataOwner, /*AValue=*/false);
  SetData(AThreadComponent->Data());
  OnException = [this](TOvThread* AThread, const std::exception& AException) {
    // Set before the handler runs, so that a Start made inside it is refused instead of being
    // addressed to a run loop that has already been left.
    FEnding.store(true);
    FThreadComponent->DoException(AThread, AException);
  };
  OnStopped = [this](TOvThread* AThread) { FThreadComponent->DoStopped(AThread); };
}

// The join must happen here, while FThreadComponent, FEnding and the overrides still exist; a
// thread still running when the base destructor begins would call Run on a half-destroyed object.
TOvThreadEx::~TOvThreadEx() { TerminateAndJoin(); }

void TOvThreadEx::Execute() {
  tRunningThread = this;
  // The pointer is cleared even when Execute raises, so OwnThread cannot return a thread whose
  // Execute is over.
  TryFinally([this] { TOvThread::Execute(); }, [] { tRunningThread = nullptr; });
}

void TOvThreadEx::BeforeExecute() { FThreadComponent->DoBeforeExecute(); }

void TOvThreadEx::BeforeRun() { FThreadComponent->DoBeforeRun(); }

void TOvThreadEx::Run() { FThreadComponent->DoRun(); }

void TOvThreadEx::AfterRun() { FThreadComponent->DoAfterRun(); }

void TOvThreadEx::Cleanup() {
  // The base goes first, so the yarn is already released when OnCleanup fires.
  TOvThread::Cleanup();
  FThreadComponent->DoCleanup();
}

bool TOvThreadEx::HandleRunException(const std::exception& AException) {
  return FThreadComponent->DoHandleRunException(AException);
}

void TOvThreadEx::AfterExecute() {
  FEnding.store(true);  // from here on the run loop is over: a Start from here cannot resume it
  // ThreadEnded sits in the final step so that FActive is cleared even if the OnAfterExecute
  // handler raises.
  TryFinally([this] { FThreadComponent->DoAfterExecute(); }, [this] { FThreadComponent->ThreadEnded(); });
}

// OnTerminate is read once, here, after the run loop: only an assigned handler makes the end of
// the thread wait for the main thread's pump.
void TOvThreadEx::DoTerminate() {
  TOvThreadComponent* component = FThreadComponent;
  if (!component->OnTerminate) {
    return;
  }
  Synchronize([this, component] {
    // The previous marker is kept because handlers can nest: if A's handler serves the main
    // thread's queue and B's OnTerminate runs inside it, the marker goes A, B, then back to A, and
    // a later Start in A's handler is still recognised.
    const TOvThreadComponent* outer = tInOnTerminate;
    tInOnTerminate = component;
    TryFinally([&] { component->DoTerminate(this); }, [outer] { tInOnTerminate = outer; });
  });
}

// --- TOvThreadComponent

TOvThreadComponent::TOvThreadComponent(TComponent* AOwner) : TOvBaseComponent(AOwner) {}

TOvThreadComponent::~TOvThreadComponent() {
  {
    // The lock is dropped again before EndThread. If another thread destroys the component while
    // OnTerminate calls Start on the main thread, that Start must get the lock, see the flag and
    // return; holding the lock through the join would leave both sides waiting.
    std::lock_guard control(FControlLock);
    FDestroying = true;
  }
  EndThread();
  std::unique_ptr<TOvThreadEx> retired = std::move(FRetired);
  retired.reset();
  // Notifications go last, because until both joins are done a handler on either thread could
  // still post one.
  TOvNotify::RemoveNotifications(this);
}

TOvThreadEx* TOvThreadComponent::OwnThread() const {
  // A thread of another component gets null here and goes through this component's locks like any
  // outside caller.
  return tRunningThread != nullptr && tRunningThread->FThreadComponent == this ? tRunningThread : nullptr;
}

template <class TAction>
auto TOvThreadComponent::WithThread(TAction AAction) const {
  // The own thread needs no lock, since its object is joined before it is freed. It also must not
  // look at FThread: Start and EndThread move the pointer out before joining, and a handler still
  // running then would find null or a successor instead of itself.
  if (TOvThreadEx* own = OwnThread()) {
    return AAction(own);
  }
  // FThreadLock is not recursive, so AAction must not call back into a component method that takes
  // it.
  std::lock_guard guard(FThreadLock);
  return AAction(FThread.get());
}

bool TOvThreadComponent::Active() const {
  return WithThread([](TOvThreadEx* AThread) { return AThread != nullptr && !AThread->Stopped(); });
}

void TOvThreadComponent::SetActive(bool AValue) {
  if (GetIsLoading()) {
    FActive.store(AValue);
    return;
  }
  // Compares with the live state, not FActive, so a thread that ended or was stopped by other
  // means can be started again by setting true.
  if (AValue == Active()) {
    return;
  }
  if (AValue) {
    Start();
  } else {
    Stop();
  }
  FActive.store(AValue);
}

void TOvThreadComponent::Loaded() {
  TOvBaseComponent::Loaded();
  // The flag is cleared first and set again by SetActive only after Start has returned, so a
  // failed start leaves it false.
  if (FActive.exchange(false)) {
    SetActive(true);
  }
}

void TOvThreadComponent::SetData(TObject* AData) {
  FData.store(AData);
  WithThread([AData](TOvThreadEx* AThread) {
    if (AThread != nullptr) {
      AThread->SetData(AData);
    }
  });
}

void TOvThreadComponent::SetLoop(bool AValue) {
  // Only a running thread blocks the change; a suspended one receives the new value through
  // CopySettingsTo at its next Start.
  if (Active()) {
    throw EOvException(LoadResString(RSThreadComponentLoopAlreadyRunning));
  }
  FLoop.store(AValue);
}

std::string TOvThreadComponent::ThreadName() const {
  std::lock_guard guard(FThreadLock);
  return FThreadName;
}

void TOvThreadComponent::SetThreadName(const std::string& AValue) {
  // Checked before the lock is taken, because Active may take FThreadLock itself.
  if (Active()) {
    throw EOvException(LoadResString(RSThreadComponentThreadNameAlreadyRunning));
  }
  std::lock_guard guard(FThreadLock);
  FThreadName = AValue;
}

TThreadPriority TOvThreadComponent::Priority() const {
  return WithThread([this](TOvThreadEx* AThread) { return AThread != nullptr ? AThread->Priority() : FPriority.load(); });
}

void TOvThreadComponent::SetPriority(TThreadPriority AValue) {
  // Stored before looking for a thread: if Start has not published its new thread yet, the look
  // finds none, but CopySettingsTo runs after publication and picks this value up.
  FPriority.store(AValue);
  WithThread([AValue](TOvThreadEx* AThread) {
    if (AThread != nullptr && !AThread->Terminated()) {
      AThread->SetPriority(AValue);
    }
  });
}

TOvThreadStopMode TOvThreadComponent::StopMode() const {
  return WithThread([this](TOvThreadEx* AThread) { return AThread != nullptr ? AThread->StopMode() : FStopMode.load(); });
}

void TOvThreadComponent::SetStopMode(TOvThreadStopMode AValue) {
  FStopMode.store(AValue);
  WithThread([AValue](TOvThreadEx* AThread) {
    if (AThread != nullptr && !AThread->Terminated()) {
      AThread->SetStopMode(AValue);
    }
  });
}

int32_t TOvThreadComponent::ReturnValue() const {
  return WithThread([](TOvThreadEx* AThread) { return AThread != nullptr ? AThread->ReturnValue() : 0; });
}

void TOvThreadComponent::SetReturnValue(int32_t AValue) {
  const bool set = WithThread([AValue](TOvThreadEx* AThread) {
    if (AThread == nullptr) {
      return false;
    }
    AThread->SetReturnValue(AValue);
    return true;
  });
  if (!set) {
    throw EOvThreadException(LoadResString(RSThreadComponentNoThread));
  }
}

bool TOvThreadComponent::Stopped() const {
  return WithThread([](TOvThreadEx* AThread) { return AThread == nullptr || AThread->Stopped(); });
}

bool TOvThreadComponent::Terminated() const {
  return WithThread([](TOvThreadEx* AThread) { return AThread == nullptr || AThread->Terminated(); });
}

bool TOvThreadComponent::Suspended() const {
  return WithThread([](TOvThreadEx* AThread) { return AThread != nullptr && AThread->Suspended(); });
}

pthread_t TOvThreadComponent::Handle() const {
  return WithThread([](TOvThreadEx* AThread) { return GetThreadHandle(AThread); });
}

std::string TOvThreadComponent::TerminatingException() const {
  return WithThread(
      [](TOvThreadEx* AThread) { return AThread != nullptr ? AThread->TerminatingException() : std::string(); });
}

const std::type_info* TOvThreadComponent::TerminatingExceptionClass() const {
  return WithThread([](TOvThreadEx* AThread) -> const std::type_info* {
    return AThread != nullptr ? AThread->TerminatingExceptionClass() : nullptr;
  });
}

// Data is not copied here; the thread's constructor and SetData pass it on.
void TOvThreadComponent::CopySettingsTo(TOvThreadEx& AThread) {
  AThread.SetName(ThreadName());
  AThread.SetLoop(FLoop.load());
  AThread.SetPriority(FPriority.load());
  AThread.SetStopMode(FStopMode.load());
}

// A handler on the thread cannot free the thread it runs on: it may only resume it.
void TOvThreadComponent::StartOnOwnThread(TOvThreadEx& AThread) {
  // FEnding covers the stretch after the run loop in which Terminated may still be false; a Start
  // accepted then would run nothing.
  if (AThread.Terminated() || AThread.FEnding.load()) {
    throw EOvThreadException(LoadResString(RSThreadComponentRestartOnOwnThread));
  }
  CopySettingsTo(AThread);
  AThread.Start();
}

void TOvThreadComponent::Start() {
  if (TOvThreadEx* own = OwnThread()) {
    StartOnOwnThread(*own);
    return;
  }
  std::lock_guard control(FControlLock);
  if (FDestroying) {
    return;
  }
  std::unique_ptr<TOvThreadEx> finished;
  {
    std::lock_guard guard(FThreadLock);
    // Only a terminated thread is taken out; a stopped, suspended one stays and is resumed below.
    // The join waits until FThreadLock is released, since an OnTerminate handler reading a
    // property on the main thread needs that lock before the thread can end.
    if (FThread != nullptr && FThread->Terminated()) {
      finished = std::move(FThread);
    }
  }
  if (finished != nullptr) {
    if (tInOnTerminate == this) {
      // Called from this component's OnTerminate: that thread waits for this handler to
      // return, so it is freed later (at the next Start or on destruction), not joined here.
      FRetired = std::move(finished);
    } else {
      finished.reset();  // waits for the rest of its cycle
      FRetired.reset();
    }
  }
  TOvThreadEx* thread = nullptr;
  {
    std::lock_guard guard(FThreadLock);
    // Read afresh, not assumed null: the join above can run an OnTerminate handler on this same
    // thread, whose nested Start passes the recursive FControlLock and may already have put a new
    // thread in place.
    thread = FThread.get();
  }
  if (thread == nullptr) {
    // Built outside FThreadLock, because the constructor calls ThreadName, which takes that lock.
    auto created = std::make_unique<TOvThreadEx>(this);
    thread = created.get();
    std::lock_guard guard(FThreadLock);
    FThread = std::move(created);
  }
  CopySettingsTo(*thread);
  thread->Start();
}

void TOvThreadComponent::Stop() {
  // FControlLock is deliberately not needed here: the owner may hold it inside WaitFor, and a
  // looping thread would never end if Stop had to queue behind that wait.
  WithThread([](TOvThreadEx* AThread) {
    if (AThread != nullptr) {
      AThread->Stop();
    }
  });
}

void TOvThreadComponent::Terminate() {
  WithThread([](TOvThreadEx* AThread) {
    if (AThread != nullptr) {
      AThread->Terminate();
    }
  });
}

void TOvThreadComponent::TerminateAndWaitFor() {
  if (TOvThreadEx* own = OwnThread()) {
    own->TerminateAndWaitFor();  // raises: a thread cannot wait for itself
    return;
  }
  std::lock_guard control(FControlLock);
  TOvThreadEx* thread = nullptr;
  {
    std::lock_guard guard(FThreadLock);
    thread = FThread.get();
  }
  // The ended thread stays in FThread, so its exit value and terminating exception remain readable
  // until a later Start replaces it.
  if (thread != nullptr) {
    thread->TerminateAndWaitFor();  // FControlLock keeps it from being replaced meanwhile
  }
}

uint32_t TOvThreadComponent::WaitFor() {
  if (TOvThreadEx* own = OwnThread()) {
    return static_cast<uint32_t>(own->WaitFor());  // raises: a thread cannot wait for itself
  }
  std::lock_guard control(FControlLock);
  TOvThreadEx* thread = nullptr;
  {
    std::lock_guard guard(FThreadLock);
    thread = FThread.get();
  }
  if (thread == nullptr) {
    throw EOvThreadException(LoadResString(RSThreadComponentNoThread));
  }
  // Nothing here asks the thread to end: one suspended by smSuspend keeps this call blocked until
  // it is terminated.
  return static_cast<uint32_t>(thread->WaitFor());
}

void TOvThreadComponent::Synchronize(std::function<void()> AMethod) { TThread::Synchronize(std::move(AMethod)); }

void TOvThreadComponent::EndThread() noexcept {
  std::unique_ptr<TOvThreadEx> thread;
  {
    std::lock_guard guard(FThreadLock);
    thread = std::move(FThread);
  }
  if (thread == nullptr) {
    return;
  }
  // Terminate precedes Start so that a woken thread finds itself terminated and leaves instead of
  // beginning another cycle.
  thread->Terminate();
  try {
    // Start can raise when the system cannot create the thread; it is swallowed because an
    // exception leaving this noexcept method would end the process.
    thread->Start();  // a stopped or suspended thread runs on to its end
  } catch (...) {
  }
  thread.reset();  // joins
}

// --- event dispatchers

void TOvThreadComponent::DoAfterExecute() {
  // The dispatchers test their event first because calling an empty std::function throws
  // std::bad_function_call.
  if (OnAfterExecute) {
    OnAfterExecute(this);
  }
}

void TOvThreadComponent::DoAfterRun() {
  if (OnAfterRun) {
    OnAfterRun(this);
  }
}

void TOvThreadComponent::DoBeforeExecute() {
  if (OnBeforeExecute) {
    OnBeforeExecute(this);
  }
}

void TOvThreadComponent::DoBeforeRun() {
  if (OnBeforeRun) {
    OnBeforeRun(this);
  }
}

void TOvThreadComponent::DoCleanup() {
  if (OnCleanup) {
    OnCleanup(this);
  }
}

void TOvThreadComponent::DoException(TOvThread* /*AThread*/, const std::exception& AException) {
  if (OnException) {
    OnException(this, AException);
  }
}

bool TOvThreadComponent::DoHandleRunException(const std::exception& AException) {
  // Starts as false, so with no handler, or one that leaves the flag alone, the exception ends the
  // thread.
  bool handled = false;
  if (OnHandleRunException) {
    OnHandleRunException(this, AException, handled);
  }
  return handled;
}

void TOvThreadComponent::DoRun() {
  // In loop mode a handler can end the repetition by calling Stop on its sender.
  if (OnRun) {
    OnRun(this);
  }
}

void TOvThreadComponent::DoStopped(TOvThread* /*AThread*/) {
  if (OnStopped) {
    OnStopped(this);
  }
}

void TOvThreadComponent::DoTerminate(TObject* /*ASender*/) {
  // Tested again because this runs later, on the main thread, and the handler may have been
  // cleared since the thread checked it.
  if (OnTerminate) {
    OnTerminate(this);
  }
}

}  // namespace ovry
