// The wave-out's hot paths, without a sound server: the server's request
// for one 64-frame buffer taken from the play queue (with and without the
// moment, from the DAC clock, that its return carries), the DAC clock alone,
// and waveOutWrite. Only the queue and clock work is measured.
#include <benchmark/benchmark.h>

#include <vector>

#include "bench/queue_wave_out.h"

namespace sonvex {
namespace {

constexpr std::uint32_t kSamples = 64;
constexpr int kHeaders = 4096;  // written in one go, so that refilling is rare

// Remembers the last returned buffer; costs about what a bounded queue does.
class LastPoster : public MessagePoster {
 public:
  bool PostMessage(HWND, UINT msg, WPARAM, LPARAM lParam) override {
    if (msg == MM_WOM_DONE) last = reinterpret_cast<WAVEHDR*>(lParam);
    ++posted;
    return true;
  }
  bool PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) override {
    lastAt = dueAt;
    return PostMessage(wnd, msg, wParam, lParam);
  }
  Nanoseconds lastAt = 0;
  WAVEHDR* last = nullptr;
  std::uint64_t posted = 0;
};

struct Rig {
  Rig() : samples(std::size_t{kHeaders} * kSamples, 1234), headers(kHeaders) {
    const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    out.waveOutOpen(&handle, WAVE_MAPPER, &format, 1, 0, CALLBACK_WINDOW);
    for (int i = 0; i < kHeaders; ++i) {
      headers[i] = WAVEHDR{reinterpret_cast<std::uint8_t*>(&samples[std::size_t{kSamples} * i]), 2 * kSamples, 0, 0,
                           0, 1, nullptr, 0};
      out.waveOutPrepareHeader(handle, &headers[i], WAVEHDR_SIZE);
    }
  }
  void WriteAll() {
    for (auto& h : headers) out.waveOutWrite(handle, &h, WAVEHDR_SIZE);
  }

  LastPoster poster;
  bench::QueueWaveOut out{poster};
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> samples;
  std::vector<WAVEHDR> headers;
};

// One request that finishes exactly one queued buffer; timed, with the
// stream's reported moment through the DAC clock, so that each return
// carries the moment it is heard: the device's work per buffer.
void RenderOneBuffer(benchmark::State& state, bool timed) {
  Rig rig;
  std::int16_t pcm[kSamples];
  int left = 0;
  Nanoseconds dac = 1000000000;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      rig.WriteAll();
      left = kHeaders;
      state.ResumeTiming();
    }
    if (timed) {
      rig.out.Play(pcm, kSamples, dac);
      dac += 2902494;
    } else {
      rig.out.Play(pcm, kSamples);
    }
    benchmark::DoNotOptimize(pcm);
    --left;
  }
  benchmark::DoNotOptimize(rig.poster.lastAt);
  state.SetItemsProcessed(state.iterations());
}
void BM_WaveOutRenderOneBuffer(benchmark::State& state) { RenderOneBuffer(state, false); }
BENCHMARK(BM_WaveOutRenderOneBuffer);
void BM_WaveOutRenderOneBufferTimed(benchmark::State& state) { RenderOneBuffer(state, true); }
BENCHMARK(BM_WaveOutRenderOneBufferTimed);

// The moments of one request's buffers from the server's reports (a full window of them).
void BM_DacClockRequest(benchmark::State& state) {
  DacClock clock;
  Nanoseconds reported = 1000000000;
  long long c = 0;
  for (auto _ : state) {
    clock.Begin(256, reported + (c % 7) * 1000000, DacClock::Report::Playing, reported - 50000000);
    for (unsigned long end = 64; end <= 256; end += 64) benchmark::DoNotOptimize(clock.At(end));
    reported += 11609977;
    ++c;
  }
}
BENCHMARK(BM_DacClockRequest);

// One request that takes the end of one buffer and the start of the next.
void BM_WaveOutRenderAcrossBuffers(benchmark::State& state) {
  Rig rig;
  std::int16_t pcm[kSamples];
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      rig.out.waveOutReset(rig.handle);
      rig.WriteAll();
      rig.out.Play(pcm, kSamples / 2);
      left = kHeaders - 1;
      state.ResumeTiming();
    }
    rig.out.Play(pcm, kSamples);
    benchmark::DoNotOptimize(pcm);
    --left;
  }
}
BENCHMARK(BM_WaveOutRenderAcrossBuffers);

// Queueing one buffer.
void BM_WaveOutWrite(benchmark::State& state) {
  Rig rig;
  int next = 0;
  for (auto _ : state) {
    if (next == kHeaders) {
      state.PauseTiming();
      rig.out.waveOutReset(rig.handle);
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(rig.out.waveOutWrite(rig.handle, &rig.headers[next++], WAVEHDR_SIZE));
  }
}
BENCHMARK(BM_WaveOutWrite);

// The steady state: a request returns a buffer and the window writes it back.
void BM_WaveOutRenderAndRewrite(benchmark::State& state) {
  Rig rig;
  std::int16_t pcm[kSamples];
  for (int i = 0; i < 48; ++i) rig.out.waveOutWrite(rig.handle, &rig.headers[i], WAVEHDR_SIZE);
  std::uint64_t shortFrames = 0;
  for (auto _ : state) {
    shortFrames += kSamples - rig.out.Play(pcm, kSamples);
    rig.out.waveOutWrite(rig.handle, rig.poster.last, WAVEHDR_SIZE);
    benchmark::DoNotOptimize(pcm);
  }
  state.counters["gap_frames"] = static_cast<double>(shortFrames);
}
BENCHMARK(BM_WaveOutRenderAndRewrite);

}  // namespace
}  // namespace sonvex
