#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace ovry {
class TOvSocketHandle;
}

namespace ovry::tool {

// Ends the waits of connections for their next request once they last longer than a time-out,
// from one thread of its own, by closing the connection's socket (which wakes its blocked
// receive). The connections' receives then need no time-out of their own: a receive time-out on
// the socket arms and disarms a kernel timer on every receive, which costs a server of small
// requests more than this thread does. A wait is ended at most a tenth of the time-out (and at
// most 100 ms) after it passed.
class TIdleWatch {
public:
  using TClock = std::chrono::steady_clock;

  explicit TIdleWatch(std::chrono::milliseconds ATimeout);
  // Stops the thread. Every TWatched of this watch must be gone.
  ~TIdleWatch();
  TIdleWatch(const TIdleWatch&) = delete;
  TIdleWatch& operator=(const TIdleWatch&) = delete;

private:
  struct TEntry {
    explicit TEntry(TOvSocketHandle& ABinding) : Binding(ABinding) {}
    TOvSocketHandle& Binding;
    std::atomic<TClock::rep> Deadline;  // NoDeadline, a time, or Ended once the watch closed the socket
  };

public:
  // One connection under watch, for as long as this lives; used by the connection's thread only.
  // ABinding must outlive it.
  class TWatched {
  public:
    // A null AWatch watches nothing: every wait is as long as the peer makes it.
    TWatched(TIdleWatch* AWatch, TOvSocketHandle& ABinding);
    ~TWatched();
    TWatched(const TWatched&) = delete;
    TWatched& operator=(const TWatched&) = delete;

    bool Active() const { return FWatch != nullptr; }
    // The connection waits for a request from AStart on.
    void WaitingSince(TClock::time_point AStart);
    // The wait is over and the connection works on (a slow send is bounded by the send
    // time-out instead). False when the time-out passed first: the socket is closed, or is being
    // closed, and the connection is to end.
    bool Working();

  private:
    TIdleWatch* FWatch;
    std::list<TEntry>::iterator FEntry;
  };

private:
  static constexpr TClock::rep NoDeadline = TClock::duration::max().count();
  static constexpr TClock::rep Ended = TClock::duration::min().count();

  void Run();

  const TClock::duration FTimeout;
  const TClock::duration FInterval;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::list<TEntry> FEntries;
  std::thread FThread;
};

}  // namespace ovry::tool
