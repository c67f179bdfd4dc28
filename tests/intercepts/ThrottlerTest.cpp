// The throttler: its pause arithmetic and rates, and that a long pause ends when the connection
// is closed from another thread or the thread is told to terminate. How well it keeps a rate is
// measured in bench/ThrottleBench.cpp, not here.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "ovry/intercepts/OvInterceptThrottler.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;

TEST(Throttler, PausesInProportionToTheBlockAndEachDirectionHasItsRate) {
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(500, 8000), 500u);
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(1000, 8000), 1000u);
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(32768, 1000), 262144u);
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(32768, 1), 262144000u);  // three days
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(1, 9000), 0u);           // truncated
  EXPECT_EQ(TOvInterceptThrottler::PauseMS(uint64_t{1} << 32, INT32_MAX), 16000u);

  TOvInterceptThrottler throttler;
  EXPECT_EQ(throttler.BitsPerSec(), 0);
  throttler.SetBitsPerSec(8000);
  EXPECT_EQ(throttler.RecvBitsPerSec(), 8000);
  EXPECT_EQ(throttler.SendBitsPerSec(), 8000);
  throttler.SetRecvBitsPerSec(0);
  EXPECT_EQ(throttler.RecvBitsPerSec(), 0);
  EXPECT_EQ(throttler.SendBitsPerSec(), 8000);
  TOvBytes block(1 << 20);
  throttler.Receive(block);  // a rate of 0 does not throttle: this returns at once
  throttler.SetRecvBitsPerSec(-5);
  throttler.Receive(block);
}

// A client connected to a loopback listener, sending through a throttler at one bit a second:
// each send would pause for days.
struct TThrottledClient {
  TThrottledClient() : Listener(test::LoopbackListener(TOvIPVersion::verIPv4)) {
    Client.SetHost("127.0.0.1");
    Client.SetPort(Listener.Port());
    Throttler.SetBitsPerSec(1);
    Throttler.OnSend = [this](TOvConnectionIntercept*, TOvBytes&) { Pausing.SetEvent(); };
    Client.SetIntercept(&Throttler);
    Client.Connect();
  }
  test::TStackSocket Listener;
  TOvInterceptThrottler Throttler;
  TOvTCPClient Client;
  TEvent Pausing;
};

TEST(Throttler, ACloseFromAnotherThreadEndsAPause) {
  TThrottledClient throttled;
  auto sending = std::async(std::launch::async, [&] { throttled.Client.IOHandler()->WriteLn("waits for days"); });
  ASSERT_EQ(throttled.Pausing.WaitFor(KWaitMS), TWaitResult::wrSignaled);
  throttled.Client.Socket()->Binding()->CloseSocket();
  ASSERT_EQ(sending.wait_for(std::chrono::milliseconds(KWaitMS)), std::future_status::ready);
  EXPECT_THROW(sending.get(), EOvException);  // the write itself then finds the socket closed
}

class TSendingThread : public TThread {
public:
  explicit TSendingThread(TOvTCPClient& AClient) : TThread(true), FClient(AClient) {}
  ~TSendingThread() override { TerminateAndJoin(); }

protected:
  void Execute() override { FClient.IOHandler()->WriteLn("waits for days"); }

private:
  TOvTCPClient& FClient;
};

TEST(Throttler, TerminatingTheThreadEndsAPause) {
  TThrottledClient throttled;
  TSendingThread thread(throttled.Client);
  thread.Start();
  ASSERT_EQ(throttled.Pausing.WaitFor(KWaitMS), TWaitResult::wrSignaled);
  thread.Terminate();
  auto joined = std::async(std::launch::async, [&] { thread.WaitFor(); });
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(KWaitMS)), std::future_status::ready);
}

}  // namespace
}  // namespace ovry
