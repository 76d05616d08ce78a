// The moment each returned buffer finishes playing, as the PortAudio wave-out
// computes it from the stream's time of a callback's first frame. Driven
// through Render on the test thread; no sound server is needed.
#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "platform/portaudio_wave_out.h"

namespace sonvex {
namespace {

constexpr HWND kWindow = 0x4321;
constexpr Nanoseconds kNone = PortAudioWaveOut::kNoMoment;

// Keeps every post with the moment it carried (kNone for an untimed one).
class TimedPoster : public MessagePoster {
 public:
  struct Post {
    UINT msg;
    WAVEHDR* header;
    Nanoseconds at;
  };
  bool PostMessage(HWND, UINT msg, WPARAM, LPARAM lParam) override {
    posts.push_back({msg, reinterpret_cast<WAVEHDR*>(lParam), kNone});
    return true;
  }
  bool PostMessageAt(HWND, UINT msg, WPARAM, LPARAM lParam, Nanoseconds dueAt) override {
    posts.push_back({msg, reinterpret_cast<WAVEHDR*>(lParam), dueAt});
    return true;
  }
  std::vector<Post> posts;
};

class MomentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(out.OpenWithoutStream(&handle, kWindow), MMSYSERR_NOERROR);
    poster.posts.clear();  // MM_WOM_OPEN
  }
  void Write(int b, std::uint32_t samples) {
    data[b].assign(samples, static_cast<std::int16_t>(b));
    headers[b] = WAVEHDR{reinterpret_cast<std::uint8_t*>(data[b].data()), 2 * samples, 0, 0, 0, 1, nullptr, 0};
    ASSERT_EQ(out.waveOutPrepareHeader(handle, &headers[b], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    ASSERT_EQ(out.waveOutWrite(handle, &headers[b], WAVEHDR_SIZE), MMSYSERR_NOERROR);
  }

  TimedPoster poster;
  PortAudioWaveOut out{poster};
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> data[4];
  WAVEHDR headers[4]{};
};

struct MomentCase {
  const char* name;
  std::vector<unsigned long> calls;  // frames per callback
  // For each buffer: the callback it finishes in and how many frames into it.
  std::vector<std::pair<int, unsigned long>> finish;
};

void PrintTo(const MomentCase& c, std::ostream* os) { *os << c.name; }

class RenderMomentTest : public MomentTest, public ::testing::WithParamInterface<MomentCase> {};

TEST_P(RenderMomentTest, EachReturnCarriesTheDacTimeOfItsCallbackPlusTheFramesUpToItsEnd) {
  // 64, 3 and 70 samples; the stream's times are not a steady clock's, to
  // show that each callback's own time is used.
  Write(0, 64);
  Write(1, 3);
  Write(2, 70);
  const Nanoseconds base = 5000000000000;
  std::vector<Nanoseconds> dac;
  std::vector<std::int16_t> pcm;
  for (std::size_t c = 0; c < GetParam().calls.size(); ++c) {
    dac.push_back(base + static_cast<Nanoseconds>(c) * 7777777 + static_cast<Nanoseconds>(c * c) * 13);
    pcm.assign(GetParam().calls[c], 0);
    out.Render(pcm.data(), GetParam().calls[c], dac.back());
  }
  ASSERT_EQ(poster.posts.size(), 3u);
  for (int b = 0; b < 3; ++b) {
    const auto [call, frames] = GetParam().finish[b];
    EXPECT_EQ(poster.posts[b].msg, MM_WOM_DONE);
    EXPECT_EQ(poster.posts[b].header, &headers[b]);
    EXPECT_EQ(poster.posts[b].at, dac[call] + static_cast<Nanoseconds>(frames) * 1000000000 / 22050)
        << "buffer " << b;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Splits, RenderMomentTest,
    ::testing::Values(MomentCase{"Aligned64", {64, 64, 64}, {{0, 64}, {1, 3}, {2, 9}}},
                      MomentCase{"OneCallForAll", {256}, {{0, 64}, {0, 67}, {0, 137}}},
                      MomentCase{"LargePeriod", {1024}, {{0, 64}, {0, 67}, {0, 137}}},
                      MomentCase{"Odd", {1, 62, 2, 1, 33, 50}, {{2, 1}, {4, 1}, {5, 38}}},
                      MomentCase{"EndsExactly", {67, 70}, {{0, 64}, {0, 67}, {1, 70}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(MomentTest, WithoutAStreamTimeAndOnResetReturnsAreDueAtOnce) {
  Write(0, 64);
  Write(1, 64);
  Write(2, 64);
  std::int16_t pcm[64];
  out.Render(pcm, 64);  // no time given
  out.Render(pcm, 10, 123456789);
  ASSERT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
  ASSERT_EQ(poster.posts.size(), 3u);
  EXPECT_EQ(poster.posts[0].at, kNone);
  EXPECT_EQ(poster.posts[1].at, kNone);  // the reset's, though a time came with the last callback
  EXPECT_EQ(poster.posts[2].at, kNone);
}

Nanoseconds Now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<Nanoseconds>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
double Seconds(Nanoseconds ns) { return static_cast<double>(ns) * 1e-9; }

TEST(StreamTimeTest, TakesTheStreamClockForTheMonotonicOrTheRealTimeClock) {
  // A DAC time 40 ms after the stream's "now", on either clock.
  for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
    const double streamNow = Seconds(Now(clock));
    const Nanoseconds got = PortAudioWaveOut::MonotonicFromStreamTime(streamNow + 0.040, streamNow);
    const Nanoseconds want = Now(CLOCK_MONOTONIC) + 40000000;
    EXPECT_NEAR(static_cast<double>(got - want), 0.0, 5e6) << (clock == CLOCK_REALTIME ? "realtime" : "monotonic");
  }
  EXPECT_EQ(PortAudioWaveOut::MonotonicFromStreamTime(0.0, 0.0), kNone);  // the stream gave no time
  EXPECT_EQ(PortAudioWaveOut::MonotonicFromStreamTime(1.0, 0.0), kNone);
}

// --- The smoothed DAC clock ----------------------------------------------------

constexpr Nanoseconds kFrameNs(unsigned long frames) {
  return static_cast<Nanoseconds>(frames) * 1000000000 / 22050;
}

TEST(DacClockTest, FollowsTheFrameCountThroughJitteryReports) {
  // 256-frame callbacks whose reported times jump about by up to 20 ms (a
  // sawtooth and an alternation), around a true clock the frames keep.
  DacClock clock;
  const Nanoseconds start = 7000000000;
  Nanoseconds previous = 0;
  for (int c = 0; c < 2000; ++c) {
    const Nanoseconds truth = start + kFrameNs(256UL * static_cast<unsigned long>(c));
    const Nanoseconds jitter = (c % 37) * 500000 - 9000000 + (c % 2 ? 2000000 : -2000000);
    const Nanoseconds got = clock.Next(truth + jitter, 256, false, true);
    if (c >= 400) {  // after some 5 s
      EXPECT_NEAR(static_cast<double>(got - truth), 0.0, 1.5e6) << c;
      // From one callback to the next, the moments move on by the frames.
      EXPECT_NEAR(static_cast<double>(got - previous - kFrameNs(256)), 0.0, 1e5) << c;
    }
    previous = got;
  }
}

TEST(DacClockTest, StartsAfreshOnANewStreamOrAnUnderflowAndWaitsForAReport) {
  DacClock clock;
  EXPECT_EQ(clock.Next(kNoMoment, 64, false, true), kNoMoment);  // nothing known yet
  const Nanoseconds first = clock.Next(1000000000, 64, false, true);
  EXPECT_EQ(first, 1000000000);
  EXPECT_EQ(clock.Next(kNoMoment, 64, false, true), 1000000000 + kFrameNs(128) - kFrameNs(64));
  // Half a second later than the frames say: a new stream.
  const Nanoseconds later = 1000000000 + kFrameNs(192) + 500000000;
  EXPECT_EQ(clock.Next(later, 64, false, true), later);
  // 30 ms off, after an underflow: taken as it is.
  const Nanoseconds slipped = later + kFrameNs(64) + 30000000;
  EXPECT_EQ(clock.Next(slipped, 64, true, true), slipped);
  // Not learning: the offset stays, whatever is reported.
  EXPECT_EQ(clock.Next(slipped + kFrameNs(64) + 50000000, 64, false, false), slipped + kFrameNs(64));
}

}  // namespace
}  // namespace sonvex
