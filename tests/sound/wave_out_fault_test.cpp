// The wave-out on the sound server's own API when the server fails: stopped
// (SIGSTOP, a server that hangs) or killed mid-tone. Each test has a private
// PulseAudio daemon of its own. The caller's thread stands for the window's:
// no call may hold it on the server past an open's bound, the buffers must
// come back, the loss is posted once, nothing may spin and nothing may reach
// standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <deque>
#include <optional>
#include <vector>

#include "sound/audio_test_support.h"
#include "platform/sound/pulse_wave_out.h"

namespace sonvex {
namespace {

using namespace audio_test;
using ::testing::HasSubstr;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;
// "A few milliseconds": far above what a reset or close costs, far below any server wait.
constexpr auto kFewMs = 100ms;
// What a loaded machine may add to an open's bound.
constexpr auto kSlack = 150ms;

// Resumes a stopped daemon whatever the test's outcome, so that it can be stopped.
struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

class FaultFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << "could not start a private PulseAudio daemon with " << PulseScript();
    daemon.Use();
  }

  // The device, made once the server is set: it connects when it is made.
  void Make() { out.emplace(poster); }

  MMRESULT Open() {
    const WAVEFORMATEX format = OurFormat();
    return out->waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW);
  }

  // Opens, prepares and writes all buffers, and keeps them circulating until the sound runs.
  void StartPlaying() {
    Make();
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
    auto open = poster.Next(1s);
    ASSERT_TRUE(open && open->msg == MM_WOM_OPEN);
    for (auto& h : headers) {
      h = WAVEHDR{reinterpret_cast<std::uint8_t*>(areas.data() + (&h - headers) * kSamples), 2 * kSamples, 0, 0,
                  0, 1, nullptr, 0};
      ASSERT_EQ(out->waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
    for (auto& h : headers) Write(&h);
    // The first returns are the server's first fill; an idle null sink
    // starts playing a new stream up to 2 s later, and that is no stall.
    int returns = 0;
    for (const auto until = Clock::now() + 10s; returns < 200 && Clock::now() < until;) returns += Pump(20ms);
    ASSERT_EQ(out->LostStreams(), 0u) << "the stream was given up while the server started it: "
                                      << out->LastLostError();
    ASSERT_GE(returns, 200) << "the sound never ran";
  }

  void Write(WAVEHDR* h) {
    ASSERT_EQ(out->waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    queued.push_back(h);
  }
  void Returned(const Posted& p) {
    if (p.msg == MM_WOM_LOST) {
      EXPECT_EQ(p.wParam, handle);
      EXPECT_EQ(p.wnd, kWindow);
      ++losses;
      return;
    }
    ASSERT_EQ(p.msg, MM_WOM_DONE);
    ASSERT_FALSE(queued.empty()) << "a buffer came back that was not queued";
    ASSERT_EQ(p.header(), queued.front()) << "buffers came back out of write order";
    queued.pop_front();
  }
  // Does what the window does for `span`: every returned buffer is written
  // again at once. Returns how many came back.
  int Pump(Clock::duration span) {
    int returns = 0;
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      if (auto p = poster.Next(5ms)) {
        Returned(*p);
        if (p->msg != MM_WOM_DONE) continue;
        Write(p->header());
        ++returns;
      }
    }
    return returns;
  }

  // Pumps until the stream is lost (or the stall limit and 2 s are past);
  // returns the longest this thread went between two looks, which shows
  // whether the machine let the process run.
  Clock::duration PumpUntilLost(Clock::time_point since, int& returns) {
    Clock::duration worstGap{};
    auto last = Clock::now();
    while (losses == 0 && Clock::now() - since < PulseWaveOut::kStallLimit + 2s) {
      returns += Pump(20ms);
      worstGap = std::max(worstGap, Clock::now() - last);
      last = Clock::now();
    }
    return worstGap;
  }
  void ExpectLostWithin(Clock::duration lostAfter, Clock::duration bound, Clock::duration worstGap) {
    if (lostAfter <= bound) return;
    const bool busy = worstGap > 250ms;
    const std::string text = "expected the stream lost within " + std::to_string(Seconds(bound)) + " s, got " +
                             std::to_string(Seconds(lostAfter)) + " s; this thread went up to " +
                             std::to_string(Seconds(worstGap)) + " s between looks: " +
                             (busy ? "the machine was too busy" : "a fault of the program");
    if (busy)
      std::printf("note: %s\n", text.c_str());
    else
      ADD_FAILURE() << text;
  }

  // After a loss: every buffer came back, MM_WOM_LOST once after them, the
  // timed returns released, with the words for the user.
  void ExpectLostOnce(const char* words) {
    EXPECT_EQ(out->LostStreams(), 1u);
    EXPECT_EQ(losses, 1) << "MM_WOM_LOST was not posted once";
    EXPECT_EQ(poster.TakeReleases(), std::vector<HWND>{kWindow}) << "the returns due later were not released";
    EXPECT_THAT(out->LastLostError(), HasSubstr(words));
  }

  // Reset and close from the caller's thread: both answer at once, every
  // buffer comes back in order, and the close posts MM_WOM_CLOSE itself.
  void ResetAndClose() {
    CallTimer reset;
    EXPECT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
    reset.Stop();
    for (const Posted& p : poster.TakeAll()) Returned(p);
    EXPECT_EQ(queued.size(), 0u) << "reset kept buffers back";
    EXPECT_EQ(poster.TakeReleases(), std::vector<HWND>{kWindow});
    CallTimer close;
    EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
    close.Stop();
    std::printf("reset %.3f ms, close %.3f ms\n", Seconds(reset.Took()) * 1e3, Seconds(close.Took()) * 1e3);
    ExpectInTime(reset, kFewMs, "waveOutReset");
    ExpectInTime(close, kFewMs, "waveOutClose");
    const std::vector<Posted> closed = poster.TakeAll();
    ASSERT_EQ(closed.size(), 1u) << "the close did not post MM_WOM_CLOSE, and that alone";
    EXPECT_EQ(closed[0].msg, MM_WOM_CLOSE);
    EXPECT_EQ(closed[0].wParam, handle);
    EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_INVALHANDLE);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poster.TakeAll().empty()) << "something was posted after MM_WOM_CLOSE";
  }

  // An open that fails within its bound with these words; its time.
  Clock::duration OpenFails(const char* words) {
    handle = 0xBAD;
    CallTimer open;
    EXPECT_NE(Open(), MMSYSERR_NOERROR);
    open.Stop();
    EXPECT_EQ(handle, 0u);
    EXPECT_THAT(out->LastOpenError(), HasSubstr(words));
    ExpectInTime(open, PulseWaveOut::kOpenWait + kSlack, "a failing waveOutOpen, past its bound", true);
    EXPECT_TRUE(poster.TakeAll().empty()) << "a failed open posted something";
    return open.Took();
  }
  // The open after a server came back: it plays.
  void OpenPlays() {
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << "the server that came back was not found: " << out->LastOpenError();
    auto open = poster.Next(1s);
    ASSERT_TRUE(open && open->msg == MM_WOM_OPEN);
    losses = 0;
    headers[0] = WAVEHDR{reinterpret_cast<std::uint8_t*>(areas.data()), 2 * kSamples, 0, 0, 0, 1, nullptr, 0};
    ASSERT_EQ(out->waveOutPrepareHeader(handle, &headers[0], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    Write(&headers[0]);
    auto back = poster.Next(2s);
    ASSERT_TRUE(back) << "the server that came back did not take the sound";
    Returned(*back);
    ASSERT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
  }

  Watchdog watchdog{60s, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  PulseDaemon daemon;
  QueuePoster poster;
  std::optional<PulseWaveOut> out;
  HWAVEOUT handle = 0;
  int losses = 0;
  std::vector<std::int16_t> areas = std::vector<std::int16_t>(kBuffers * kSamples, 1000);
  WAVEHDR headers[kBuffers]{};
  std::deque<WAVEHDR*> queued;
};

TEST_F(FaultFixture, StoppedServerFailsEveryOpenWithinTheBoundAndIsFoundOnceResumed) {
  // Stopped before the device exists: its connection never gets an answer.
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  Resume resume{daemon.Pid()};
  StderrCapture quiet;
  Make();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto took = OpenFails("The sound server is not answering");
    std::printf("open %d against a stopped server: %.3f s: \"%s\"\n", attempt, Seconds(took),
                out->LastOpenError().c_str());
  }
  EXPECT_EQ(out->ServerState(), PulseWaveOut::Server::Connecting);
  kill(daemon.Pid(), SIGCONT);
  OpenPlays();
  EXPECT_EQ(quiet.Stop(), "");
}

TEST_F(FaultFixture, ServerStoppedMidToneLosesTheStreamOnceAfterTheStallLimit) {
  StartPlaying();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(poster.TakeReleases().empty());
  StderrCapture quiet;
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  Resume resume{daemon.Pid()};
  const auto stopped = Clock::now();

  // The server stops asking for sound while sound waits: once lost, every
  // queued buffer comes back once, and the ones written again stay queued.
  int returns = 0;
  const Clock::duration worstGap = PumpUntilLost(stopped, returns);
  const auto lostAfter = Clock::now() - stopped;
  ASSERT_EQ(losses, 1) << "the stalled stream was never given up";
  returns += Pump(100ms);
  ExpectLostOnce("The sound server is not answering");
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";
  EXPECT_GE(lostAfter, PulseWaveOut::kStallLimit - 100ms) << "lost before the stall limit";
  ExpectLostWithin(lostAfter, PulseWaveOut::kStallLimit + 500ms, worstGap);

  // The server runs again and asks for sound: the stream stays lost, what
  // is written waits for the reset.
  ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
  const double cpuBefore = ProcessCpuSeconds();
  const int later = Pump(1s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("stream lost %.3f s after the server stopped, %d buffers back, then %d returns and %.3f s of CPU "
              "in a second\n",
              Seconds(lostAfter), returns, later, cpu);
  EXPECT_EQ(later, 0) << "a lost stream handed rewritten buffers back";
  EXPECT_EQ(losses, 1) << "the loss was posted again";
  EXPECT_LT(cpu, 0.05) << "something spins after the stream was lost";

  ResetAndClose();

  // Stopped again: the next open gives up within its bound, and once the
  // server runs again, the open after plays.
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  const auto took = OpenFails("The sound server is not answering");
  std::printf("open against the stopped server: %.3f s\n", Seconds(took));
  kill(daemon.Pid(), SIGCONT);
  OpenPlays();
  EXPECT_EQ(quiet.Stop(), "");
}

// Stopped at any moment of a stream's life, even before it has played a
// sample (a new stream on the idle, rewinding null sink starts some seconds
// late), the server no longer answers: the stream is lost within 1.5 s, so
// a transmitter keyed with the tone goes down with it.
struct FreezeCase {
  const char* what;
  Clock::duration after;  // from the first write to the stop
};

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << c.what; }

class FrozenServer : public FaultFixture, public ::testing::WithParamInterface<FreezeCase> {};

TEST_P(FrozenServer, LosesTheStreamWithinOneAndAHalfSeconds) {
  constexpr auto kPromise = 1500ms;
  Make();
  StderrCapture quiet;
  std::string starved;
  for (int attempt = 0; attempt < 3; ++attempt) {
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
    auto open = poster.Next(1s);
    ASSERT_TRUE(open && open->msg == MM_WOM_OPEN);
    losses = 0;
    for (auto& h : headers) {
      h = WAVEHDR{reinterpret_cast<std::uint8_t*>(areas.data() + (&h - headers) * kSamples), 2 * kSamples, 0, 0,
                  0, 1, nullptr, 0};
      ASSERT_EQ(out->waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
    for (auto& h : headers) Write(&h);
    Pump(GetParam().after);
    ASSERT_EQ(losses, 0) << "lost before the server stopped: " << out->LastLostError();
    ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
    Resume resume{daemon.Pid()};
    const auto stopped = Clock::now();
    // The caller's own waits show whether the machine let this process run.
    Clock::duration worstGap{};
    auto last = Clock::now();
    while (losses == 0 && Clock::now() - stopped < PulseWaveOut::kStartLimit + 2s) {
      Pump(20ms);
      worstGap = std::max(worstGap, Clock::now() - last);
      last = Clock::now();
    }
    const auto lostAfter = Clock::now() - stopped;
    kill(daemon.Pid(), SIGCONT);
    ASSERT_EQ(losses, 1) << "the stream on the stopped server was never given up";
    Pump(100ms);
    EXPECT_THAT(out->LastLostError(), HasSubstr("The sound server is not answering"));
    std::printf("%s: lost %.3f s after the server stopped (the longest wait of this thread %.3f s)\n",
                GetParam().what, Seconds(lostAfter), Seconds(worstGap));
    poster.TakeReleases();
    ResetAndClose();
    if (lostAfter <= kPromise) break;
    if (worstGap > 250ms) {  // the machine, not the program: measured again
      starved = "the longest wait of this thread was " + std::to_string(Seconds(worstGap)) + " s";
      continue;
    }
    ADD_FAILURE() << GetParam().what << ": expected the stream lost within " << Seconds(kPromise)
                  << " s of the server's stop, got " << Seconds(lostAfter)
                  << " s, and this process ran all the while (a fault of the program)";
    break;
  }
  if (!starved.empty() && !HasFailure())
    std::printf("note: one or more attempts were starved by the machine: %s\n", starved.c_str());
  EXPECT_EQ(quiet.Stop(), "");
}

INSTANTIATE_TEST_SUITE_P(
    AtAnyMoment, FrozenServer,
    ::testing::Values(FreezeCase{"as the first buffers are written", 0ms},
                      FreezeCase{"0.15 s after Turn On, before it asked for more than its first fill", 150ms},
                      FreezeCase{"0.6 s after Turn On", 600ms}, FreezeCase{"3 s into the tone", 3s}),
    [](const ::testing::TestParamInfo<FreezeCase>& param) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(param.param.after).count()) +
             "msAfterTurnOn";
    });

TEST_F(FaultFixture, ServerKilledMidToneReturnsTheBuffersOnceWithoutSpinningOrWords) {
  StartPlaying();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(poster.TakeReleases().empty());
  StderrCapture quiet;
  ASSERT_TRUE(daemon.Kill());
  const auto killed = Clock::now();
  int returns = 0;
  const Clock::duration worstGap = PumpUntilLost(killed, returns);
  ASSERT_EQ(losses, 1) << "the dead stream was never given up";
  const auto lostAfter = Clock::now() - killed;
  returns += Pump(200ms);
  ExpectLostOnce("The sound server went away while the tone played");
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";
  ExpectLostWithin(lostAfter, 500ms, worstGap);

  // A second later, with the caller still writing back whatever returns:
  // nothing comes back and the process is idle.
  const double cpuBefore = ProcessCpuSeconds();
  const int later = Pump(1s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("after the kill: lost in %.3f s, then %d returns and %.3f s of CPU in a second\n",
              Seconds(lostAfter), later, cpu);
  EXPECT_EQ(later, 0) << "a lost stream handed rewritten buffers back";
  EXPECT_EQ(losses, 1) << "the loss was posted again";
  EXPECT_LT(cpu, 0.05) << "something spins after the server died";

  ResetAndClose();

  // No server now: the next open says so; a server started again at the same
  // place is found by the open after.
  OpenFails("No sound server is running or reachable");
  EXPECT_EQ(out->ServerState(), PulseWaveOut::Server::Failed);
  ASSERT_TRUE(daemon.Start());
  OpenPlays();
  EXPECT_EQ(quiet.Stop(), "") << "the sound stack's words reached the terminal";
}

}  // namespace
}  // namespace sonvex
