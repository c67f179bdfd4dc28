#pragma once

#include <atomic>
#include <cstdint>

#include "ovry/intercepts/OvIntercept.h"

namespace ovry {

// Slows a connection down to a bit rate: after each received block, and before each sent block
// is written, it pauses for the block's length × 8 × 1000 / rate milliseconds (after the inner
// links, so the length is that of the block on the wire). The rate is an average per block, not
// a smooth one. A rate of 0 or below does not throttle.
//
// Blocking: the pause is slept in slices of at most 100 ms. Between slices it ends early when the
// calling thread (a TThread) has been told to terminate or the connection's transport has been
// closed, also from another thread (IOvInterceptedConnection). It holds no lock of its own.
//
// Threads: the rates may be changed from any thread and take effect with the next block; one
// throttler may serve several connections, each pausing on its own thread.
class TOvInterceptThrottler : public TOvConnectionIntercept {
public:
  using TOvConnectionIntercept::TOvConnectionIntercept;

  void Receive(TOvBytes& VBuffer) override;
  void Send(TOvBytes& VBuffer) override;

  int32_t BitsPerSec() const { return FBitsPerSec.load(); }
  // Sets the common rate and both directions' rates.
  void SetBitsPerSec(int32_t AValue);
  int32_t RecvBitsPerSec() const { return FRecvBitsPerSec.load(); }
  void SetRecvBitsPerSec(int32_t AValue) { FRecvBitsPerSec = AValue; }
  int32_t SendBitsPerSec() const { return FSendBitsPerSec.load(); }
  void SetSendBitsPerSec(int32_t AValue) { FSendBitsPerSec = AValue; }

  // The pause for ABytes at ABitsPerSec (> 0), in milliseconds, truncated.
  static uint64_t PauseMS(uint64_t ABytes, int32_t ABitsPerSec);
  // The longest single sleep of a pause.
  static constexpr uint32_t SliceMS = 100;

protected:
  // Sleeps PauseMS(ABytes, ABitsPerSec) in slices, ending early as the class comment says.
  void Pause(uint64_t ABytes, int32_t ABitsPerSec);
  // Whether a pause should end now: the thread is terminating or the transport closed.
  virtual bool PauseCancelled();

private:
  std::atomic<int32_t> FBitsPerSec{0};
  std::atomic<int32_t> FRecvBitsPerSec{0};
  std::atomic<int32_t> FSendBitsPerSec{0};
};

}  // namespace ovry
