#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ovry/rtl/Thread.h"

namespace ovry {

// The activation and deactivation of a component that runs listener threads whose events may
// switch the component off (the UDP server and the multicast client). A deactivation takes the
// listeners out under the component's lock and waits for each of them, but never for one whose
// event runs on the calling thread (its own thread, or the main thread for a synchronised
// event): that one is kept and freed later (Reap), once it has returned from the event.
//
// Threads: any thread; the listeners mark their events with TEventScope.
class TOvListenerControl {
public:
  // For its lifetime: AListener's event of this component runs on the calling thread.
  class TEventScope {
  public:
    TEventScope(const TOvListenerControl& AControl, const TThread* AListener);
    ~TEventScope();
    TEventScope(const TEventScope&) = delete;
    TEventScope& operator=(const TEventScope&) = delete;

  private:
    const TOvListenerControl* FPreviousControl;
    const TThread* FPreviousListener;
  };

  // One activation or deactivation, holding the component's lock while it lives. Not Entered()
  // when the change must not run: nested in the calling thread's own deactivation, or asked from
  // inside one of the component's events while another thread changes the component (which may
  // be waiting for that very event, and stops its listener anyway).
  class TChange {
  public:
    TChange(TOvListenerControl& AControl, bool ADeactivation);
    ~TChange();
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;

    bool Entered() const { return FLock.owns_lock(); }

  private:
    TOvListenerControl& FControl;
    std::unique_lock<std::mutex> FLock;
    bool FDeactivation;
  };

  // Frees AThread (stopped by the caller), which joins it, unless its event runs on the calling
  // thread: then it is kept for Reap.
  void Release(std::unique_ptr<TThread> AThread);
  // Frees the kept threads, except one whose event runs on the calling thread.
  void Reap();

private:
  bool InOwnEvent() const;

  std::mutex FChangeLock;
  std::atomic<std::thread::id> FDeactivator{};
  std::mutex FKeptLock;
  std::vector<std::unique_ptr<TThread>> FKept;
};

}  // namespace ovry
