// The control window's handler, driven message by message.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/program_fixture.h"

namespace sonvex::testing {
namespace {

// Start runs with no settings file and no COM port, so the defaults apply and the port open fails.
// The whole log is compared, so an extra, missing or reordered call fails the test: each bar gets
// its range before its position, and the failure box comes before the window is shown.
TEST(ControlWindowInit, StepsRunInOrderWithTheDefaultReadOuts) {
  TestProgram p;
  p.Start();
  const std::vector<std::string> expected = {
      "CreateDialogWindow",
      "SetWindowText 0 Sonvex",
      "SetScrollRange 1003 0 100",
      "SetScrollPos 1003 90 redraw",
      "SetWindowText 1004 -10dB",
      "SetScrollRange 1000 500 1500",
      "SetScrollPos 1000 1000 redraw",
      "SetWindowText 1001 1000Hz",
      "MessageBox Comport: Failure to open comport",
      "ShowWindow",
  };
  EXPECT_EQ(p.dialog.log, expected);
  // 16 is MB_OK with MB_ICONHAND. The at() calls throw on an empty list, so a missing box or
  // serial call fails here instead of reading past the end.
  EXPECT_EQ(p.dialog.boxes.at(0).style, 16u);
  EXPECT_EQ(p.serial.calls.at(0), "CreateFileA(\"COM0\") = INVALID_HANDLE_VALUE");
  // Position 90 means 90 - 100 = -10 dB, and 32767 * 10^(-10/20) = 10361.8, which rounds to 10362.
  EXPECT_EQ(p.program.tone.amplitudePeak, 10362);
  EXPECT_EQ(p.program.keyer.IdEnabled, -1);
  EXPECT_EQ(p.program.keyer.IdIntervalMs, 1000);
  EXPECT_EQ(p.program.keyer.DotLengthMs, 100);
  EXPECT_EQ(p.program.keyer.IdMessage.size(), 62u);
  EXPECT_EQ(p.ScrollPos(IDC_FREQUENCY), 1000);
  EXPECT_EQ(p.ScrollPos(IDC_AMPLITUDE), 90);
  EXPECT_TRUE(p.dialog.Find(p.window)->visible);
  EXPECT_EQ(p.program.frequencyBar, p.Control(IDC_FREQUENCY));
  EXPECT_EQ(p.program.amplitudeBar, p.Control(IDC_AMPLITUDE));
}

// A port that opens must not be left keyed: DTR and RTS both read low before anything is clicked.
TEST(ControlWindowInit, AWorkingPortStartsWithBothLinesOffAndNoBox) {
  TestProgram p;
  p.StartWith(TestProgram::Defaults("7"));
  EXPECT_TRUE(p.dialog.boxes.empty());
  EXPECT_FALSE(p.serial.Dtr("COM7"));
  EXPECT_FALSE(p.serial.Rts("COM7"));
}

// The bar runs from 500 to 1500, but a setting of 2000 is used as it stands until the first
// scroll. One line left then gives 1999.9, which the range check brings down to 1500, so the tone
// drops by 500 Hz in a single step.
TEST(ControlWindowInit, AFrequencyOutsideTheBarStaysInEffect) {
  TestProgram p;
  Settings s = TestProgram::Defaults();
  s.LowFrequency = "2000";
  p.StartWith(s);
  EXPECT_EQ(p.Text(IDC_FREQUENCY_LABEL), "2000Hz");
  EXPECT_EQ(p.program.tone.baseFrequency, 2000.0f);
  EXPECT_EQ(p.ScrollPos(IDC_FREQUENCY), 1500);  // the bar shows its nearer end
  p.Scroll(IDC_FREQUENCY, SB_LINELEFT);
  // A value set by scrolling keeps its decimal point even when whole ("1500."), while the read-out
  // made at the start has none ("2000Hz").
  EXPECT_EQ(p.Text(IDC_FREQUENCY_LABEL), "1500.Hz");
  EXPECT_EQ(p.program.tone.baseFrequency, 1500.0f);
}

// One scroll sequence and the state it must leave. The stored value is compared exactly as a
// float, while the thumb is that value rounded to a whole number: 999.9 puts it at 1000.
struct ScrollCase {
  const char* name;
  int bar;
  float start;
  std::vector<std::pair<int, int>> steps;  // code, thumb position
  float stored;
  const char* readout;
  int thumb;
  std::int32_t peak;  // amplitude cases only; -1 otherwise
};

// The case's name, so test names read the same in every build.
void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class ScrollTest : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ScrollTest, ValueReadOutThumbAndPeak) {
  const ScrollCase& c = GetParam();
  TestProgram p;
  p.StartWith(TestProgram::Defaults());
  // The start value goes straight into the tone, past the handler, so the label and thumb still
  // show the defaults. A case therefore needs at least one step before its read-out and thumb mean
  // anything.
  if (c.bar == IDC_FREQUENCY)
    p.program.tone.baseFrequency = c.start;
  else
    p.program.tone.amplitudePosition = c.start;
  for (auto [code, pos] : c.steps) p.Scroll(c.bar, code, pos);
  if (c.bar == IDC_FREQUENCY) {
    EXPECT_EQ(p.program.tone.baseFrequency, c.stored);
    EXPECT_EQ(p.Text(IDC_FREQUENCY_LABEL), c.readout);
    // The missing point is what proves this: a rewrite of the same value would read "-10.dB", as
    // the AmpEndScroll case shows. The frequency label below works the same way with "1000Hz".
    EXPECT_EQ(p.Text(IDC_AMPLITUDE_LABEL), "-10dB");  // the other read-out is left alone
  } else {
    EXPECT_EQ(p.program.tone.amplitudePosition, c.stored);
    EXPECT_EQ(p.Text(IDC_AMPLITUDE_LABEL), c.readout);
    EXPECT_EQ(p.program.tone.amplitudePeak, c.peak);
    EXPECT_EQ(p.Text(IDC_FREQUENCY_LABEL), "1000Hz");
  }
  EXPECT_EQ(p.ScrollPos(c.bar), c.thumb);
}

// The thumb position is 0 throughout, which is harmless because the line, page and end codes do
// not use it. Thumb cases spell out their steps instead.
std::vector<std::pair<int, int>> Times(int n, int code) { return std::vector<std::pair<int, int>>(n, {code, 0}); }

// Lines move by 0.1 and pages by 1, and float rounding adds up. Near 1000 a float moves in steps
// of 2^-14, so each line adds 0.0999756 and ten give 1000.99976, not 1001. Likewise a hundred
// lines from 90 stop at 99.99985, read as "-0.dB", and the 101st passes 100 and is held there.
// Thumb position 65535 must end at 1500: read as a signed word it would be -1 and end at 500.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollTest,
    ::testing::Values(
        ScrollCase{"LineRight", IDC_FREQUENCY, 1000, Times(1, SB_LINERIGHT), 1000.1f, "1000.1Hz", 1000, -1},
        ScrollCase{"LineLeft", IDC_FREQUENCY, 1000, Times(1, SB_LINELEFT), 999.9f, "999.9Hz", 1000, -1},
        ScrollCase{"TenLinesRight", IDC_FREQUENCY, 1000, Times(10, SB_LINERIGHT), 1000.99976f, "1001.Hz", 1001, -1},
        ScrollCase{"PageRight", IDC_FREQUENCY, 1000, Times(1, SB_PAGERIGHT), 1001.0f, "1001.Hz", 1001, -1},
        ScrollCase{"PageLeft", IDC_FREQUENCY, 1000, Times(1, SB_PAGELEFT), 999.0f, "999.Hz", 999, -1},
        ScrollCase{"LineLeftAtLowerBound", IDC_FREQUENCY, 500, Times(1, SB_LINELEFT), 500.0f, "500.Hz", 500, -1},
        ScrollCase{"PageRightAtUpperBound", IDC_FREQUENCY, 1500, Times(1, SB_PAGERIGHT), 1500.0f, "1500.Hz", 1500, -1},
        ScrollCase{"Thumb1234", IDC_FREQUENCY, 1000, {{SB_THUMBTRACK, 1234}}, 1234.0f, "1234.Hz", 1234, -1},
        ScrollCase{"ThumbBelowRangeHeld", IDC_FREQUENCY, 1000, {{SB_THUMBTRACK, 3}}, 500.0f, "500.Hz", 500, -1},
        ScrollCase{"ThumbHighWordUnsigned", IDC_FREQUENCY, 1000, {{SB_THUMBTRACK, 65535}}, 1500.0f, "1500.Hz", 1500, -1},
        ScrollCase{"EndScrollRewritesTheSame", IDC_FREQUENCY, 1000, Times(1, SB_ENDSCROLL), 1000.0f, "1000.Hz", 1000, -1},
        ScrollCase{"AmpLineRightAtTop", IDC_AMPLITUDE, 100, Times(1, SB_LINERIGHT), 100.0f, "0.dB", 100, 32767},
        ScrollCase{"AmpLineLeftAtBottom", IDC_AMPLITUDE, 0, Times(1, SB_LINELEFT), 0.0f, "-100.dB", 0, 0},
        ScrollCase{"AmpHundredLinesRight", IDC_AMPLITUDE, 90, Times(100, SB_LINERIGHT), 99.99985f, "-0.dB", 100,
                   AmplitudePeakFromPosition(99.99985f)},
        ScrollCase{"AmpHundredOneLinesRight", IDC_AMPLITUDE, 90, Times(101, SB_LINERIGHT), 100.0f, "0.dB", 100, 32767},
        ScrollCase{"AmpLineLeftFrom100", IDC_AMPLITUDE, 100, Times(1, SB_LINELEFT), 99.9f, "-0.1dB", 100,
                   AmplitudePeakFromPosition(99.9f)},
        ScrollCase{"AmpPageLeft", IDC_AMPLITUDE, 90, Times(1, SB_PAGELEFT), 89.0f, "-11.dB", 89,
                   AmplitudePeakFromPosition(89.0f)},
        ScrollCase{"AmpThumb", IDC_AMPLITUDE, 90, {{SB_THUMBTRACK, 40}}, 40.0f, "-60.dB", 40, 33},
        ScrollCase{"AmpEndScroll", IDC_AMPLITUDE, 90, Times(1, SB_ENDSCROLL), 90.0f, "-10.dB", 90, 10362}),
    [](const auto& param) { return std::string(param.param.name); });

// One sender is a real control that is not a bar, the other a handle that matches neither bar. The
// log shows that no label or thumb was touched; the frequency is checked too, since it could
// change without a log entry.
TEST(ControlWindowScroll, AScrollFromAnUnknownControlDoesNothing) {
  TestProgram p;
  p.StartWith(TestProgram::Defaults());
  const auto logSize = p.dialog.log.size();
  p.Send(WM_HSCROLL, SB_LINERIGHT, p.Control(IDC_ONOFF));
  p.Send(WM_HSCROLL, SB_LINERIGHT, 0x7777);
  EXPECT_EQ(p.dialog.log.size(), logSize);
  EXPECT_EQ(p.program.tone.baseFrequency, 1000.0f);
}

TEST(ControlWindowClose, EscapeWithTheToneOffEndsAtOnceAndWritesTheSettings) {
  TestProgram p;
  p.Start();
  p.Click(IDC_CWID);  // identification on: both timers run
  // Without two running timers here, the later check that none are left would pass for nothing.
  ASSERT_EQ(p.dialog.timers.size(), 2u);
  bool timersStoppedBeforeWrite = false;
  // The hook looks at the timers at the moment the file is replaced. The flag starts false, so the
  // test also fails if no file is written.
  p.files.onReplace = [&](const std::string&) { timersStoppedBeforeWrite = p.dialog.timers.empty(); };
  p.Send(WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(p.WindowAlive());
  EXPECT_TRUE(timersStoppedBeforeWrite);
  ASSERT_NE(p.files.Content(SETTINGS_FILE_NAME), nullptr);
  EXPECT_EQ(p.files.Content(SETTINGS_FILE_NAME)->size(), 352u);
  // The kills come in order, timer 0 then timer 1, and the window got one WM_DESTROY.
  auto rest = std::find(p.dialog.log.begin(), p.dialog.log.end(), "DestroyWindow");
  ASSERT_NE(rest, p.dialog.log.end());
  EXPECT_EQ(*(rest + 1), "KillTimer 0");
  EXPECT_EQ(*(rest + 2), "KillTimer 1");
  EXPECT_EQ(p.dialog.destroyedMessages.size(), 1u);
}

// SC_CLOSE ends the window inside the Send, whereas WM_CLOSE just queues a command, so the window
// lives until the queue is dispatched.
TEST(ControlWindowClose, CloseBoxAndOutsideCloseTakeTheSamePath) {
  for (UINT msg : {WM_SYSCOMMAND, WM_CLOSE}) {
    TestProgram p;
    p.Start();
    if (msg == WM_SYSCOMMAND) {
      EXPECT_EQ(p.Send(WM_SYSCOMMAND, SC_CLOSE), 0);
    } else {
      p.Send(WM_CLOSE);            // the default processing posts IDCANCEL
      EXPECT_TRUE(p.WindowAlive());
      p.dialog.DispatchAll();
    }
    EXPECT_FALSE(p.WindowAlive()) << msg;
    EXPECT_NE(p.files.Content(SETTINGS_FILE_NAME), nullptr) << msg;
  }
}

TEST(ControlWindowClose, OtherSystemCommandsGetNoWork) {
  TestProgram p;
  p.Start();
  const auto logSize = p.dialog.log.size();
  EXPECT_EQ(p.Send(WM_SYSCOMMAND, 0xF010 /* move */), 0);
  // The match is exact: SC_CLOSE + 1 is not taken as a close, though masking off the low four bits
  // would make the two equal.
  EXPECT_EQ(p.Send(WM_SYSCOMMAND, SC_CLOSE + 1), 0);
  EXPECT_TRUE(p.WindowAlive());
  EXPECT_EQ(p.dialog.log.size(), logSize);

  // SC_CLOSE in the low word only is no close request: with the tone on, the
  // handler neither stops it nor claims the message. (The platform's own
  // default processing is left out: the handler is called directly.)
  TestProgram q;
  q.StartWith(TestProgram::Defaults());
  q.Click(IDC_ONOFF);
  q.dialog.DispatchAll();
  // The device must be open here, or the unchanged call count and stop flag below would prove
  // nothing.
  ASSERT_NE(q.program.audio.deviceHandle, 0u);
  const auto calls = q.waveOut.calls.size();
  // 0x1F060 has 0xF060, the value of SC_CLOSE, in its low word, so a comparison cut to 16 bits
  // would wrongly start a close.
  EXPECT_EQ(q.program.ControlWindowHandler(q.window, WM_SYSCOMMAND, 0x1F060, 0), 0);
  EXPECT_EQ(q.waveOut.calls.size(), calls);
  EXPECT_EQ(q.program.audio.stopRequested, 0);
  EXPECT_EQ(q.program.audio.exitRequested, 0);
  EXPECT_EQ(q.program.ControlWindowHandler(q.window, WM_SYSCOMMAND, SC_CLOSE, 0), 1);  // the exact one does
  EXPECT_EQ(q.program.audio.exitRequested, 1);
}

// With the device open, Escape just asks for the end. The window stays and no file is written
// until the queued messages are dispatched; then both happen. DTR and RTS are still high after the
// window has gone, so this path does not lower them.
TEST(ControlWindowClose, EscapeWithTheToneOnLowersNothingAndEndsAfterTheDeviceClosed) {
  TestProgram p;
  p.StartWith(TestProgram::Defaults());
  p.Click(IDC_ONOFF);
  p.dialog.DispatchAll();
  p.Send(WM_COMMAND, IDCANCEL, 0);
  EXPECT_TRUE(p.WindowAlive());
  EXPECT_EQ(p.files.Content(SETTINGS_FILE_NAME), nullptr);
  p.dialog.DispatchAll();
  EXPECT_FALSE(p.WindowAlive());
  EXPECT_TRUE(p.serial.Dtr("COM3"));
  EXPECT_TRUE(p.serial.Rts("COM3"));
  EXPECT_NE(p.files.Content(SETTINGS_FILE_NAME), nullptr);
}

TEST(ControlWindowClose, AFileHeldAtStartIsNotWrittenAtExit) {
  const std::string user = "\"K1ABC\"\r\n\"700\"\r\n\"800\"\r\n";
  TestProgram p;
  p.files.files[SETTINGS_FILE_NAME] = user;
  p.files.heldElsewhere.insert(SETTINGS_FILE_NAME);
  p.Start();
  EXPECT_EQ(p.program.settings.Callsign, "nocall");  // the defaults apply for the run
  EXPECT_EQ(p.Text(IDC_FREQUENCY_LABEL), "1000Hz");
  // The hold is lifted before the exit, so a write would now succeed. The file stays untouched
  // because of what happened at the start, which keeps the defaults from replacing the user's
  // values.
  p.files.heldElsewhere.clear();
  p.Send(WM_COMMAND, IDCANCEL, 0);
  EXPECT_FALSE(p.WindowAlive());
  EXPECT_TRUE(p.files.replaces.empty());
  EXPECT_EQ(*p.files.Content(SETTINGS_FILE_NAME), user);
}

// The page right moves the tone to 1001 Hz, yet the file must match the settings the program
// started with, including the callsign in lower case.
TEST(ControlWindowClose, SettingsAreWrittenBackAsReadNotAsScrolled) {
  TestProgram p;
  Settings s = TestProgram::Defaults();
  s.Callsign = "k1abc";
  p.StartWith(s);
  p.Scroll(IDC_FREQUENCY, SB_PAGERIGHT);
  p.Send(WM_SYSCOMMAND, SC_CLOSE);
  ASSERT_NE(p.files.Content(SETTINGS_FILE_NAME), nullptr);
  EXPECT_EQ(*p.files.Content(SETTINGS_FILE_NAME), SettingsFileContent(s));
}

TEST(ControlWindowHandler, UnknownMessagesAndCommandsDoNothing) {
  TestProgram p;
  p.Start();
  const auto logSize = p.dialog.log.size();
  for (UINT msg : {0x0200u /* mouse */, 0x000Fu /* paint */, WM_SIZE, 0x7FFFu})
    EXPECT_EQ(p.Send(msg, 123, 456), 0);
  p.Send(WM_COMMAND, MAKEWPARAM(999, 0), 0);
  p.Send(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);  // Enter on "cwid"
  // The zero results prove little, since a handled SC_CLOSE also returns 0 through Send. The
  // unchanged log and the living window are the real evidence.
  EXPECT_EQ(p.dialog.log.size(), logSize);
  EXPECT_TRUE(p.WindowAlive());
}

}  // namespace
}  // namespace sonvex::testing
