// The keying lines over a whole run on the in-memory platform, with the calls
// of the sound device, the serial port and the files merged into one log:
// the lines go on only after the 48 headers are prepared, stay on through
// the close with the tone on, and go down after the settings file is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/program_fixture.h"

namespace sonvex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct MergedLog {
  explicit MergedLog(testing::TestProgram& t) : t_(t), wave_(t.waveOut.calls.size()) {
    t.serial.onCall = [this](const std::string& line) {
      Flush();
      lines.push_back("serial " + line);
      if (onSerial) onSerial(line);
    };
    t.files.onReplace = [this](const std::string& name) {
      Flush();
      lines.push_back("replace " + name);
    };
  }
  void Flush() {
    for (; wave_ < t_.waveOut.calls.size(); ++wave_) lines.push_back("wave " + t_.waveOut.calls[wave_].name);
  }
  std::size_t Index(const std::string& line) const {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }
  std::vector<std::string> After(const std::string& line) const {
    return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(Index(line) + 1, lines.size())), lines.end()};
  }

  std::vector<std::string> lines;
  std::function<void(const std::string&)> onSerial;

 private:
  testing::TestProgram& t_;
  std::size_t wave_;
};

const std::vector<std::string> kLinesDownAndClose = {
    "serial GetCommState(1) = {DTR 2, RTS 1}", "serial SetCommState(1, {DTR 0, RTS 1})",
    "serial GetCommState(1) = {DTR 0, RTS 1}", "serial SetCommState(1, {DTR 0, RTS 0})",
    "serial CloseHandle(1)"};

// Turn On, then Escape while the tone plays: the whole run through Run().
TEST(ProgramEnd, LinesGoOnAfterTheHeadersStayOnThroughTheCloseAndGoDownLast) {
  testing::TestProgram t;
  t.serial.AddPort("COM0");  // the default ComportNumber
  MergedLog log(t);
  log.onSerial = [&](const std::string& line) {
    const WPARAM command = line.starts_with("CreateFileA") ? IDC_ONOFF
                         : line == "SetCommState(1, {DTR 2, RTS 1})" ? IDCANCEL
                                                                     : 0;
    if (command != 0) t.dialog.PostMessage(t.program.controlWindow, WM_COMMAND, command, 0);
  };
  EXPECT_EQ(t.program.Run(), 0);
  log.Flush();
  EXPECT_FALSE(t.dialog.IsWindow(t.program.controlWindow));

  const std::size_t raise = log.Index("serial SetCommState(1, {DTR 2, RTS 0})");
  ASSERT_LT(raise, log.lines.size());
  const std::vector<std::string> before(log.lines.begin(), log.lines.begin() + static_cast<std::ptrdiff_t>(raise));
  EXPECT_EQ(std::count(before.begin(), before.end(), "wave prepare"), 48);
  EXPECT_EQ(log.lines[raise - 2], "wave prepare");  // the last header, then the DTR pass's read
  EXPECT_EQ(std::count(before.begin(), before.end(), "wave write"), 0);

  // From the raise to the file, the lines are never touched again: the close
  // with the tone on leaves them as they are.
  const std::size_t saved = log.Index("replace sonvex_prefs.set");
  ASSERT_LT(saved, log.lines.size());
  EXPECT_GT(saved, log.Index("wave unprepare"));
  for (std::size_t i = raise + 3; i < saved; ++i) EXPECT_FALSE(log.lines[i].starts_with("serial ")) << log.lines[i];
  EXPECT_EQ(log.After("replace sonvex_prefs.set"), kLinesDownAndClose);
  EXPECT_EQ(t.serial.Find("COM0")->openHandles, 0);
}

TEST(ProgramEnd, EscapeWithTheToneOffLowersTheLinesAfterTheFileToo) {
  testing::TestProgram t;
  t.serial.AddPort("COM0");
  MergedLog log(t);
  log.onSerial = [&](const std::string& line) {
    if (line.starts_with("CreateFileA")) t.dialog.PostMessage(t.program.controlWindow, WM_COMMAND, IDCANCEL, 0);
  };
  EXPECT_EQ(t.program.Run(), 0);
  log.Flush();
  EXPECT_THAT(log.After("replace sonvex_prefs.set"),
              ElementsAre("serial GetCommState(1) = {DTR 0, RTS 0}", "serial SetCommState(1, {DTR 0, RTS 0})",
                          "serial GetCommState(1) = {DTR 0, RTS 0}", "serial SetCommState(1, {DTR 0, RTS 0})",
                          "serial CloseHandle(1)"));
}

// The end taken when the window cannot end on its own (the display gone, a
// second signal): the file as the window's end writes it, then the lines, once.
TEST(ProgramEnd, EndWithoutWindowWritesTheFileThenLowersTheLinesOnce) {
  testing::TestProgram t;
  t.StartWith(testing::TestProgram::Defaults("0"));
  t.program.controlWindow = t.window;
  t.Click(IDC_ONOFF);
  t.dialog.DispatchAll();
  MergedLog log(t);
  t.program.EndWithoutWindow();
  t.program.EndWithoutWindow();
  log.Flush();
  std::vector<std::string> expected = {"replace sonvex_prefs.set"};
  expected.insert(expected.end(), kLinesDownAndClose.begin(), kLinesDownAndClose.end());
  EXPECT_EQ(log.lines, expected);
}

// With the window already ended (and the file written), nothing is written again.
TEST(ProgramEnd, EndWithoutWindowAfterTheWindowEndedOnlyReleasesThePort) {
  testing::TestProgram t;
  t.StartWith(testing::TestProgram::Defaults("0"));
  t.program.controlWindow = t.window;
  t.Send(WM_COMMAND, IDCANCEL);
  ASSERT_FALSE(t.WindowAlive());
  MergedLog log(t);
  t.program.EndWithoutWindow();
  log.Flush();
  EXPECT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines.back(), "serial CloseHandle(1)");
  EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), "replace sonvex_prefs.set"), 0);
}

TEST(ProgramEnd, NoPortMeansNoSerialCallsAtTheEnd) {
  testing::TestProgram t;  // no device named COM0
  MergedLog log(t);
  log.onSerial = [&](const std::string& line) {
    if (line.starts_with("CreateFileA")) t.dialog.PostMessage(t.program.controlWindow, WM_COMMAND, IDCANCEL, 0);
  };
  EXPECT_EQ(t.program.Run(), 0);
  log.Flush();
  EXPECT_THAT(log.After("replace sonvex_prefs.set"), IsEmpty());
}

}  // namespace
}  // namespace sonvex
