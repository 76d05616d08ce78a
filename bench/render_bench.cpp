// A 60 s render with identification, the whole program in virtual time: how
// many times faster than real time it runs (goal: at least 500).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/memory/memory_files.h"
#include "render/renderer.h"
#include "tone/tone_synth.h"

namespace sonvex {
namespace {

constexpr std::int64_t RENDER_SECONDS = 60;

// Keeps every sample, as the file writer's buffer would.
struct Keep : RenderListener {
  std::vector<std::uint8_t> bytes;
  bool Played(const std::uint8_t* data, std::size_t frames) override {
    bytes.insert(bytes.end(), data, data + frames * 2);
    return true;
  }
  void ToneChanged(std::int64_t, bool) override {}
};

void BM_Render60sWithCwid(benchmark::State& state) {
  const Settings settings{"nocall", "1000", "1100", "1000", std::to_string(state.range(0)), "0"};
  MemoryFiles files;
  Keep keep;
  keep.bytes.reserve(RENDER_SECONDS * SAMPLE_RATE * 2);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    keep.bytes.clear();
    benchmark::DoNotOptimize(RenderProgram(settings, files, RENDER_SECONDS * SAMPLE_RATE, Nanoseconds{0}, keep));
    benchmark::DoNotOptimize(keep.bytes.data());
  }
  // Seconds of sound per second of wall time, as a plain number in the label.
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char label[48];
  std::snprintf(label, sizeof label, "%.0fx real time",
                static_cast<double>(state.iterations()) * RENDER_SECONDS / took.count());
  state.SetLabel(label);
}
BENCHMARK(BM_Render60sWithCwid)->Arg(100)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonvex
