// The PortAudio wave-out against a real sound server: a private PulseAudio
// daemon per test (so that one test may kill its server, and another listen
// to its sink, undisturbed by the rest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include "audio/audio_test_support.h"
#include "platform/portaudio_wave_out.h"

namespace sonvex {
namespace {

using namespace audio_test;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;

// The known sequence the player writes: a hash of the sample's index, so that
// any stretch of it is found again in the capture at one place only.
std::int16_t SampleAt(std::size_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::int16_t>(x & 0xFFFF);
}

// Drives the layer the way the program does: 48 buffers of 64 samples,
// each refilled with the next stretch of the sequence as it comes back.
class Player {
 public:
  Player(PortAudioWaveOut& out, HWAVEOUT handle, std::size_t base = 0) : out_(out), handle_(handle), base_(base) {
    for (int b = 0; b < kBuffers; ++b) {
      headers_[b] = WAVEHDR{reinterpret_cast<std::uint8_t*>(&areas_[b * kSamples]), 2 * kSamples, 0, 0, 0, 1,
                            nullptr, 0};
      EXPECT_EQ(out_.waveOutPrepareHeader(handle_, &headers_[b], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
  }
  void WriteAll(int count = kBuffers) {
    for (int b = 0; b < count; ++b) Write(&headers_[b]);
  }
  void Write(WAVEHDR* h) {
    auto* pcm = reinterpret_cast<std::int16_t*>(h->lpData);
    for (std::uint32_t i = 0; i < kSamples; ++i) pcm[i] = SampleAt(base_ + written_ + i);
    ASSERT_EQ(out_.waveOutWrite(handle_, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    written_ += kSamples;
    queued_.push_back(h);
  }
  // A buffer came back: it must be the oldest one queued, and marked done.
  void Returned(const Posted& p) {
    ASSERT_EQ(p.msg, MM_WOM_DONE);
    EXPECT_EQ(p.wnd, kWindow);
    EXPECT_EQ(p.wParam, handle_);
    ASSERT_FALSE(queued_.empty()) << "a buffer came back that was not queued";
    ASSERT_EQ(p.header(), queued_.front()) << "buffers came back out of write order";
    EXPECT_EQ(p.header()->dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
    queued_.pop_front();
  }
  void UnprepareAll(HWAVEOUT closedHandle) {
    for (auto& h : headers_) {
      EXPECT_EQ(out_.waveOutUnprepareHeader(closedHandle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
      EXPECT_EQ(h.dwFlags & (WHDR_PREPARED | WHDR_INQUEUE), 0u);
    }
  }
  std::size_t Written() const { return written_; }
  std::size_t Queued() const { return queued_.size(); }

 private:
  PortAudioWaveOut& out_;
  HWAVEOUT handle_;
  std::size_t base_;
  std::vector<std::int16_t> areas_ = std::vector<std::int16_t>(kBuffers * kSamples);
  WAVEHDR headers_[kBuffers]{};
  std::size_t written_ = 0;
  std::deque<WAVEHDR*> queued_;
};

// A fresh server of its own, and the layer opened on it.
class ServerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << "could not start a private PulseAudio daemon with " << PulseScript();
    daemon.Use();
  }
  void Open() {
    const WAVEFORMATEX format = OurFormat();
    ASSERT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
        << out.LastOpenError();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(out.LastOpenError(), "");
    auto open = poster.Next(1s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->msg, MM_WOM_OPEN);
    EXPECT_EQ(open->wnd, kWindow);
    EXPECT_EQ(open->wParam, handle);
    EXPECT_EQ(open->lParam, 0);
  }
  // The server may start a new stream up to a couple of seconds late.
  std::optional<Posted> FirstReturn() { return poster.Next(8s); }
  // Closes, and checks that MM_WOM_CLOSE, which follows once the stream is
  // released (or it is left to the worker), is the last thing posted.
  void CloseAndExpectLast(Player& player) {
    ASSERT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
    std::optional<Posted> p;
    while ((p = poster.Next(1s)) && p->msg == MM_WOM_DONE) player.Returned(*p);
    ASSERT_TRUE(p) << "MM_WOM_CLOSE never came";
    EXPECT_EQ(p->msg, MM_WOM_CLOSE);
    EXPECT_EQ(p->wParam, handle);
    EXPECT_EQ(p->wnd, kWindow);
    EXPECT_EQ(player.Queued(), 0u);
    EXPECT_EQ(out.waveOutClose(handle), MMSYSERR_INVALHANDLE);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poster.TakeAll().empty()) << "something was posted after MM_WOM_CLOSE";
  }

  Watchdog watchdog{120s, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  PulseDaemon daemon;
  QueuePoster poster;
  PortAudioWaveOut out{poster};
  HWAVEOUT handle = 0;
};

// One play of 3 s of the sequence (from `base` on), heard through the monitor.
struct PlayResult {
  bool starved = false;  // the layer saw the device or its queue run dry: the machine was too busy
  std::size_t mismatches = 0;
  std::string detail;
};

PlayResult PlayAndListen(ServerFixture& f, MonitorCapture& capture, std::size_t base) {
  PlayResult result;
  f.Open();
  if (::testing::Test::HasFatalFailure()) return result;
  Player player(f.out, f.handle, base);
  player.WriteAll();

  constexpr std::size_t kTotal = 1034 * kSamples;  // 3 s
  std::vector<Clock::time_point> returns;
  while (player.Written() < kTotal) {
    auto p = returns.empty() ? f.FirstReturn() : f.poster.Next(2s);
    if (!p) {
      ADD_FAILURE() << "no buffer came back after " << player.Written() << " samples written";
      return result;
    }
    player.Returned(*p);
    returns.push_back(p->at);
    player.Write(p->header());
    if (::testing::Test::HasFatalFailure()) return result;
  }
  const std::uint64_t queueGaps = f.out.UnderrunFrames();
  const std::uint64_t deviceGaps = f.out.DeviceUnderflows();
  while (player.Queued() > 0) {
    auto p = f.poster.Next(2s);
    if (!p) {
      ADD_FAILURE() << player.Queued() << " buffers never came back";
      return result;
    }
    player.Returned(*p);
    returns.push_back(p->at);
  }

  // Each 64-frame callback returns one buffer, so the returns time the callbacks.
  double sum = 0, worst = 0;
  std::size_t counted = 0;
  for (std::size_t i = 101; i < returns.size(); ++i, ++counted) {
    const double ms = std::chrono::duration<double, std::milli>(returns[i] - returns[i - 1]).count();
    sum += ms;
    worst = std::max(worst, ms);
  }
  std::printf("callback interval over %zu callbacks: mean %.3f ms, max %.3f ms (one buffer is %.3f ms)\n", counted,
              sum / static_cast<double>(counted), worst, 64000.0 / 22050.0);

  // Find the stretch written 300 ms in; from there on every sample must follow.
  constexpr std::size_t kFrom = 6615;
  std::vector<std::int16_t> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = SampleAt(base + kFrom + i);
  std::vector<std::int16_t> heard;
  std::ptrdiff_t offset = -1;  // capture index of written sample 0
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    heard = capture.Samples();
    if (offset < 0) {
      auto at = std::search(heard.begin(), heard.end(), key.begin(), key.end());
      if (at != heard.end()) offset = (at - heard.begin()) - static_cast<std::ptrdiff_t>(kFrom);
    }
    if (offset >= 0 && heard.size() >= static_cast<std::size_t>(offset) + kTotal) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(f.out.waveOutReset(f.handle), MMSYSERR_NOERROR);
  f.CloseAndExpectLast(player);
  player.UnprepareAll(f.handle);

  if (queueGaps != 0 || deviceGaps != 0) {
    result.starved = true;
    result.detail = std::to_string(queueGaps) + " frames short in the queue, " + std::to_string(deviceGaps) +
                    " device underflows, longest callback interval " + std::to_string(worst) + " ms";
    return result;
  }
  if (offset < 0) {
    ADD_FAILURE() << "the sound written 300 ms in was never heard (" << heard.size() << " samples captured)";
    return result;
  }
  if (heard.size() < static_cast<std::size_t>(offset) + kTotal) {
    ADD_FAILURE() << "the capture ends before the last sample written";
    return result;
  }
  std::size_t first = 0;
  for (std::size_t i = kFrom; i < kTotal; ++i) {
    if (heard[static_cast<std::size_t>(offset) + i] != SampleAt(base + i) && result.mismatches++ == 0) first = i;
  }
  if (result.mismatches != 0)
    result.detail = "first wrong sample: written #" + std::to_string(first) + " (" +
                    std::to_string(SampleAt(base + first)) + "), heard " +
                    std::to_string(heard[static_cast<std::size_t>(offset) + first]);
  return result;
}

TEST_F(ServerFixture, PlaysEveryWrittenSampleBackToBack) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  // A run in which the layer itself reports that the sound ran dry says
  // nothing about the samples (a starved machine): it is retried, twice at most.
  std::vector<std::string> starved;
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    PlayResult r = PlayAndListen(*this, capture, attempt * 1000000);
    if (HasFatalFailure()) return;
    if (r.starved) {
      starved.push_back(r.detail);
      std::printf("attempt %zu starved: %s\n", attempt, r.detail.c_str());
      continue;
    }
    EXPECT_EQ(r.mismatches, 0u) << r.detail;
    return;
  }
  ADD_FAILURE() << "the sound ran dry in every attempt: " << starved.back();
}

// Start and stop cycles in a row, each on a stream of its own: every one plays
// its samples exactly, as the first did.
TEST_F(ServerFixture, SeveralStartStopCyclesStayExact) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  int exact = 0, starved = 0;
  for (std::size_t cycle = 0; cycle < 5 && exact < 3; ++cycle) {
    PlayResult r = PlayAndListen(*this, capture, (cycle + 7) * 1000000);
    if (HasFatalFailure()) return;
    if (r.starved) {  // a machine too busy to feed the sound says nothing of the samples
      ++starved;
      continue;
    }
    EXPECT_EQ(r.mismatches, 0u) << "cycle " << cycle << ": " << r.detail;
    ++exact;
  }
  EXPECT_EQ(exact, 3) << starved << " cycles ran dry";
}

TEST_F(ServerFixture, ResetReturnsEveryQueuedBufferInWriteOrder) {
  Open();
  Player player(out, handle);
  player.WriteAll();
  // Reset while the callback is taking buffers, so the two race for the queue.
  auto first = FirstReturn();
  ASSERT_TRUE(first) << "nothing played";
  player.Returned(*first);
  ASSERT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
  for (const Posted& p : poster.TakeAll()) player.Returned(p);
  EXPECT_EQ(player.Queued(), 0u) << "reset kept buffers back";
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(poster.TakeAll().empty()) << "a buffer came back twice";
  EXPECT_EQ(out.UnderrunFrames(), 0u) << "silence after a reset is not a gap";
  CloseAndExpectLast(player);
}

TEST_F(ServerFixture, CloseIsRefusedWhileBuffersPlayAndTheyStillComeBack) {
  Open();
  Player player(out, handle);
  player.WriteAll(8);
  EXPECT_EQ(out.waveOutClose(handle), WAVERR_STILLPLAYING);
  for (int n = 0; n < 8; ++n) {
    auto p = n == 0 ? FirstReturn() : poster.Next(2s);
    ASSERT_TRUE(p) << "buffer " << n << " did not come back after the refused close";
    player.Returned(*p);
  }
  CloseAndExpectLast(player);
  player.UnprepareAll(handle);
}

TEST(WaveOutNoServer, OpenFailsCleanlyAndSucceedsOnceTheServerIsBack) {
  Watchdog watchdog(60s, "open without a server");
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);  // nobody listens there yet
  QueuePoster poster;
  PortAudioWaveOut out(poster);
  const WAVEFORMATEX format = OurFormat();

  StderrCapture quiet;
  for (int attempt = 0; attempt < 2; ++attempt) {
    HWAVEOUT handle = 0xBAD;
    EXPECT_NE(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    EXPECT_EQ(handle, 0u);
    EXPECT_FALSE(out.LastOpenError().empty());
  }
  const std::string chatter = quiet.Stop();
  EXPECT_EQ(chatter, "") << "the sound stack's probe reached the terminal";
  std::printf("open without a server: \"%s\"\n", out.LastOpenError().c_str());
  EXPECT_THAT(out.LastOpenError(), ::testing::HasSubstr("No sound server is running or reachable"));
  EXPECT_TRUE(poster.TakeAll().empty());

  PulseDaemon daemon(dir);
  ASSERT_TRUE(daemon.Started());
  HWAVEOUT handle = 0;
  ASSERT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
      << "the server that came back was not found: " << out.LastOpenError();
  EXPECT_EQ(out.LastOpenError(), "");
  EXPECT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
  auto opened = poster.Next(1s);
  auto closed = poster.Next(1s);
  ASSERT_TRUE(opened && closed);
  EXPECT_EQ(opened->msg, MM_WOM_OPEN);
  EXPECT_EQ(closed->msg, MM_WOM_CLOSE);
}

TEST_F(ServerFixture, KilledServerStillResetsAndClosesAndTheNextOpenFails) {
  Open();
  Player player(out, handle);
  player.WriteAll();
  auto first = FirstReturn();
  ASSERT_TRUE(first) << "nothing played";
  player.Returned(*first);
  player.Write(first->header());
  // Keep it fed for a moment, then take the server away mid-play.
  for (const auto until = Clock::now() + 300ms; Clock::now() < until;) {
    if (auto p = poster.Next(20ms)) {
      player.Returned(*p);
      player.Write(p->header());
    }
  }
  ASSERT_TRUE(daemon.Kill());
  for (const auto until = Clock::now() + 300ms; Clock::now() < until;) {
    if (auto p = poster.Next(20ms)) {
      player.Returned(*p);
      player.Write(p->header());
    }
  }
  ASSERT_GT(player.Queued(), 0u);

  StderrCapture quiet;
  EXPECT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
  for (const Posted& p : poster.TakeAll()) player.Returned(p);
  EXPECT_EQ(player.Queued(), 0u) << "reset kept buffers back";
  CloseAndExpectLast(player);
  player.UnprepareAll(handle);

  HWAVEOUT next = 0xBAD;
  const WAVEFORMATEX format = OurFormat();
  EXPECT_NE(out.waveOutOpen(&next, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  EXPECT_EQ(next, 0u);
  EXPECT_FALSE(out.LastOpenError().empty());
  EXPECT_EQ(quiet.Stop(), "") << "the sound stack's words reached the terminal";
  EXPECT_TRUE(poster.TakeAll().empty());
  std::printf("open after the server was killed: \"%s\"\n", out.LastOpenError().c_str());
}

}  // namespace
}  // namespace sonvex
