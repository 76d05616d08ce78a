// The wave-out on the sound server's own API against a real server: a
// private PulseAudio daemon per test (so that one test may kill its server,
// and another listen to its sink, undisturbed by the rest).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sound/audio_test_support.h"
#include "sound/known_samples.h"
#include "platform/sound/pulse_wave_out.h"

namespace sonvex {
namespace {

using namespace audio_test;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;


// Drives the layer the way the program does: 48 buffers of 64 samples,
// each refilled with the next stretch of the sequence as it comes back.
class Player {
 public:
  Player(PulseWaveOut& out, HWAVEOUT handle, std::size_t base = 0) : out_(out), handle_(handle), base_(base) {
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
    if (p.dueAt == kNoMoment) {  // given back by a reset or a loss: due at once
      ++plain_;
      return;
    }
    EXPECT_EQ(plain_, 0u) << "a buffer came back due later after one given back at once";
    timing.Add(p);
  }
  void UnprepareAll(HWAVEOUT closedHandle) {
    for (auto& h : headers_) {
      EXPECT_EQ(out_.waveOutUnprepareHeader(closedHandle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
      EXPECT_EQ(h.dwFlags & (WHDR_PREPARED | WHDR_INQUEUE), 0u);
    }
  }
  std::size_t Written() const { return written_; }
  WAVEHDR* headers() { return headers_; }
  std::size_t Queued() const { return queued_.size(); }
  std::size_t Plain() const { return plain_; }

  // The moments the played buffers came back due at: from one buffer to the
  // next (64 samples, 2.902 ms of sound) and ahead of their post.
  struct Timing {
    std::size_t timed = 0;
    double minStep = 1e9, maxStep = -1e9, sumStep = 0;
    double minLead = 1e9, maxLead = -1e9;
    double minSteady = 1e9, maxSteady = -1e9;  // once the clock has settled (100 returns in)
    Nanoseconds last = kNoMoment;
    void Add(const Posted& p) {
      const double lead = static_cast<double>(p.dueAt - p.postedAt) / 1e6;
      minLead = std::min(minLead, lead);
      maxLead = std::max(maxLead, lead);
      if (last != kNoMoment) {
        const double step = static_cast<double>(p.dueAt - last) / 1e6;
        minStep = std::min(minStep, step);
        maxStep = std::max(maxStep, step);
        if (timed >= 100) {
          minSteady = std::min(minSteady, step);
          maxSteady = std::max(maxSteady, step);
        }
        sumStep += step;
      }
      last = p.dueAt;
      ++timed;
    }
    double MeanStep() const { return timed > 1 ? sumStep / static_cast<double>(timed - 1) : 0; }
    std::string Text() const {
      char text[256];
      std::snprintf(text, sizeof text,
                    "%zu returns: due %.3f ms apart on average (%.3f to %.3f; %.3f to %.3f settled), %.1f to "
                    "%.1f ms after their post",
                    timed, MeanStep(), minStep, maxStep, minSteady, maxSteady, minLead, maxLead);
      return text;
    }
  };
  Timing timing;

 private:
  PulseWaveOut& out_;
  HWAVEOUT handle_;
  std::size_t base_;
  std::vector<std::int16_t> areas_ = std::vector<std::int16_t>(kBuffers * kSamples);
  WAVEHDR headers_[kBuffers]{};
  std::size_t written_ = 0;
  std::size_t plain_ = 0;
  std::deque<WAVEHDR*> queued_;
};

constexpr double kBufferMs = 64000.0 / 22050.0;

// A fresh server of its own, and the layer opened on it.
// A fresh server of its own, and the device made and opened on it.
class ServerFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << "could not start a private PulseAudio daemon with " << PulseScript();
    daemon.Use();
    device.emplace(poster);  // connects at once, to this server
  }
  void Open() {
    const WAVEFORMATEX format = OurFormat();
    ASSERT_EQ(out().waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
        << out().LastOpenError();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(out().LastOpenError(), "");
    auto open = poster.Next(1s);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->msg, MM_WOM_OPEN);
    EXPECT_EQ(open->wnd, kWindow);
    EXPECT_EQ(open->wParam, handle);
    EXPECT_EQ(open->lParam, 0);
  }
  std::optional<Posted> FirstReturn() { return poster.Next(8s); }
  // Closes: MM_WOM_CLOSE is posted before the close returns, and last.
  void CloseAndExpectLast(Player& player) {
    ASSERT_EQ(out().waveOutClose(handle), MMSYSERR_NOERROR);
    std::vector<Posted> posted = poster.TakeAll();
    ASSERT_FALSE(posted.empty()) << "MM_WOM_CLOSE was not posted by the close";
    for (std::size_t i = 0; i + 1 < posted.size(); ++i) player.Returned(posted[i]);
    EXPECT_EQ(posted.back().msg, MM_WOM_CLOSE);
    EXPECT_EQ(posted.back().wParam, handle);
    EXPECT_EQ(posted.back().wnd, kWindow);
    EXPECT_EQ(posted.back().dueAt, kNoMoment);
    EXPECT_EQ(player.Queued(), 0u);
    EXPECT_EQ(out().waveOutClose(handle), MMSYSERR_INVALHANDLE);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poster.TakeAll().empty()) << "something was posted after MM_WOM_CLOSE";
  }
  PulseWaveOut& out() { return *device; }

  Watchdog watchdog{120s, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  PulseDaemon daemon;
  QueuePoster poster;
  std::optional<PulseWaveOut> device;
  HWAVEOUT handle = 0;
};



PlayResult PlayAndListen(ServerFixture& f, MonitorCapture& capture, std::size_t base) {
  PlayResult result;
  f.Open();
  if (::testing::Test::HasFatalFailure()) return result;
  Player player(f.out(), f.handle, base);
  const std::uint64_t underflowsBefore = f.out().Underflows();
  player.WriteAll();

  constexpr std::size_t kTotal = 1034 * kSamples;  // 3 s
  while (player.Written() < kTotal) {
    auto p = player.timing.timed == 0 ? f.FirstReturn() : f.poster.Next(2s);
    if (!p) {
      ADD_FAILURE() << "no buffer came back after " << player.Written() << " samples written";
      return result;
    }
    player.Returned(*p);
    player.Write(p->header());
    if (::testing::Test::HasFatalFailure()) return result;
  }
  const std::uint64_t gaps = f.out().Underflows() - underflowsBefore;
  while (player.Queued() > 0) {
    auto p = f.poster.Next(2s);
    if (!p) {
      ADD_FAILURE() << player.Queued() << " buffers never came back";
      return result;
    }
    player.Returned(*p);
  }
  const Player::Timing& t = player.timing;
  std::printf("%s\n", t.Text().c_str());
  EXPECT_EQ(player.Plain(), 0u) << "played buffers came back without their moment";
  // Back as their last sample goes to the server, due when it is heard: not
  // before that, and within what the server holds.
  EXPECT_GE(t.minLead, 0.0) << t.Text();
  EXPECT_LE(t.maxLead, 150.0) << t.Text();
  EXPECT_GT(t.minStep, 0.0) << "a return came due before the one written ahead of it: " << t.Text();

  constexpr std::size_t kFrom = 6615;  // 300 ms in; from there on every sample must follow
  std::vector<std::int16_t> heard;
  const std::ptrdiff_t offset = ListenFor(capture, heard, base, kFrom, kTotal);
  EXPECT_EQ(f.out().waveOutReset(f.handle), MMSYSERR_NOERROR);
  f.CloseAndExpectLast(player);
  player.UnprepareAll(f.handle);

  if (gaps != 0) {
    result.starved = true;
    result.detail = std::to_string(gaps) + " server underflows; " + t.Text();
    return result;
  }
  ExpectSteadyMoments(t, kBufferMs, t.Text());
  CompareHeard(heard, offset, base, kFrom, kTotal, result);
  return result;
}

TEST_F(ServerFixture, PlaysEveryWrittenSampleBackToBack) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  // A run in which the server itself reports that the sound ran dry says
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

// The moment the sink played each captured sample, from when the reads came
// in: no later than the read's arrival less the samples after it, and the
// least buffered read of the next 100 ms gives it best. kNoMoment where no
// read came in that time (a stopped server).
Nanoseconds PlayedAt(const std::vector<MonitorCapture::Arrival>& reads, std::size_t sample) {
  auto r = std::upper_bound(reads.begin(), reads.end(), sample,
                            [](std::size_t s, const MonitorCapture::Arrival& read) { return s < read.total; });
  Nanoseconds best = kNoMoment;
  for (; r != reads.end() && r->total <= sample + 2205; ++r) {
    const Nanoseconds at = r->at - static_cast<Nanoseconds>((r->total - 1 - sample) * 1000000000ULL / 22050ULL);
    if (best == kNoMoment || at < best) best = at;
  }
  return best;
}

struct LossResult {
  bool starved = false;  // the server ran dry after it had settled again: the machine was too busy
  std::string detail;
  double steadyMs = 0;   // due less played, before the stop (what the monitor adds)
  double worstAfterMs = 0;  // the furthest a return was from that, from 1 s after the resume on
  double worstFirstMs = 0;  // the same within that first second
  std::size_t checked = 0;
  Nanoseconds last = kNoMoment;
  bool ordered = true;
};

LossResult LoseTimeAndListen(ServerFixture& f, std::size_t base) {
  LossResult result;
  MonitorCapture capture;
  if (!capture.Start(5) || !capture.WaitForSamples(1, 10s)) {
    ADD_FAILURE() << "parec delivered nothing";
    return result;
  }
  f.Open();
  if (::testing::Test::HasFatalFailure()) return result;
  Player player(f.out(), f.handle, base);
  struct Return {
    Nanoseconds posted, due;
    std::size_t lastSample;  // of the sequence, the buffer's last
  };
  std::vector<Return> returns;
  std::deque<std::size_t> ends;  // the last sample of each buffer queued
  auto write = [&](WAVEHDR* h) {
    ends.push_back(base + player.Written() + kSamples - 1);
    player.Write(h);
  };
  auto play = [&](Clock::duration span) {
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      auto p = player.timing.timed == 0 ? f.FirstReturn() : f.poster.Next(2s);
      if (!p) {
        ADD_FAILURE() << "no buffer came back after " << player.Written() << " samples written";
        return false;
      }
      player.Returned(*p);
      returns.push_back(Return{p->postedAt, p->dueAt, ends.front()});
      ends.pop_front();
      write(p->header());
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return true;
  };
  for (int b = 0; b < kBuffers; ++b) write(&player.headers()[b]);
  const auto opened = MonotonicNow();
  if (!play(2s)) return result;
  // The server loses 0.3 s: stopped, then resumed, as a machine-wide stall does.
  const Nanoseconds stopped = MonotonicNow();
  EXPECT_EQ(kill(f.daemon.Pid(), SIGSTOP), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(kill(f.daemon.Pid(), SIGCONT), 0);
  const Nanoseconds resumed = MonotonicNow();
  if (!play(1s)) return result;
  const std::uint64_t underflowsSettled = f.out().Underflows();
  if (!play(2s)) return result;
  const std::uint64_t laterGaps = f.out().Underflows() - underflowsSettled;
  EXPECT_EQ(f.out().waveOutReset(f.handle), MMSYSERR_NOERROR);
  f.CloseAndExpectLast(player);
  player.UnprepareAll(f.handle);
  std::this_thread::sleep_for(300ms);  // the last reads come in
  capture.Stop();
  const std::vector<std::int16_t> heard = capture.Samples();
  const std::vector<MonitorCapture::Arrival> reads = capture.Reads();

  std::vector<double> steady;
  std::vector<std::pair<Nanoseconds, double>> off;  // posted, due less played
  std::size_t from = 0;
  for (const Return& r : returns) {
    if (r.due <= result.last) result.ordered = false;
    result.last = r.due;
    if (r.lastSample < base + kSamples) continue;
    std::vector<std::int16_t> key(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) key[i] = SampleAt(r.lastSample + 1 - kSamples + i);
    auto at = std::search(heard.begin() + static_cast<std::ptrdiff_t>(from), heard.end(), key.begin(), key.end());
    if (at == heard.end()) continue;  // not in the capture (dropped where the stopped server caught up)
    const auto sample = static_cast<std::size_t>(at - heard.begin()) + kSamples - 1;
    from = sample + 1 - kSamples;
    const Nanoseconds played = PlayedAt(reads, sample);
    if (played == kNoMoment) continue;
    const double ms = static_cast<double>(r.due - played) / 1e6;
    if (r.posted > opened + 1000000000 && r.posted < stopped) steady.push_back(ms);
    off.emplace_back(r.posted, ms);
  }
  if (steady.size() < 100) {
    ADD_FAILURE() << "only " << steady.size() << " returns before the stop were found in the capture of "
                  << heard.size() << " samples";
    return result;
  }
  std::nth_element(steady.begin(), steady.begin() + static_cast<std::ptrdiff_t>(steady.size() / 2), steady.end());
  result.steadyMs = steady[steady.size() / 2];
  for (const auto& [posted, ms] : off) {
    if (posted < resumed) continue;
    const double away = std::abs(ms - result.steadyMs);
    if (posted < resumed + 1000000000) {
      result.worstFirstMs = std::max(result.worstFirstMs, away);
    } else {
      result.worstAfterMs = std::max(result.worstAfterMs, away);
      ++result.checked;
    }
  }
  char text[256];
  std::snprintf(text, sizeof text,
                "due %.2f ms after the monitor played it before the stop; after the resume up to %.2f ms from that "
                "in the first second, %.2f ms later on (%zu returns)",
                result.steadyMs, result.worstFirstMs, result.worstAfterMs, result.checked);
  result.detail = text;
  if (laterGaps != 0) {
    result.starved = true;
    result.detail += "; " + std::to_string(laterGaps) + " server underflows after it had settled";
  }
  return result;
}

// A server that loses time (stopped and resumed, as in a machine-wide stall):
// the moments stay in order, and from a second after it plays on they are
// where the server plays the sound again, within the 4 ms keying is held to.
TEST_F(ServerFixture, MomentsFollowTheServerWithinASecondAfterItLosesTime) {
  std::vector<std::string> starved;
  for (std::size_t attempt = 0; attempt < 3; ++attempt) {
    LossResult r = LoseTimeAndListen(*this, (attempt + 20) * 1000000);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
    std::printf("attempt %zu: %s\n", attempt, r.detail.c_str());
    EXPECT_TRUE(r.ordered) << "a return came due before the one written ahead of it";
    if (r.starved) {  // the machine, not the program: measured again
      starved.push_back(r.detail);
      continue;
    }
    EXPECT_GE(r.checked, 200u) << "too few returns found in the capture to tell: " << r.detail;
    EXPECT_LE(r.worstAfterMs, 4.0) << "the moments did not follow the server within a second (a fault of the "
                                      "program; the server played on without running dry): "
                                   << r.detail;
    return;
  }
  ADD_FAILURE() << "the machine was too busy: the server ran dry after it had settled, in every attempt: "
                << starved.back();
}

TEST_F(ServerFixture, ResetReturnsEveryQueuedBufferInWriteOrderAndReleasesTheTimedOnes) {
  Open();
  Player player(out(), handle);
  player.WriteAll();
  // The server takes its fill at once; the rest waits in the queue.
  auto first = FirstReturn();
  ASSERT_TRUE(first) << "nothing played";
  player.Returned(*first);
  EXPECT_TRUE(poster.TakeReleases().empty());
  ASSERT_EQ(out().waveOutReset(handle), MMSYSERR_NOERROR);
  // Those the server took came back due later; the window is to handle them now.
  EXPECT_EQ(poster.TakeReleases(), std::vector<HWND>{kWindow});
  for (const Posted& p : poster.TakeAll()) player.Returned(p);
  EXPECT_EQ(player.Queued(), 0u) << "reset kept buffers back";
  EXPECT_GT(player.Plain(), 0u) << "nothing was left in the queue to give back";
  std::printf("reset: %zu buffers had gone to the server, %zu given back from the queue\n", player.timing.timed,
              player.Plain());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(poster.TakeAll().empty()) << "a buffer came back twice";
  CloseAndExpectLast(player);
  player.UnprepareAll(handle);
}

// Turn Off: what the server still holds is dropped, not played out.
TEST_F(ServerFixture, ResetDropsWhatTheServerStillHolds) {
  MonitorCapture capture;
  ASSERT_TRUE(capture.Start());
  ASSERT_TRUE(capture.WaitForSamples(1, 10s)) << "parec delivered nothing";
  Open();
  Player player(out(), handle);
  player.WriteAll();
  for (const auto until = Clock::now() + 600ms; Clock::now() < until;) {
    if (auto p = poster.Next(20ms)) {
      player.Returned(*p);
      player.Write(p->header());
    }
  }
  ASSERT_EQ(out().waveOutReset(handle), MMSYSERR_NOERROR);
  for (const Posted& p : poster.TakeAll()) player.Returned(p);
  // Every sample of the buffers that came back due later went to the server.
  const std::size_t sent = player.timing.timed * kSamples;
  // The stream stays open, so that anything the server kept would still play.
  std::this_thread::sleep_for(400ms);
  const std::vector<std::int16_t> heard = capture.Samples();
  const std::ptrdiff_t offset = FindInCapture(heard, 0, 2205);
  ASSERT_GE(offset, 0) << "the sound was never heard";
  std::size_t upTo = 2205;
  while (static_cast<std::size_t>(offset) + upTo < heard.size() &&
         heard[static_cast<std::size_t>(offset) + upTo] == SampleAt(upTo))
    ++upTo;
  const double droppedMs = (static_cast<double>(sent) - static_cast<double>(upTo)) * 1000.0 / 22050.0;
  std::printf("reset: %zu samples sent, %zu heard, %.1f ms dropped\n", sent, upTo, droppedMs);
  EXPECT_LT(upTo, sent) << "the server played out all it held after the reset";
  EXPECT_GT(droppedMs, 20.0) << "the server played out what it held after the reset";
  CloseAndExpectLast(player);
  player.UnprepareAll(handle);
}

TEST_F(ServerFixture, CloseIsRefusedWhileBuffersPlayAndTheyStillComeBack) {
  // Eight buffers, then a second of sound behind them: the server holds
  // 100 ms at most, so most of that second is still in the device's queue
  // when the close comes, however fast the server takes the rest.
  std::vector<std::int16_t> second(22050, 1000);
  WAVEHDR tail{reinterpret_cast<std::uint8_t*>(second.data()), 2 * 22050, 0, 0, 0, 1, nullptr, 0};
  for (int attempt = 0; attempt < 3; ++attempt) {
    Open();
    Player player(out(), handle);
    ASSERT_EQ(out().waveOutPrepareHeader(handle, &tail, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    player.WriteAll(8);
    ASSERT_EQ(out().waveOutWrite(handle, &tail, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    const auto written = Clock::now();
    const MMRESULT closed = out().waveOutClose(handle);
    const auto late = Clock::now() - written;
    if (closed != WAVERR_STILLPLAYING) {
      poster.TakeAll();
      // Only a thread held up for most of that second could find the queue empty.
      ASSERT_GT(late, 500ms) << "expected WAVERR_STILLPLAYING (" << WAVERR_STILLPLAYING << ") with a second of "
                             << "sound queued, got " << closed << " within "
                             << std::chrono::duration<double>(late).count() << " s of the write (a fault of the program)";
      std::printf("attempt %d: this thread was held up %.3f s between the write and the close (a busy machine); "
                  "again\n",
                  attempt, std::chrono::duration<double>(late).count());
      tail.dwFlags = 0;
      continue;
    }
    for (int n = 0; n < 9; ++n) {
      auto p = n == 0 ? FirstReturn() : poster.Next(4s);
      ASSERT_TRUE(p) << "buffer " << n << " did not come back after the refused close";
      if (n < 8) {
        player.Returned(*p);
        continue;
      }
      ASSERT_EQ(p->msg, MM_WOM_DONE);
      EXPECT_EQ(p->header(), &tail) << "the second of sound came back out of order";
      EXPECT_EQ(tail.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
    }
    CloseAndExpectLast(player);
    player.UnprepareAll(handle);
    EXPECT_EQ(out().waveOutUnprepareHeader(handle, &tail, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    return;
  }
  ADD_FAILURE() << "this thread was held up past the queued second of sound in every attempt: the machine is too "
                   "busy to tell";
}

TEST_F(ServerFixture, WriteAndPrepareRefuseBadRequests) {
  Open();
  // One second of sound: queued until well after the checks below.
  std::vector<std::int16_t> second(22050, 1000);
  WAVEHDR h{reinterpret_cast<std::uint8_t*>(second.data()), 2 * 22050, 0, 0, 0, 1, nullptr, 0};
  WAVEHDR unprepared = h;
  EXPECT_EQ(out().waveOutWrite(handle, &unprepared, WAVEHDR_SIZE), WAVERR_UNPREPARED);
  ASSERT_EQ(out().waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(out().waveOutWrite(handle + 1, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out().waveOutWrite(0, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out().waveOutWrite(handle, &h, 31), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out().waveOutWrite(handle, nullptr, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);

  WAVEHDR noData{nullptr, 128, 0, 0, 0, 1, nullptr, 0};
  EXPECT_EQ(out().waveOutPrepareHeader(handle, &noData, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);
  WAVEHDR empty{reinterpret_cast<std::uint8_t*>(second.data()), 0, 0, 0, 0, 1, nullptr, 0};
  EXPECT_EQ(out().waveOutPrepareHeader(handle, &empty, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out().waveOutPrepareHeader(handle, &h, 16), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out().waveOutPrepareHeader(handle + 1, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_TRUE(poster.TakeAll().empty()) << "a refused call posted something";

  // A buffer queued is neither queued twice nor unprepared, and comes back once.
  ASSERT_EQ(out().waveOutWrite(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(out().waveOutWrite(handle, &h, WAVEHDR_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(out().waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(out().waveOutUnprepareHeader(handle, &h, WAVEHDR_SIZE), WAVERR_STILLPLAYING);
  EXPECT_TRUE(h.dwFlags & WHDR_PREPARED);
  EXPECT_EQ(out().waveOutClose(handle), WAVERR_STILLPLAYING);
  ASSERT_EQ(out().waveOutReset(handle), MMSYSERR_NOERROR);
  std::vector<Posted> back = poster.TakeAll();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].msg, MM_WOM_DONE);
  EXPECT_EQ(back[0].header(), &h);
  EXPECT_EQ(h.dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);

  ASSERT_EQ(out().waveOutClose(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(out().waveOutReset(handle), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out().waveOutWrite(handle, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out().waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out().waveOutUnprepareHeader(0x7777, &h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  // Unprepare with the closed device's handle only drops the flag.
  EXPECT_EQ(out().waveOutUnprepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_EQ(h.dwFlags & WHDR_PREPARED, 0u);
  std::vector<Posted> closed = poster.TakeAll();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].msg, MM_WOM_CLOSE);
}

TEST_F(ServerFixture, EveryOpenGetsAFreshHandleAndASecondOpenIsRefused) {
  Open();
  const WAVEFORMATEX format = OurFormat();
  HWAVEOUT second = 1;
  EXPECT_EQ(out().waveOutOpen(&second, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_ERROR);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(out().LastOpenError(), "the device is already open");
  ASSERT_EQ(out().waveOutClose(handle), MMSYSERR_NOERROR);
  std::vector<HWAVEOUT> seen{handle};
  for (int i = 0; i < 3; ++i) {
    HWAVEOUT next = 0;
    ASSERT_EQ(out().waveOutOpen(&next, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
        << out().LastOpenError();
    EXPECT_NE(next, 0u);
    for (HWAVEOUT old : seen) {
      EXPECT_NE(next, old);
      EXPECT_EQ(out().waveOutReset(old), MMSYSERR_INVALHANDLE);
    }
    seen.push_back(next);
    ASSERT_EQ(out().waveOutClose(next), MMSYSERR_NOERROR);
  }
  std::vector<UINT> messages;
  for (const Posted& p : poster.TakeAll()) messages.push_back(p.msg);
  EXPECT_EQ(messages, (std::vector<UINT>{MM_WOM_CLOSE, MM_WOM_OPEN, MM_WOM_CLOSE, MM_WOM_OPEN, MM_WOM_CLOSE,
                                         MM_WOM_OPEN, MM_WOM_CLOSE}));
}

// On the PipeWire that test.sh starts, with a capture that asks for a large
// graph quantum (parec's default: 1024 frames, 46 ms): a caller that, as the
// window does, refills each buffer only when it falls due keeps the server
// fed, so the tone has no gap. The moments once ran late there by a jump of
// their estimate, and the server ran dry about 2.8 s after the start.
TEST(PipeWireServer, ReturnsDueAsHeardKeepTheServerFedUnderALargeGraphQuantum) {
  const char* dir = std::getenv("SONVEX_TEST_PIPEWIRE");
  if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "needs the PipeWire that ./test.sh starts";
  Watchdog watchdog(60s, "PipeWire play");
  setenv("PULSE_SERVER", ("unix:" + std::string(dir) + "/pulse/native").c_str(), 1);
  const pid_t capture = Spawn({"parec", "-d", "sonvex_null.monitor", "--rate=22050", "--channels=1", "--format=s16le",
                               "--raw"});
  ASSERT_GT(capture, 0);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      WaitExit(pid);
    }
  } stopCapture{capture};
  std::this_thread::sleep_for(300ms);
  QueuePoster poster;
  PulseWaveOut out(poster);
  const WAVEFORMATEX format = OurFormat();
  std::string starved;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HWAVEOUT handle = 0;
    ASSERT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
        << out.LastOpenError();
    ASSERT_TRUE(poster.Next(1s));  // MM_WOM_OPEN
    Player player(out, handle);
    const std::uint64_t before = out.Underflows();
    player.WriteAll();
    // Each return is handled when it falls due, as the window does; how
    // late this thread got to one shows whether the machine let it run.
    double worstLateMs = 0;
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
      auto p = poster.Next(2s);
      ASSERT_TRUE(p) << "no buffer came back after " << player.Written() << " samples";
      if (p->dueAt != kNoMoment) {
        const Nanoseconds wait = p->dueAt - MonotonicNow();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
        worstLateMs = std::max(worstLateMs,
                               static_cast<double>(MonotonicNow() - std::max(p->dueAt, p->postedAt)) / 1e6);
      }
      player.Returned(*p);
      player.Write(p->header());
      if (HasFatalFailure()) return;
    }
    const std::uint64_t gaps = out.Underflows() - before;
    std::printf("attempt %d: %s; %llu underflows in 5 s; returns handled up to %.2f ms after due\n", attempt,
                player.timing.Text().c_str(), static_cast<unsigned long long>(gaps), worstLateMs);
    EXPECT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
    for (const Posted& p : poster.TakeAll()) player.Returned(p);
    EXPECT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
    poster.TakeAll();
    if (gaps != 0 && worstLateMs > 30) {  // the machine, not the program: measured again
      starved = "a return handled " + std::to_string(worstLateMs) + " ms after it was due";
      continue;
    }
    EXPECT_EQ(gaps, 0u) << "expected no underflow with every return handled within " << worstLateMs
                        << " ms of its moment, got " << gaps << " (a fault of the program: its moments ran late)";
    EXPECT_GT(player.timing.minStep, 0.0) << "a return came due before the one written ahead of it";
    return;
  }
  ADD_FAILURE() << "the machine was too busy to tell in every attempt: " << starved;
}

TEST(WaveOutNoServer, OpenFailsCleanlyAndSucceedsOnceTheServerIsBack) {
  Watchdog watchdog(60s, "open without a server");
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  setenv("PULSE_SERVER", ("unix:" + dir + "/pulse/native").c_str(), 1);  // nobody listens there yet
  StderrCapture quiet;
  QueuePoster poster;
  PulseWaveOut out(poster);
  const WAVEFORMATEX format = OurFormat();

  for (int attempt = 0; attempt < 2; ++attempt) {
    HWAVEOUT handle = 0xBAD;
    CallTimer open;
    EXPECT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NODRIVER);
    open.Stop();
    ExpectInTime(open, PulseWaveOut::kOpenWait, "an open with no server, attempt " + std::to_string(attempt), true);
    EXPECT_EQ(handle, 0u);
    EXPECT_THAT(out.LastOpenError(), ::testing::HasSubstr("No sound server is running or reachable"))
        << "attempt " << attempt;
  }
  EXPECT_EQ(out.ServerState(), PulseWaveOut::Server::Failed);
  std::printf("open without a server: \"%s\"\n", out.LastOpenError().c_str());
  EXPECT_TRUE(poster.TakeAll().empty());

  PulseDaemon daemon(dir);
  ASSERT_TRUE(daemon.Started());
  HWAVEOUT handle = 0;
  ASSERT_EQ(out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR)
      << "the server that came back was not found: " << out.LastOpenError();
  EXPECT_EQ(out.LastOpenError(), "");
  EXPECT_EQ(out.ServerState(), PulseWaveOut::Server::Ready);
  EXPECT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
  const std::vector<Posted> posted = poster.TakeAll();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].msg, MM_WOM_OPEN);
  EXPECT_EQ(posted[1].msg, MM_WOM_CLOSE);
  EXPECT_EQ(quiet.Stop(), "") << "the sound stack's words reached the terminal";
}

}  // namespace
}  // namespace sonvex
