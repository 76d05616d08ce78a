// The wave-out the program plays on: PipeWire's own stream, where the
// program has one and PipeWire plays the sound; the pulse server where one answers (PulseAudio, or
// PipeWire's pulse server), ALSA directly where none runs. Chosen afresh at
// every open; every other call goes to the device chosen.
#pragma once

#include "platform/sound/pipewire_wave_out.h"
#include "platform/sound/pulse_wave_out.h"
#include "platform/wave_out.h"

namespace sonvex {

class SoundWaveOut : public WaveOut {
 public:
  // `native` plays on PipeWire's own API, `plain` on ALSA itself; either
  // may be null where there is none.
  SoundWaveOut(PulseWaveOut& server, PipeWireWaveOut* native, WaveOut* plain)
      : server_(server), native_(native), plain_(plain) {}

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override {
    return chosen_->waveOutPrepareHeader(device, header, size);
  }
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override {
    return chosen_->waveOutWrite(device, header, size);
  }
  MMRESULT waveOutReset(HWAVEOUT device) override { return chosen_->waveOutReset(device); }
  MMRESULT waveOutClose(HWAVEOUT device) override { return chosen_->waveOutClose(device); }
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override {
    return chosen_->waveOutUnprepareHeader(device, header, size);
  }
  std::string LastOpenError() const override { return lastOpenError_; }
  std::string LastLostError() const override { return chosen_->LastLostError(); }
  // The device the last open went to.
  const WaveOut* Chosen() const { return chosen_; }

 private:
  PulseWaveOut& server_;
  PipeWireWaveOut* native_;
  WaveOut* plain_;
  WaveOut* chosen_ = &server_;
  std::string lastOpenError_;
};

}  // namespace sonvex
