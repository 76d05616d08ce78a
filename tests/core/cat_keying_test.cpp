// A radio keyed by CAT command where ComportNumber names one: how the value
// reads, and a whole run on the in-memory platform with the radio's calls
// merged with the sound device's and the files' into one log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "platform/memory/memory_ptt.h"
#include "support/program_fixture.h"
#include "serial/keying_port.h"

namespace sonvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = CatValue::Kind;

struct ValueCase {
  std::string value;
  Kind kind;
  CatTarget target;        // for a radio
  std::string problem{};   // a part of the detail, for a malformed one
};

// The kind, then the value with each character other than a letter or digit
// as "_": a stable test name, where the default would print the case's bytes.
std::string CaseName(const ValueCase& c) {
  std::string name = c.kind == Kind::SerialPort ? "Port_" : c.kind == Kind::Radio ? "Radio_" : "Malformed_";
  for (char ch : c.value) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return c.value.empty() ? name + "Empty" : name;
}
void PrintTo(const ValueCase& c, std::ostream* os) { *os << CaseName(c); }

class CatValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(CatValueTest, ReadsAsItsKind) {
  const ValueCase& c = GetParam();
  const CatValue v = ParseCatValue(c.value);
  EXPECT_EQ(v.kind, c.kind) << c.value;
  if (c.kind == Kind::Radio) {
    EXPECT_EQ(v.target, c.target) << c.value;
  }
  if (c.kind == Kind::Malformed) {
    EXPECT_THAT(v.problem, HasSubstr(c.problem)) << c.value;
    EXPECT_THAT(v.problem, HasSubstr("hamlib:MODEL:DEVICE[:BAUD]")) << c.value;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, CatValueTest,
    ::testing::Values(
        // Every value that named a port before still does.
        ValueCase{"0", Kind::SerialPort, {}}, ValueCase{"3", Kind::SerialPort, {}},
        ValueCase{"/dev/sonvex-test-tty", Kind::SerialPort, {}}, ValueCase{"", Kind::SerialPort, {}},
        ValueCase{"rigctldx", Kind::SerialPort, {}}, ValueCase{"hamlib", Kind::SerialPort, {}},
        // The daemon, on this computer by default.
        ValueCase{"rigctld", Kind::Radio, {true, 0, "localhost:4532", 0}},
        ValueCase{"RIGCTLD", Kind::Radio, {true, 0, "localhost:4532", 0}},
        ValueCase{"rigctld:shack.local:4533", Kind::Radio, {true, 0, "shack.local:4533", 0}},
        ValueCase{"rigctld:127.0.0.1", Kind::Radio, {true, 0, "127.0.0.1:4532", 0}},
        ValueCase{"rigctld:[::1]:4534", Kind::Radio, {true, 0, "[::1]:4534", 0}},
        ValueCase{"rigctld:[::1]", Kind::Radio, {true, 0, "[::1]:4532", 0}},
        // The radio itself; a baud rate only after a device path, whose own
        // colons stay in it.
        ValueCase{"hamlib:3073:/dev/serial/by-id/usb-Icom_IC-7300-if00:19200", Kind::Radio,
                  {false, 3073, "/dev/serial/by-id/usb-Icom_IC-7300-if00", 19200}},
        ValueCase{"hamlib:1:/dev/pts/3", Kind::Radio, {false, 1, "/dev/pts/3", 0}},
        ValueCase{"Hamlib:1035:/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", Kind::Radio,
                  {false, 1035, "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 0}},
        ValueCase{"hamlib:2:localhost:4532", Kind::Radio, {false, 2, "localhost:4532", 0}},
        // Radio values that cannot be used.
        ValueCase{"rigctld:", Kind::Malformed, {}, "names no host"},
        ValueCase{"rigctld:host:", Kind::Malformed, {}, "no port number"},
        ValueCase{"rigctld:host:0", Kind::Malformed, {}, "from 1 to 65535"},
        ValueCase{"rigctld:host:65536", Kind::Malformed, {}, "from 1 to 65535"},
        ValueCase{"rigctld:host:45x", Kind::Malformed, {}, "from 1 to 65535"},
        ValueCase{"rigctld:::1", Kind::Malformed, {}, "in brackets"},
        ValueCase{"rigctld:[::1", Kind::Malformed, {}, "no ]"},
        ValueCase{"rigctld:my host:4532", Kind::Malformed, {}, "blank"},
        ValueCase{"hamlib:", Kind::Malformed, {}, "no device"},
        ValueCase{"hamlib:3073", Kind::Malformed, {}, "no device"},
        ValueCase{"hamlib:3073:", Kind::Malformed, {}, "no device"},
        ValueCase{"hamlib:IC7300:/dev/sonvex-test-tty", Kind::Malformed, {}, "no model number"},
        ValueCase{"hamlib:0:/dev/sonvex-test-tty", Kind::Malformed, {}, "no model number"},
        ValueCase{"hamlib:3073::19200", Kind::Malformed, {}, "no device"},
        ValueCase{"hamlib:3073:/dev/sonvex-test-tty:0", Kind::Malformed, {}, "baud rate"},
        ValueCase{"hamlib:3073:/dev/tty\nUSB0", Kind::Malformed, {}, "/dev/tty\\x0AUSB0"}),
    [](const auto& p) { return CaseName(p.param); });

struct MergedLog {
  explicit MergedLog(testing::TestProgram& t, MemoryPtt& radio) : t_(t), wave_(t.waveOut.calls.size()) {
    radio.onCall = [this](const std::string& line) {
      Flush();
      lines.push_back("radio " + line);
      if (onRadio) onRadio(line);
    };
    t.files.onReplace = [this](const std::string& name) {
      Flush();
      lines.push_back("replace " + name);
    };
  }
  void Flush() {
    for (; wave_ < t_.waveOut.calls.size(); ++wave_) lines.push_back("wave " + t_.waveOut.calls[wave_].name);
  }
  std::size_t Index(const std::string& line, std::size_t from = 0) const {
    return static_cast<std::size_t>(std::find(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end(), line) -
                                    lines.begin());
  }
  std::vector<std::string> lines;
  std::function<void(const std::string&)> onRadio;

 private:
  testing::TestProgram& t_;
  std::size_t wave_;
};

// The test program over a radio of its own.
struct RadioProgram {
  explicit RadioProgram(const std::string& comport) {
    program.settings = testing::TestProgram::Defaults(comport);
    // For Run(), which reads the file.
    t.files.files["sonvex_prefs.set"] =
        "\"nocall\"\r\n\"1000\"\r\n\"1100\"\r\n\"1000\"\r\n\"100\"\r\n\"" + comport + "\"\r\n";
  }
  void Start() {
    t.window = program.controlWindow = CreateControlWindow(t.dialog);
    RunControlWindow(t.dialog, t.window, program.Handler());
  }
  void Click(int id) {
    t.dialog.SendMessage(t.window, WM_COMMAND, MAKEWPARAM(static_cast<std::uint16_t>(id), 0), t.Control(id));
  }
  const std::vector<std::string>& serial() const { return t.serial.calls; }
  testing::TestProgram t;
  MemoryPtt radio{t.dialog};
  Program program{t.dialog, t.waveOut, t.serial, radio, t.files};
};

// Turn On, then Escape while the tone plays, through Run(): PTT goes as the
// lines would, and off as the very last act.
TEST(CatKeying, PttGoesOnAfterTheHeadersStaysOnThroughTheCloseAndGoesOffLast) {
  RadioProgram r("rigctld");
  MergedLog log(r.t, r.radio);
  log.onRadio = [&](const std::string& line) {
    const WPARAM command = line == "SetPtt(0)" ? IDC_ONOFF : line == "SetPtt(1)" ? IDCANCEL : 0;
    if (command != 0) r.t.dialog.PostMessage(r.program.controlWindow, WM_COMMAND, command, 0);
  };
  EXPECT_EQ(r.program.Run(), 0);
  log.Flush();
  EXPECT_EQ(r.radio.target, (CatTarget{true, 0, "localhost:4532", 0}));
  EXPECT_EQ(r.radio.window, r.program.controlWindow);
  EXPECT_THAT(r.serial(), IsEmpty());

  // The open, then PTT off at once, before the window shows.
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "radio Open(rigctld at localhost:4532)");
  EXPECT_EQ(log.lines[1], "radio SetPtt(0)");
  // On right after the 48th prepare, before any buffer is written.
  const std::size_t on = log.Index("radio SetPtt(1)");
  ASSERT_LT(on, log.lines.size());
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.begin() + static_cast<std::ptrdiff_t>(on), "wave prepare"), 48);
  EXPECT_EQ(log.lines[on - 1], "wave prepare");
  // Nothing more for the radio until the file is written; then the off.
  const std::size_t saved = log.Index("replace sonvex_prefs.set");
  ASSERT_LT(saved, log.lines.size());
  EXPECT_GT(saved, log.Index("wave unprepare"));
  for (std::size_t i = on + 1; i < saved; ++i) EXPECT_FALSE(log.lines[i].starts_with("radio ")) << log.lines[i];
  EXPECT_THAT(std::vector<std::string>(log.lines.begin() + static_cast<std::ptrdiff_t>(saved) + 1, log.lines.end()),
              ElementsAre("radio Close(1800ms)"));
  EXPECT_FALSE(r.radio.ptt);
  EXPECT_TRUE(r.t.dialog.boxes.empty());
}

TEST(CatKeying, TurnOffLowersPttRightAfterTheReset) {
  RadioProgram r("rigctld");
  r.Start();
  r.Click(IDC_ONOFF);
  r.t.dialog.DispatchAll();
  ASSERT_TRUE(r.radio.ptt);
  MergedLog log(r.t, r.radio);
  r.Click(IDC_ONOFF);
  log.Flush();
  EXPECT_THAT(log.lines, ElementsAre("wave reset", "radio SetPtt(0)"));
  r.t.dialog.DispatchAll();
  EXPECT_EQ(r.t.Text(IDC_ONOFF), "Turn On");
  EXPECT_FALSE(r.radio.ptt);
}

// The end taken without the window (the display gone, a second signal):
// the file, then PTT off, once.
TEST(CatKeying, EndWithoutWindowWritesTheFileThenClosesTheRadioOnce) {
  RadioProgram r("rigctld");
  r.Start();
  r.Click(IDC_ONOFF);
  r.t.dialog.DispatchAll();
  MergedLog log(r.t, r.radio);
  r.program.EndWithoutWindow();
  r.program.EndWithoutWindow();
  log.Flush();
  EXPECT_THAT(log.lines, ElementsAre("replace sonvex_prefs.set", "radio Close(1800ms)"));
}

void ExpectOneBox(const MemoryDialog& dialog, const std::string& text, UINT style, const std::string& detail) {
  ASSERT_EQ(dialog.boxes.size(), 1u);
  EXPECT_EQ(dialog.boxes[0].text, text);
  EXPECT_EQ(dialog.boxes[0].caption, "Comport");
  EXPECT_EQ(dialog.boxes[0].style, style);
  EXPECT_EQ(dialog.boxes[0].detail, detail);
}

TEST(CatKeying, AFailedOpenGetsTheComportBoxWithItsDetailAndNoKeyingAfter) {
  RadioProgram r("hamlib:3073:/dev/sonvex-test-tty:19200");
  r.radio.error = "radio model 3073 at /dev/sonvex-test-tty, 19200 baud does not answer.";
  r.Start();
  EXPECT_EQ(r.radio.target, (CatTarget{false, 3073, "/dev/sonvex-test-tty", 19200}));
  EXPECT_TRUE(r.t.dialog.boxes.empty());  // the window goes on while the radio is asked
  r.radio.Report(PTT_OPEN_FAILED);
  r.t.dialog.DispatchAll();
  ExpectOneBox(r.t.dialog, "Failure to open comport", MB_OK | MB_ICONHAND, r.radio.error);
  const std::size_t calls = r.radio.calls.size();
  r.Click(IDC_ONOFF);  // the tone works without the radio
  r.t.dialog.DispatchAll();
  EXPECT_NE(r.program.audio.deviceHandle, 0u);
  r.radio.Report(PTT_LOST);  // late words from a radio given up on
  r.t.dialog.DispatchAll();
  r.Click(IDC_ONOFF);
  r.t.dialog.DispatchAll();
  r.program.EndWithoutWindow();
  EXPECT_EQ(r.radio.calls.size(), calls);
  EXPECT_EQ(r.t.dialog.boxes.size(), 1u);
}

TEST(CatKeying, ARadioThatStopsAnsweringGetsOneBoxAndTheToneGoesOn) {
  RadioProgram r("rigctld:127.0.0.1:4533");
  r.Start();
  r.Click(IDC_ONOFF);
  r.t.dialog.DispatchAll();
  r.radio.error = "rigctld at 127.0.0.1:4533 stopped answering.";
  for (int i = 0; i < 3; ++i) {
    r.radio.Report(PTT_LOST);
    r.t.dialog.DispatchAll();
  }
  ExpectOneBox(r.t.dialog, "The radio stopped answering", MB_OK | MB_ICONEXCLAMATION, r.radio.error);
  EXPECT_NE(r.program.audio.deviceHandle, 0u);
  EXPECT_EQ(r.t.waveOut.CountCalls("reset"), 0);
  // The radio is still asked: it may answer again.
  r.Click(IDC_ONOFF);
  EXPECT_EQ(r.radio.calls.back(), "SetPtt(0)");
  EXPECT_FALSE(r.radio.ptt);
}

// The first sound waits for the radio's acknowledged on, so a transmitter's
// switching time does not clip it; a radio that does not acknowledge holds
// it back by one bounded wait only.
TEST(CatKeying, TheFirstBuffersWaitForTheRadiosAcknowledgedOn) {
  struct Case {
    const char* name;
    bool acknowledged;  // else the wait's timer ends it
  };
  for (const Case c : {Case{"acknowledged", true}, Case{"silent radio", false}}) {
    SCOPED_TRACE(c.name);
    RadioProgram r("rigctld");
    r.radio.acknowledge = false;
    r.Start();
    r.Click(IDC_ONOFF);
    r.t.dialog.DispatchAll();
    EXPECT_EQ(r.t.waveOut.CountCalls("write"), 0);
    EXPECT_EQ(r.t.Text(IDC_ONOFF), "Turn On");
    ASSERT_EQ(r.t.dialog.timers.count(ID_TIMER_PTT), 1u);
    EXPECT_EQ(r.t.dialog.timers[ID_TIMER_PTT], PTT_WAIT_MS);
    // An acknowledgement of an earlier request starts nothing.
    r.radio.Report(PTT_KEYED, static_cast<LPARAM>(r.radio.requests - 1));
    r.t.dialog.DispatchAll();
    EXPECT_EQ(r.t.waveOut.CountCalls("write"), 0);
    if (c.acknowledged) {
      r.radio.Report(PTT_KEYED, static_cast<LPARAM>(r.radio.requests));
      r.t.dialog.DispatchAll();
    } else {
      r.t.dialog.FireTimer(r.t.window, ID_TIMER_PTT);
    }
    EXPECT_EQ(r.t.waveOut.CountCalls("write"), 48);
    EXPECT_EQ(r.t.Text(IDC_ONOFF), "Turn Off");
    EXPECT_EQ(r.t.dialog.timers.count(ID_TIMER_PTT), 0u);
    // A late tick or acknowledgement changes nothing.
    r.t.dialog.SendMessage(r.t.window, WM_TIMER, ID_TIMER_PTT, 0);
    r.radio.Report(PTT_KEYED, static_cast<LPARAM>(r.radio.requests));
    r.t.dialog.DispatchAll();
    EXPECT_EQ(r.t.waveOut.CountCalls("write"), 48);
  }
}

// Turn Off or Escape while the stream waits for the radio: it starts, then
// stops as it would have, and the program ends with the radio unkeyed.
TEST(CatKeying, AClickWhileTheSoundWaitsForTheRadioFindsTheStreamStarted) {
  for (const int command : {IDC_ONOFF, IDCANCEL}) {
    SCOPED_TRACE(command);
    RadioProgram r("rigctld");
    r.radio.acknowledge = false;
    r.Start();
    r.Click(IDC_ONOFF);
    r.t.dialog.DispatchAll();
    ASSERT_EQ(r.t.waveOut.CountCalls("write"), 0);
    r.t.Send(WM_COMMAND, static_cast<WPARAM>(command));
    r.t.dialog.DispatchAll();
    EXPECT_EQ(r.t.waveOut.CountCalls("write"), 48);
    EXPECT_EQ(r.t.waveOut.CountCalls("reset"), 1);
    EXPECT_EQ(r.t.dialog.timers.count(ID_TIMER_PTT), 0u);
    EXPECT_EQ(r.program.audio.deviceHandle, 0u);
    if (command == IDC_ONOFF) {
      EXPECT_EQ(r.t.Text(IDC_ONOFF), "Turn On");
    } else {
      EXPECT_FALSE(r.t.WindowAlive());
      r.program.EndWithoutWindow();  // the release, as after the window's end
    }
    EXPECT_FALSE(r.radio.ptt);
  }
}

// An off the radio did not confirm: its box naming the radio, and at the
// end one line on standard error.
TEST(CatKeying, AnUnconfirmedOffGetsItsBoxAndALineAtTheEnd) {
  RadioProgram r("hamlib:2031:/dev/sonvex-test-tty");
  r.radio.error = "radio model 2031 at /dev/sonvex-test-tty did not confirm push-to-talk off.";
  r.radio.closeResult = false;
  r.Start();
  r.radio.Report(PTT_UNCONFIRMED);
  r.t.dialog.DispatchAll();
  ExpectOneBox(r.t.dialog, "The radio may still be transmitting", MB_OK | MB_ICONHAND, r.radio.error);
  ::testing::internal::CaptureStderr();
  r.program.EndWithoutWindow();
  r.program.EndWithoutWindow();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "sonvex: the radio may still be transmitting: radio model 2031 at /dev/sonvex-test-tty did not confirm "
            "push-to-talk off\n");
}

TEST(CatKeying, AValueThatCannotBeUsedGetsTheBoxAtTheStartAndNoRadio) {
  RadioProgram r("hamlib:IC7300:/dev/sonvex-test-tty");
  r.Start();
  ASSERT_EQ(r.t.dialog.boxes.size(), 1u);
  EXPECT_EQ(r.t.dialog.boxes[0].text, "Failure to open comport");
  EXPECT_THAT(r.t.dialog.boxes[0].detail, HasSubstr("\"hamlib:IC7300:/dev/sonvex-test-tty\" has no model number"));
  EXPECT_THAT(r.t.dialog.boxes[0].detail, HasSubstr("rigctl -l"));
  r.Click(IDC_ONOFF);
  r.t.dialog.DispatchAll();
  r.program.EndWithoutWindow();
  EXPECT_THAT(r.radio.calls, IsEmpty());
  EXPECT_THAT(r.serial(), IsEmpty());
}

TEST(CatKeying, PortValuesStillOpenThePortAndNeverTheRadio) {
  for (const std::string value : {"3", "/dev/sonvex-test-tty", "rigctldx"}) {
    RadioProgram r(value);
    r.t.serial.AddPort("COM" + value);
    r.Start();
    EXPECT_THAT(r.radio.calls, IsEmpty()) << value;
    ASSERT_FALSE(r.serial().empty()) << value;
    EXPECT_EQ(r.serial()[0], "CreateFileA(\"COM" + value + "\") = 1") << value;
    EXPECT_TRUE(r.t.dialog.boxes.empty()) << value;
  }
}

// Without a radio service (the renderer, a build without one) a radio value
// gets the failure box and the run goes on.
TEST(CatKeying, AProgramWithoutARadioServiceShowsTheFailureBox) {
  testing::TestProgram t;
  t.program.settings = testing::TestProgram::Defaults("rigctld");
  t.StartWindow();
  t.dialog.DispatchAll();
  ASSERT_EQ(t.dialog.boxes.size(), 1u);
  EXPECT_EQ(t.dialog.boxes[0].text, "Failure to open comport");
  EXPECT_THAT(t.dialog.boxes[0].detail, HasSubstr("keys no radio"));
}

}  // namespace
}  // namespace sonvex
