// The renderer against an independent computation of what the rules give:
// the tone sample by sample with a plain sinl, and the keying from the timer
// rules in exact time.
#include "render/renderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/memory/memory_files.h"

namespace sonvex {
namespace {

constexpr int FRAMES_PER_BUFFER = 64;
constexpr int QUEUED_BUFFERS = 48;
constexpr int RATE = 22050;
// Exact time: 1/441e9 s is a whole number of both samples and nanoseconds.
constexpr std::int64_t UNITS_PER_FRAME = 20000000;
constexpr std::int64_t UNITS_PER_NS = 441;
constexpr std::int64_t UNITS_PER_MS = UNITS_PER_NS * 1000000;
// "nocall", expanded unit by unit.
const std::string NOCALL = "-111-1--111-111-111--111-1-111-1--1-111--1-111-1-1--1-111-1-1-";

struct Collected : RenderListener {
  std::vector<std::int16_t> samples;
  std::vector<std::pair<std::int64_t, bool>> changes;
  bool Played(const std::uint8_t* bytes, std::size_t frames) override {
    for (std::size_t i = 0; i < frames; ++i)
      samples.push_back(static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    return true;
  }
  void ToneChanged(std::int64_t frame, bool mark) override { changes.emplace_back(frame, mark); }
};

Collected Render(const Settings& settings, std::int64_t frames, std::optional<Nanoseconds> cwidAt) {
  MemoryFiles files;
  Collected out;
  EXPECT_EQ(RenderProgram(settings, files, frames, cwidAt, out), RenderResult::Done);
  EXPECT_TRUE(files.replaces.empty());
  return out;
}

Settings Defaults() { return Settings{"nocall", "1000", "1100", "1000", "100", "3"}; }

// The unit in effect at `t` after the click for a buffer filled then: the
// device is handled before any tick (or click) due at the same moment, so
// only those strictly before t count. Repetitions start every I; within one,
// tick k falls at start + k*D, and the tick that would fall at the next
// start is cancelled by the restart.
bool MarkAt(std::int64_t t, std::int64_t dotMs, std::int64_t intervalMs, const std::string& message) {
  const std::int64_t D = dotMs * UNITS_PER_MS, I = intervalMs * UNITS_PER_MS;
  if (t <= 0) return false;
  const std::int64_t lastInRepetition = (I - 1) / D;
  const std::int64_t repetition = (t - 1) / I;
  std::int64_t k = std::min((t - 1 - repetition * I) / D, lastInRepetition);
  if (k < 1) {
    if (repetition == 0) return false;
    k = lastInRepetition;
  }
  return k >= 1 && static_cast<std::size_t>(k) <= message.size() && message[static_cast<std::size_t>(k) - 1] == '1';
}

// Buffer j (play order) is filled at the open for j < 48, else when buffer
// j - 48 comes back, at (j - 47) x 64 frames.
std::int64_t FillMoment(std::int64_t j) {
  return j < QUEUED_BUFFERS ? 0 : (j - QUEUED_BUFFERS + 1) * FRAMES_PER_BUFFER * UNITS_PER_FRAME;
}

// With "cwid" ticked `clickNs` after "Turn On".
std::vector<bool> ExpectedMarks(std::int64_t buffers, std::int64_t dotMs, std::int64_t intervalMs,
                                const std::string& message, std::int64_t clickNs = 0) {
  std::vector<bool> marks;
  for (std::int64_t j = 0; j < buffers; ++j)
    marks.push_back(MarkAt(FillMoment(j) - clickNs * UNITS_PER_NS, dotMs, intervalMs, message));
  return marks;
}

// The tone by the rules: sinl of the phase times the peak, nearest integer
// with ties to even, then the phase advance at extended precision.
std::vector<std::int16_t> ReferenceTone(const std::vector<bool>& marks, std::int64_t frames, float carrier,
                                        float mark, std::int32_t peak) {
  const double pi = static_cast<double>(atanl(1.0L) * 4);
  const long double twoPi = static_cast<long double>(pi) * 2;
  double phase = 0;
  std::vector<std::int16_t> out;
  for (std::int64_t n = 0; n < frames; ++n) {
    const float f = marks[static_cast<std::size_t>(n / FRAMES_PER_BUFFER)] ? mark : carrier;
    out.push_back(static_cast<std::int16_t>(lrintl(sinl(static_cast<long double>(phase)) * peak)));
    phase = static_cast<double>((twoPi * static_cast<long double>(f)) / RATE + phase);
    if (phase > twoPi) phase = static_cast<double>(phase - twoPi);
  }
  return out;
}

std::vector<std::int64_t> RunLengths(const std::vector<bool>& marks) {
  std::vector<std::int64_t> runs{0};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    if (i > 0 && marks[i] != marks[i - 1]) runs.push_back(0);
    ++runs.back();
  }
  return runs;
}

std::vector<bool> MarksFromChanges(const Collected& c, std::int64_t buffers) {
  std::vector<bool> marks(static_cast<std::size_t>(buffers), false);
  for (std::size_t i = 0; i < c.changes.size(); ++i) {
    const std::int64_t end = i + 1 < c.changes.size() ? c.changes[i + 1].first : buffers * FRAMES_PER_BUFFER;
    EXPECT_EQ(c.changes[i].first % FRAMES_PER_BUFFER, 0);
    for (std::int64_t f = c.changes[i].first; f < end; f += FRAMES_PER_BUFFER)
      marks[static_cast<std::size_t>(f / FRAMES_PER_BUFFER)] = c.changes[i].second;
  }
  return marks;
}

TEST(Render, DefaultsWithCwidMatchTheRulesSampleForSample) {
  // 1.5 s: the first message, its restart at 1000 ms, and part of the second.
  constexpr std::int64_t frames = 33075;
  const std::int64_t buffers = (frames + FRAMES_PER_BUFFER - 1) / FRAMES_PER_BUFFER;
  const Collected got = Render(Defaults(), frames, 0);
  ASSERT_EQ(static_cast<std::int64_t>(got.samples.size()), frames);

  const std::vector<bool> marks = ExpectedMarks(buffers, 100, 1000, NOCALL);
  // First mark: unit 2 from 200 ms on; the first fill after that is at
  // return 69, 69 x 64 / 22050 s = 200.27 ms, which fills buffer 116.
  std::size_t firstMark = 0;
  while (firstMark < marks.size() && !marks[firstMark]) ++firstMark;
  EXPECT_EQ(firstMark, 116u);
  // Carrier, the N's dash, its gap, its dot, the gap, the O's first dash
  // (two units long: it spans the restart), the restart's "-", then the
  // second message's dash, cut by the end.
  EXPECT_EQ(RunLengths(marks), (std::vector<std::int64_t>{116, 104, 34, 35, 69, 68, 35, 56}));
  EXPECT_EQ(MarksFromChanges(got, buffers), marks);

  const std::vector<std::int16_t> want = ReferenceTone(marks, frames, 1000.0f, 1100.0f, 10362);
  EXPECT_EQ(std::vector<std::int16_t>(want.begin(), want.begin() + 8),
            (std::vector<std::int16_t>{0, 2913, 5591, 7818, 9414, 10252, 10262, 9445}));
  for (std::int64_t n = 0; n < frames; ++n)
    ASSERT_EQ(got.samples[static_cast<std::size_t>(n)], want[static_cast<std::size_t>(n)])
        << "sample " << n << " of buffer " << n / FRAMES_PER_BUFFER;
}

TEST(Render, DotLength20RunsAreWithinOneBufferOfTheirNominalLength) {
  Settings s = Defaults();
  s.DotLength = "20";
  constexpr std::int64_t frames = 10 * RATE;
  const Collected got = Render(s, frames, 0);
  ASSERT_GT(got.changes.size(), 50u);
  // Buffer by buffer as the rules give it; at 1280 ms a return and an
  // element tick fall due together, and the return is handled first.
  const std::int64_t buffers = (frames + FRAMES_PER_BUFFER - 1) / FRAMES_PER_BUFFER;
  EXPECT_EQ(MarksFromChanges(got, buffers), ExpectedMarks(buffers, 20, 1000, NOCALL));

  // Nominal: the moments the unit changes by the timer rules, continuous time.
  // Units 1..49 fit in 1000 ms; the 49th lasts until the tick after the restart.
  std::vector<std::pair<std::int64_t, bool>> nominal;  // exact units, mark
  // A change is heard if a buffer of the render is filled after it.
  const std::int64_t lastFill = FillMoment((frames - 1) / FRAMES_PER_BUFFER);
  bool mark = false;
  // Tick moments are whole milliseconds; look just after each.
  for (std::int64_t at = 0; at < lastFill; at += UNITS_PER_MS) {
    const bool now = MarkAt(at + 1, 20, 1000, NOCALL);
    if (now != mark) nominal.emplace_back(at, now), mark = now;
  }
  ASSERT_EQ(got.changes.size(), nominal.size());
  for (std::size_t i = 0; i + 1 < nominal.size(); ++i) {
    EXPECT_EQ(got.changes[i].second, nominal[i].second) << i;
    const std::int64_t played = (got.changes[i + 1].first - got.changes[i].first) * UNITS_PER_FRAME;
    const std::int64_t wanted = nominal[i + 1].first - nominal[i].first;
    EXPECT_LE(std::llabs(played - wanted), FRAMES_PER_BUFFER * UNITS_PER_FRAME)
        << "run " << i << ": " << played / UNITS_PER_MS << " ms for " << wanted / UNITS_PER_MS << " ms";
  }
}

TEST(Render, OnlyTheUnit1IsTheMark) {
  // "?" has no pattern: its " " unit is carrier, like "-".
  Settings s = Defaults();
  s.Callsign = "a?b";
  s.IdInterval = "3000";
  constexpr std::int64_t frames = 3 * RATE;
  const std::int64_t buffers = (frames + FRAMES_PER_BUFFER - 1) / FRAMES_PER_BUFFER;
  const Collected got = Render(s, frames, 0);
  const std::vector<bool> marks = ExpectedMarks(buffers, 100, 3000, "-1-111- -111-1-1-1-");
  EXPECT_EQ(MarksFromChanges(got, buffers), marks);
  EXPECT_EQ(got.samples, ReferenceTone(marks, frames, 1000.0f, 1100.0f, 10362));
}

TEST(Render, WithoutCwidTheToneStaysOnTheCarrier) {
  const Collected got = Render(Defaults(), 4 * RATE, std::nullopt);
  EXPECT_TRUE(got.changes.empty());
  const std::vector<bool> marks(static_cast<std::size_t>(4 * RATE / FRAMES_PER_BUFFER + 1), false);
  EXPECT_EQ(got.samples, ReferenceTone(marks, 4 * RATE, 1000.0f, 1100.0f, 10362));
}

TEST(Render, CwidTickedLaterMatchesTheRulesFromThatMomentSampleForSample) {
  // Inside a buffer, on a whole millisecond, a nanosecond either side of a
  // return (buffer 440 comes back at exactly 1280 ms), and late in the render.
  constexpr std::int64_t frames = 4 * RATE;
  const std::int64_t buffers = (frames + FRAMES_PER_BUFFER - 1) / FRAMES_PER_BUFFER;
  for (std::int64_t clickNs : {INT64_C(1), INT64_C(2503750000), INT64_C(777000000), INT64_C(1279999999),
                               INT64_C(1280000000), INT64_C(1280000001), INT64_C(3900000000)}) {
    const Collected got = Render(Defaults(), frames, clickNs);
    const std::vector<bool> marks = ExpectedMarks(buffers, 100, 1000, NOCALL, clickNs);
    ASSERT_EQ(MarksFromChanges(got, buffers), marks) << "cwid at " << clickNs << " ns";
    ASSERT_EQ(got.samples, ReferenceTone(marks, frames, 1000.0f, 1100.0f, 10362)) << "cwid at " << clickNs << " ns";
  }
}

TEST(Render, TicksAfterALaterCwidKeepTheirNanosecondAgainstTheReturns) {
  // Unit 2 of "e" is its dot, due two units after the click. With units of
  // 1280 ms every tick meets a return: clicked at 1280 ms the dot's tick
  // comes with the return of buffer 1322 at 3840 ms and after it, so buffer
  // 1371 is the first mark; clicked a nanosecond earlier the tick goes first.
  Settings s = Defaults();
  s.Callsign = "e";
  s.DotLength = "1280";
  s.IdInterval = "10000";
  constexpr std::int64_t frames = 4 * RATE;
  const std::int64_t buffers = (frames + FRAMES_PER_BUFFER - 1) / FRAMES_PER_BUFFER;
  struct Case { std::int64_t clickNs, firstMarkFrame; };
  for (Case c : {Case{1280000000, 1371 * FRAMES_PER_BUFFER}, Case{1279999999, 1370 * FRAMES_PER_BUFFER}}) {
    const Collected got = Render(s, frames, c.clickNs);
    ASSERT_EQ(got.changes.size(), 1u) << c.clickNs;
    EXPECT_EQ(got.changes[0], std::make_pair(c.firstMarkFrame, true)) << c.clickNs;
    EXPECT_EQ(MarksFromChanges(got, buffers), ExpectedMarks(buffers, 1280, 10000, "-1-", c.clickNs)) << c.clickNs;
  }
}

TEST(Render, ACwidTickTooLateToBeHeardInTheRenderKeysNothing) {
  // Buffers are filled 48 ahead: what is filled after 1.86 s is heard after 2 s.
  Settings s = Defaults();
  s.DotLength = "20";
  for (std::int64_t clickNs : {INT64_C(1900000000), INT64_C(5000000000)}) {
    const Collected late = Render(s, 2 * RATE, clickNs);
    EXPECT_TRUE(late.changes.empty()) << clickNs;
    EXPECT_EQ(late.samples, Render(s, 2 * RATE, std::nullopt).samples) << clickNs;
  }
}

TEST(Render, ALengthThatIsNoWholeBufferEndsMidBuffer) {
  for (std::int64_t frames : {1, 63, 64, 65, 3072, 3073}) {
    const Collected got = Render(Defaults(), frames, 0);
    EXPECT_EQ(static_cast<std::int64_t>(got.samples.size()), frames) << frames;
  }
}

TEST(Render, AListenerCanStopIt) {
  struct StopAfterOne : Collected {
    bool Played(const std::uint8_t* bytes, std::size_t frames) override {
      Collected::Played(bytes, frames);
      return false;
    }
  } stop;
  MemoryFiles files;
  EXPECT_EQ(RenderProgram(Defaults(), files, RATE, 0, stop), RenderResult::Stopped);
  EXPECT_EQ(stop.samples.size(), 64u);
}

}  // namespace
}  // namespace sonvex
