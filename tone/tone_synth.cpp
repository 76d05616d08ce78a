#include "tone/tone_synth.h"

#include <cmath>
#include <cstdlib>

#include "tone/extended.h"

namespace sonvex {
namespace {

constexpr int SAMPLES_PER_BUFFER = BUFFER_BYTES / 2;

// A sample is the product sinl(phase) * peak rounded to an integer, all at
// extended precision. sinl costs about 200 ns here, far too slow for 64
// samples 345 times a second, so each sample is first computed with a
// double-precision sine whose error is below 1e-13. Rounding that product
// gives the same integer as the exact one unless it lies within kTieMargin
// of a half-integer; only those rare samples are recomputed with sinl.
// At |peak| <= kFastPeak the worst error is some 300 times below the margin.
constexpr double kTieMargin = 1e-6;
constexpr std::int32_t kFastPeak = 65536;
// Up to here the reduction by pi below stays exact (k < 2^18).
constexpr double kFastPhase = 0x1p19;

// The exact rule: sine and product in long double, nearest integer with
// ties to even, low 16 bits kept. A phase of NaN or infinity gives no sine;
// its sample is 0, the low bits of the integer-indefinite value.
std::int16_t ExactSample(double phase, std::int32_t peak) {
  long double product = sinl(static_cast<long double>(phase)) * static_cast<long double>(peak);
  if (std::isnan(product)) return 0;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(lrintl(product) & 0xFFFF));
}

// Two doubles at a time, one SSE2 register.
typedef double Double2 __attribute__((vector_size(16)));
typedef std::int64_t Int2 __attribute__((vector_size(16)));

constexpr double kRound = 0x1.8p52;  // adding and removing it rounds to an integer

// sin(x) for |x| <= kFastPhase, absolute error below 1e-13. x = k*pi + y
// with pi in three parts (the first two have 33 bits, so k times them and
// the first difference are exact), |y| <= pi/2; then the Taylor series to
// y^17, whose alternating remainder is below (pi/2)^19 / 19! < 5e-14.
inline Double2 FastSin(Double2 x) {
  constexpr double kOneOverPi = 3.18309886183790671538e-01;
  constexpr double kPiPart1 = 2 * 1.57079632673412561417e+00;
  constexpr double kPiPart2 = 2 * 6.07710050630396597660e-11;
  constexpr double kPiPart3 = 2 * 2.02226624879595063154e-21;

  Double2 shifted = x * kOneOverPi + kRound;
  // The low bit of the shifted value is that of k: odd k flips the sign.
  Int2 sign = (reinterpret_cast<Int2>(shifted) & 1) << 63;
  Double2 k = shifted - kRound;
  Double2 y = ((x - k * kPiPart1) - k * kPiPart2) - k * kPiPart3;
  Double2 z = y * y;

  // Factorials up to 17! are exact in a double, so each coefficient is
  // rounded once.
  Double2 series =
      -1.0 / 6 +
      z * (1.0 / 120 +
           z * (-1.0 / 5040 +
                z * (1.0 / 362880 +
                     z * (-1.0 / 39916800 +
                          z * (1.0 / 6227020800 +
                               z * (-1.0 / 1307674368000 + z * (1.0 / 355687428096000)))))));
  Double2 sinY = y + (y * z) * series;
  return reinterpret_cast<Double2>(reinterpret_cast<Int2>(sinY) ^ sign);
}

inline void StoreSample(std::uint8_t* samples, int index, std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  samples[2 * index] = static_cast<std::uint8_t>(bits & 0xFF);
  samples[2 * index + 1] = static_cast<std::uint8_t>(bits >> 8);
}

}  // namespace

void InitToneState(ToneState& tone) {
  tone.pi = StoreDouble(atanl(1.0L) * 4);
  tone.amplitudePosition = 90;
  tone.amplitudePeak = AmplitudePeakFromPosition(tone.amplitudePosition);
}

void LoadToneFrequencies(ToneState& tone, const Settings& settings) {
  long double low = NumberFromText(settings.LowFrequency);
  long double high = NumberFromText(settings.HighFrequency);
  tone.shift = StoreFloat(high - low);
  tone.baseFrequency = StoreFloat(low);
}

std::int32_t AmplitudePeakFromPosition(float position) {
  long double exponent = (static_cast<long double>(position) - 100) / 20;
  long double gain;
  // Whole exponents give the exact power of ten (10^27 still fits the
  // significand), or its reciprocal rounded once.
  if (exponent == nearbyintl(exponent) && fabsl(exponent) <= 27) {
    long double power = 1;
    for (long double n = fabsl(exponent); n > 0; n -= 1) power *= 10;
    gain = exponent < 0 ? 1 / power : power;
  } else {
    gain = powl(10.0L, exponent);
  }
  return RoundToInt32(gain * 32767);
}

void FillToneBuffer(ToneState& tone, const std::string& elementState, std::uint8_t* samples,
                    float frequency) {
  if (elementState.size() == 1 && elementState[0] == '1') {
    frequency = StoreFloat(static_cast<long double>(frequency) + tone.shift);
  }

  // The phase of every sample first: its advance is one long double sum
  // rounded to double, then at most one wrap, exactly as in the sample loop
  // of the rule. The step is the same for the whole buffer.
  const long double twoPi = static_cast<long double>(tone.pi) * 2;
  const long double step = (twoPi * static_cast<long double>(frequency)) / SAMPLE_RATE;
  double phases[SAMPLES_PER_BUFFER];
  double phase = tone.phase;
  for (double& samplePhase : phases) {
    samplePhase = phase;
    phase = StoreDouble(step + phase);
    if (phase > twoPi) phase = StoreDouble(phase - twoPi);
  }
  // An absurd shift (an infinite mark frequency, say) makes the phase
  // infinite or NaN, and nothing would ever bring it back: start again at 0.
  // Within this buffer such a phase already gives samples of 0, so one look
  // at the end is enough.
  if (!std::isfinite(phase)) phase = 0;
  tone.phase = phase;

  const std::int32_t peak = tone.amplitudePeak;
  if (std::abs(static_cast<std::int64_t>(peak)) > kFastPeak) {
    for (int i = 0; i < SAMPLES_PER_BUFFER; ++i) StoreSample(samples, i, ExactSample(phases[i], peak));
    return;
  }

  const auto peakValue = static_cast<double>(peak);
  double rounded[SAMPLES_PER_BUFFER];
  double distance[SAMPLES_PER_BUFFER];
  for (int i = 0; i < SAMPLES_PER_BUFFER; i += 2) {
    Double2 x;
    __builtin_memcpy(&x, &phases[i], sizeof x);
    Double2 product = FastSin(x) * peakValue;
    Double2 nearest = (product + kRound) - kRound;
    Int2 offsetBits = reinterpret_cast<Int2>(product - nearest) & INT64_MAX;
    __builtin_memcpy(&rounded[i], &nearest, sizeof nearest);
    __builtin_memcpy(&distance[i], &offsetBits, sizeof offsetBits);
  }
  for (int i = 0; i < SAMPLES_PER_BUFFER; ++i) {
    // NaN and out-of-range phases fail the test and take the exact path.
    bool clear = std::fabs(phases[i]) <= kFastPhase && distance[i] < 0.5 - kTieMargin;
    std::int16_t value = clear ? static_cast<std::int16_t>(static_cast<std::int32_t>(rounded[i]))
                               : ExactSample(phases[i], peak);
    StoreSample(samples, i, value);
  }
}

}  // namespace sonvex
