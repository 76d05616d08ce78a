// The wave-out's work per buffer without a sound server: the play queue and
// the DAC clock the device runs, with the server's request stood in for by
// Play. What the server and libpulse's lock cost is not included.
#pragma once

#include <mutex>

#include "platform/sound/dac_clock.h"
#include "platform/dialog.h"
#include "platform/wave_out.h"
#include "platform/sound/wave_queue.h"

namespace sonvex::bench {

class QueueWaveOut : public WaveOut {
 public:
  static constexpr HWAVEOUT kHandle = 0x5A00;
  explicit QueueWaveOut(MessagePoster& poster) : poster_(poster) {}

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX*, HWND callbackWindow, std::uintptr_t,
                       std::uint32_t) override {
    window_ = callbackWindow;
    *device = kHandle;
    poster_.PostMessage(window_, MM_WOM_OPEN, kHandle, 0);
    return MMSYSERR_NOERROR;
  }
  MMRESULT waveOutPrepareHeader(HWAVEOUT, WAVEHDR* header, UINT) override {
    header->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  // The device's write: the queue's, under the lock the sound thread shares.
  MMRESULT waveOutWrite(HWAVEOUT, WAVEHDR* header, UINT) override {
    std::lock_guard<std::mutex> guard(lock_);
    return queue_.Append(header);
  }
  MMRESULT waveOutReset(HWAVEOUT) override {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.TakeAll([&](WAVEHDR* h) { poster_.PostMessage(window_, MM_WOM_DONE, kHandle, reinterpret_cast<LPARAM>(h)); });
    return MMSYSERR_NOERROR;
  }
  MMRESULT waveOutClose(HWAVEOUT) override {
    poster_.PostMessage(window_, MM_WOM_CLOSE, kHandle, 0);
    return MMSYSERR_NOERROR;
  }
  MMRESULT waveOutUnprepareHeader(HWAVEOUT, WAVEHDR* header, UINT) override {
    header->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
  }
  std::string LastOpenError() const override { return {}; }

  // The server asks for `frames`: taken from the front of the queue, each
  // finished buffer returned due when heard, from the `reported` moment of
  // the first frame (kNoMoment: returned as due at once, without the clock).
  std::uint32_t Play(std::int16_t* out, std::uint32_t frames, Nanoseconds reported = kNoMoment) {
    if (reported != kNoMoment) clock_.Begin(frames, reported, DacClock::Report::Playing, reported);
    return queue_.Take(out, frames, [&](WAVEHDR* h, std::uint32_t end) {
      const LPARAM l = reinterpret_cast<LPARAM>(h);
      if (reported == kNoMoment)
        poster_.PostMessage(window_, MM_WOM_DONE, kHandle, l);
      else
        poster_.PostMessageAt(window_, MM_WOM_DONE, kHandle, l, clock_.At(end));
    });
  }

 private:
  MessagePoster& poster_;
  HWND window_ = 0;
  std::mutex lock_;
  WaveQueue queue_;
  DacClock clock_;
};

}  // namespace sonvex::bench
