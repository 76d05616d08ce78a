// Push-to-talk through the real Hamlib: its dummy radio opened in-process,
// a whole run of the program keying it, and the failures at start with the
// detail a user reads.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hamlib/hamlib_ptt.h"
#include "platform/posix/termios_serial.h"
#include "support/program_fixture.h"
#include "support/loopback_port.h"
#include "support/ptt_reports.h"
#include "support/serial_test_support.h"

namespace sonvex {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

CatTarget Dummy(const std::string& device) { return CatTarget{false, 1, device, 0}; }
constexpr int kIc7300 = 3073;  // a radio on a serial CAT port

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

class HamlibPttTest : public PtyAndFolderTest {
 protected:
  TermiosSerial serial_;
  Reports reports_;
};

TEST_F(HamlibPttTest, TheDummyRadioFollowsEveryRequestInOrderAndEndsUnkeyed) {
  HamlibPtt radio(reports_, [&](const std::string& p) { return serial_.CheckPortPath(p); });
  radio.Open(Dummy(pty_), Reports::kWindow);
  radio.SetPtt(false);
  EXPECT_EQ(radio.ReadPtt(5s), false);
  radio.SetPtt(true);
  EXPECT_EQ(radio.ReadPtt(5s), true);
  radio.SetPtt(false);
  EXPECT_EQ(radio.ReadPtt(5s), false);
  radio.SetPtt(true);
  radio.SetPtt(false);
  radio.SetPtt(true);
  EXPECT_EQ(radio.ReadPtt(5s), true);
  EXPECT_TRUE(radio.Close(2s));  // the off confirmed
  EXPECT_TRUE(reports_.WaitFor(1, 100ms).empty()) << radio.LastError();
  // Every on that reached the radio was acknowledged by its number (the
  // fourth, overtaken at once, may have been left out).
  const std::vector<std::uint64_t> keyed = reports_.Keyed();
  ASSERT_GE(keyed.size(), 2u);
  EXPECT_EQ(keyed.front(), 2u);
  EXPECT_EQ(keyed.back(), 6u);
  EXPECT_EQ(radio.ReadPtt(100ms), std::nullopt);  // nothing after the close
}

// The whole program over the dummy radio: PTT off after the start, on at
// Turn On, off at Turn Off, still on through a close with the tone on until
// the file is written, then off.
TEST_F(HamlibPttTest, AProgramRunKeysTheDummyRadioAsTheLines) {
  testing::TestProgram t;
  HamlibPtt radio(t.dialog, [&](const std::string& p) { return serial_.CheckPortPath(p); });
  Program program(t.dialog, t.waveOut, t.serial, radio, t.files);
  program.settings = testing::TestProgram::Defaults("hamlib:1:" + pty_);
  t.window = program.controlWindow = CreateControlWindow(t.dialog);
  RunControlWindow(t.dialog, t.window, program.Handler());
  EXPECT_EQ(radio.ReadPtt(2s), false);
  t.Click(IDC_ONOFF);
  EXPECT_EQ(radio.ReadPtt(2s), true);
  t.dialog.DispatchAll();
  t.Click(IDC_ONOFF);
  EXPECT_EQ(radio.ReadPtt(2s), false);
  t.dialog.DispatchAll();
  t.Click(IDC_ONOFF);
  t.dialog.DispatchAll();
  t.Send(WM_COMMAND, IDCANCEL);
  t.dialog.DispatchAll();
  ASSERT_FALSE(t.WindowAlive());
  EXPECT_NE(t.files.Content("sonvex_prefs.set"), nullptr);
  EXPECT_EQ(radio.ReadPtt(2s), true);  // the close leaves it as the tone did
  program.EndWithoutWindow();          // the release: PTT off and the radio closed
  EXPECT_EQ(radio.ReadPtt(100ms), std::nullopt);
  EXPECT_TRUE(t.dialog.boxes.empty());
}

// A daemon that takes the connection and never answers, as a stopped one.
class SilentDaemon {
 public:
  SilentDaemon() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~SilentDaemon() { ::close(fd_); }
  std::string address;

 private:
  int fd_ = -1;
};

TEST_F(HamlibPttTest, CloseWaitsNoLongerThanItsLimitForARadioThatHangs) {
  SilentDaemon daemon;
  auto radio = std::make_unique<HamlibPtt>(reports_);
  radio->Open(CatTarget{true, 0, daemon.address, 0}, Reports::kWindow);
  radio->SetPtt(false);
  radio->SetPtt(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(radio->Close(300ms));
  radio.reset();  // its thread, still waiting on the daemon, lives on alone
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(reports_.WaitFor(1, 2500ms).empty());  // nothing reported after the close
}

TEST_F(HamlibPttTest, ADaemonThatTakesTheConnectionButNeverAnswersFailsTheOpen) {
  SilentDaemon daemon;
  HamlibPtt radio(reports_);
  const auto start = std::chrono::steady_clock::now();
  radio.Open(CatTarget{true, 0, daemon.address, 0}, Reports::kWindow);
  radio.SetPtt(false);
  EXPECT_THAT(reports_.WaitFor(1, 20s), ElementsAre(PTT_OPEN_FAILED));
  std::printf("a silent daemon: the open failed after %lld ms\n", MsSince(start));
  EXPECT_THAT(radio.LastError(), HasSubstr("does not answer"));
  EXPECT_THAT(radio.LastError(), HasSubstr("restart it"));
}

// A serial radio that is not there: its port (a pseudo-terminal) opens, no
// answer comes back.
TEST_F(HamlibPttTest, ASerialRadioThatDoesNotAnswerNamesTheBaudRate) {
  HamlibPtt radio(reports_, [&](const std::string& p) { return serial_.CheckPortPath(p); });
  const auto start = std::chrono::steady_clock::now();
  radio.Open(CatTarget{false, kIc7300, pty_, 19200}, Reports::kWindow);
  radio.SetPtt(false);
  EXPECT_THAT(reports_.WaitFor(1, 30s), ElementsAre(PTT_OPEN_FAILED));
  std::printf("a silent radio: the open failed after %lld ms\n", MsSince(start));
  EXPECT_THAT(radio.LastError(), HasSubstr("does not answer"));
  EXPECT_THAT(radio.LastError(), HasSubstr("19200 baud"));
}

struct StartFailure {
  const char* name;
  CatTarget target;
  const char* detail;  // a part of what the user reads
};
void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class HamlibStartFailure : public HamlibPttTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(HamlibStartFailure, IsReportedOnceWithItsCaseAndTheUsualFix) {
  HamlibPtt radio(reports_, [&](const std::string& p) { return serial_.CheckPortPath(p); });
  CatTarget target = GetParam().target;
  if (target.daemon) target.device = "127.0.0.1:" + std::to_string(FreePort());
  radio.Open(target, Reports::kWindow);
  radio.SetPtt(false);
  EXPECT_THAT(reports_.WaitFor(1), ElementsAre(PTT_OPEN_FAILED));
  EXPECT_THAT(radio.LastError(), HasSubstr(GetParam().detail));
  radio.SetPtt(true);  // nothing from here on
  EXPECT_EQ(radio.ReadPtt(1s), std::nullopt);
  EXPECT_TRUE(radio.Close(2s));  // never keyed, so not left keyed
  EXPECT_EQ(reports_.WaitFor(2, 100ms).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HamlibStartFailure,
    ::testing::Values(
        StartFailure{"NoDaemon", CatTarget{true, 0, "", 0}, "Start rigctld first"},
        StartFailure{"UnknownModel", CatTarget{false, 999999, "no-path", 0}, "rigctl -l"},
        // A serial radio's device is looked at before Hamlib opens it.
        StartFailure{"NoSuchDevice", CatTarget{false, kIc7300, "/dev/sonvex-no-such-port", 0},
                     "There is no such device"},
        StartFailure{"NotATerminal", CatTarget{false, kIc7300, "/dev/zero", 0}, "It was not opened"}),
    [](const auto& c) { return std::string(c.param.name); });

}  // namespace
}  // namespace sonvex
