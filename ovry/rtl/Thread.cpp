#include "ovry/rtl/Thread.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

namespace {

// --- the main thread and its queue of work from other threads

std::atomic<std::thread::id>& MainThreadSlot() {
  static std::atomic<std::thread::id> slot{std::this_thread::get_id()};
  return slot;
}

// Touches the slot during static initialisation, so that the main thread is the one running it
// and not whichever thread happens to ask first.
[[maybe_unused]] const bool GMainThreadKnown = (MainThreadSlot(), true);

struct TSyncRequest {
  std::function<void()> Method;
  bool Synchronous = false;
  bool Done = false;
  std::exception_ptr Error;
};

using TSyncRequests = std::deque<std::shared_ptr<TSyncRequest>>;

// Never destroyed: threads may still post while the program exits.
struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Posted;     // the main thread waits here for work or a wake-up
  std::condition_variable Completed;  // Synchronize callers wait here for their request
  TSyncRequests Pending;
};

TSyncQueue& SyncQueue() {
  static auto* queue = new TSyncQueue;
  return *queue;
}

void Post(std::shared_ptr<TSyncRequest> ARequest) {
  auto& queue = SyncQueue();
  {
    std::lock_guard guard(queue.Lock);
    queue.Pending.push_back(std::move(ARequest));
  }
  queue.Posted.notify_all();
}

// Wakes the main thread if it waits in the pump, so that it re-checks what it waits for.
void WakeMainThread() {
  auto& queue = SyncQueue();
  { std::lock_guard guard(queue.Lock); }
  queue.Posted.notify_all();
}

// Hands a synchronous request's outcome back to its caller. The main thread lets go of the
// request first, so that only the caller touches the error (and frees it) from then on.
void Complete(std::shared_ptr<TSyncRequest> ARequest, std::exception_ptr AError) {
  auto& queue = SyncQueue();
  std::lock_guard guard(queue.Lock);
  ARequest->Error = std::move(AError);
  ARequest->Done = true;
  ARequest.reset();
  queue.Completed.notify_all();
}

// Runs the requests pending now, outside the lock (ALock is held on entry and on return).
// Synchronous requests report their outcome to their caller. When queued work raises, the
// requests after it go back to the front of the queue and the exception propagates, unless
// ADropErrors says to go on.
bool RunPending(std::unique_lock<std::mutex>& ALock, bool ADropErrors) {
  auto& queue = SyncQueue();
  TSyncRequests batch;
  batch.swap(queue.Pending);
  if (batch.empty()) {
    return false;
  }
  ALock.unlock();
  while (!batch.empty()) {
    std::shared_ptr<TSyncRequest> request = std::move(batch.front());
    batch.pop_front();
    if (request->Synchronous) {
      std::exception_ptr error;
      try {
        request->Method();
      } catch (...) {
        error = std::current_exception();
      }
      Complete(std::move(request), std::move(error));
      continue;
    }
    try {
      request->Method();
    } catch (...) {
      if (ADropErrors) {
        continue;
      }
      ALock.lock();
      queue.Pending.insert(queue.Pending.begin(), batch.begin(), batch.end());
      throw;
    }
  }
  ALock.lock();
  return true;
}

// Serves synchronised and queued work on the main thread until ADone() holds; whoever makes it
// hold calls WakeMainThread afterwards.
template <class TDone>
void PumpUntil(TDone ADone, bool ADropErrors) {
  auto& queue = SyncQueue();
  std::unique_lock lock(queue.Lock);
  while (!ADone()) {
    queue.Posted.wait(lock, [&] { return !queue.Pending.empty() || ADone(); });
    RunPending(lock, ADropErrors);
  }
}

// --- priorities

int NiceValue(TThreadPriority APriority) {
  static constexpr int Nice[] = {19, 10, 5, 0, -5, -10, -20};
  return Nice[static_cast<int>(APriority)];
}

// Per-thread nice value (Linux applies PRIO_PROCESS to a single thread id). Raising it needs
// privileges; a refusal leaves the priority as it was, which is all a caller can expect.
void ApplyPriority(pid_t AKernelID, TThreadPriority APriority) noexcept {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(AKernelID), NiceValue(APriority));
}

std::atomic<size_t>& DefaultStackSizeSlot() {
  static std::atomic<size_t> size{256 * 1024};
  return size;
}

bool IsContinuationByte(char AChar) { return (static_cast<unsigned char>(AChar) & 0xC0) == 0x80; }

}  // namespace

std::thread::id MainThreadID() { return MainThreadSlot().load(); }

void SetMainThread(std::thread::id AThread) {
  MainThreadSlot().store(AThread);
  WakeMainThread();
}

bool IsMainThread() { return std::this_thread::get_id() == MainThreadID(); }

bool CheckSynchronize(int32_t ATimeoutMS) {
  if (!IsMainThread()) {
    throw EThread(LoadResString(SCheckSynchronizeError));
  }
  auto& queue = SyncQueue();
  std::unique_lock lock(queue.Lock);
  const auto hasWork = [&] { return !queue.Pending.empty(); };
  if (ATimeoutMS < 0) {
    queue.Posted.wait(lock, hasWork);
  } else if (ATimeoutMS > 0) {
    queue.Posted.wait_for(lock, std::chrono::milliseconds(ATimeoutMS), hasWork);
  }
  return RunPending(lock, false);
}

void SetCurrentThreadName(const std::string& AName) noexcept {
  constexpr size_t MaxBytes = 15;
  std::string_view name(AName.c_str());  // a NUL ends the name
  if (name.size() > MaxBytes) {
    size_t length = MaxBytes;
    while (length > 0 && IsContinuationByte(name[length])) {
      --length;
    }
    name = name.substr(0, length);
  }
  char buffer[MaxBytes + 1] = {};
  std::memcpy(buffer, name.data(), name.size());
  ::pthread_setname_np(::pthread_self(), buffer);
}

// --- TThread

TThread::TThread(bool ACreateSuspended) : FCreateSuspended(ACreateSuspended) {}

TThread::~TThread() { TerminateAndJoin(); }

void TThread::AfterConstruction() {
  if (FCreateSuspended) {
    return;
  }
  std::lock_guard guard(FLock);
  if (!FStarted) {
    Launch();
  }
}

size_t TThread::DefaultStackSize() { return DefaultStackSizeSlot().load(); }

void TThread::SetDefaultStackSize(size_t ABytes) { DefaultStackSizeSlot().store(ABytes); }

size_t TThread::StackSize() const {
  std::lock_guard guard(FLock);
  return FStackSize;
}

void TThread::SetStackSize(size_t ABytes) {
  std::lock_guard guard(FLock);
  FStackSize = ABytes;
}

// Runs with FLock held. The new thread takes FLock first thing, so it waits until this is done.
void TThread::Launch() {
  const size_t stackSize = std::max<size_t>(FStackSize != 0 ? FStackSize : DefaultStackSize(), PTHREAD_STACK_MIN);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  int error = ::pthread_attr_setstacksize(&attributes, stackSize);
  if (error == 0) {
    error = ::pthread_create(&FHandle, &attributes, &TThread::ThreadStart, this);
  }
  ::pthread_attr_destroy(&attributes);
  if (error != 0) {
    throw EThread(LoadResFormat(SThreadCreateError, {std::string(std::strerror(error))}));
  }
  FStarted = true;
  FJoinable = true;
}

void* TThread::ThreadStart(void* AThread) {
  static_cast<TThread*>(AThread)->ThreadProc();
  return nullptr;
}

void TThread::Start() {
  std::lock_guard guard(FLock);
  if (!FStarted) {
    Launch();
    return;
  }
  if (FSuspended) {
    FSuspended = false;
    FResumed.notify_all();
    return;
  }
  if (!FFinished.load()) {
    FResumePending = true;
  }
}

void TThread::Terminate() {
  // Notify under the lock: once woken, a FreeOnTerminate thread may delete this object.
  std::lock_guard guard(FLock);
  FTerminated.store(true);
  FResumed.notify_all();
}

bool TThread::Suspended() const {
  std::lock_guard guard(FLock);
  return !FStarted || FSuspended;
}

void TThread::SetSuspended(bool ASuspended) {
  if (!ASuspended) {
    Start();
    return;
  }
  std::unique_lock lock(FLock);
  if (!FStarted) {
    return;
  }
  if (std::this_thread::get_id() != FThreadID) {
    throw EThread(LoadResString(SThreadSuspendOther));
  }
  if (FResumePending) {
    FResumePending = false;
    return;
  }
  FSuspended = true;
  FResumed.wait(lock, [this] { return !FSuspended || FTerminated.load(); });
  FSuspended = false;
}

void TThread::DiscardPendingResume() {
  std::lock_guard guard(FLock);
  FResumePending = false;
}

int32_t TThread::WaitFor() {
  if (FreeOnTerminate()) {
    throw EThread(LoadResString(SThreadWaitFreeOnTerminate));
  }
  {
    std::lock_guard guard(FLock);
    if (!FStarted) {
      return ReturnValue();
    }
    if (std::this_thread::get_id() == FThreadID) {
      throw EThread(LoadResString(SThreadWaitSelf));
    }
  }
  if (IsMainThread()) {
    PumpUntil([this] { return FExited.load(); }, false);
  }
  Join();
  return ReturnValue();
}

void TThread::TerminateAndJoin() noexcept {
  {
    std::lock_guard guard(FLock);
    if (!FStarted || std::this_thread::get_id() == FThreadID) {
      return;
    }
  }
  Terminate();
  if (IsMainThread()) {
    PumpUntil([this] { return FExited.load(); }, true);
  }
  Join();
}

void TThread::Join() {
  std::lock_guard joining(FJoinLock);
  bool joinable = false;
  {
    std::lock_guard guard(FLock);
    std::swap(joinable, FJoinable);
  }
  if (joinable) {
    ::pthread_join(FHandle, nullptr);
  }
}

TThreadPriority TThread::Priority() const {
  std::lock_guard guard(FLock);
  return FPriority;
}

void TThread::SetPriority(TThreadPriority APriority) {
  std::lock_guard guard(FLock);
  FPriority = APriority;
  if (FKernelID != 0) {
    ApplyPriority(FKernelID, APriority);
  }
}

std::thread::id TThread::ThreadID() const {
  std::unique_lock lock(FLock);
  FIdentified.wait(lock, [this] { return !FStarted || FThreadID != std::thread::id(); });
  return FThreadID;
}

pthread_t TThread::Handle() const {
  std::lock_guard guard(FLock);
  return FHandle;
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard guard(FLock);
  return FFatalException;
}

void TThread::RecordFatalException(std::exception_ptr AException) {
  std::lock_guard guard(FLock);
  if (!FFatalException) {
    FFatalException = std::move(AException);
  }
}

void TThread::DoTerminate() {
  if (OnTerminate) {
    Synchronize([this] { OnTerminate(this); });
  }
}

namespace {
thread_local TThread* GCurrentThread = nullptr;
}

TThread* TThread::CurrentThread() { return GCurrentThread; }

void TThread::ThreadProc() {
  GCurrentThread = this;
  {
    std::lock_guard guard(FLock);  // also waits until Launch has stored the thread
    FThreadID = std::this_thread::get_id();
    FIdentified.notify_all();
    FKernelID = ::gettid();
    if (FPriority != TThreadPriority::tpNormal) {
      ApplyPriority(FKernelID, FPriority);
    }
  }
  try {
    if (!Terminated()) {
      Execute();
    }
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (...) {
    RecordFatalException(std::current_exception());
  }
  FFinished.store(true);
  try {
    DoTerminate();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    RecordFatalException(std::current_exception());
  }
  const bool freeSelf = FreeOnTerminate();
  GCurrentThread = nullptr;
  {
    std::lock_guard guard(FLock);
    FKernelID = 0;
    if (freeSelf) {
      ::pthread_detach(FHandle);  // nobody joins a thread that frees itself
      FJoinable = false;
    }
  }
  if (freeSelf) {
    delete this;
    return;
  }
  FExited.store(true);  // from here on a waiter may join and delete the object
  WakeMainThread();
}

void TThread::Synchronize(std::function<void()> AMethod) {
  if (IsMainThread()) {
    AMethod();
    return;
  }
  auto request = std::make_shared<TSyncRequest>();
  request->Method = std::move(AMethod);
  request->Synchronous = true;
  Post(request);
  auto& queue = SyncQueue();
  std::unique_lock lock(queue.Lock);
  queue.Completed.wait(lock, [&] { return request->Done; });
  if (request->Error) {
    std::rethrow_exception(request->Error);
  }
}

void TThread::Queue(std::function<void()> AMethod) {
  if (IsMainThread()) {
    AMethod();
    return;
  }
  auto request = std::make_shared<TSyncRequest>();
  request->Method = std::move(AMethod);
  Post(std::move(request));
}

}  // namespace ovry
