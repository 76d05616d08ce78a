// The program's start up to its first box, without a display: the settings
// read from a file whose Callsign and ComportNumber are megabytes long, the
// window built and initialised (the identification expanded, the port's
// failure described). The box itself is laid out by Qt, on its cut text.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/memory/memory_dialog.h"
#include "platform/memory/memory_files.h"
#include "platform/memory/memory_serial.h"
#include "platform/memory/memory_wave_out.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

void BM_StartWithLongNames(benchmark::State& state) {
  const std::string name(static_cast<std::size_t>(state.range(0)), 'A');
  MemoryFiles files;
  files.files[SETTINGS_FILE_NAME] =
      "\"" + name + "\"\r\n\"1000\"\r\n\"1100\"\r\n\"1000\"\r\n\"100\"\r\n\"" + name + "\"\r\n";
  for (auto _ : state) {
    MemoryDialog dialog;
    MemoryWaveOut waveOut(dialog);
    MemorySerial serial;
    Program program(dialog, waveOut, serial, files);
    LoadSettings(program.settings, program.settingsFile, files);
    const HWND window = CreateControlWindow(dialog);
    program.ControlWindowHandler(window, WM_INITDIALOG, 0, 0);
    benchmark::DoNotOptimize(program.keyer.IdMessage.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(BM_StartWithLongNames)->Arg(6)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonvex
