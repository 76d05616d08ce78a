/*
 * Checks the order in which device and timer moments are handled, and the schedule that works out
 * tick moments. The tests pass every moment in by hand, so no real time has to pass: periods go in
 * as milliseconds and moments come out as nanoseconds, through the ms factor.
 */
#include "platform/due_order.h"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

constexpr Nanoseconds ms = 1000000;

TEST(DueOrder, DeviceBeforeTimersAtOneMomentAndTimersById) {
  EXPECT_TRUE(DueBefore({5 * ms, kDeviceSource}, {5 * ms, 0}));
  EXPECT_TRUE(DueBefore({5 * ms, 0}, {5 * ms, 1}));
  EXPECT_FALSE(DueBefore({5 * ms, 1}, {5 * ms, 0}));
  EXPECT_TRUE(DueBefore({4 * ms, 1}, {5 * ms, kDeviceSource}));
}

TEST(DueOrder, PeriodsAreClampedToWhatAWindowTimerDoes) {
  struct Case { UINT given, used; };
  for (Case c : {Case{0, 10}, Case{9, 10}, Case{10, 10}, Case{100, 100}, Case{0x7FFFFFFF, 0x7FFFFFFF},
                 Case{0x80000000u, 0x7FFFFFFF}, Case{0xFFFFFFFFu, 0x7FFFFFFF}}) {
    TimerSchedule s;
    s.Set(1, c.given, 0);
    EXPECT_EQ(s.PeriodOf(1), c.used) << c.given;
    EXPECT_EQ(s.NextTickOf(1), static_cast<Nanoseconds>(c.used) * ms) << c.given;
  }
}

TEST(DueOrder, TicksFallAtMultiplesOfThePeriodAfterTheLastSet) {
  TimerSchedule s;
  s.Set(0, 1000, 0);
  s.Set(1, 100, 0);
  EXPECT_EQ(s.Next()->at, 100 * ms);
  EXPECT_EQ(s.Next()->source, 1);
  s.Ticked(1, 100 * ms);
  EXPECT_EQ(s.NextTickOf(1), 200 * ms);
  // Setting again starts the period afresh from that moment.
  s.Set(1, 100, 250 * ms);
  EXPECT_EQ(s.NextTickOf(1), 350 * ms);
  // A late tick merges the moments already gone by.
  s.Ticked(1, 590 * ms);
  // The set at 250 ms puts ticks at 350, 450, 550 and 650. Handling one at 590 drops those up to
  // 550, and the next stays on that grid at 650 instead of moving to 690.
  EXPECT_EQ(s.NextTickOf(1), 650 * ms);
  EXPECT_TRUE(s.Kill(1));
  EXPECT_FALSE(s.Kill(1));
  EXPECT_EQ(s.Next()->source, 0);
}

TEST(DueOrder, ADeviceNotificationWaitsOnlyForTicksStrictlyBeforeIt) {
  TimerSchedule s;
  EXPECT_FALSE(s.TickDueBefore(1000 * ms));
  s.Set(1, 100, 0);
  EXPECT_FALSE(s.TickDueBefore(100 * ms));  // same moment: the device goes first
  // One nanosecond later the tick is strictly earlier.
  EXPECT_TRUE(s.TickDueBefore(100 * ms + 1));
  s.Kill(1);
  EXPECT_FALSE(s.TickDueBefore(100 * ms + 1));
}

}  // namespace
}  // namespace sonvex
