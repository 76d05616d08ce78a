// The identification timers and their effect on the tone.
#include <gtest/gtest.h>

#include "support/program_fixture.h"

namespace sonvex::testing {
namespace {

// Drives the program on the in-memory dialog, with ticks fired by hand through FireTimer instead
// of by waiting.
class IdTimersTest : public ::testing::Test {
 protected:
  void Start(const std::string& callsign = "nocall", const std::string& interval = "1000",
             const std::string& dot = "100") {
    Settings s = TestProgram::Defaults();
    s.Callsign = callsign;
    s.IdInterval = interval;
    s.DotLength = dot;
    p.StartWith(s);
  }
  IdKeyer& K() { return p.program.keyer; }
  // ASSERT_TRUE compiles only in a function returning void, so Ticks, which returns a string,
  // reaches it through this method. A failure leaves this method only; the calling test goes on.
  void ElementTick() { ASSERT_TRUE(p.dialog.FireTimer(p.window, ID_TIMER_ELEMENT)); }
  void IntervalTick() { ASSERT_TRUE(p.dialog.FireTimer(p.window, ID_TIMER_INTERVAL)); }
  // The units published by n element ticks.
  std::string Ticks(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      ElementTick();
      // An empty state is written as "_", so the result has a visible mark for each tick even past
      // the message's end.
      out += K().ElementState.empty() ? "_" : K().ElementState;
    }
    return out;
  }
  TestProgram p;
};

TEST_F(IdTimersTest, CwidOnStartsBothTimersWithTheSettingsPeriods) {
  Start();
  EXPECT_EQ(K().ElementState, "");
  p.Click(IDC_CWID);
  EXPECT_EQ(K().IdEnabled, 1);
  EXPECT_EQ(p.dialog.timers, (std::map<std::uintptr_t, UINT>{{0, 1000}, {1, 100}}));
  // The index counts from 1 and names the unit that the next element tick publishes, so after n
  // ticks it stands at n + 1.
  EXPECT_EQ(K().ElementIndex, 1);
  EXPECT_EQ(K().ElementState, "");  // unchanged until the first element tick
}

TEST_F(IdTimersTest, ElementTicksPublishTheMessageThenTheEmptyText) {
  Start("ea");  // "-1-" + "-1-111-" = 10 units
  p.Click(IDC_CWID);
  EXPECT_EQ(Ticks(13), "-1--1-111-___");
  EXPECT_EQ(K().ElementIndex, 14);  // keeps growing past the end
}

TEST_F(IdTimersTest, IntervalTickRestartsTheElementTimerAndTheMessage) {
  Start();
  p.Click(IDC_CWID);
  EXPECT_EQ(Ticks(4), "-111");
  // With the entry removed, the 100 found below can only come from the interval tick setting the
  // timer again.
  p.dialog.timers.erase(ID_TIMER_ELEMENT);
  IntervalTick();
  EXPECT_EQ(p.dialog.timers.at(ID_TIMER_ELEMENT), 100u);  // set afresh
  EXPECT_EQ(K().ElementIndex, 1);
  EXPECT_EQ(K().ElementState, "1");  // holds until the next element tick
  EXPECT_EQ(Ticks(3), "-11");
}

TEST_F(IdTimersTest, CwidOffStopsBothTimersAndReturnsToTheCarrierAtOnce) {
  Start();
  p.Click(IDC_CWID);
  Ticks(2);
  ASSERT_EQ(K().ElementState, "1");
  p.Click(IDC_CWID);
  EXPECT_EQ(K().IdEnabled, -1);
  EXPECT_TRUE(p.dialog.timers.empty());
  // Switching off publishes a carrier unit, not the empty text that stands before the first start.
  EXPECT_EQ(K().ElementState, "-");
  // A third click starts again from the first unit.
  p.Click(IDC_CWID);
  EXPECT_EQ(K().ElementIndex, 1);
  EXPECT_EQ(Ticks(2), "-1");
}

TEST_F(IdTimersTest, OtherTimerIdsAndAnEmptyMessageChangeNothing) {
  Start("");
  p.Click(IDC_CWID);
  p.Send(WM_TIMER, 7);
  p.Send(WM_TIMER, static_cast<WPARAM>(-1));
  EXPECT_EQ(K().ElementIndex, 1);
  EXPECT_EQ(Ticks(3), "___");
}

TEST_F(IdTimersTest, PeriodsAreHandedOverUnchangedEvenWhenAbsurd) {
  Start("nocall", "-5", "0.4");
  p.Click(IDC_CWID);
  // As an unsigned value -5 is 4294967291, and 0.4 becomes 0; neither is clamped before the dialog
  // gets it.
  EXPECT_EQ(p.dialog.timers.at(ID_TIMER_INTERVAL), static_cast<UINT>(-5));
  EXPECT_EQ(p.dialog.timers.at(ID_TIMER_ELEMENT), 0u);
}

TEST_F(IdTimersTest, TheMarkShiftsTheNextBufferFilledAndOnlyThat) {
  Start();
  p.Click(IDC_ONOFF);
  p.dialog.DispatchAll();  // 48 buffers at the carrier: ElementState is still empty
  p.Click(IDC_CWID);
  Ticks(2);  // "-", "1"
  ASSERT_EQ(K().ElementState, "1");
  // A buffer takes the unit in effect when it is refilled, so the 48 already written stay at the
  // carrier and this one, at index 48, holds the mark.
  p.waveOut.ReturnBuffers(1);
  p.dialog.DispatchAll();
  p.Click(IDC_CWID);  // off: carrier again
  p.waveOut.ReturnBuffers(1);
  p.dialog.DispatchAll();

  ToneState ref;
  InitToneState(ref);
  ref.shift = 100;
  std::vector<std::uint8_t> b(BUFFER_BYTES);
  // One reference state goes through all 50 fills in the order written: 48 at the carrier, one
  // mark, one carrier.
  for (int k = 0; k < 48; ++k) {
    FillToneBuffer(ref, "", b.data(), 1000);
    ASSERT_EQ(p.waveOut.written[k], b) << k;
  }
  FillToneBuffer(ref, "1", b.data(), 1000);
  EXPECT_EQ(p.waveOut.written[48], b);
  FillToneBuffer(ref, "-", b.data(), 1000);
  EXPECT_EQ(p.waveOut.written[49], b);
}

TEST_F(IdTimersTest, ClosingWithIdentificationOnKillsBothTimersAndTheNextRunStartsOff) {
  Start();
  p.Click(IDC_CWID);
  p.Send(WM_SYSCOMMAND, SC_CLOSE);
  EXPECT_TRUE(p.dialog.timers.empty());
  TestProgram next;
  next.StartWith(TestProgram::Defaults());
  EXPECT_EQ(next.program.keyer.IdEnabled, -1);
  EXPECT_TRUE(next.dialog.timers.empty());
}

}  // namespace
}  // namespace sonvex::testing
