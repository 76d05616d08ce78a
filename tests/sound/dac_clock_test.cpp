// The moment each frame of a stream is heard, from the stream's own reports:
// smoothed through jittery reports, started afresh on a new stream or an
// underflow.
#include "platform/sound/dac_clock.h"

#include <gtest/gtest.h>

namespace sonvex {
namespace {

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
