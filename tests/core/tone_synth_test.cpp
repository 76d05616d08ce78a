#include "tone/tone_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "tone/extended.h"

namespace sonvex {
namespace {

using Samples = std::array<std::int16_t, 64>;
constexpr double kPi = std::numbers::pi;

Samples Decode(const std::uint8_t* bytes) {
  Samples samples{};
  for (int i = 0; i < 64; ++i) {
    auto bits = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    samples[i] = static_cast<std::int16_t>(bits);
  }
  return samples;
}

Samples Fill(ToneState& tone, const std::string& elementState, float frequency) {
  std::uint8_t bytes[BUFFER_BYTES];
  std::memset(bytes, 0xAA, sizeof bytes);
  FillToneBuffer(tone, elementState, bytes, frequency);
  return Decode(bytes);
}

// The rule written out plainly, one sinl per sample, to hold the fill to.
Samples ReferenceFill(ToneState& tone, const std::string& elementState, float frequency) {
  if (elementState == "1") frequency = StoreFloat(static_cast<long double>(frequency) + tone.shift);
  Samples samples{};
  for (int i = 0; i < 64; ++i) {
    long double product = sinl(static_cast<long double>(tone.phase)) * tone.amplitudePeak;
    samples[i] = std::isnan(product) ? 0 : static_cast<std::int16_t>(lrintl(product) & 0xFFFF);
    long double step = ((static_cast<long double>(tone.pi) * 2) * frequency) / 22050;
    tone.phase = StoreDouble(step + tone.phase);
    if (tone.phase > static_cast<long double>(tone.pi) * 2) {
      tone.phase = StoreDouble(tone.phase - static_cast<long double>(tone.pi) * 2);
    }
  }
  return samples;
}

ToneState StartedTone() {
  ToneState tone;
  InitToneState(tone);
  return tone;
}

// Fills both ways from the same state and expects the same samples and phase.
void ExpectSameAsReference(ToneState& tone, const std::string& elementState, float frequency) {
  ToneState reference = tone;
  Samples expected = ReferenceFill(reference, elementState, frequency);
  double startPhase = tone.phase;
  Samples actual = Fill(tone, elementState, frequency);
  ASSERT_EQ(actual, expected) << "phase " << startPhase << " frequency " << frequency << " peak "
                              << tone.amplitudePeak;
  ASSERT_EQ(std::bit_cast<std::uint64_t>(tone.phase), std::bit_cast<std::uint64_t>(reference.phase));
}

TEST(InitToneState, PiPositionAndPeak) {
  ToneState tone = StartedTone();
  EXPECT_EQ(std::bit_cast<std::uint64_t>(tone.pi), 0x400921FB54442D18u);
  EXPECT_EQ(tone.amplitudePosition, 90.0f);
  EXPECT_EQ(tone.amplitudePeak, 10362);
  EXPECT_EQ(tone.phase, 0.0);
  EXPECT_EQ(tone.baseFrequency, 0.0f);
  EXPECT_EQ(tone.shift, 0.0f);
}

struct PeakCase {
  float position;
  std::int32_t peak;
  friend void PrintTo(const PeakCase& c, std::ostream* out) {
    *out << "position " << c.position << " -> " << c.peak;
  }
};

class AmplitudeLaw : public testing::TestWithParam<PeakCase> {};

TEST_P(AmplitudeLaw, Peak) {
  EXPECT_EQ(AmplitudePeakFromPosition(GetParam().position), GetParam().peak);
}

INSTANTIATE_TEST_SUITE_P(LevelTable, AmplitudeLaw,
                         testing::Values(PeakCase{100, 32767}, PeakCase{99, 29204},
                                         PeakCase{95, 18426}, PeakCase{90, 10362},
                                         PeakCase{80, 3277}, PeakCase{60, 328},
                                         PeakCase{40, 33}, PeakCase{20, 3}, PeakCase{10, 1},
                                         PeakCase{0, 0}));

// Beyond the bar's range the law still gives plain numbers, exact powers of
// ten for whole exponents.
INSTANTIATE_TEST_SUITE_P(OutsideTheBar, AmplitudeLaw,
                         testing::Values(PeakCase{120, 327670}, PeakCase{140, 3276700},
                                         PeakCase{-20, 0}, PeakCase{110, 103618}));

TEST(AmplitudeLaw, AppliesToTheStoredFloatOfAccumulatedSteps) {
  // Ten steps of 0.1 from 90 land near 91 but not on it; a hundred land
  // just below 100 and give one less than full scale.
  float position = 90;
  std::vector<std::int32_t> peaks;
  for (int step = 1; step <= 100; ++step) {
    position = StoreFloat(static_cast<long double>(position) + 0.1L);
    peaks.push_back(AmplitudePeakFromPosition(position));
  }
  EXPECT_NE(position, 100.0f);
  EXPECT_EQ(peaks[89], 29203);  // 99 exactly would give 29204
  EXPECT_EQ(peaks[99], 32766);  // 100 exactly would give 32767

  position = 90;
  for (int step = 1; step <= 21; ++step) {
    position = StoreFloat(static_cast<long double>(position) - 0.1L);
  }
  EXPECT_EQ(AmplitudePeakFromPosition(position), 8137);  // 87.9 exactly: 8136
  EXPECT_EQ(AmplitudePeakFromPosition(StoreFloat(89.9L)), AmplitudePeakFromPosition(89.9f));
}

TEST(AmplitudeLaw, NaNPositionGivesSilence) {
  EXPECT_EQ(AmplitudePeakFromPosition(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(FillToneBuffer, WorkedExampleAt1000Hz) {
  ToneState tone = StartedTone();
  Samples samples = Fill(tone, "", 1000);
  const std::int16_t expected[8] = {0, 2913, 5591, 7818, 9414, 10252, 10262, 9445};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(samples[i], expected[i]) << "sample " << i;
  // 64 advances of about 0.28495 rad, less the two full turns wrapped away.
  EXPECT_NEAR(tone.phase, 64 * 2 * kPi * 1000 / 22050 - 4 * kPi, 1e-9);
}

TEST(FillToneBuffer, SamplesAreLittleEndianAtEvenOffsets) {
  ToneState tone = StartedTone();
  std::uint8_t bytes[BUFFER_BYTES + 1];
  FillToneBuffer(tone, "", bytes + 1, 1000);  // any alignment will do
  EXPECT_EQ(bytes[1 + 2], 0x61);               // 2913 = 0x0B61
  EXPECT_EQ(bytes[1 + 3], 0x0B);
  ToneState again = StartedTone();
  Samples samples = ReferenceFill(again, "", 1000);
  EXPECT_LT(samples[15], 0);
  auto bits = static_cast<std::uint16_t>(samples[15]);
  EXPECT_EQ(bytes[1 + 30], bits & 0xFF);
  EXPECT_EQ(bytes[1 + 31], bits >> 8);
}

TEST(FillToneBuffer, MatchesSinlSampleForSampleOverLongRuns) {
  // Random phases, frequencies and peaks, including negative frequencies,
  // frequencies above the sample rate and huge phases.
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<float> frequencies(-3000, 30000);
  std::uniform_int_distribution<std::int32_t> peaks(0, 32767);
  std::uniform_real_distribution<double> phases(-10, 7);
  for (int run = 0; run < 20000; ++run) {
    ToneState tone = StartedTone();
    tone.amplitudePeak = run % 5 == 0 ? 32767 : peaks(random);
    tone.phase = phases(random);
    if (run % 17 == 0) tone.phase *= 1e6;
    tone.shift = frequencies(random) / 4;
    float frequency = run % 3 == 0 ? 1000 : frequencies(random);
    for (int buffer = 0; buffer < 4; ++buffer) {
      ExpectSameAsReference(tone, buffer % 2 ? "1" : "-", frequency);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(FillToneBuffer, SamplesNearARoundingTieFollowSinl) {
  // Phases whose product lies within about 1e-11 of a half-integer: the
  // rounding there is decided by the extended-precision sine alone.
  int checked = 0;
  for (std::int32_t peak : {3, 1000, 10362, 29204, 32767}) {
    for (int k = 0; k < peak && checked < 4000; k += 1 + peak / 400) {
      ToneState tone = StartedTone();
      tone.amplitudePeak = peak;
      long double target = (k + 0.5L) / peak;
      for (double phase : {static_cast<double>(asinl(target)), kPi - static_cast<double>(asinl(target)),
                           -static_cast<double>(asinl(target))}) {
        tone.phase = phase;
        ExpectSameAsReference(tone, "", 1000);
        if (HasFatalFailure()) return;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

TEST(FillToneBuffer, FillsInARowFollowTheReference) {
  // From program start, with the carrier and the keying changing between
  // fills: every buffer starts where the last one ended.
  ToneState tone = StartedTone();
  tone.shift = 100;
  ToneState reference = tone;
  const float frequencies[] = {1000, 1000, 500, 1500, 1234.5f, 1000};
  const char* elements[] = {"", "1", "1", "-", "1", " "};
  std::vector<std::int16_t> actual, expected;
  for (int i = 0; i < 6; ++i) {
    Samples a = Fill(tone, elements[i], frequencies[i]);
    Samples e = ReferenceFill(reference, elements[i], frequencies[i]);
    actual.insert(actual.end(), a.begin(), a.end());
    expected.insert(expected.end(), e.begin(), e.end());
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(tone.phase, reference.phase);
  // No jump at any boundary: consecutive samples differ by at most the
  // largest step of a 1600 Hz sine of this peak.
  const double limit = tone.amplitudePeak * 2 * kPi * 1600 / 22050 + 1;
  for (std::size_t i = 1; i < actual.size(); ++i) {
    EXPECT_LE(std::abs(actual[i] - actual[i - 1]), limit) << "sample " << i;
  }
}

struct ElementCase {
  std::string state;
  bool shifted;
  friend void PrintTo(const ElementCase& c, std::ostream* out) {
    *out << testing::PrintToString(c.state) << (c.shifted ? " shifts" : " keeps the carrier");
  }
};

class ElementStateShift : public testing::TestWithParam<ElementCase> {};

TEST_P(ElementStateShift, OnlyExactlyOneShifts) {
  ToneState tone = StartedTone();
  tone.shift = 100;
  ToneState carrier = tone;
  ToneState mark = tone;
  Samples actual = Fill(tone, GetParam().state, 1000);
  Samples expected = GetParam().shifted ? ReferenceFill(mark, "", 1100) : ReferenceFill(carrier, "", 1000);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(tone.phase, GetParam().shifted ? mark.phase : carrier.phase);
}

INSTANTIATE_TEST_SUITE_P(States, ElementStateShift,
                         testing::Values(ElementCase{"1", true}, ElementCase{"", false},
                                         ElementCase{"-", false}, ElementCase{" ", false},
                                         ElementCase{"11", false}, ElementCase{" 1", false},
                                         ElementCase{"1 ", false},
                                         ElementCase{std::string("1\0", 2), false},
                                         ElementCase{"l", false}));

TEST(FillToneBuffer, MarkFrequencyIsRoundedToAFloat) {
  // 1000 + 0.00001 is no float: the mark is the carrier itself.
  ToneState tone = StartedTone();
  tone.shift = 0.00001f;
  ToneState carrier = tone;
  EXPECT_EQ(Fill(tone, "1", 1000), ReferenceFill(carrier, "", 1000));
  EXPECT_EQ(tone.phase, carrier.phase);
}

TEST(FillToneBuffer, NegativeShiftGivesALowerMark) {
  ToneState tone = StartedTone();
  tone.shift = -100;
  ToneState lower = tone;
  EXPECT_EQ(Fill(tone, "1", 1000), ReferenceFill(lower, "", 900));
  EXPECT_NEAR(tone.phase, 64 * 2 * kPi * 900 / 22050 - 4 * kPi, 1e-9);
}

TEST(FillToneBuffer, NegativeFrequencyRunsThePhaseBelowZeroUnwrapped) {
  ToneState tone = StartedTone();
  tone.shift = -3000;  // mark at -2000 Hz
  double last = tone.phase;
  for (int buffer = 0; buffer < 50; ++buffer) {
    ExpectSameAsReference(tone, "1", 1000);
    ASSERT_LT(tone.phase, last);
    last = tone.phase;
  }
  EXPECT_NEAR(tone.phase, -50 * 64 * 2 * kPi * 2000 / 22050, 1e-6);
  // Far below zero the samples are still the sine of the phase.
  tone.phase = -3e6;
  ExpectSameAsReference(tone, "1", 1000);
}

TEST(FillToneBuffer, PhaseExactlyTwoPiIsNotWrapped) {
  // At 11025 Hz each advance is pi: the phase goes pi, 2 pi, (3 pi wrapped
  // to) pi, 2 pi ... and after 64 advances rests exactly on 2 pi.
  ToneState tone = StartedTone();
  tone.amplitudePeak = 32767;
  Samples samples = Fill(tone, "", 11025);
  EXPECT_EQ(tone.phase, 2 * tone.pi);
  for (std::int16_t s : samples) EXPECT_EQ(s, 0);
  // The next buffer starts with the sine of 2 pi, which rounds to 0.
  ToneState next = tone;
  EXPECT_EQ(Fill(next, "", 1000)[0], 0);
  ExpectSameAsReference(tone, "", 1000);
}

TEST(FillToneBuffer, WrapSubtractsOneTurnAtMost) {
  // Above the sample rate a step exceeds a turn and the phase climbs.
  ToneState tone = StartedTone();
  ExpectSameAsReference(tone, "", 44100);
  EXPECT_GT(tone.phase, 60 * 2 * kPi);
}

TEST(FillToneBuffer, FullScaleReachesButNeverPassesTheLimits) {
  ToneState tone = StartedTone();
  tone.amplitudePosition = 100;
  tone.amplitudePeak = AmplitudePeakFromPosition(100);
  int highest = 0, lowest = 0;
  for (int buffer = 0; buffer < 2000; ++buffer) {
    for (std::int16_t s : Fill(tone, "", static_cast<float>(1000 + buffer % 7))) {
      highest = std::max<int>(highest, s);
      lowest = std::min<int>(lowest, s);
    }
  }
  EXPECT_EQ(highest, 32767);
  EXPECT_EQ(lowest, -32767);
}

TEST(FillToneBuffer, ZeroPeakIsSilence) {
  ToneState tone = StartedTone();
  tone.amplitudePeak = AmplitudePeakFromPosition(0);
  for (int buffer = 0; buffer < 10; ++buffer) {
    for (std::int16_t s : Fill(tone, "", 1000)) ASSERT_EQ(s, 0);
  }
  EXPECT_GT(tone.phase, 0.0);  // the phase runs on in silence
}

TEST(FillToneBuffer, SameStateSameBuffer) {
  ToneState a = StartedTone();
  a.phase = 1.2345;
  a.shift = 150;
  ToneState b = a;
  std::uint8_t first[BUFFER_BYTES], second[BUFFER_BYTES];
  FillToneBuffer(a, "1", first, 1234.5f);
  FillToneBuffer(b, "1", second, 1234.5f);
  EXPECT_EQ(std::memcmp(first, second, BUFFER_BYTES), 0);
  EXPECT_EQ(a.phase, b.phase);
}

TEST(FillToneBuffer, PeakBeyondSixteenBitsKeepsTheLowBits) {
  // Not reachable from the bar; the rule still keeps the low 16 bits.
  ToneState tone = StartedTone();
  tone.amplitudePeak = 327670;
  ExpectSameAsReference(tone, "", 1000);
  tone.amplitudePeak = -10362;
  ExpectSameAsReference(tone, "", 1000);
}

TEST(FillToneBuffer, NonFiniteInputsGiveSilenceNotACrash) {
  ToneState tone = StartedTone();
  tone.phase = std::numeric_limits<double>::quiet_NaN();
  for (std::int16_t s : Fill(tone, "", 1000)) EXPECT_EQ(s, 0);

  ToneState infinite = StartedTone();
  Samples samples = Fill(infinite, "", std::numeric_limits<float>::infinity());
  EXPECT_EQ(samples[0], 0);  // sine of phase 0
  for (int i = 1; i < 64; ++i) EXPECT_EQ(samples[i], 0);
  EXPECT_EQ(infinite.phase, 0.0);  // starts again rather than stay lost
  EXPECT_EQ(tone.phase, 0.0);
}

// HighFrequency 1e400 makes the shift infinite: the mark is silent, and the
// carrier after it starts again from phase 0 instead of staying silent.
TEST(FillToneBuffer, AnInfiniteShiftCannotSilenceTheCarrierForGood) {
  ToneState tone = StartedTone();
  Settings settings;
  settings.LowFrequency = "1000";
  settings.HighFrequency = "1e400";
  LoadToneFrequencies(tone, settings);
  ASSERT_TRUE(std::isinf(tone.shift));
  Fill(tone, "", 1000);
  Fill(tone, "1", 1000);
  EXPECT_EQ(tone.phase, 0.0);

  ToneState fresh = StartedTone();
  for (int buffer = 0; buffer < 3; ++buffer) {
    Samples expected = ReferenceFill(fresh, "", 1000);
    EXPECT_EQ(Fill(tone, "", 1000), expected) << buffer;
  }
  EXPECT_EQ(tone.phase, fresh.phase);
}

struct FrequencyCase {
  std::string low;
  std::string high;
  float baseFrequency;
  float shift;
  friend void PrintTo(const FrequencyCase& c, std::ostream* out) {
    *out << '"' << c.low << "\" / \"" << c.high << '"';
  }
};

class LoadToneFrequenciesCases : public testing::TestWithParam<FrequencyCase> {};

TEST_P(LoadToneFrequenciesCases, FromSettings) {
  const FrequencyCase& c = GetParam();
  ToneState tone = StartedTone();
  Settings settings;
  settings.LowFrequency = c.low;
  settings.HighFrequency = c.high;
  LoadToneFrequencies(tone, settings);
  EXPECT_EQ(tone.baseFrequency, c.baseFrequency);
  EXPECT_EQ(tone.shift, c.shift);
  EXPECT_EQ(tone.amplitudePeak, 10362);  // nothing else changes
  EXPECT_EQ(tone.phase, 0.0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LoadToneFrequenciesCases,
    testing::Values(FrequencyCase{"1000", "1100", 1000, 100},
                    FrequencyCase{"1000", "900", 1000, -100},
                    FrequencyCase{"1000.5", "1000", 1000.5f, -0.5f},
                    // The difference is taken before rounding to a float:
                    // 2^24 + 2 minus 2^24 + 1 is 1, though the floats differ by 2.
                    FrequencyCase{"16777217", "16777218", 16777216, 1},
                    FrequencyCase{"abc", "700", 0, 700}));

}  // namespace
}  // namespace sonvex
