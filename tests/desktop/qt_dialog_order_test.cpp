// The order in which the real Qt window handles sound-device returns and its
// own timer ticks: a return carries the moment its buffer finishes playing,
// and is handled at that moment, not before: after every tick due before
// it, before the others.
#include "platform/desktop/qt_dialog.h"

#include <gtest/gtest.h>

#include <QTest>
#include <QTimer>

#include <chrono>
#include <thread>
#include <vector>

namespace sonvex {
namespace {

constexpr Nanoseconds kMs = 1000000;
constexpr UINT kOwnLoop = 0x0400;  // a message of the window's own

using Handled = std::vector<std::pair<UINT, WPARAM>>;

struct Seen {
  UINT msg;
  WPARAM wParam;
  Nanoseconds at;  // when the handler saw it
};

class QtDialogOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DialogTemplate t;
    t.style = WS_POPUP | WS_CAPTION;
    t.cx = 100;
    t.cy = 40;
    t.caption = "order";
    wnd = dialog.CreateDialogWindow(t);
    ASSERT_NE(wnd, 0);
    dialog.AttachHandler(wnd, [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      seen.push_back({m, w, MonotonicNow()});
      if (react) react(h, m, w, l);
      return 1;
    });
  }
  void TearDown() override {
    if (dialog.IsWindow(wnd)) dialog.DestroyWindow(wnd);
  }

  Nanoseconds Next(std::uintptr_t id) {
    std::optional<Nanoseconds> t = dialog.NextTick(wnd, id);
    EXPECT_TRUE(t.has_value());
    return t.value_or(0);
  }
  bool WaitFor(std::size_t n, int ms = 5000) {
    return QTest::qWaitFor([&] { return seen.size() >= n; }, ms);
  }
  Handled Seq() const {
    Handled out;
    for (const Seen& s : seen) out.emplace_back(s.msg, s.wParam);
    return out;
  }
  const Seen* Find(UINT msg, WPARAM w) const {
    for (const Seen& s : seen)
      if (s.msg == msg && s.wParam == w) return &s;
    return nullptr;
  }

  QtDialog dialog;
  HWND wnd = 0;
  std::vector<Seen> seen;
  std::function<void(HWND, UINT, WPARAM, LPARAM)> react;
};

// A return that falls due between the moment the drain decides it must wait
// and the arming of its timer still comes: one clock reading decides both.
// The window's clock here moves 300 us at every reading, as a busy thread
// would see it between two readings.
TEST(QtDialogDrainTest, AReturnFallingDueWhileTheDrainDecidesStillComes) {
  constexpr Nanoseconds kStep = 300000;
  Nanoseconds start = MonotonicNow();
  long long reads = 0;
  QtDialog dialog([&] { return start + kStep * reads++; });
  DialogTemplate t;
  t.style = WS_POPUP | WS_CAPTION;
  t.cx = 100;
  t.cy = 40;
  t.caption = "drain";
  const HWND wnd = dialog.CreateDialogWindow(t);
  ASSERT_NE(wnd, 0);
  int handled = 0;
  dialog.AttachHandler(wnd, [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == MM_WOM_DONE) ++handled;
    return 1;
  });
  // Due half a step after the drain's next reading.
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, start + kStep * reads + kStep / 2);
  EXPECT_TRUE(QTest::qWaitFor([&] { return handled == 1; }, 2000))
      << "the return was never handled: its due timer was not armed (" << reads << " clock readings)";
  dialog.DestroyWindow(wnd);
}

TEST_F(QtDialogOrderTest, AReturnComesAtItsMomentBeforeALaterTickAndAfterAnEarlierOne) {
  dialog.SetTimer(wnd, 1, 400);
  const Nanoseconds tick = Next(1);
  // Far enough from the tick that a slow machine cannot blur the two.
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, tick - 300 * kMs);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 2, 0, tick + 300 * kMs);
  ASSERT_TRUE(WaitFor(3));
  dialog.KillTimer(wnd, 1);
  EXPECT_EQ(Seq(), (Handled{{MM_WOM_DONE, 1}, {WM_TIMER, 1}, {MM_WOM_DONE, 2}}));
  // Each at its own moment: the early one did not wait for the tick.
  EXPECT_GE(Find(MM_WOM_DONE, 1)->at, tick - 300 * kMs);
  EXPECT_LT(Find(MM_WOM_DONE, 1)->at, tick);
  EXPECT_GE(Find(MM_WOM_DONE, 2)->at, tick + 300 * kMs);
  EXPECT_FALSE(dialog.Holding());
}

TEST_F(QtDialogOrderTest, AtTheTicksOwnMomentTheReturnComesFirst) {
  dialog.SetTimer(wnd, 1, 300);
  const Nanoseconds tick = Next(1);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, tick);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 2, 0, tick + 1);
  ASSERT_TRUE(WaitFor(3));
  dialog.KillTimer(wnd, 1);
  EXPECT_EQ(Seq(), (Handled{{MM_WOM_DONE, 1}, {WM_TIMER, 1}, {MM_WOM_DONE, 2}}));
  EXPECT_GE(Find(MM_WOM_DONE, 1)->at, tick);
}

TEST_F(QtDialogOrderTest, TicksDueAtOneMomentGoByIdWhicheverQTimerFiresFirst) {
  // The keyer's two timers set in one tick fall due together; the interval
  // tick (0) restarts the element timer (1), so the element tick due at that
  // moment is not handled at all. Timer 0's QTimer is made to fire late.
  dialog.SetTimer(wnd, 5, 50);
  Nanoseconds together = 0;
  std::vector<Nanoseconds> elementDue;
  react = [&](HWND h, UINT m, WPARAM w, LPARAM) {
    if (m != WM_TIMER) return;
    if (w == 5) {
      dialog.KillTimer(h, 5);
      dialog.SetTimer(h, 1, 100);
      dialog.SetTimer(h, 0, 100);
      together = dialog.NextTick(h, 0).value_or(0);
      EXPECT_EQ(dialog.NextTick(h, 1), together);
      dialog.Timer(h, 0)->start(300);
    } else if (w == 0) {
      dialog.KillTimer(h, 0);
      dialog.SetTimer(h, 1, 100);
    } else if (w == 1) {
      elementDue.push_back(MonotonicNow());
      dialog.KillTimer(h, 1);
    }
  };
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(Seq(), (Handled{{WM_TIMER, 5}, {WM_TIMER, 0}, {WM_TIMER, 1}}));
  ASSERT_EQ(elementDue.size(), 1u);
  EXPECT_GE(elementDue[0], together + 100 * kMs) << "the element tick due with the interval tick was handled";
}

TEST_F(QtDialogOrderTest, ATickThatSetsATimerAgainDecidesAfresh) {
  // Timer 0's tick starts timer 1, whose first tick is still before the
  // return's moment: the return waits for that one too.
  dialog.SetTimer(wnd, 0, 200);
  const Nanoseconds first = Next(0);
  react = [&](HWND h, UINT m, WPARAM w, LPARAM) {
    if (m == WM_TIMER && w == 0) {
      dialog.KillTimer(h, 0);
      dialog.SetTimer(h, 1, 200);
    }
    if (m == WM_TIMER && w == 1) dialog.KillTimer(h, 1);
  };
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, first + 600 * kMs);
  ASSERT_TRUE(WaitFor(3));
  EXPECT_EQ(Seq(), (Handled{{WM_TIMER, 0}, {WM_TIMER, 1}, {MM_WOM_DONE, 1}}));
}

TEST_F(QtDialogOrderTest, ATickThatKillsTheOnlyTimerLeavesTheReturnToItsOwnMoment) {
  dialog.SetTimer(wnd, 1, 200);
  const Nanoseconds first = Next(1);
  react = [&](HWND h, UINT m, WPARAM, LPARAM) {
    if (m == WM_TIMER) dialog.KillTimer(h, 1);
  };
  // Two more ticks would come before it if the timer ran on.
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, first + 500 * kMs);
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(Seq(), (Handled{{WM_TIMER, 1}, {MM_WOM_DONE, 1}}));
  EXPECT_GE(seen[1].at, first + 500 * kMs);
}

TEST_F(QtDialogOrderTest, ATickFiringInsideAHandlersOwnLoopStillLetsTheReturnsDueBeforeItGoFirst) {
  // The first post's handler runs a loop of its own (as a message box does)
  // after the tick's moment; the return due before the tick waits in the
  // ring behind that handler and must still come before the tick.
  dialog.SetTimer(wnd, 1, 30);
  const Nanoseconds tick = Next(1);
  react = [&](HWND, UINT m, WPARAM, LPARAM) {
    if (m != kOwnLoop) return;
    std::this_thread::sleep_for(std::chrono::nanoseconds(tick + 20 * kMs - MonotonicNow()));
    QTest::qWait(20);
  };
  dialog.PostMessage(wnd, kOwnLoop, 0, 0);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, tick - 1 * kMs);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 2, 0, tick);
  ASSERT_TRUE(WaitFor(4));
  dialog.KillTimer(wnd, 1);
  Handled got = Seq();
  got.resize(4);
  EXPECT_EQ(got, (Handled{{kOwnLoop, 0}, {MM_WOM_DONE, 1}, {MM_WOM_DONE, 2}, {WM_TIMER, 1}}));
}

TEST_F(QtDialogOrderTest, EverythingPostedBehindAHeldReturnWaitsWithItInPostOrder) {
  dialog.SetTimer(wnd, 1, 400);
  const Nanoseconds tick = Next(1);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, tick + 300 * kMs);  // held
  dialog.PostMessage(wnd, MM_WOM_DONE, 2, 0);                      // a reset's return: due at once
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 3, 0, tick - 300 * kMs);  // due early, but behind
  dialog.PostMessage(wnd, MM_WOM_CLOSE, 4, 0);
  dialog.PostMessage(wnd, MM_WOM_OPEN, 5, 0);
  ASSERT_TRUE(WaitFor(6));
  dialog.KillTimer(wnd, 1);
  EXPECT_EQ(Seq(), (Handled{{WM_TIMER, 1},
                            {MM_WOM_DONE, 1},
                            {MM_WOM_DONE, 2},
                            {MM_WOM_DONE, 3},
                            {MM_WOM_CLOSE, 4},
                            {MM_WOM_OPEN, 5}}));
}

TEST_F(QtDialogOrderTest, WithNoTimerAReturnStillWaitsForItsMomentAndThoseCloseBehindGoWithIt) {
  const Nanoseconds due = MonotonicNow() + 200 * kMs;
  // One buffer's worth apart, as a sound server returns them.
  for (WPARAM i = 0; i < 12; ++i)
    dialog.PostMessageAt(wnd, MM_WOM_DONE, i, 0, due + static_cast<Nanoseconds>(i) * 2902494);
  ASSERT_TRUE(WaitFor(12));
  int wakes = 1;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_GE(seen[i].at, due + static_cast<Nanoseconds>(i) * 2902494) << "return " << i << " came early";
    if (i > 0 && seen[i].at - seen[i - 1].at > kMs) ++wakes;
  }
  // 32 ms of returns: a few wake-ups, not one each.
  EXPECT_LE(wakes, 5);
}

TEST_F(QtDialogOrderTest, AReleaseLetsTheReturnsWaitingForTheirMomentsGoAtOnce) {
  const Nanoseconds now = MonotonicNow();
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, now + 10000 * kMs);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 2, 0, now + 10001 * kMs);
  dialog.PostMessage(wnd, MM_WOM_CLOSE, 3, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.Holding(); }, 2000));
  std::thread([&] { dialog.ReleaseTimed(wnd); }).join();
  ASSERT_TRUE(WaitFor(3, 2000));
  EXPECT_EQ(Seq(), (Handled{{MM_WOM_DONE, 1}, {MM_WOM_DONE, 2}, {MM_WOM_CLOSE, 3}}));
  EXPECT_LT(seen[2].at - now, 2000 * kMs);
}

TEST_F(QtDialogOrderTest, AHeldReturnDoesNotWaitLongPastItsMomentForATickThatNeverComes) {
  dialog.SetTimer(wnd, 1, 100);
  const Nanoseconds tick = Next(1);
  dialog.Timer(wnd, 1)->stop();  // behind the schedule's back: the tick never fires
  const Nanoseconds due = tick + 100 * kMs;
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, due);
  ASSERT_TRUE(WaitFor(1, 3000));
  EXPECT_EQ(Seq(), (Handled{{MM_WOM_DONE, 1}}));
  EXPECT_GE(seen[0].at, due);
  EXPECT_FALSE(dialog.Holding());
}

TEST_F(QtDialogOrderTest, TicksKeepTheirNominalMomentsOnePeriodApart) {
  dialog.SetTimer(wnd, 1, 50);
  const Nanoseconds first = Next(1);
  std::vector<Nanoseconds> nominal;
  react = [&](HWND h, UINT m, WPARAM, LPARAM) {
    if (m == WM_TIMER) nominal.push_back(dialog.NextTick(h, 1).value_or(0));
  };
  ASSERT_TRUE(WaitFor(4));
  dialog.KillTimer(wnd, 1);
  for (std::size_t i = 0; i < nominal.size(); ++i) {
    const Nanoseconds k = static_cast<Nanoseconds>(i);
    EXPECT_GE(seen[i].at, first + k * 50 * kMs) << "never before its moment";
    EXPECT_EQ(nominal[i], first + (k + 1) * 50 * kMs) << "the next one a period on";
  }
}

TEST_F(QtDialogOrderTest, ATickLateByPeriodsIsFollowedByTheOnesItRanPastEachInItsPlaceAmongTheReturns) {
  dialog.SetTimer(wnd, 1, 20);
  const Nanoseconds t = Next(1);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, t + 5 * kMs);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 2, 0, t + 25 * kMs);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 3, 0, t + 45 * kMs);
  // The window's thread is held up for three and a half periods.
  std::this_thread::sleep_for(std::chrono::nanoseconds(t + 70 * kMs - MonotonicNow()));
  ASSERT_TRUE(WaitFor(7));
  dialog.KillTimer(wnd, 1);
  Handled got = Seq();
  got.resize(7);
  EXPECT_EQ(got, (Handled{{WM_TIMER, 1},
                          {MM_WOM_DONE, 1},
                          {WM_TIMER, 1},
                          {MM_WOM_DONE, 2},
                          {WM_TIMER, 1},
                          {MM_WOM_DONE, 3},
                          {WM_TIMER, 1}}));
}

TEST_F(QtDialogOrderTest, ATimerSetWhileALateTickIsHandledStartsFromThatTicksOwnMoment) {
  // The interval tick restarts the element timer: a tick handled late must
  // not stretch the unit that follows it by its lateness.
  dialog.SetTimer(wnd, 0, 100);
  const Nanoseconds tick = Next(0);
  Nanoseconds restarted = 0, handledAt = 0;
  react = [&](HWND h, UINT m, WPARAM w, LPARAM) {
    if (m == WM_TIMER && w == 0 && restarted == 0) {
      handledAt = MonotonicNow();
      dialog.SetTimer(h, 1, 50);
      restarted = dialog.NextTick(h, 1).value_or(0);
      dialog.KillTimer(h, 0);
    }
  };
  // The window's thread is held up past the tick, well within the catch-up.
  std::this_thread::sleep_for(std::chrono::nanoseconds(tick + 30 * kMs - MonotonicNow()));
  ASSERT_TRUE(WaitFor(1));
  ASSERT_GE(handledAt, tick + 30 * kMs);
  EXPECT_EQ(restarted, tick + 50 * kMs);
  // Outside a tick, a timer starts from the moment it is set.
  const Nanoseconds before = MonotonicNow();
  dialog.SetTimer(wnd, 1, 50);
  EXPECT_GE(Next(1), before + 50 * kMs);
  dialog.KillTimer(wnd, 1);
}

TEST_F(QtDialogOrderTest, AfterALongStallTheTicksGoneByAreMergedAndTheTimerStaysOnItsGrid) {
  dialog.SetTimer(wnd, 1, 20);
  const Nanoseconds t = Next(1);
  std::this_thread::sleep_for(std::chrono::nanoseconds(t + QtDialog::kCatchUp + 50 * kMs - MonotonicNow()));
  const Nanoseconds woke = MonotonicNow();
  Nanoseconds next = 0;
  react = [&](HWND h, UINT m, WPARAM, LPARAM) {
    if (m == WM_TIMER && next == 0) next = dialog.NextTick(h, 1).value_or(0);
  };
  ASSERT_TRUE(WaitFor(1));
  dialog.KillTimer(wnd, 1);
  EXPECT_GT(next, woke);  // one tick for all those gone by
  EXPECT_EQ((next - t) % (20 * kMs), 0);
  if (seen.size() > 1) {
    EXPECT_GE(seen[1].at, next);
  }
}

TEST_F(QtDialogOrderTest, ABatchOfPostsWakesTheWindowOnce) {
  const std::uint64_t before = dialog.WakeWrites();
  std::thread poster([&] {
    for (WPARAM i = 0; i < 5; ++i) dialog.PostMessageAt(wnd, MM_WOM_DONE, i, 0, MonotonicNow());
  });
  poster.join();
  EXPECT_EQ(dialog.WakeWrites() - before, 1u);
  ASSERT_TRUE(WaitFor(5));
  dialog.PostMessage(wnd, MM_WOM_CLOSE, 0, 0);
  dialog.PostMessage(wnd, MM_WOM_OPEN, 0, 0);
  EXPECT_EQ(dialog.WakeWrites() - before, 2u);
  ASSERT_TRUE(WaitFor(7));
}

TEST_F(QtDialogOrderTest, PostsBehindAHeldReturnDoNotWakeTheWindow) {
  dialog.SetTimer(wnd, 1, 300);
  const Nanoseconds tick = Next(1);
  dialog.PostMessageAt(wnd, MM_WOM_DONE, 1, 0, tick + 200 * kMs);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.Holding(); }, 2000));
  const std::uint64_t before = dialog.WakeWrites();
  for (WPARAM i = 2; i < 6; ++i) dialog.PostMessageAt(wnd, MM_WOM_DONE, i, 0, tick + 200 * kMs);
  EXPECT_EQ(dialog.WakeWrites(), before);
  ASSERT_TRUE(WaitFor(6));
  dialog.KillTimer(wnd, 1);
  EXPECT_EQ(seen[0].msg, static_cast<UINT>(WM_TIMER));
}

}  // namespace
}  // namespace sonvex
