// Push-to-talk by CAT against emulated radios on a pseudo-terminal (a
// Kenwood-style ASCII radio and an Icom CI-V radio), keyed directly and
// through a real rigctld, under the faults a station meets: a radio that
// obeys but stops answering, goes deaf, answers garbage or loses an off, an
// adapter unplugged and plugged back under the same name, a daemon restarted,
// a daemon shared with another program. Each row is judged by what the radio
// received and its PTT state at the end.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/hamlib/hamlib_ptt.h"
#include "platform/posix/termios_serial.h"
#include "serial/keying_port.h"
#include "support/loopback_port.h"
#include "support/program_fixture.h"
#include "support/ptt_reports.h"

extern char** environ;

namespace sonvex {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr int kTs590 = 2031;
constexpr int kIc7300 = 3073;

// The machine's state for a timing figure that fails: a starved machine
// (other work on every core) says so here, rather than the program.
std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return " (load average " + a + " " + b + " " + c + " on " + std::to_string(std::thread::hardware_concurrency()) +
         " cores; a 20 ms sleep took " + [] {
           const auto t = Clock::now();
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
         }() + " ms)";
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// A child process whose standard input and output this side holds.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv, bool quiet = false) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (quiet) {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() { Stop(); }
  std::string Line() {
    char buf[512];
    if (from_ == nullptr || std::fgets(buf, sizeof buf, from_) == nullptr) return "";
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    EXPECT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    return Line();
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (from_ != nullptr) std::fclose(from_);
    from_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// One moment and one line of the radio's log.
struct Event {
  double ms;
  std::string what;
};

// The emulated radio, as its log shows it.
class Radio {
 public:
  Radio(const std::string& kind, const std::string& folder)
      : link(folder + "/radio-" + kind), log_(folder + "/radio-" + kind + ".log"),
        child_({"python3", SONVEX_RADIO_EMULATOR, kind, link, log_}) {
    ready_ = child_.Line().starts_with("ready ");
  }
  bool Ready() const { return ready_; }
  std::string Do(const std::string& command) { return child_.Ask(command); }
  int Ptt() { return Do("ptt") == "1" ? 1 : 0; }
  std::vector<Event> Events() {
    std::vector<Event> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      Event e;
      words >> e.ms;
      std::getline(words >> std::ws, e.what);
      out.push_back(e);
    }
    return out;
  }
  // The first moment after `from` at which the radio's PTT went to `on`; none if never.
  std::optional<double> PttAfter(double from, int on) {
    for (const Event& e : Events())
      if (e.ms >= from && e.what == "ptt " + std::to_string(on)) return e.ms;
    return std::nullopt;
  }
  // How many PTT-on commands the radio took after `from`.
  int OnsAfter(double from) {
    int n = 0;
    for (const Event& e : Events())
      if (e.ms >= from && e.what == "ptt 1") ++n;
    return n;
  }
  // Every PTT command, as "ptt 0" and "ptt 1", after `from`.
  std::vector<std::string> PttCommands(double from = 0) {
    std::vector<std::string> out;
    for (const Event& e : Events())
      if (e.ms >= from && e.what.starts_with("ptt ")) out.push_back(e.what);
    return out;
  }
  // Waits until the PTT reads `on`, at most `limit`.
  bool WaitPtt(int on, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (Ptt() == on) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Ptt() == on;
  }
  std::string Dump() {
    std::string s;
    for (const Event& e : Events()) s += std::to_string(static_cast<long long>(e.ms)) + " " + e.what + "\n";
    return s;
  }
  const std::string link;

 private:
  std::string log_;
  Child child_;
  bool ready_ = false;
};

bool Listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A real rigctld on the loopback address in front of the emulated radio.
class Daemon {
 public:
  Daemon(int model, const std::string& device, int port, std::string conf = "")
      : port_(port), conf_(std::move(conf)) {
    Start(model, device);
  }
  void Start(int model, const std::string& device) {
    std::vector<std::string> argv{"rigctld", "-m", std::to_string(model), "-r", device, "-T",
                                  "127.0.0.1", "-t", std::to_string(port_)};
    if (!conf_.empty()) argv.insert(argv.end(), {"-C", conf_});
    child_.emplace(argv, true);
    for (int i = 0; i < 200 && !Listening(port_); ++i) std::this_thread::sleep_for(25ms);
    // It answers once it has opened its radio too.
    for (int i = 0; i < 100; ++i) {
      Child probe({"rigctl", "-m", "2", "-r", Address(), "t"});
      if (!probe.Line().empty()) break;
      std::this_thread::sleep_for(50ms);
    }
  }
  void Kill() { child_.reset(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  std::string conf_;
  std::optional<Child> child_;
};

class CatFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/sonvex-cat-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    if (HasFailure()) std::printf("radio folder kept: %s\n", dir_.c_str());
  }
  // The radio opened and answering: its read-back worked.
  void OpenAndWait(HamlibPtt& radio, const CatTarget& target) {
    radio.Open(target, 0);
    radio.SetPtt(false);
    ASSERT_NE(radio.ReadPtt(10s), std::nullopt) << "the radio did not open: " << radio.LastError();
  }
  std::function<std::string(const std::string&)> Check() {
    return [this](const std::string& p) { return serial_.CheckPortPath(p); };
  }
  std::string dir_;
  TermiosSerial serial_;
  Reports reports_;
};

struct Kind {
  const char* name;
  int model;
  bool daemon;               // through rigctld, else direct
  const char* conf = "";     // rigctld's -C
};

std::string KindName(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }
// The case by name in test listings, not by its bytes (which change with every build).
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

class CatFaultsByRadio : public CatFaults, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    CatFaults::SetUp();
    radio_.emplace(GetParam().model == kTs590 ? "kenwood" : "icom", dir_);
    ASSERT_TRUE(radio_->Ready());
    if (GetParam().daemon) daemon_.emplace(GetParam().model, radio_->link, FreePort(), GetParam().conf);
  }
  CatTarget Target() const {
    return GetParam().daemon ? CatTarget{true, 0, daemon_->Address(), 0}
                             : CatTarget{false, GetParam().model, radio_->link, 0};
  }
  std::optional<Radio> radio_;
  std::optional<Daemon> daemon_;
};

// Faults inside the radio's answers, keyed directly. Through rigctld the
// daemon works its commands off one after another with its own time-outs
// and retries, and holds the next one back, which no client can overtake.
class CatFaultsDirect : public CatFaultsByRadio {};

// Normal keying: on and off in order, each within a few tens of milliseconds
// of the request, and the radio unkeyed at the end.
TEST_P(CatFaultsByRadio, NormalKeyingIsPromptAndInOrder) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());
  std::vector<double> on, off;
  for (int i = 0; i < 3; ++i) {
    const double t1 = NowMs();
    radio.SetPtt(true);
    ASSERT_TRUE(radio_->WaitPtt(1, 2s));
    on.push_back(*radio_->PttAfter(t1, 1) - t1);
    const double t0 = NowMs();
    radio.SetPtt(false);
    ASSERT_TRUE(radio_->WaitPtt(0, 2s));
    off.push_back(*radio_->PttAfter(t0, 0) - t0);
  }
  EXPECT_TRUE(radio.Close(2s));
  EXPECT_EQ(radio_->Ptt(), 0);
  std::printf("%s: request to radio PTT on %.1f %.1f %.1f ms, off %.1f %.1f %.1f ms\n", GetParam().name, on[0],
              on[1], on[2], off[0], off[1], off[2]);
  EXPECT_EQ(reports_.Count(PTT_LOST) + reports_.Count(PTT_UNCONFIRMED), 0);
}

// Off and on again while the radio still answers the first on: the radio
// stays keyed, and the newest on is the one acknowledged (the first sound
// waits for that one).
TEST_P(CatFaultsByRadio, AnOnAskedAgainWhileTheFirstIsAnsweredIsAcknowledged) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());  // request 1, an off
  radio_->Do("lag 200");
  radio.SetPtt(true);   // 2
  std::this_thread::sleep_for(50ms);
  radio.SetPtt(false);  // 3
  radio.SetPtt(true);   // 4
  EXPECT_TRUE(reports_.WaitKeyed(4, 3s)) << radio_->Dump();
  EXPECT_EQ(radio_->Ptt(), 1);
  radio_->Do("lag 0");
  radio.SetPtt(false);
  EXPECT_TRUE(radio_->WaitPtt(0, 2s));
  EXPECT_TRUE(radio.Close(2s));
}

// A radio that obeys but no longer answers (a broken receive line): the
// off goes out at once behind the on still unanswered, is re-sent while
// unconfirmed, and the box says the radio may still be transmitting.
TEST_P(CatFaultsDirect, ARadioThatObeysButStopsAnsweringGetsItsOffAtOnce) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());
  radio_->Do("mute");
  radio.SetPtt(true);
  std::this_thread::sleep_for(300ms);
  const double click = NowMs();
  radio.SetPtt(false);
  EXPECT_TRUE(reports_.WaitForReport(PTT_UNCONFIRMED, 4s));
  const std::optional<double> off = radio_->PttAfter(click, 0);
  ASSERT_TRUE(off.has_value()) << radio_->Dump();
  std::printf("%s, radio not answering: the off reached it %.0f ms after the request\n", GetParam().name,
              *off - click);
  EXPECT_LT(*off - click, 800) << Load() << "\n" << radio_->Dump();
  // No on after the off's own moment: the unanswered on was abandoned.
  EXPECT_EQ(radio_->OnsAfter(*off), 0) << radio_->Dump();
  EXPECT_FALSE(radio.Close(1800ms));
  EXPECT_EQ(radio_->Ptt(), 0);
}

// Bytes lost just while the off is sent, the radio fine again at once: the
// read-back finds it keyed and the off goes again.
TEST_P(CatFaultsByRadio, AnOffLostOnTheLineIsSentAgainUntilItReadsOff) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());
  radio.SetPtt(true);
  ASSERT_TRUE(radio_->WaitPtt(1, 2s));
  radio_->Do("drop-off 1");
  const double click = NowMs();
  radio.SetPtt(false);
  ASSERT_TRUE(radio_->WaitPtt(0, 2500ms)) << radio_->Dump();
  std::printf("%s, first off lost: the radio unkeyed %.0f ms after the request\n", GetParam().name,
              *radio_->PttAfter(click, 0) - click);
  EXPECT_TRUE(radio.Close(2s));
  EXPECT_EQ(radio_->Ptt(), 0);
  EXPECT_EQ(reports_.Count(PTT_UNCONFIRMED), 0);
}

// The radio deaf for 4 s from the off: the off is not confirmed within its
// bound (one box), goes on being tried, and reaches the radio soon after it
// hears again; the next on works.
TEST_P(CatFaultsDirect, ARadioDeafDuringTheOffIsUnkeyedOnceItHearsAgain) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());
  radio.SetPtt(true);
  ASSERT_TRUE(radio_->WaitPtt(1, 2s));
  radio_->Do("deaf 4");
  const double hears = NowMs() + 4000;
  radio.SetPtt(false);
  EXPECT_TRUE(reports_.WaitForReport(PTT_UNCONFIRMED, 3s));
  ASSERT_TRUE(radio_->WaitPtt(0, 8s)) << radio_->Dump();
  const double off = *radio_->PttAfter(hears, 0);
  std::printf("%s, deaf 4 s: unkeyed %.0f ms after it heard again\n", GetParam().name, off - hears);
  EXPECT_LT(off - hears, 2500) << Load();
  EXPECT_EQ(reports_.Count(PTT_UNCONFIRMED), 1);
  radio.SetPtt(true);
  EXPECT_TRUE(radio_->WaitPtt(1, 3s)) << radio_->Dump();
  radio.SetPtt(false);
  EXPECT_TRUE(radio_->WaitPtt(0, 3s)) << radio_->Dump();
  EXPECT_TRUE(radio.Close(2s));
}

// Garbage for every answer: the off still goes out next, not behind the
// on's retries, and the end leaves the radio unkeyed.
TEST_P(CatFaultsDirect, GarbageAnswersNeverHoldTheOffBack) {
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, Target());
  radio_->Do("garbage");
  radio.SetPtt(true);
  std::this_thread::sleep_for(300ms);
  const double click = NowMs();
  radio.SetPtt(false);
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  EXPECT_FALSE(radio.Close(1800ms));
  EXPECT_LT(Clock::now() - start, 2s) << Load();
  const std::optional<double> off = radio_->PttAfter(click, 0);
  ASSERT_TRUE(off.has_value()) << radio_->Dump();
  EXPECT_LT(*off - click, 800) << Load() << "\n" << radio_->Dump();
  EXPECT_EQ(radio_->Ptt(), 0) << radio_->Dump();
  EXPECT_EQ(radio_->OnsAfter(*off), 0) << radio_->Dump();
}

INSTANTIATE_TEST_SUITE_P(Radios, CatFaultsByRadio,
                         ::testing::Values(Kind{"Kenwood", kTs590, false}, Kind{"Icom", kIc7300, false},
                                           Kind{"KenwoodByRigctld", kTs590, true},
                                           Kind{"IcomByRigctld", kIc7300, true}),
                         KindName);
INSTANTIATE_TEST_SUITE_P(Radios, CatFaultsDirect,
                         ::testing::Values(Kind{"Kenwood", kTs590, false}, Kind{"Icom", kIc7300, false}), KindName);

// The adapter unplugged while keyed and plugged back under the same name:
// the off reaches the new device, and keying goes on there.
TEST_F(CatFaults, AnAdapterPluggedBackUnderTheSameNameIsKeyedAgain) {
  for (const char* kind : {"kenwood", "icom"}) {
    SCOPED_TRACE(kind);
    Radio emulated(kind, dir_);
    ASSERT_TRUE(emulated.Ready());
    Reports reports;
    HamlibPtt radio(reports, Check());
    radio.Open(CatTarget{false, std::string(kind) == "kenwood" ? kTs590 : kIc7300, emulated.link, 0}, 0);
    ASSERT_NE(radio.ReadPtt(10s), std::nullopt);
    radio.SetPtt(true);
    ASSERT_TRUE(emulated.WaitPtt(1, 2s));
    emulated.Do("unplug");
    radio.SetPtt(false);
    EXPECT_TRUE(reports.WaitForReport(PTT_LOST, 3s));
    std::this_thread::sleep_for(500ms);
    const double back = NowMs();
    emulated.Do("replug");
    ASSERT_TRUE(emulated.WaitPtt(0, 5s)) << emulated.Dump();
    std::printf("%s replugged: unkeyed %.0f ms after the new device appeared\n", kind,
                *emulated.PttAfter(back, 0) - back);
    radio.SetPtt(true);
    EXPECT_TRUE(emulated.WaitPtt(1, 2s)) << emulated.Dump();
    EXPECT_TRUE(radio.Close(2s));
    EXPECT_EQ(emulated.Ptt(), 0);
    EXPECT_EQ(reports.Count(PTT_LOST), 1);
  }
}

// rigctld killed while keyed and started again on the same port: the
// radio behind it gets the off, and the next on.
TEST_F(CatFaults, ADaemonRestartedOnTheSamePortIsUsedAgain) {
  Radio emulated("kenwood", dir_);
  ASSERT_TRUE(emulated.Ready());
  const int port = FreePort();
  Daemon daemon(kTs590, emulated.link, port);
  HamlibPtt radio(reports_, Check());
  OpenAndWait(radio, CatTarget{true, 0, daemon.Address(), 0});
  radio.SetPtt(true);
  ASSERT_TRUE(emulated.WaitPtt(1, 2s));
  daemon.Kill();
  radio.SetPtt(false);
  EXPECT_TRUE(reports_.WaitForReport(PTT_LOST, 4s));
  const double back = NowMs();
  daemon.Start(kTs590, emulated.link);
  ASSERT_TRUE(emulated.WaitPtt(0, 6s)) << emulated.Dump();
  std::printf("rigctld restarted: the radio unkeyed %.0f ms after it listened again\n",
              *emulated.PttAfter(back, 0) - back);
  for (int i = 0; i < 2; ++i) {
    radio.SetPtt(true);
    EXPECT_TRUE(emulated.WaitPtt(1, 2s)) << emulated.Dump();
    radio.SetPtt(false);
    EXPECT_TRUE(emulated.WaitPtt(0, 2s)) << emulated.Dump();
  }
  EXPECT_TRUE(radio.Close(2s));
  EXPECT_EQ(reports_.Count(PTT_LOST), 1);
}

// Another program keys through the same rigctld: a run of this program
// that never keys sends no PTT command at all, at start or at the end.
TEST_F(CatFaults, ARunThatNeverKeysLeavesASharedDaemonsPttAlone) {
  Radio emulated("kenwood", dir_);
  ASSERT_TRUE(emulated.Ready());
  Daemon daemon(kTs590, emulated.link, FreePort());
  Child other({"rigctl", "-m", "2", "-r", daemon.Address(), "T", "1"}, true);
  ASSERT_TRUE(emulated.WaitPtt(1, 5s));
  const double from = NowMs();
  {
    HamlibPtt radio(reports_, Check());
    OpenAndWait(radio, CatTarget{true, 0, daemon.Address(), 0});
    radio.SetPtt(false);  // as the program's own start and Turn Off without a Turn On
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(radio.Close(2s));
  }
  EXPECT_TRUE(emulated.PttCommands(from).empty()) << emulated.Dump();
  EXPECT_EQ(emulated.Ptt(), 1);
}

// The whole program with a radio that obeys but does not answer, ended
// within 0.5 s of Turn On: the radio is unkeyed, the end comes in time, and
// standard error says the off was not confirmed.
TEST_F(CatFaults, AnEndRightAfterTurnOnUnkeysARadioThatDoesNotAnswer) {
  for (const auto& [kind, model] : {std::pair{"kenwood", kTs590}, std::pair{"icom", kIc7300}}) {
    SCOPED_TRACE(kind);
    Radio emulated(kind, dir_);
    ASSERT_TRUE(emulated.Ready());
    testing::TestProgram t;
    HamlibPtt radio(t.dialog, Check());
    Program program(t.dialog, t.waveOut, t.serial, radio, t.files);
    program.settings = testing::TestProgram::Defaults("hamlib:" + std::to_string(model) + ":" + emulated.link);
    t.window = program.controlWindow = CreateControlWindow(t.dialog);
    RunControlWindow(t.dialog, t.window, program.Handler());
    ASSERT_NE(radio.ReadPtt(10s), std::nullopt);
    emulated.Do("mute");
    t.Click(IDC_ONOFF);
    t.dialog.DispatchAll();
    std::this_thread::sleep_for(400ms);
    t.Send(WM_COMMAND, IDCANCEL);
    t.dialog.DispatchAll();
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    program.EndWithoutWindow();
    const auto took = Clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::printf("%s, not answering, ended 0.4 s after Turn On: the release took %lld ms\n", kind,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2s) << Load();
    EXPECT_EQ(emulated.Ptt(), 0) << emulated.Dump();
    EXPECT_THAT(err, HasSubstr("may still be transmitting"));
    EXPECT_THAT(err, HasSubstr(emulated.link));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace sonvex
