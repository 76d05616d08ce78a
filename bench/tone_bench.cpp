// Cost of one 64-sample buffer fill, and how many times faster than the
// sound plays it is (one buffer lasts 64 / 22050 s, about 2.9 ms).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "tone/tone_synth.h"

namespace sonvex {
namespace {

constexpr double BUFFER_SECONDS = static_cast<double>(BUFFER_BYTES / 2) / SAMPLE_RATE;

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Seconds of sound made per second of this thread's CPU time, shown as a
// plain number in the label ("3688x real time"); counters would print it
// with an SI prefix or as a rate.
void ReportRealTime(benchmark::State& state, double cpuSeconds) {
  if (cpuSeconds <= 0) return;
  const double ratio = static_cast<double>(state.iterations()) * BUFFER_SECONDS / cpuSeconds;
  char label[48];
  std::snprintf(label, sizeof label, "%.0fx real time", ratio);
  state.SetLabel(label);
}

// The carrier at a fixed frequency, as between identifications.
void BM_FillToneBuffer(benchmark::State& state) {
  ToneState tone;
  InitToneState(tone);
  tone.shift = 100;
  const auto frequency = static_cast<float>(state.range(0));
  const std::string elementState;
  std::uint8_t samples[BUFFER_BYTES];
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    FillToneBuffer(tone, elementState, samples, frequency);
    benchmark::DoNotOptimize(samples);
    benchmark::ClobberMemory();
  }
  ReportRealTime(state, ThreadCpuSeconds() - start);
}
BENCHMARK(BM_FillToneBuffer)->Arg(500)->Arg(1000)->Arg(1500);

// Keyed identification with the carrier moving: mark and carrier every
// other buffer, full-scale amplitude.
void BM_FillToneBufferKeyed(benchmark::State& state) {
  ToneState tone;
  InitToneState(tone);
  tone.shift = 100;
  tone.amplitudePosition = 100;
  tone.amplitudePeak = AmplitudePeakFromPosition(100);
  const std::string mark = "1";
  const std::string carrier = "-";
  std::uint8_t samples[BUFFER_BYTES];
  std::uint32_t count = 0;
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    const float frequency = 1000.0f + static_cast<float>(count % 64) * 0.1f;
    FillToneBuffer(tone, (count & 1) ? mark : carrier, samples, frequency);
    ++count;
    benchmark::DoNotOptimize(samples);
    benchmark::ClobberMemory();
  }
  ReportRealTime(state, ThreadCpuSeconds() - start);
}
BENCHMARK(BM_FillToneBufferKeyed);

}  // namespace
}  // namespace sonvex
