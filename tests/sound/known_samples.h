// A known sequence written to a sound server and found again in the capture
// of its sink's monitor: the check that every written sample is heard, in
// order, with nothing between, used by the tests of each server's device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sound/audio_test_support.h"

namespace sonvex::audio_test {

// A hash of the sample's index, so that any stretch of it is found again in
// the capture at one place only.
inline std::int16_t SampleAt(std::size_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<std::int16_t>(x & 0xFFFF);
}

// Where in the capture written sample 0 of the sequence from `base` is, found
// by the stretch written `from` samples in; -1 if it has not been heard.
inline std::ptrdiff_t FindInCapture(const std::vector<std::int16_t>& heard, std::size_t base, std::size_t from) {
  std::vector<std::int16_t> key(64);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = SampleAt(base + from + i);
  auto at = std::search(heard.begin(), heard.end(), key.begin(), key.end());
  return at == heard.end() ? -1 : (at - heard.begin()) - static_cast<std::ptrdiff_t>(from);
}

// One play of the sequence, heard through the monitor.
struct PlayResult {
  bool starved = false;  // the server ran dry: the machine was too busy
  std::size_t mismatches = 0;
  std::string detail;
};

// Waits (10 s at most) until the capture holds all `total` samples written
// from `base` on; sets `heard` and gives the offset of written sample 0, -1
// if the stretch `from` samples in was never heard.
inline std::ptrdiff_t ListenFor(MonitorCapture& capture, std::vector<std::int16_t>& heard, std::size_t base,
                                std::size_t from, std::size_t total) {
  std::ptrdiff_t offset = -1;
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    heard = capture.Samples();
    if (offset < 0) offset = FindInCapture(heard, base, from);
    if (offset >= 0 && heard.size() >= static_cast<std::size_t>(offset) + total) break;
    std::this_thread::sleep_for(50ms);
  }
  return offset;
}

// Steady play: the returns' moments move on by the sound, one buffer at a time.
template <class Timing>
void ExpectSteadyMoments(const Timing& t, double bufferMs, const std::string& text) {
  EXPECT_NEAR(t.MeanStep(), bufferMs, 0.05) << text;
  EXPECT_GT(t.minSteady, bufferMs - 1.0) << text;
  EXPECT_LT(t.maxSteady, bufferMs + 1.0) << text;
}

// Every sample from `from` to `total` of the sequence from `base` heard as
// written, counted into `result`.
inline void CompareHeard(const std::vector<std::int16_t>& heard, std::ptrdiff_t offset, std::size_t base,
                         std::size_t from, std::size_t total, PlayResult& result) {
  if (offset < 0) {
    ADD_FAILURE() << "the sound written " << from << " samples in was never heard (" << heard.size()
                  << " samples captured)";
    return;
  }
  const auto at = static_cast<std::size_t>(offset);
  if (heard.size() < at + total) {
    ADD_FAILURE() << "the capture ends before the last sample written";
    return;
  }
  std::size_t first = 0;
  for (std::size_t i = from; i < total; ++i)
    if (heard[at + i] != SampleAt(base + i) && result.mismatches++ == 0) first = i;
  if (result.mismatches != 0)
    result.detail = "first wrong sample: written #" + std::to_string(first) + " (" +
                    std::to_string(SampleAt(base + first)) + "), heard " + std::to_string(heard[at + first]);
}

}  // namespace sonvex::audio_test
