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

// The named main thread; the default id stands for the process's initial thread until that
// thread asks and is recorded.
std::atomic<std::thread::id>& MainThreadSlot() {
  static std::atomic<std::thread::id> slot{};
  return slot;
}

// The initial thread of a process is the one whose kernel id is the process id.
bool IsInitialThread() { return ::gettid() == ::getpid(); }

struct TSyncRequest {
  std::function<void()> Method;
  const void* Owner = nullptr;  // tags queued work for RemoveQueuedEvents
  uint64_t Sequence = 0;
  bool Synchronous = false;
  bool Done = false;
  std::exception_ptr Error;
};

using TSyncRequests = std::deque<std::shared_ptr<TSyncRequest>>;

// Never destroyed: threads may still post while the program exits.
struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable Posted;     // the main thread waits here for work or a wake-up
  std::condition_variable Completed;  // Synchronize callers and removers wait here
  TSyncRequests Pending;
  uint64_t NextSequence = 1;
  const void* RunningOwner = nullptr;  // owner of the queued work the main thread runs now
};

TSyncQueue& SyncQueue() {
  static auto* queue = new TSyncQueue;
  return *queue;
}

void Post(std::shared_ptr<TSyncRequest> ARequest) {
  auto& queue = SyncQueue();
  {
    std::lock_guard guard(queue.Lock);
    ARequest->Sequence = queue.NextSequence++;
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

// Runs one request outside the lock (ALock is held on entry and on return, also when it raises).
// A synchronous request reports its outcome to its caller; the main thread lets go of it first,
// so that only the caller touches the error (and frees it) from then on. Queued work is destroyed
// before the lock is taken again, since its captures' destructors may call back into the queue.
void RunRequest(std::unique_lock<std::mutex>& ALock, std::shared_ptr<TSyncRequest> ARequest) {
  auto& queue = SyncQueue();
  if (ARequest->Synchronous) {
    ALock.unlock();
    std::exception_ptr error;
    try {
      ARequest->Method();
    } catch (...) {
      error = std::current_exception();
    }
    ALock.lock();
    ARequest->Error = std::move(error);
    ARequest->Done = true;
    ARequest.reset();
    queue.Completed.notify_all();
    return;
  }
  queue.RunningOwner = ARequest->Owner;
  ALock.unlock();
  std::exception_ptr error;
  try {
    ARequest->Method();
  } catch (...) {
    error = std::current_exception();
  }
  ARequest.reset();
  ALock.lock();
  queue.RunningOwner = nullptr;
  queue.Completed.notify_all();
  if (error) {
    std::rethrow_exception(error);
  }
}

// Runs the requests that were pending on entry, in posting order, one at a time (ALock is held on
// entry and on return). Work posted meanwhile waits for the next call. When queued work raises,
// the requests after it stay queued and the exception propagates, unless ADropErrors says to go on.
bool RunPending(std::unique_lock<std::mutex>& ALock, bool ADropErrors) {
  auto& queue = SyncQueue();
  if (queue.Pending.empty()) {
    return false;
  }
  const uint64_t last = queue.Pending.back()->Sequence;
  while (!queue.Pending.empty() && queue.Pending.front()->Sequence <= last) {
    std::shared_ptr<TSyncRequest> request = std::move(queue.Pending.front());
    queue.Pending.pop_front();
    try {
      RunRequest(ALock, std::move(request));
    } catch (...) {
      if (!ADropErrors) {
        throw;
      }
    }
  }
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

void PostQueued(const void* AOwner, std::function<void()> AMethod) {
  auto request = std::make_shared<TSyncRequest>();
  request->Method = std::move(AMethod);
  request->Owner = AOwner;
  Post(std::move(request));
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

// A new thread inherits the nice value of the thread that made it, so one made by a raised
// thread (a server's listener) would run raised too while it says it runs at normal priority. A
// thread at normal priority made by a raised one whose own normal value is not known takes the
// process's own nice value, its main thread's, instead.
void ApplyProcessPriority(pid_t AKernelID) noexcept {
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (::getpriority(PRIO_PROCESS, static_cast<id_t>(AKernelID)) != process) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(AKernelID), process);
  }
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

bool IsMainThread() {
  std::thread::id named = MainThreadSlot().load();
  if (named != std::thread::id()) {
    return named == std::this_thread::get_id();
  }
  if (!IsInitialThread()) {
    return false;
  }
  MainThreadSlot().compare_exchange_strong(named, std::this_thread::get_id());
  return true;
}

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
  // A new thread inherits the nice value of the thread that makes it: one made by a raised thread
  // (a server's listener) is brought back to the value that thread has at normal priority.
  if (const TThread* maker = CurrentThread(); maker != nullptr && maker->Priority() != TThreadPriority::tpNormal) {
    FNiceToTake = maker->FNormalNice;
  }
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
  const pid_t kernelID = ::gettid();  // asked before the lock, which Launch may still hold
  {
    std::lock_guard guard(FLock);  // also waits until Launch has stored the thread
    FThreadID = std::this_thread::get_id();
    FIdentified.notify_all();
    FKernelID = kernelID;
    if (FPriority != TThreadPriority::tpNormal) {
      FNormalNice = FNiceToTake != NoNiceChange ? FNiceToTake : ::getpriority(PRIO_PROCESS, static_cast<id_t>(kernelID));
      ApplyPriority(FKernelID, FPriority);
    } else if (FNiceToTake == NiceOfProcess) {
      ApplyProcessPriority(FKernelID);
    } else if (FNiceToTake != NoNiceChange) {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(kernelID), FNiceToTake);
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

void TThread::Queue(std::function<void()> AMethod) { Queue(nullptr, std::move(AMethod)); }

void TThread::Queue(const void* AOwner, std::function<void()> AMethod) {
  if (IsMainThread()) {
    AMethod();
    return;
  }
  PostQueued(AOwner, std::move(AMethod));
}

void TThread::RemoveQueuedEvents(const void* AOwner) noexcept {
  if (AOwner == nullptr) {
    return;
  }
  auto& queue = SyncQueue();
  TSyncRequests removed;
  {
    std::unique_lock lock(queue.Lock);
    TSyncRequests kept;
    for (auto& request : queue.Pending) {
      const bool drop = !request->Synchronous && request->Owner == AOwner;
      (drop ? removed : kept).push_back(std::move(request));
    }
    queue.Pending.swap(kept);
    if (!IsMainThread()) {
      queue.Completed.wait(lock, [&] { return queue.RunningOwner != AOwner; });
    }
  }
  // `removed` goes here, outside the lock: destroying a method may post or remove work itself.
}

}  // namespace ovry
