// A wave-out device in virtual time. Buffers play back to back at the
// format's rate, from the moment the first is written: a buffer comes back
// (MM_WOM_DONE) at the moment its last frame has played, so with no gap the
// k-th in play order (k from 0) comes back at (k + 1) x frames / rate.
// Nothing is heard; `onWrite` sees each buffer as it is written, with the
// frame at which it will start to play.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "platform/virtual/virtual_dialog.h"
#include "platform/wave_out.h"

namespace sonvex {

class VirtualWaveOut : public WaveOut, public DueSource {
 public:
  explicit VirtualWaveOut(VirtualDialog& dialog) : dialog_(dialog) {}

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return {}; }

  std::optional<Nanoseconds> NextDue() const override;
  void FallDue() override;

  bool IsOpen() const { return open_ != 0; }
  std::size_t Queued() const { return queue_.size(); }
  // The format of the open (or last opened) device.
  const WAVEFORMATEX& Format() const { return format_; }
  // The moment frame `frame` begins, rounded up to a whole nanosecond. A
  // return due at a fraction of a nanosecond before a timer tick then falls
  // at the tick's moment or before it, and the device goes first at one
  // moment, so the order against whole-nanosecond ticks stays exact.
  Nanoseconds MomentOfFrame(std::int64_t frame) const;

  std::function<void(const WAVEHDR& header, std::int64_t firstFrame)> onWrite;

 private:
  struct InQueue {
    WAVEHDR* header;
    std::int64_t endFrame;
  };
  // The first whole frame at or after `moment`.
  std::int64_t FrameAt(Nanoseconds moment) const;

  VirtualDialog& dialog_;
  WAVEFORMATEX format_{};
  HWAVEOUT open_ = 0;
  HWAVEOUT next_ = 0x7000;
  HWND window_ = 0;
  std::int64_t playedTo_ = 0;  // the frame after the last one queued
  std::deque<InQueue> queue_;
};

}  // namespace sonvex
