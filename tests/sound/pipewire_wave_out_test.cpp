// The wave-out on PipeWire's own API against a real PipeWire: a private one
// per test (pipewire, wireplumber and pipewire-pulse, started by
// tests/pipewire_server.sh with its null sink at 22050 Hz), so that one test
// may stop or kill its server and another listen to its sink undisturbed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sound/pipewire_wave_out.h"
#include "platform/sound/sound_wave_out.h"
#include "sound/audio_test_support.h"
#include "sound/known_samples.h"

namespace sonvex {
namespace {

using namespace audio_test;
using ::testing::HasSubstr;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;
constexpr double kBufferMs = 64000.0 / 22050.0;
// What a loaded machine may add to an open's bound.
constexpr auto kSlack = 150ms;

std::string PipeWireScript() {
  return (std::filesystem::path(PulseScript()).parent_path() / "pipewire_server.sh").string();
}

// A private PipeWire in a fresh folder; this process (and what it starts)
// reaches it, natively and through its pulse server, once Use() is called.
class PipeWireServer {
 public:
  PipeWireServer() : dir_(MakeTempDir()) { Start(); }
  ~PipeWireServer() {
    if (dir_.empty()) return;
    Run("stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  bool Start() {
    started_ = !dir_.empty() && Run("start");
    return started_;
  }
  bool Started() const { return started_; }
  void Use() const {
    unsetenv("PIPEWIRE_REMOTE");
    setenv("PIPEWIRE_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + dir_ + "/pulse/native").c_str(), 1);
  }
  // STOP, CONT or KILL to every part of the server.
  bool Signal(const char* sig) const { return Run("signal", sig); }
  bool Stop() { return Run("stop"); }

 private:
  bool Run(const char* what, const char* arg = nullptr) const {
    std::vector<std::string> args{"bash", PipeWireScript(), what, dir_};
    if (arg != nullptr) args.emplace_back(arg);
    const pid_t script = Spawn(args);
    return script > 0 && WaitExit(script) == 0;
  }
  std::string dir_;
  bool started_ = false;
};



class PipeWireFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server.Started()) << "could not start a private PipeWire with " << PipeWireScript();
    server.Use();
  }
  // The device, made once the server is set: it connects when it is made.
  void Make() { out.emplace(poster); }
  MMRESULT Open() {
    const WAVEFORMATEX format = OurFormat();
    return out->waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW);
  }
  void OpenOk() {
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(out->LastOpenError(), "");
    auto open = poster.Next(1s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->msg, MM_WOM_OPEN);
    EXPECT_EQ(open->wnd, kWindow);
    EXPECT_EQ(open->wParam, handle);
  }
  void Prepare(std::size_t base = 0) {
    base_ = base;
    written_ = 0;
    for (int b = 0; b < kBuffers; ++b) {
      headers[b] = WAVEHDR{reinterpret_cast<std::uint8_t*>(&areas[b * kSamples]), 2 * kSamples, 0, 0, 0, 1,
                           nullptr, 0};
      ASSERT_EQ(out->waveOutPrepareHeader(handle, &headers[b], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
  }
  void Write(WAVEHDR* h) {
    auto* pcm = reinterpret_cast<std::int16_t*>(h->lpData);
    for (std::uint32_t i = 0; i < kSamples; ++i) pcm[i] = SampleAt(base_ + written_ + i);
    ASSERT_EQ(out->waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    written_ += kSamples;
    queued.push_back(h);
  }
  void WriteAll(int count = kBuffers) {
    for (int b = 0; b < count; ++b) Write(&headers[b]);
  }
  // A message came: a return must be the oldest buffer queued, marked done;
  // once one came back at once (reset, loss), none comes due later.
  void Returned(const Posted& p) {
    if (p.msg == MM_WOM_LOST) {
      EXPECT_EQ(p.wParam, handle);
      EXPECT_EQ(p.wnd, kWindow);
      ++losses;
      return;
    }
    ASSERT_EQ(p.msg, MM_WOM_DONE);
    EXPECT_EQ(p.wnd, kWindow);
    EXPECT_EQ(p.wParam, handle);
    ASSERT_FALSE(queued.empty()) << "a buffer came back that was not queued";
    ASSERT_EQ(p.header(), queued.front()) << "buffers came back out of write order";
    EXPECT_EQ(p.header()->dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
    queued.pop_front();
    if (p.dueAt == kNoMoment) {
      ++plain;
      return;
    }
    EXPECT_EQ(plain, 0u) << "a buffer came back due later after one given back at once";
    const double lead = static_cast<double>(p.dueAt - p.postedAt) / 1e6;
    minLead = std::min(minLead, lead);
    maxLead = std::max(maxLead, lead);
    if (lastDue != kNoMoment) {
      const double step = static_cast<double>(p.dueAt - lastDue) / 1e6;
      minStep = std::min(minStep, step);
      maxStep = std::max(maxStep, step);
      if (timed >= 100) {
        minSteady = std::min(minSteady, step);
        maxSteady = std::max(maxSteady, step);
      }
      sumStep += step;
    }
    lastDue = p.dueAt;
    ++timed;
  }
  // Does what the window does for `span`: each buffer back is written again.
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
  void ResetTiming() {
    timed = 0;
    plain = 0;
    lastDue = kNoMoment;
    minStep = minLead = minSteady = 1e9;
    maxStep = maxLead = maxSteady = -1e9;
    sumStep = 0;
  }
  double MeanStep() const { return timed > 1 ? sumStep / static_cast<double>(timed - 1) : 0; }
  std::string Timing() const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "%zu returns: due %.3f ms apart on average (%.3f to %.3f; %.3f to %.3f settled), %.1f to %.1f "
                  "ms after their post",
                  timed, MeanStep(), minStep, maxStep, minSteady, maxSteady, minLead, maxLead);
    return text;
  }
  // Reset and close: every buffer back in order, then MM_WOM_CLOSE, last.
  void ResetAndClose() {
    const auto t = Clock::now();
    EXPECT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
    const auto reset = Clock::now() - t;
    for (const Posted& p : poster.TakeAll()) Returned(p);
    EXPECT_EQ(queued.size(), 0u) << "reset kept buffers back";
    EXPECT_LT(reset, 100ms);
    ASSERT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
    const std::vector<Posted> closed = poster.TakeAll();
    ASSERT_EQ(closed.size(), 1u) << "the close did not post MM_WOM_CLOSE, and that alone";
    EXPECT_EQ(closed[0].msg, MM_WOM_CLOSE);
    EXPECT_EQ(closed[0].wParam, handle);
    EXPECT_EQ(closed[0].wnd, kWindow);
    EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_INVALHANDLE);
    for (auto& h : headers) EXPECT_EQ(out->waveOutUnprepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poster.TakeAll().empty()) << "something was posted after MM_WOM_CLOSE";
  }
  // An open that fails within its bound with these words.
  Clock::duration OpenFails(const char* words) {
    const auto t = Clock::now();
    handle = 0xBAD;
    EXPECT_NE(Open(), MMSYSERR_NOERROR);
    const auto took = Clock::now() - t;
    EXPECT_EQ(handle, 0u);
    EXPECT_THAT(out->LastOpenError(), HasSubstr(words));
    EXPECT_LE(took, PipeWireWaveOut::kOpenWait + kSlack) << "the open waited past its bound";
    EXPECT_TRUE(poster.TakeAll().empty()) << "a failed open posted something";
    return took;
  }
  // Opens and keeps the buffers circulating until the sound runs.
  void StartPlaying() {
    Make();
    OpenOk();
    if (HasFatalFailure()) return;
    Prepare();
    WriteAll();
    int returns = 0;
    for (const auto until = Clock::now() + 10s; returns < 200 && Clock::now() < until;) returns += Pump(20ms);
    ASSERT_EQ(out->LostStreams(), 0u) << "lost while starting: " << out->LastLostError();
    ASSERT_GE(returns, 200) << "the sound never ran";
  }
  void ExpectLostOnce(const char* words) {
    EXPECT_EQ(out->LostStreams(), 1u);
    EXPECT_EQ(losses, 1) << "MM_WOM_LOST was not posted once";
    EXPECT_EQ(poster.TakeReleases(), std::vector<HWND>{kWindow}) << "the returns due later were not released";
    EXPECT_THAT(out->LastLostError(), HasSubstr(words));
  }

  Watchdog watchdog{120s, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  PipeWireServer server;
  QueuePoster poster;
  std::optional<PipeWireWaveOut> out;
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> areas = std::vector<std::int16_t>(kBuffers * kSamples);
  WAVEHDR headers[kBuffers]{};
  std::deque<WAVEHDR*> queued;
  std::size_t base_ = 0, written_ = 0;
  int losses = 0;
  std::size_t timed = 0, plain = 0;
  Nanoseconds lastDue = kNoMoment;
  double minStep = 1e9, maxStep = -1e9, sumStep = 0, minLead = 1e9, maxLead = -1e9, minSteady = 1e9,
         maxSteady = -1e9;
};


// 3 s of the sequence from `base` on, heard through the sink's monitor.
PlayResult PlayAndListen(PipeWireFixture& f, MonitorCapture& capture, std::size_t base) {
  PlayResult result;
  f.OpenOk();
  if (::testing::Test::HasFatalFailure()) return result;
  f.Prepare(base);
  f.ResetTiming();
  const std::uint64_t underflowsBefore = f.out->Underflows();
  f.WriteAll();
  constexpr std::size_t kTotal = 1034 * kSamples;  // 3 s
  while (f.written_ < kTotal) {
    auto p = f.poster.Next(f.timed == 0 ? 8s : 2s);
    if (!p) {
      ADD_FAILURE() << "no buffer came back after " << f.written_ << " samples written";
      return result;
    }
    f.Returned(*p);
    f.Write(p->header());
    if (::testing::Test::HasFatalFailure()) return result;
  }
  const std::uint64_t gaps = f.out->Underflows() - underflowsBefore;
  while (!f.queued.empty()) {
    auto p = f.poster.Next(2s);
    if (!p) {
      ADD_FAILURE() << f.queued.size() << " buffers never came back";
      return result;
    }
    f.Returned(*p);
  }
  std::printf("%s\n", f.Timing().c_str());
  EXPECT_EQ(f.plain, 0u) << "played buffers came back without their moment";
  // Back as their last sample goes to the graph, due when it is heard:
  // within what the graph holds, and each after the one ahead. A cycle's
  // first samples are heard from the cycle's start on, which the data thread
  // may reach a little late: up to a quantum before the post.
  constexpr double kQuantumMs = PipeWireWaveOut::kQuantumFrames * 1000.0 / 22050.0;
  EXPECT_GE(f.minLead, -kQuantumMs) << f.Timing();
  EXPECT_LE(f.maxLead, 150.0) << f.Timing();
  EXPECT_GT(f.minStep, 0.0) << "a return came due no later than the one written ahead of it: " << f.Timing();

  constexpr std::size_t kFrom = 6615;  // 300 ms in; from there on every sample must follow
  std::vector<std::int16_t> heard;
  const std::ptrdiff_t offset = ListenFor(capture, heard, base, kFrom, kTotal);
  f.ResetAndClose();
  if (gaps != 0) {
    result.starved = true;
    result.detail = std::to_string(gaps) + " cycles ran dry; " + f.Timing();
    return result;
  }
  ExpectSteadyMoments(f, kBufferMs, f.Timing());
  CompareHeard(heard, offset, base, kFrom, kTotal, result);
  return result;
}

TEST_F(PipeWireFixture, PlaysEveryWrittenSampleBackToBackAndStaysExactOverCycles) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  Make();
  // Three start-stop cycles, each on a stream of its own. A run in which the
  // graph ran dry says nothing of the samples (a starved machine): it is
  // told and another run is made, five at most.
  int exact = 0;
  std::vector<std::string> starved;
  for (std::size_t cycle = 0; cycle < 5 && exact < 3; ++cycle) {
    PlayResult r = PlayAndListen(*this, capture, (cycle + 1) * 1000000);
    if (HasFatalFailure()) return;
    if (r.starved) {
      starved.push_back(r.detail);
      std::printf("cycle %zu starved: %s\n", cycle, r.detail.c_str());
      continue;
    }
    EXPECT_EQ(r.mismatches, 0u) << "cycle " << cycle << ": " << r.detail;
    ++exact;
  }
  EXPECT_EQ(exact, 3) << starved.size() << " cycles ran dry; the last: " << (starved.empty() ? "" : starved.back());
}

TEST_F(PipeWireFixture, ResetReturnsEveryQueuedBufferReleasesTheTimedOnesAndSilenceFollows) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  Make();
  OpenOk();
  Prepare();
  WriteAll();
  ResetTiming();
  Pump(600ms);
  ASSERT_GT(timed, 0u) << "nothing played";
  EXPECT_TRUE(poster.TakeReleases().empty());
  ASSERT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(poster.TakeReleases(), std::vector<HWND>{kWindow}) << "the returns due later were not released";
  for (const Posted& p : poster.TakeAll()) Returned(p);
  const std::size_t sent = timed * kSamples;  // handed to the graph: came back due later
  EXPECT_EQ(queued.size(), 0u) << "reset kept buffers back";
  EXPECT_GT(plain, 0u) << "nothing was left in the queue to give back";
  // The stream stays open, so that anything kept would still play.
  std::this_thread::sleep_for(400ms);
  const std::vector<std::int16_t> heard = capture.Samples();
  const std::ptrdiff_t offset = FindInCapture(heard, 0, 2205);
  ASSERT_GE(offset, 0) << "the sound was never heard";
  std::size_t upTo = 2205;
  while (static_cast<std::size_t>(offset) + upTo < heard.size() &&
         heard[static_cast<std::size_t>(offset) + upTo] == SampleAt(upTo))
    ++upTo;
  std::printf("reset: %zu samples sent, %zu heard\n", sent, upTo);
  EXPECT_LE(upTo, sent) << "sound still queued played after the reset";
  const std::size_t end = static_cast<std::size_t>(offset) + upTo;
  ASSERT_GE(heard.size(), end + 4410) << "the capture stopped";
  EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(end),
                          heard.begin() + static_cast<std::ptrdiff_t>(end + 4410), [](std::int16_t s) { return s == 0; }))
      << "not silence after the reset";
  EXPECT_EQ(out->Underflows(), 0u) << "the silence asked for was counted as a gap";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(poster.TakeAll().empty()) << "a buffer came back twice";
  ResetAndClose();
}

TEST_F(PipeWireFixture, CloseIsRefusedWhileBuffersPlayAndBadRequestsAreRefused) {
  Make();
  OpenOk();
  Prepare();
  WriteAll(8);
  EXPECT_EQ(out->waveOutClose(handle), WAVERR_STILLPLAYING);
  for (int n = 0; n < 8; ++n) {
    auto p = poster.Next(n == 0 ? 8s : 2s);
    ASSERT_TRUE(p) << "buffer " << n << " did not come back after the refused close";
    Returned(*p);
  }
  EXPECT_EQ(timed, 8u) << "played buffers came back without their moment";

  WAVEHDR unprepared{reinterpret_cast<std::uint8_t*>(areas.data()), 2 * kSamples, 0, 0, 0, 1, nullptr, 0};
  EXPECT_EQ(out->waveOutWrite(handle, &unprepared, WAVEHDR_SIZE), WAVERR_UNPREPARED);
  EXPECT_EQ(out->waveOutWrite(handle + 1, &headers[0], WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out->waveOutWrite(handle, &headers[0], 31), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out->waveOutWrite(handle, nullptr, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out->waveOutPrepareHeader(handle + 1, &headers[0], WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  const WAVEFORMATEX format = OurFormat();
  HWAVEOUT second = 1;
  EXPECT_EQ(out->waveOutOpen(&second, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_ERROR);
  EXPECT_EQ(second, 0u);
  EXPECT_TRUE(poster.TakeAll().empty()) << "a refused call posted something";
  const HWAVEOUT first = handle;
  ResetAndClose();
  // A fresh handle for the next open; the old one is refused.
  OpenOk();
  EXPECT_NE(handle, first);
  EXPECT_EQ(out->waveOutReset(first), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
}

TEST_F(PipeWireFixture, ServerKilledMidToneLosesTheStreamOnceWithoutSpinningOrWords) {
  StartPlaying();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(poster.TakeReleases().empty());
  StderrCapture quiet;
  ASSERT_TRUE(server.Signal("KILL"));
  const auto killed = Clock::now();
  int returns = 0;
  while (losses == 0 && Clock::now() - killed < PipeWireWaveOut::kStallLimit + 2s) returns += Pump(20ms);
  ASSERT_EQ(losses, 1) << "the dead stream was never given up";
  const auto lostAfter = Clock::now() - killed;
  returns += Pump(200ms);
  ExpectLostOnce("The sound server went away while the tone played");
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";
  EXPECT_LT(lostAfter, 500ms) << "a dead server was not noticed at once";
  const double cpuBefore = ProcessCpuSeconds();
  const int later = Pump(1s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("after the kill: lost in %.3f s, then %d returns and %.3f s of CPU in a second\n", Seconds(lostAfter),
              later, cpu);
  EXPECT_EQ(later, 0) << "a lost stream handed rewritten buffers back";
  EXPECT_EQ(losses, 1) << "the loss was posted again";
  EXPECT_LT(cpu, 0.05) << "something spins after the server died";
  ResetAndClose();

  // No server now: the next open says so; a server started again at the same
  // place is found by the open after.
  server.Stop();
  OpenFails("No sound server is running or reachable");
  EXPECT_EQ(out->ServerState(), PipeWireWaveOut::Server::Failed);
  ASSERT_TRUE(server.Start());
  OpenOk();
  EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(quiet.Stop(), "") << "the sound stack's words reached the terminal";
}

// Resumes a stopped server whatever the test's outcome, so that it can be stopped.
struct Resume {
  PipeWireServer& server;
  ~Resume() { server.Signal("CONT"); }
};

TEST_F(PipeWireFixture, ServerStoppedMidToneLosesTheStreamOnceAfterTheStallLimit) {
  StartPlaying();
  if (HasFatalFailure()) return;
  StderrCapture quiet;
  ASSERT_TRUE(server.Signal("STOP"));
  Resume resume{server};
  const auto stopped = Clock::now();
  int returns = 0;
  while (losses == 0 && Clock::now() - stopped < PipeWireWaveOut::kStallLimit + 2s) returns += Pump(20ms);
  const auto lostAfter = Clock::now() - stopped;
  ASSERT_EQ(losses, 1) << "the stalled stream was never given up";
  returns += Pump(100ms);
  ExpectLostOnce("The sound server is not answering");
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";
  EXPECT_GE(lostAfter, PipeWireWaveOut::kStallLimit - 100ms) << "lost before the stall limit";
  EXPECT_LE(lostAfter, PipeWireWaveOut::kStallLimit + 500ms);

  // The server runs again: the stream stays lost, what is written waits for the reset.
  ASSERT_TRUE(server.Signal("CONT"));
  const double cpuBefore = ProcessCpuSeconds();
  const int later = Pump(1s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("lost %.3f s after the stop, %d buffers back, then %d returns and %.3f s of CPU in a second\n",
              Seconds(lostAfter), returns, later, cpu);
  EXPECT_EQ(later, 0) << "a lost stream handed rewritten buffers back";
  EXPECT_EQ(losses, 1) << "the loss was posted again";
  EXPECT_LT(cpu, 0.05) << "something spins after the stream was lost";
  ResetAndClose();

  // Stopped again: the next open gives up within its bound; once the server
  // runs again, the open after plays.
  ASSERT_TRUE(server.Signal("STOP"));
  const auto took = OpenFails("The sound server is not answering");
  std::printf("open against the stopped server: %.3f s\n", Seconds(took));
  ASSERT_TRUE(server.Signal("CONT"));
  OpenOk();
  EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(quiet.Stop(), "");
}

TEST(PipeWireNoServer, OpenFailsAtOnceWithWordsAndNothingReachesTheTerminal) {
  Watchdog watchdog(60s, "open without PipeWire");
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  unsetenv("PIPEWIRE_REMOTE");
  setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);  // nobody listens there
  StderrCapture quiet;
  QueuePoster poster;
  PipeWireWaveOut out(poster);
  EXPECT_EQ(out.ServerState(), PipeWireWaveOut::Server::Failed);
  const WAVEFORMATEX format = OurFormat();
  HWAVEOUT handle = 0xBAD;
  const auto t = Clock::now();
  EXPECT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NODRIVER);
  EXPECT_LT(Clock::now() - t, 50ms) << "an open with no socket waited";
  EXPECT_EQ(handle, 0u);
  EXPECT_THAT(out.LastOpenError(), HasSubstr("No sound server is running or reachable"));
  EXPECT_TRUE(poster.TakeAll().empty());
  EXPECT_EQ(quiet.Stop(), "");
  std::filesystem::remove_all(dir);
}

std::string CommandOutput(const std::string& command) {
  std::string text;
  if (std::FILE* f = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
    pclose(f);
  }
  return text;
}

// The name of the sink the program's stream plays on, from the pulse server's list.
std::string SinkOfOurStream() {
  const std::string inputs = CommandOutput("pactl list sink-inputs 2>/dev/null");
  const auto ours = inputs.find("application.name = \"Sonvex\"");
  if (ours == std::string::npos) return {};
  const auto sinkAt = inputs.rfind("Sink: ", ours);
  if (sinkAt == std::string::npos) return {};
  const std::string index = inputs.substr(sinkAt + 6, inputs.find('\n', sinkAt) - sinkAt - 6);
  std::istringstream sinks(CommandOutput("pactl list short sinks 2>/dev/null"));
  for (std::string line; std::getline(sinks, line);)
    if (line.rfind(index + "\t", 0) == 0) return line.substr(index.size() + 1, line.find('\t', index.size() + 1) - index.size() - 1);
  return {};
}

// PULSE_SINK names the sink, as it does on the pulse route; without it the default.
TEST_F(PipeWireFixture, PlaysOnTheSinkPulseSinkNames) {
  ASSERT_EQ(std::system("pactl load-module module-null-sink sink_name=sonvex_other rate=22050 channels=1 "
                        "format=s16le >/dev/null"),
            0);
  struct Unset {
    ~Unset() { unsetenv("PULSE_SINK"); }
  } unset;
  Make();
  for (const char* sink : {"sonvex_other", ""}) {
    setenv("PULSE_SINK", sink, 1);
    ResetTiming();
    OpenOk();
    Prepare();
    WriteAll();
    std::string on;
    for (const auto until = Clock::now() + 5s; on.empty() && Clock::now() < until;) {
      Pump(100ms);
      on = SinkOfOurStream();
    }
    EXPECT_EQ(on, *sink != '\0' ? sink : "sonvex_null") << "PULSE_SINK=" << sink;
    ResetAndClose();
  }
}

// The route: PipeWire's own stream where PipeWire plays, the pulse server
// where PipeWire's socket is not there.
TEST_F(PipeWireFixture, TheRouteTakesTheNativeStreamWherePipeWirePlaysAndThePulseServerElsewhere) {
  PulseWaveOut pulse(poster);
  Make();
  // No ALSA: nothing here may reach the machine's own sound card.
  SoundWaveOut route(pulse, &*out, nullptr);
  const WAVEFORMATEX format = OurFormat();
  ASSERT_EQ(route.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
      << route.LastOpenError();
  EXPECT_EQ(route.Chosen(), &*out);
  EXPECT_EQ(route.waveOutClose(handle), MMSYSERR_NOERROR);

  setenv("PIPEWIRE_REMOTE", "sonvex-nobody-here", 1);
  ASSERT_EQ(route.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
      << route.LastOpenError();
  EXPECT_EQ(route.Chosen(), &pulse) << "PipeWire without its socket did not go through its pulse server";
  EXPECT_EQ(route.waveOutClose(handle), MMSYSERR_NOERROR);
  unsetenv("PIPEWIRE_REMOTE");
}

}  // namespace
}  // namespace sonvex
