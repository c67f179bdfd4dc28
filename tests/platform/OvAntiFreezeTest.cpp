/*
 * Exercises the one anti-freeze object that GAntiFreeze points to: constructing it registers it,
 * destroying it clears the pointer, and the static calls act through it. The tests hold theirs in
 * local scope, so the next test starts with none registered. A counting subclass turns the effect
 * of DoProcess and Sleep into numbers.
 */
#include "ovry/platform/OvAntiFreeze.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTime.h"

namespace ovry {
namespace {

class TCountingAntiFreeze : public TOvAntiFreezeBase {
public:
  using TOvAntiFreezeBase::TOvAntiFreezeBase;
  int FProcessed = 0;

protected:
  void Process() override { ++FProcessed; }
};

TEST(AntiFreeze, AbsentByDefault) {
  EXPECT_EQ(GAntiFreeze.load(), nullptr);
  EXPECT_FALSE(TOvAntiFreezeBase::ShouldUse());
  TOvAntiFreezeBase::DoProcess(true, true);  // nothing to run
  const TOvTicks start = Ticks64();
  TOvAntiFreezeBase::Sleep(15);
  EXPECT_GE(GetElapsedTicks(start), 15u);
}

TEST(AntiFreeze, ProcessesOnlyOnTheMainThreadWhenAllowed) {
  TCountingAntiFreeze antiFreeze;
  EXPECT_EQ(GAntiFreeze.load(), &antiFreeze);
  EXPECT_TRUE(TOvAntiFreezeBase::ShouldUse());
  bool shouldUseElsewhere = true;
  // The join comes before the checks, so the flag and the counter are read only after the other
  // thread has finished.
  std::thread([&] {
    shouldUseElsewhere = TOvAntiFreezeBase::ShouldUse();
    TOvAntiFreezeBase::DoProcess(true, true);  // another thread never runs the UI's work
  }).join();
  EXPECT_FALSE(shouldUseElsewhere);
  EXPECT_EQ(antiFreeze.FProcessed, 0);

  TOvAntiFreezeBase::DoProcess(false, false);  // busy, and only idle moments count
  EXPECT_EQ(antiFreeze.FProcessed, 0);
  // With only idle moments counting, either argument alone is enough: (true, false) and (false,
  // true) add one each.
  TOvAntiFreezeBase::DoProcess(true, false);
  TOvAntiFreezeBase::DoProcess(false, true);
  EXPECT_EQ(antiFreeze.FProcessed, 2);
  antiFreeze.SetOnlyWhenIdle(false);
  TOvAntiFreezeBase::DoProcess(false, false);
  EXPECT_EQ(antiFreeze.FProcessed, 3);
  antiFreeze.SetActive(false);
  EXPECT_FALSE(TOvAntiFreezeBase::ShouldUse());
  TOvAntiFreezeBase::DoProcess(true, true);
  EXPECT_EQ(antiFreeze.FProcessed, 3);
}

TEST(AntiFreeze, SleepsInIdleSlices) {
  TCountingAntiFreeze antiFreeze;
  antiFreeze.SetIdleTimeOut(10);
  const TOvTicks start = Ticks64();
  TOvAntiFreezeBase::Sleep(45);
  // Only a lower bound is checked, because a sleep may overrun on a busy machine.
  EXPECT_GE(GetElapsedTicks(start), 45u);
  EXPECT_EQ(antiFreeze.FProcessed, 5);  // four slices of 10 ms and one of 5 ms
}

TEST(AntiFreeze, OnlyOneAtATime) {
  auto first = std::make_unique<TCountingAntiFreeze>();
  TComponent owner;
  // An owner that still listed the refused object would hold a pointer to something whose
  // constructor never finished.
  EXPECT_THROW(TCountingAntiFreeze{&owner}, EOvException);
  EXPECT_EQ(owner.ComponentCount(), 0);  // the refused one left its owner again
  EXPECT_EQ(GAntiFreeze.load(), first.get());
  first.reset();
  EXPECT_EQ(GAntiFreeze.load(), nullptr);
  TCountingAntiFreeze second;
  EXPECT_EQ(GAntiFreeze.load(), &second);
}

}  // namespace
}  // namespace ovry
