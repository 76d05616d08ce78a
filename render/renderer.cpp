#include "render/renderer.h"

#include <algorithm>
#include <array>

#include "platform/virtual/virtual_dialog.h"
#include "platform/virtual/virtual_serial.h"
#include "platform/virtual/virtual_wave_out.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

constexpr int BYTES_PER_FRAME = RENDER_CHANNELS * RENDER_BITS / 8;

// Hands the played buffers over in play order, cut at the end of the render.
class PlayedStream {
 public:
  PlayedStream(const IdKeyer& keyer, std::int64_t frames, RenderListener& listener)
      : keyer_(keyer), frames_(frames), listener_(listener) {}

  // A buffer the program has just filled and written: what it holds is what
  // the device will play from `first` on.
  void Written(const WAVEHDR& header, std::int64_t first) {
    if (stopped_ || first >= frames_) return;
    // A gap (nothing queued) plays as silence; the stream never lets it happen.
    while (handed_ < first && !stopped_) {
      static constexpr std::array<std::uint8_t, 4096> silence{};
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(first - handed_, static_cast<std::int64_t>(silence.size()) / BYTES_PER_FRAME));
      Hand(silence.data(), n);
    }
    // The fill has just read the unit in effect, and only "1" is the mark.
    const bool mark = keyer_.ElementState == "1";
    if (mark != mark_) {
      mark_ = mark;
      listener_.ToneChanged(first, mark);
    }
    const auto frames = static_cast<std::size_t>(
        std::min<std::int64_t>(header.dwBufferLength / BYTES_PER_FRAME, frames_ - handed_));
    Hand(header.lpData, frames);
  }

  bool Complete() const { return handed_ >= frames_; }
  bool Stopped() const { return stopped_; }

 private:
  void Hand(const std::uint8_t* bytes, std::size_t frames) {
    handed_ += static_cast<std::int64_t>(frames);
    if (!listener_.Played(bytes, frames)) stopped_ = true;
  }

  const IdKeyer& keyer_;
  const std::int64_t frames_;
  RenderListener& listener_;
  std::int64_t handed_ = 0;
  bool mark_ = false;
  bool stopped_ = false;
};

void Click(VirtualDialog& dialog, HWND window, int id) {
  dialog.SendMessage(window, WM_COMMAND, MAKEWPARAM(static_cast<std::uint16_t>(id), BN_CLICKED),
                     dialog.GetDlgItem(window, id));
}

}  // namespace

RenderResult RenderProgram(const Settings& settings, Files& files, std::int64_t frames,
                           std::optional<Nanoseconds> cwidAt, RenderListener& listener) {
  VirtualDialog dialog;
  VirtualWaveOut waveOut(dialog);
  VirtualSerial serial;
  Program program(dialog, waveOut, serial, files);
  PlayedStream played(program.keyer, frames, listener);
  waveOut.onWrite = [&played](const WAVEHDR& header, std::int64_t first) { played.Written(header, first); };
  dialog.AttachDevice(&waveOut);

  // The program's entry with these settings, up to its message loop.
  program.settings = settings;
  const HWND window = CreateControlWindow(dialog);
  RunControlWindow(dialog, window, program.Handler());

  Click(dialog, window, IDC_ONOFF);
  dialog.DispatchPosted();
  const WAVEFORMATEX& format = waveOut.Format();
  if (!waveOut.IsOpen() || format.nChannels != RENDER_CHANNELS || format.wBitsPerSample != RENDER_BITS ||
      format.nSamplesPerSec != SAMPLE_RATE)
    return RenderResult::NoSound;
  // Only the device moves the render on; timers alone would tick for ever.
  auto step = [&] { return waveOut.Queued() != 0 && dialog.Step(); };
  if (cwidAt) {
    for (std::optional<Nanoseconds> next; !played.Complete() && !played.Stopped() &&
                                          (next = dialog.NextDueAt()) && *next <= *cwidAt;)
      if (!step()) return RenderResult::NoSound;
    if (!played.Complete() && !played.Stopped()) {
      dialog.AdvanceTo(*cwidAt);
      Click(dialog, window, IDC_CWID);
    }
  }
  while (!played.Complete() && !played.Stopped())
    if (!step()) return RenderResult::NoSound;
  return played.Stopped() ? RenderResult::Stopped : RenderResult::Done;
}

}  // namespace sonvex
