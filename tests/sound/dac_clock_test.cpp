// The moment each frame of a stream is heard, from the server's reports:
// steady through jittery reports, following a step of the server's clock
// within half a second, and never earlier for a later frame.
#include "platform/sound/dac_clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace sonvex {
namespace {

constexpr Nanoseconds FrameNs(long long frames) { return frames * 1000000000 / 22050; }
constexpr Nanoseconds kMs = 1000000;
constexpr unsigned long kRequest = 256;  // frames per request, 11.6 ms
constexpr unsigned long kBuffer = 64;
double D(Nanoseconds ns) { return static_cast<double>(ns); }

// Drives a clock the way the wave-out does: one request of kRequest frames
// every kRequest frames of real time, each with a report of `truth` plus
// `error`, and the moment of each 64-frame buffer's end taken from it.
struct Stream {
  DacClock clock;
  long long frames = 0;
  Nanoseconds last = kNoMoment;
  double minStep = 1e18;  // between consecutive buffers, ns
  // Frame 0 of the stream is heard at `offset`; the request is made `lead` before its first frame is heard.
  void Request(Nanoseconds offset, Nanoseconds error, DacClock::Report kind = DacClock::Report::Playing,
               Nanoseconds lead = 60 * kMs) {
    const Nanoseconds truth = offset + FrameNs(frames);
    clock.Begin(kRequest, truth + error, kind, truth - lead);
    for (unsigned long end = kBuffer; end <= kRequest; end += kBuffer) {
      const Nanoseconds at = clock.At(end);
      if (last != kNoMoment) minStep = std::min(minStep, static_cast<double>(at - last));
      last = at;
    }
    frames += kRequest;
  }
  // How far the last buffer's moment is from the truth, ns.
  double Off(Nanoseconds offset) const { return static_cast<double>(last - (offset + FrameNs(frames))); }
};

TEST(DacClockTest, StaysOnTheFrameCountThroughJitteryReports) {
  // A server that counts its reads by whole periods of 1024 frames (PipeWire
  // with a large graph quantum): each report is late by where in its period
  // it was asked, up to 46 ms; once in a while one is 60 ms late, and once
  // one is 30 ms early.
  Stream run;
  const Nanoseconds offset = 7000 * kMs;
  Nanoseconds previous = kNoMoment;
  double worst = 0, worstStep = 0;
  std::uint64_t x = 12345;
  for (int c = 0; c < 2000; ++c) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    Nanoseconds jitter = static_cast<Nanoseconds>((x >> 33) % 1024) * 1000000000 / 22050;
    if (c % 97 == 50) jitter = 60 * kMs;
    if (c == 1000) jitter = -30 * kMs;
    run.Request(offset, jitter);
    if (c >= 100) {  // after 1.2 s
      worst = std::max(worst, std::abs(run.Off(offset)));
      // From one request to the next, the moments move on by the frames.
      worstStep = std::max(worstStep, std::abs(static_cast<double>(run.last - previous - FrameNs(kRequest))));
    }
    previous = run.last;
  }
  std::printf("through reports up to 46 ms late: moments up to %.3f ms off, %.3f ms from one request to the next\n",
              worst / 1e6, worstStep / 1e6);
  EXPECT_LE(worst, 4e6) << "the moments follow the jitter, beyond the 4 ms keying is held to";
  EXPECT_LE(worstStep, 4e6) << "the moments jump with the reports";
  EXPECT_GT(run.minStep, 0.0);
}

// A step of the server's clock, as reports on one side of the old moments
// from some request on: followed within a second, the moments later for
// every later buffer all along.
TEST(DacClockTest, FollowsAStepOfTheServersClockWithinASecond) {
  struct Case {
    const char* what;
    Nanoseconds step;
    bool underflow;  // the server says it ran dry and starts again
  };
  const Case cases[] = {
      {"a lost graph quantum (46 ms later)", 46 * kMs, false},
      {"some lost time (12 ms later)", 12 * kMs, false},
      {"a shorter latency (30 ms sooner)", -30 * kMs, false},
      {"a shorter latency (4 ms sooner)", -4 * kMs, false},
      {"a stall of a quarter second", 250 * kMs, false},
      {"an underflow (80 ms later)", 80 * kMs, true},
      {"an underflow that restarts sooner (20 ms)", -20 * kMs, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stream run;
    const Nanoseconds before = 3000 * kMs;
    for (int i = 0; i < 200; ++i) run.Request(before, (i % 5) * kMs / 2);
    ASSERT_NEAR(run.Off(before), 0.0, 1e6);
    if (c.underflow) run.clock.Restart();
    const Nanoseconds after = before + c.step;
    int settledAt = -1;
    for (int i = 0; i < 200; ++i) {  // 2.3 s
      run.Request(after, (i % 5) * kMs / 2);
      const bool near = std::abs(run.Off(after)) <= 1e6;
      if (near && settledAt < 0) settledAt = i;
      if (!near) settledAt = -1;
    }
    ASSERT_GE(settledAt, 0) << "never followed the step: " << run.Off(after) / 1e6 << " ms off at the end";
    const double settledMs = static_cast<double>(FrameNs(static_cast<long long>(settledAt + 1) * kRequest)) / 1e6;
    std::printf("%s: within 1 ms for good after %.0f ms\n", c.what, settledMs);
    EXPECT_LE(settledMs, 1000.0);
    // Later sound is heard later, by at least half its length where the moments close up.
    EXPECT_GE(run.minStep, static_cast<double>(FrameNs(kBuffer)) / 2 - 1);
  }
}

TEST(DacClockTest, UntilTheStreamPlaysItsMomentsAreLowerBoundsTheFirstTimedReportReplaces) {
  DacClock clock;
  EXPECT_EQ(clock.At(64), kNoMoment);  // nothing begun
  // No time told: heard from now on.
  clock.Begin(64, kNoMoment, DacClock::Report::None, 1000 * kMs);
  EXPECT_NEAR(D(clock.At(64)), D(1000 * kMs + FrameNs(64)), 2);
  // Again no time, a little later: the sound continues from the first.
  clock.Begin(64, kNoMoment, DacClock::Report::None, 1000 * kMs + 100000);
  EXPECT_NEAR(D(clock.At(64)), D(1000 * kMs + FrameNs(128)), 2);
  // The stream waits (a sink that starts late): a later report is taken.
  clock.Begin(64, 1300 * kMs, DacClock::Report::Waiting, 1290 * kMs);
  EXPECT_NEAR(D(clock.At(64)), D(1300 * kMs + FrameNs(64)), 2);
  // It plays, 20 ms later than the lower bound said, within the jump: taken
  // as it is, not averaged with what was guessed.
  clock.Begin(64, 1320 * kMs + FrameNs(64), DacClock::Report::Playing, 1300 * kMs);
  EXPECT_NEAR(D(clock.At(64)), D(1320 * kMs + FrameNs(128)), 2);

  // The first timed report sooner than the guess: the moments close up, never go back.
  DacClock early;
  early.Begin(1654, kNoMoment, DacClock::Report::None, 1000 * kMs);
  const Nanoseconds guessed = early.At(1654);
  early.Begin(882, 1000 * kMs + FrameNs(1654) - 8 * kMs, DacClock::Report::Playing, 1020 * kMs);
  EXPECT_NEAR(D(early.At(64)), D(guessed + FrameNs(64) / 2), 2);
  EXPECT_NEAR(D(early.At(882)), D(992 * kMs + FrameNs(1654 + 882)), 2) << "the moments never met the report";
}

TEST(DacClockTest, AfterAFlushTheNextSoundMaySoundSoonerThanWhatWasDropped) {
  DacClock clock;
  clock.Begin(2205, 2000 * kMs, DacClock::Report::Playing, 1900 * kMs);
  const Nanoseconds dropped = clock.At(2205);
  clock.Dropped();
  clock.Begin(64, 2010 * kMs, DacClock::Report::Playing, 2000 * kMs);
  EXPECT_NEAR(D(clock.At(64)), D(2010 * kMs + FrameNs(64)), 2);
  EXPECT_LT(clock.At(64), dropped);
  // An underflow keeps the order: what is written later is heard later.
  clock.Restart();
  const Nanoseconds before = clock.At(64);
  clock.Begin(64, 1990 * kMs, DacClock::Report::Playing, 1980 * kMs);
  EXPECT_GT(clock.At(64), before);
}

}  // namespace
}  // namespace sonvex
