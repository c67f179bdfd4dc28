// Stack size of the system threads behind TThread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "ovry/rtl/Thread.h"

namespace ovry {
namespace {

// Reports the stack size of the system thread it runs on.
class TStackProbe : public TThread {
public:
  TStackProbe() : TThread(true) {}
  ~TStackProbe() override { TerminateAndJoin(); }
  size_t Measured() const { return FMeasured; }  // read after WaitFor

protected:
  void Execute() override {
    pthread_attr_t attributes;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attributes), 0);
    ::pthread_attr_getstacksize(&attributes, &FMeasured);
    ::pthread_attr_destroy(&attributes);
  }

private:
  size_t FMeasured = 0;
};

size_t MeasureStack(const std::function<void(TStackProbe&)>& ASetUp) {
  TStackProbe probe;
  ASetUp(probe);
  probe.Start();
  probe.WaitFor();
  return probe.Measured();
}

// glibc may hand a new thread the cached stack of an ended one that is up to four times larger
// than asked for, so a measured size lies between the request and four times that; far from the
// process default of 8 MiB either way.
void ExpectStackOf(size_t ARequested, size_t AMeasured) {
  EXPECT_GE(AMeasured, ARequested);
  EXPECT_LE(AMeasured, 4 * ARequested);
}

TEST(ThreadStack, IsModestByDefaultAndSettablePerThread) {
  EXPECT_EQ(TThread::DefaultStackSize(), 256u * 1024);
  ExpectStackOf(256 * 1024, MeasureStack([](TStackProbe&) {}));
  ExpectStackOf(2048 * 1024, MeasureStack([](TStackProbe& AProbe) { AProbe.SetStackSize(2048 * 1024); }));
  // Below the system's minimum the minimum is used, and the thread still runs.
  EXPECT_GE(MeasureStack([](TStackProbe& AProbe) { AProbe.SetStackSize(1); }), static_cast<size_t>(PTHREAD_STACK_MIN));
}

TEST(ThreadStack, DefaultAppliesToThreadsStartedAfterTheChange) {
  const size_t saved = TThread::DefaultStackSize();
  TThread::SetDefaultStackSize(3 * 1024 * 1024);
  const size_t measured = MeasureStack([](TStackProbe&) {});
  TThread::SetDefaultStackSize(saved);
  ExpectStackOf(3 * 1024 * 1024, measured);
}

}  // namespace
}  // namespace ovry
