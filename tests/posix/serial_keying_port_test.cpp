/*
 * Checks how a keying port is opened and how its DTR and RTS lines are switched, by comparing the
 * recorded sequence of serial calls as text. Most tests drive OpenKeyingPort and SetKeyingLines
 * against an in-memory serial service, while a mock dialog stands where the error box would
 * appear. The last tests use the termios service on pseudo-terminals, files and folders, and look
 * at the box's wording and at open descriptors. Several tests clear the recorded calls after
 * opening, so that the next comparison covers the line change alone.
 */
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/memory/memory_serial.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/termios_serial.h"
#include "serial/keying_port.h"
#include "support/posix_test_support.h"
#include "support/serial_test_support.h"

namespace sonvex {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::NiceMock;
using ::testing::Not;
using ::testing::Return;
using Lines = MemorySerial::Lines;

// Only the box matters here; every other call is allowed and ignored.
class MockDialog : public Dialog {
 public:
  MOCK_METHOD(bool, PostMessage, (HWND, UINT, WPARAM, LPARAM), (override));
  MOCK_METHOD(HWND, CreateDialogWindow, (const DialogTemplate&), (override));
  MOCK_METHOD(bool, SetWindowText, (HWND, std::string_view), (override));
  MOCK_METHOD(std::string, GetWindowText, (HWND), (override));
  MOCK_METHOD(HWND, GetDlgItem, (HWND, int), (override));
  MOCK_METHOD(int, GetDlgCtrlID, (HWND), (override));
  MOCK_METHOD(bool, SetScrollRange, (HWND, int, int, int, bool), (override));
  MOCK_METHOD(int, SetScrollPos, (HWND, int, int, bool), (override));
  MOCK_METHOD(LRESULT, SendMessage, (HWND, UINT, WPARAM, LPARAM), (override));
  MOCK_METHOD(bool, DestroyWindow, (HWND), (override));
  MOCK_METHOD(bool, IsWindow, (HWND), (override));
  MOCK_METHOD(std::uintptr_t, SetTimer, (HWND, std::uintptr_t, UINT), (override));
  MOCK_METHOD(bool, KillTimer, (HWND, std::uintptr_t), (override));
  MOCK_METHOD(int, MessageBox, (HWND, std::string_view, std::string_view, UINT, std::string_view),
              (override));
  MOCK_METHOD(bool, MessageBeep, (UINT), (override));
  MOCK_METHOD(void, AttachHandler, (HWND, DialogHandler), (override));
  MOCK_METHOD(void, ShowWindow, (HWND), (override));
  MOCK_METHOD(void, ClientSize, (HWND, int&, int&), (override));
  MOCK_METHOD(void, RunMessageLoop, (HWND), (override));
};

// Each test that expects a box matches these two in full. The reason, which varies, travels
// separately in the box's last argument.
constexpr const char* kText = "Failure to open comport";
constexpr const char* kCaption = "Comport";

// Lines after open, On, Off: each change in two passes, DTR first.
TEST(KeyingPort, OpenLowersBothLinesThenOnAndOffFollowInTwoPasses) {
  MemorySerial serial;
  serial.AddPort("COM3");  // raised by its driver, as a fresh port is
  NiceMock<MockDialog> dialog;
  // NiceMock lets unexpected calls pass silently, so the explicit zero is what makes a stray box
  // fail the test.
  EXPECT_CALL(dialog, MessageBox).Times(0);
  KeyingPort port;

  // Setting "3" opens COM3. Both lines start raised, so the passes go from {1, 1} to {0, 1} to {0,
  // 0}. The second pass reads the state again, and therefore sees the DTR 0 just written.
  OpenKeyingPort(port, serial, dialog, "3");
  EXPECT_EQ(port.handle, 1);
  EXPECT_THAT(serial.calls, ElementsAre("CreateFileA(\"COM3\") = 1",
                                        "GetFileType(1) = FILE_TYPE_CHAR",
                                        "GetCommState(1) = {DTR 1, RTS 1}",
                                        "SetCommState(1, {DTR 0, RTS 1})",
                                        "GetCommState(1) = {DTR 0, RTS 1}",
                                        "SetCommState(1, {DTR 0, RTS 0})"));

  serial.calls.clear();
  SetKeyingLines(port, serial, true);
  // On is driver handshake for DTR, not plain enable.
  EXPECT_THAT(serial.calls, ElementsAre("GetCommState(1) = {DTR 0, RTS 0}",
                                        "SetCommState(1, {DTR 2, RTS 0})",
                                        "GetCommState(1) = {DTR 2, RTS 0}",
                                        "SetCommState(1, {DTR 2, RTS 1})"));

  SetKeyingLines(port, serial, false);
  SetKeyingLines(port, serial, false);  // already off: still two full passes
  // History gains one entry per write here: four changes of two passes make eight entries,
  // repeated values included. DTR 2 counts as raised, so {DTR 2, RTS 0} appears as {true, false}.
  // The raised state before opening has no entry.
  EXPECT_THAT(serial.Find("COM3")->history,
              ElementsAre(Lines{false, true}, Lines{false, false},   // open
                          Lines{true, false}, Lines{true, true},     // on
                          Lines{false, true}, Lines{false, false},   // off
                          Lines{false, false}, Lines{false, false}));
  EXPECT_EQ(serial.Find("COM3")->openHandles, 1);  // never closed
}

// The setting's bytes go into the name untouched: no trimming, no number.
TEST(KeyingPort, DeviceNameIsComFollowedByTheSettingByteForByte) {
  // The embedded NUL needs the explicit length 3, or the string would end after "1". The literal
  // is split because "\02" would be read as a single octal escape.
  const std::vector<std::string> texts = {"0", "1", "01", " 1", "1 ", "1a", "\xE9",
                                          std::string("1\0" "2", 3), "/dev/sonvex-test-tty", "-1"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // A fresh service for each text makes the handle 1 again and puts its CreateFileA at calls[0].
    MemorySerial serial;
    serial.AddPort("COM" + text);
    NiceMock<MockDialog> dialog;
    EXPECT_CALL(dialog, MessageBox).Times(0);
    KeyingPort port;
    OpenKeyingPort(port, serial, dialog, text);
    // Stops the test here, since indexing an empty vector below would be undefined behaviour.
    ASSERT_FALSE(serial.calls.empty());
    EXPECT_EQ(serial.calls[0], "CreateFileA(\"COM" + text + "\") = 1");
    EXPECT_EQ(port.handle, 1);
  }
}

// One way for opening COM7 to fail: setUp arranges the service, calls is the entire expected
// sequence, and detail is the exact last argument of the box. setUp is a plain function pointer,
// so the lambdas given for it cannot capture anything.
struct OpenFailureCase {
  const char* name;
  void (*setUp)(MemorySerial&);
  std::vector<std::string> calls;
  std::string detail;
  // GoogleTest finds this through argument-dependent lookup and prints the case's name instead of
  // the object's raw bytes.
  friend void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }
};

class KeyingPortOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

// One box with no owner, the lines untouched, the port none for good.
TEST_P(KeyingPortOpenFailure, ShowsOneBoxAndLeavesThePortNone) {
  const OpenFailureCase& c = GetParam();
  MemorySerial serial;
  serial.AddPort("COM1");  // a port under another name is never tried
  c.setUp(serial);
  NiceMock<MockDialog> dialog;
  // Must be set before the open, because the box appears during that call. WillOnce also makes a
  // second box a failure.
  EXPECT_CALL(dialog, MessageBox(0, std::string_view(kText), std::string_view(kCaption),
                                 MB_OK | MB_ICONHAND, std::string_view(c.detail)))
      .WillOnce(Return(IDOK));
  KeyingPort port;

  OpenKeyingPort(port, serial, dialog, "7");
  EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
  EXPECT_THAT(serial.calls, ElementsAreArray(c.calls));

  ::testing::Mock::VerifyAndClearExpectations(&dialog);
  // The single box has been verified and its expectation cleared just above, so from here on any
  // box at all is an error.
  EXPECT_CALL(dialog, MessageBox).Times(0);
  serial.calls.clear();
  SetKeyingLines(port, serial, true);
  SetKeyingLines(port, serial, false);
  // With no valid handle, both changes return before reaching the service, so not even a state
  // read is recorded.
  EXPECT_THAT(serial.calls, IsEmpty());
  EXPECT_EQ(serial.Find("COM1")->openHandles, 0);
}

// The first two cases end at the failed CreateFileA. The third gets handle 1, learns from
// GetFileType that it is a disk file, and closes it before asking for the error, so the reason has
// to outlive CloseHandle. The final lambda supplies the test name suffixes, which must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyingPortOpenFailure,
    ::testing::Values(
        OpenFailureCase{"NoSuchDevice", [](MemorySerial&) {},
                        {"CreateFileA(\"COM7\") = INVALID_HANDLE_VALUE", "LastOpenError()"},
                        "no device named \"COM7\""},
        OpenFailureCase{"HeldElsewhere",
                        [](MemorySerial& s) {
                          // Bound by reference so that the edits reach the device held by the
                          // service; a copy would leave COM7 able to open.
                          auto& d = s.AddPort("COM7");
                          d.refuseOpen = true;
                          d.openError = "held by minicom";
                        },
                        {"CreateFileA(\"COM7\") = INVALID_HANDLE_VALUE", "LastOpenError()"},
                        "held by minicom"},
        OpenFailureCase{"DiskFileIsClosed", [](MemorySerial& s) { s.AddDiskFile("COM7"); },
                        {"CreateFileA(\"COM7\") = 1", "GetFileType(1) = FILE_TYPE_DISK",
                         "CloseHandle(1)", "LastOpenError()"},
                        "\"COM7\" is a disk file, not a port"}),
    [](const auto& param) { return std::string(param.param.name); });

// One failure during a switch to On: inject arms it, calls is the full sequence expected from that
// switch, and after is the state the lines are left in.
struct LineFailureCase {
  const char* name;
  void (*inject)(MemorySerial&);
  std::vector<std::string> calls;
  Lines after;
  friend void PrintTo(const LineFailureCase& c, std::ostream* os) { *os << c.name; }
};

class KeyingLinesFailure : public ::testing::TestWithParam<LineFailureCase> {};

// A refused read skips that pass's write; a refused write loses that pass's
// change. Either way the other pass runs and nothing reaches the user.
TEST_P(KeyingLinesFailure, IsSilentAndTheOtherPassStillRuns) {
  const LineFailureCase& c = GetParam();
  MemorySerial serial;
  serial.AddPort("COM2");
  NiceMock<MockDialog> dialog;
  EXPECT_CALL(dialog, MessageBox).Times(0);
  EXPECT_CALL(dialog, MessageBeep).Times(0);
  KeyingPort port;
  OpenKeyingPort(port, serial, dialog, "2");
  // Both lines must be down first, so that a raised line in c.after can only come from the On
  // below.
  ASSERT_EQ(serial.LinesOf("COM2"), (Lines{false, false}));

  serial.calls.clear();
  // Armed after opening because failures are counted from this moment. Armed earlier, they would
  // be used up by the open's own two reads and two writes.
  c.inject(serial);
  SetKeyingLines(port, serial, true);
  EXPECT_THAT(serial.calls, ElementsAreArray(c.calls));
  EXPECT_EQ(serial.LinesOf("COM2"), c.after);

  // No retry and no lasting effect: the next change goes through whole.
  serial.Find("COM2")->gone = false;
  // Clearing gone matters only to DeviceGone; in the other cases the On above has already used up
  // the single injected failure.
  SetKeyingLines(port, serial, false);
  EXPECT_EQ(serial.LinesOf("COM2"), (Lines{false, false}));
}

// The number passed to a Fail call picks the pass: 1 is DTR, 2 is RTS. In RtsReadFails the first
// pass raises DTR, the second read fails and no write follows, leaving {true, false}. DeviceGone
// fails both reads, so nothing is written and the lines stay as the open left them.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyingLinesFailure,
    ::testing::Values(
        LineFailureCase{"DtrReadFails", [](MemorySerial& s) { s.FailGetCommState(1); },
                        {"GetCommState(1) = false", "GetCommState(1) = {DTR 0, RTS 0}",
                         "SetCommState(1, {DTR 0, RTS 1})"},
                        {false, true}},
        LineFailureCase{"RtsReadFails", [](MemorySerial& s) { s.FailGetCommState(2); },
                        {"GetCommState(1) = {DTR 0, RTS 0}", "SetCommState(1, {DTR 2, RTS 0})",
                         "GetCommState(1) = false"},
                        {true, false}},
        // The RTS pass reads DTR as the device still has it and writes it back.
        LineFailureCase{"DtrWriteFails", [](MemorySerial& s) { s.FailSetCommState(1); },
                        {"GetCommState(1) = {DTR 0, RTS 0}",
                         "SetCommState(1, {DTR 2, RTS 0}) = false",
                         "GetCommState(1) = {DTR 0, RTS 0}", "SetCommState(1, {DTR 0, RTS 1})"},
                        {false, true}},
        LineFailureCase{"RtsWriteFails", [](MemorySerial& s) { s.FailSetCommState(2); },
                        {"GetCommState(1) = {DTR 0, RTS 0}", "SetCommState(1, {DTR 2, RTS 0})",
                         "GetCommState(1) = {DTR 2, RTS 0}",
                         "SetCommState(1, {DTR 2, RTS 1}) = false"},
                        {true, false}},
        LineFailureCase{"DeviceGone", [](MemorySerial& s) { s.Find("COM2")->gone = true; },
                        {"GetCommState(1) = false", "GetCommState(1) = false"},
                        {false, false}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(KeyingPort, NoPortMeansNoCalls) {
  MemorySerial serial;
  serial.AddPort("COM1");
  KeyingPort port;  // never opened
  SetKeyingLines(port, serial, true);
  SetKeyingLines(port, serial, false);
  EXPECT_THAT(serial.calls, IsEmpty());
  // Still raised, as AddPort left them: a default-constructed port affects no device, even when
  // one exists.
  EXPECT_EQ(serial.LinesOf("COM1"), (Lines{true, true}));
}

// The in-memory port is exclusive like the real one, and an injected failure
// hits exactly the call it names.
TEST(MemorySerial, OpensAreExclusiveAndInjectedFailuresCountFromNow) {
  MemorySerial serial;
  serial.AddPort("COM1");
  const HANDLE h = serial.CreateFileA("COM1");
  EXPECT_EQ(serial.CreateFileA("COM1"), INVALID_HANDLE_VALUE);
  EXPECT_THAT(serial.LastOpenError(), HasSubstr("held by another program"));
  DCB dcb{};
  ASSERT_TRUE(serial.GetCommState(h, &dcb));
  // The successful read above does not count. With 2, the next read succeeds, the one after fails,
  // and the third succeeds again, so an injected failure strikes once.
  serial.FailGetCommState(2);
  EXPECT_TRUE(serial.GetCommState(h, &dcb));
  EXPECT_FALSE(serial.GetCommState(h, &dcb));
  EXPECT_TRUE(serial.GetCommState(h, &dcb));
  EXPECT_FALSE(serial.GetCommState(h + 1, &dcb));  // not a handle it gave out
  // Closing does two things checked below: the handle stops working, and the port becomes free to
  // open again.
  serial.CloseHandle(h);
  EXPECT_FALSE(serial.GetCommState(h, &dcb));
  EXPECT_NE(serial.CreateFileA("COM1"), INVALID_HANDLE_VALUE);
}

// Over real objects that need no hardware: what the user sees when the
// configured port is no port, and that nothing is left open behind it.

int OpenDescriptorCount() {
  // Counts directory entries, so "." and "..", and the descriptor opendir itself uses, are
  // included. They cancel out when two counts are subtracted; a single count is not the exact
  // number. Returns 0 if the folder cannot be opened.
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Runs the open against the real termios service. The pty_, file_ and dir_ names used as settings
// come from the base fixture.
class KeyingPortOverTermios : public PtyAndFolderTest {
 protected:
  // Opens with `setting` and returns the box's detail ("" if none was shown);
  // `leaked` counts descriptors still open while the service lives.
  std::string OpenAndGetDetail(const std::string& setting, KeyingPort& port, int& leaked) {
    // Taken before the service exists, so descriptors opened by its constructor would count as
    // well.
    const int before = OpenDescriptorCount();
    TermiosSerial serial;
    NiceMock<MockDialog> dialog;
    std::string detail;
    // The detail is accepted whatever it says and handed to the caller to check. Exactly one box
    // is required, so an open that succeeds fails the test.
    EXPECT_CALL(dialog, MessageBox(0, std::string_view(kText), std::string_view(kCaption),
                                   MB_OK | MB_ICONHAND, _))
        .WillOnce([&](HWND, std::string_view, std::string_view, UINT, std::string_view d) {
          // Copied into a string because the view need not stay valid once the call returns.
          detail = std::string(d);
          return IDOK;
        });
    OpenKeyingPort(port, serial, dialog, setting, settingsFile);
    // Measured before the locals are destroyed, so no destructor can close a descriptor first and
    // hide it.
    leaked = OpenDescriptorCount() - before;
    return detail;
  }
  // Passed to the open for use in the box's advice. A test that wants a full path assigns it
  // before calling the helper.
  std::string settingsFile = SETTINGS_FILE_NAME;
};

TEST_F(KeyingPortOverTermios, NoPortInTheBoxesDetailSaysWhyAndLeavesNothingOpen) {
  // Fragments are searched for one by one, so the wording between them is free to change.
  struct Case {
    std::string setting;
    std::vector<std::string> fragments;
  };
  // For "0" the rule /dev/ttyS(n-1) would give -1, so the box explains the naming instead. The
  // other settings are paths, and the box must repeat them as given.
  const std::vector<Case> cases = {
      {"0", {"\"COM0\" names no serial port", "ComportNumber", "/dev/ttyS(n-1)", "/dev/ttyUSB0"}},
      {pty_, {pty_, "terminal without modem control lines", "Set ComportNumber"}},
      {file_, {file_, "regular file", "Set ComportNumber"}},
      {dir_, {dir_, "is a directory", "Set ComportNumber"}},
      {dir_ + "/missing", {dir_ + "/missing", "No such file or directory", "Set ComportNumber"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    KeyingPort port;
    // Starts at -1 so that the 0 expected below can only have been set by the helper.
    int leaked = -1;
    const std::string detail = OpenAndGetDetail(c.setting, port, leaked);
    EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
    for (const std::string& fragment : c.fragments) EXPECT_THAT(detail, HasSubstr(fragment));
    EXPECT_EQ(leaked, 0);
  }
}

// The box names the settings file where the binding finds it, whole; a
// failure that is not the name's gets no such advice.
TEST_F(KeyingPortOverTermios, HowToNameOneGivesTheSettingsFilesFullPath) {
  testing::TempFolder folder;
  ASSERT_TRUE(folder.ok());
  testing::WorkingDirectory here(folder.path());
  ASSERT_TRUE(here.ok());
  // Resolved after the working directory has changed, since the expected path lies inside the
  // temporary folder.
  settingsFile = PosixFiles(nullptr).WhereIs(SETTINGS_FILE_NAME);
  EXPECT_EQ(settingsFile, folder.path() + "/sonvex_prefs.set");
  KeyingPort port;
  int leaked = -1;
  EXPECT_THAT(OpenAndGetDetail("0", port, leaked),
              HasSubstr("Set ComportNumber in " + folder.path() + "/sonvex_prefs.set (written when Sonvex "
                        "closes: edit it while Sonvex is not running)"));
  // Held by a lock of another program: the name is right.
  const int holder = ::open(pty_.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file description, so a second open of the same terminal
  // conflicts even within one process, as it would with another program. LOCK_NB makes a busy lock
  // fail at once instead of blocking the test.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  // Has to run while holder is open, because closing it releases the lock.
  const std::string held = OpenAndGetDetail(pty_, port, leaked);
  ::close(holder);
  EXPECT_THAT(held, HasSubstr("Another program holds this port"));
  EXPECT_THAT(held, Not(HasSubstr("ComportNumber")));
}

}  // namespace
}  // namespace sonvex
