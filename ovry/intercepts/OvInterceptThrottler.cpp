/*
 * Holds a connection to a bit rate by sleeping after the inner links have handled each block.
 * Receive and Send choose the rate of their direction, and Pause turns length and rate into a
 * deadline and sleeps towards it in slices, checking for cancellation between them.
 */
#include "ovry/intercepts/OvInterceptThrottler.h"

#include <algorithm>

#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvTime.h"
#include "ovry/rtl/Thread.h"

namespace ovry {

void TOvInterceptThrottler::Receive(TOvBytes& VBuffer) {
  TOvConnectionIntercept::Receive(VBuffer);
  Pause(VBuffer.size(), RecvBitsPerSec());
}

void TOvInterceptThrottler::Send(TOvBytes& VBuffer) {
  TOvConnectionIntercept::Send(VBuffer);
  Pause(VBuffer.size(), SendBitsPerSec());
}

void TOvInterceptThrottler::SetBitsPerSec(int32_t AValue) {
  FBitsPerSec = AValue;
  FRecvBitsPerSec = AValue;
  FSendBitsPerSec = AValue;
}

// 1250 bytes at 10000 bits per second give 1000 ms. The rate must be above 0, which Pause checks
// before it calls.
uint64_t TOvInterceptThrottler::PauseMS(uint64_t ABytes, int32_t ABitsPerSec) {
  // At most 2^32 bytes a block times 8000 stays far below 2^64.
  return ABytes * 8 * 1000 / static_cast<uint64_t>(ABitsPerSec);
}

void TOvInterceptThrottler::Pause(uint64_t ABytes, int32_t ABitsPerSec) {
  if (ABitsPerSec <= 0 || ABytes == 0) {
    return;
  }
  // Slices are measured against one deadline, so that the pause as a whole keeps the rate.
  const TOvTicks due = Ticks64() + PauseMS(ABytes, ABitsPerSec);
  for (;;) {
    const TOvTicks now = Ticks64();
    if (now >= due || PauseCancelled()) {
      return;
    }
    // A pause of 250 ms sleeps about 100, 100 and 50 ms.
    TOvAntiFreezeBase::Sleep(static_cast<uint32_t>(std::min<TOvTicks>(due - now, SliceMS)));
  }
}

bool TOvInterceptThrottler::PauseCancelled() {
  const TThread* thread = TThread::CurrentThread();
  if (thread != nullptr && thread->Terminated()) {
    return true;
  }
  // A null connection, or one without this interface, gives null here; then only thread
  // termination can cut the pause short.
  auto* connection = dynamic_cast<IOvInterceptedConnection*>(Connection());
  return connection != nullptr && connection->TransportClosed();
}

}  // namespace ovry
