// The whole per-buffer work of the running tone, without a sound server:
// the device hands one buffer to the server's request and returns it due
// when heard (the play queue and the DAC clock), and the handler's
// MM_WOM_DONE branch refills and writes it back (the message's trip through
// the window's queue is not included). One second of sound is 345 of these,
// so the time per iteration times 345 is the work per second of sound.
#include <benchmark/benchmark.h>

#include "bench/queue_wave_out.h"
#include "platform/memory/memory_dialog.h"
#include "platform/memory/memory_files.h"
#include "platform/memory/memory_serial.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

class LastDone : public MessagePoster {
 public:
  bool PostMessage(HWND, UINT msg, WPARAM, LPARAM lParam) override {
    if (msg == MM_WOM_DONE) last = lParam;
    return true;
  }
  LPARAM last = 0;
};

void BM_BufferRoundTrip(benchmark::State& state) {
  MemoryDialog dialog;
  LastDone poster;
  bench::QueueWaveOut device(poster);
  MemorySerial serial;
  MemoryFiles files;
  Program program(dialog, device, serial, files);
  LoadSettings(program.settings, files);
  const HWND window = CreateControlWindow(dialog);
  program.ControlWindowHandler(window, WM_INITDIALOG, 0, 0);
  program.keyer.ElementState.assign(state.range(0) ? 1 : 0, '1');

  // Started as the button would, on a device with no server behind it.
  AudioStream& audio = program.audio;
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  device.waveOutOpen(&audio.deviceHandle, WAVE_MAPPER, &format, window, 0, CALLBACK_WINDOW);
  for (int i = 0; i < BUFFER_COUNT; ++i) {
    InitWaveHeader(audio.waveHeaders[i], audio.sampleBlock.get() + i * SAMPLE_AREA_STRIDE, BUFFER_BYTES, 1);
    device.waveOutPrepareHeader(audio.deviceHandle, &audio.waveHeaders[i], WAVEHDR_SIZE);
  }
  program.ControlWindowHandler(window, MM_WOM_OPEN, audio.deviceHandle, 0);

  std::int16_t pcm[BUFFER_BYTES / 2];
  Nanoseconds reported = 1000000000;
  for (auto _ : state) {
    device.Play(pcm, BUFFER_BYTES / 2, reported);
    reported += 2902494;
    program.ControlWindowHandler(window, MM_WOM_DONE, audio.deviceHandle, poster.last);
    benchmark::DoNotOptimize(pcm);
  }
}
BENCHMARK(BM_BufferRoundTrip)->Arg(0)->Arg(1)->ArgName("mark");

}  // namespace
}  // namespace sonvex
