// Checks a capture of the program's sound (raw s16le, mono, 22050 Hz) for one
// line step right of the frequency bar while the tone plays: the carrier from
// phase 0 at 1000 Hz, then, from one buffer on, the tone at 1000 + 0.1 stored
// as a 32-bit float, continuing the phase, sample for sample to the end.
//
//   step_check CAPTURE [min_seconds_after]
//
// Prints the new frequency and where the step came.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tone/extended.h"
#include "tone/tone_synth.h"
#include "raw_capture.h"

using namespace sonvex;

namespace {

constexpr int kBuffer = BUFFER_BYTES / 2;

std::vector<std::int16_t> Fill(ToneState& t, float frequency) {
  std::uint8_t b[BUFFER_BYTES];
  FillToneBuffer(t, "", b, frequency);
  std::vector<std::int16_t> out(kBuffer);
  for (int i = 0; i < kBuffer; ++i) out[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  return out;
}

ToneState StartState() {
  ToneState t;
  InitToneState(t);
  return t;
}

// True when what is left from `at` is a prefix of `expected` and then silence:
// the tone stopped inside this buffer.
bool EndsHere(const std::vector<std::int16_t>& cap, std::size_t at, const std::vector<std::int16_t>& expected) {
  std::size_t m = 0;
  while (m < expected.size() && at + m < cap.size() && cap[at + m] == expected[m]) ++m;
  for (std::size_t i = at + m; i < cap.size(); ++i)
    if (cap[i] != 0) return false;
  return true;
}

struct Walk {
  bool ok = false;
  long long stepBuffer = -1;  // program buffer index of the first stepped buffer
  std::size_t steppedBuffers = 0;
  long long badSample = -1;
};

// Buffer by buffer from the first boundary after the probe, with the
// capture's sample 0 at program sample -offset.
Walk Follow(const std::vector<std::int16_t>& cap, std::size_t probe, long long offset, float carrier, float stepped) {
  Walk w;
  ToneState t = StartState();
  const long long first = ((static_cast<long long>(probe) + offset) / kBuffer + 1) * kBuffer;
  for (long long k = 0; k < first; k += kBuffer) Fill(t, carrier);
  bool after = false;
  for (long long s = first;; s += kBuffer) {
    const long long at = s - offset;
    if (at >= static_cast<long long>(cap.size())) break;
    const std::size_t i = static_cast<std::size_t>(at);
    ToneState asCarrier = t, asStepped = t;
    std::vector<std::int16_t> c = Fill(asCarrier, carrier), n = Fill(asStepped, stepped);
    const bool whole = i + kBuffer <= cap.size();
    if (!after && whole && std::memcmp(&cap[i], c.data(), sizeof(std::int16_t) * kBuffer) == 0) {
      t = asCarrier;
    } else if (whole && std::memcmp(&cap[i], n.data(), sizeof(std::int16_t) * kBuffer) == 0) {
      if (!after) w.stepBuffer = s / kBuffer;
      after = true;
      t = asStepped;
      ++w.steppedBuffers;
    } else if (EndsHere(cap, i, after ? n : c)) {
      break;
    } else {
      w.badSample = s;
      return w;
    }
  }
  w.ok = after;
  return w;
}

int Fail(const char* what) {
  std::fprintf(stderr, "step_check: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: step_check CAPTURE [min_seconds_after]");
  const std::vector<std::int16_t> cap = ReadRaw(argv[1]);
  const double minSeconds = argc > 2 ? std::atof(argv[2]) : 0.5;

  // The frequency bar's line step, as the handler computes it.
  const float carrier = 1000;
  const float stepped = StoreFloat(static_cast<long double>(carrier) + 0.1f);

  // Align on the carrier 300 ms after the sound starts. The carrier nearly
  // repeats every 441 samples, so several offsets may match; try each.
  std::size_t firstSound = 0;
  while (firstSound < cap.size() && cap[firstSound] == 0) ++firstSound;
  const std::size_t probe = firstSound + SAMPLE_RATE * 3 / 10;
  constexpr std::size_t kProbe = 256;
  if (probe + kProbe > cap.size()) return Fail("the capture is too short");
  ToneState t = StartState();
  std::vector<std::int16_t> ref;
  while (ref.size() < cap.size() + 3 * SAMPLE_RATE) {
    std::vector<std::int16_t> b = Fill(t, carrier);
    ref.insert(ref.end(), b.begin(), b.end());
  }
  Walk best;
  long long bestOffset = 0;
  bool aligned = false;
  for (std::size_t j = probe - firstSound; j + kProbe <= ref.size() && j < probe + 3 * SAMPLE_RATE; ++j) {
    if (std::memcmp(&cap[probe], &ref[j], kProbe * sizeof(std::int16_t)) != 0) continue;
    aligned = true;
    const long long offset = static_cast<long long>(j) - static_cast<long long>(probe);
    Walk w = Follow(cap, probe, offset, carrier, stepped);
    if (w.ok) {
      best = w;
      bestOffset = offset;
      break;
    }
    if (best.badSample < 0) best = w;
  }
  if (!aligned) return Fail("the 1000 Hz carrier from phase 0 was not found 300 ms after the sound started");
  if (!best.ok) {
    if (best.badSample >= 0)
      std::fprintf(stderr, "step_check: the buffer at program sample %lld is neither the carrier nor the step\n",
                   best.badSample);
    return Fail("no exact step from the carrier to the next frequency");
  }
  const double seconds = static_cast<double>(best.steppedBuffers) * kBuffer / SAMPLE_RATE;
  std::printf("step to %.9g Hz at %.3f s into the tone; %.3f s matched exactly after it (offset %lld)\n",
              static_cast<double>(stepped), static_cast<double>(best.stepBuffer) * kBuffer / SAMPLE_RATE,
              seconds, bestOffset);
  return seconds >= minSeconds ? 0 : Fail("too little of the new frequency was matched");
}
