// Wave-out on PortAudio: the system's default output as one 16-bit mono
// 22050 Hz callback stream. Written buffers form a queue that the stream's
// callback plays back to back; each buffer played to its end goes back to the
// window as MM_WOM_DONE. The six operations are called from one thread (the
// window's); the callback runs on PortAudio's thread and shares only the queue
// with it, under a lock held for a few copies at a time.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/dialog.h"
#include "platform/wave_out.h"

namespace sonvex {

class PortAudioWaveOut : public WaveOut {
 public:
  explicit PortAudioWaveOut(MessagePoster& poster);
  // Stops and closes a stream still open (posting nothing) and releases PortAudio.
  ~PortAudioWaveOut() override;
  PortAudioWaveOut(const PortAudioWaveOut&) = delete;
  PortAudioWaveOut& operator=(const PortAudioWaveOut&) = delete;

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return lastOpenError_; }

  // Opens a device with no sound stream behind it: everything as after
  // waveOutOpen, but nothing pulls samples except the caller, through Render.
  // For measuring and testing the queue without a sound server.
  MMRESULT OpenWithoutStream(HWAVEOUT* device, HWND callbackWindow);

  // Fills `out` with `frames` samples from the front of the queue, across
  // buffer boundaries, returning each buffer played to its end; silence once
  // the queue is empty. What the stream's callback runs. Never allocates.
  // With `dacTime`, the moment (CLOCK_MONOTONIC) the first frame is heard,
  // each return carries the moment its buffer finishes playing; without it
  // returns are due at once.
  void Render(std::int16_t* out, unsigned long frames);
  void Render(std::int16_t* out, unsigned long frames, Nanoseconds dacTime);

  // The moment, on CLOCK_MONOTONIC, of a stream time `streamTime` that the
  // stream reported when its clock read `streamNow`; the stream's clock may be
  // CLOCK_MONOTONIC or CLOCK_REALTIME, told apart by `streamNow`. kNoMoment
  // when the stream gave no time.
  static Nanoseconds MonotonicFromStreamTime(double streamTime, double streamNow);
  static constexpr Nanoseconds kNoMoment = INT64_MIN;

  // Gaps since the last open: silence rendered while playing (from a write
  // until the next reset or close) because the queue had run dry. Readable
  // from any thread.
  std::uint64_t UnderrunFrames() const { return underrunFrames_.load(std::memory_order_relaxed); }
  std::uint64_t UnderrunCallbacks() const { return underrunCallbacks_.load(std::memory_order_relaxed); }
  // Callbacks in which the device said it had run dry before (it was fed
  // too late: a gap the queue did not see), while playing.
  std::uint64_t DeviceUnderflows() const { return deviceUnderflows_.load(std::memory_order_relaxed); }
  // MM_WOM_DONE notifications the poster refused (its queue was full).
  std::uint64_t LostNotifications() const { return lostNotifications_.load(std::memory_order_relaxed); }

 private:
  bool IsIssued(HWAVEOUT device) const { return device >= kFirstHandle && device < nextHandle_; }
  MMRESULT FailOpen(HWAVEOUT* device, MMRESULT result, std::string reason);
  HWAVEOUT Opened(HWAVEOUT* device, HWND callbackWindow);
  bool StartStream(std::string& reason, MMRESULT& result);
  void StopStream();
  void RenderFrom(std::int16_t* out, unsigned long frames, Nanoseconds dacTime, bool deviceUnderflowed);
  void Return(WAVEHDR* header, Nanoseconds finishedAt = kNoMoment);  // queue lock held
  friend struct PortAudioCallback;

  static constexpr HWAVEOUT kFirstHandle = 0x5A00;

  MessagePoster& poster_;
  std::string lastOpenError_;
  bool paInitialized_ = false;
  void* stream_ = nullptr;  // PaStream*, while open with a stream
  HWAVEOUT open_ = 0;       // the open device's handle, 0 while closed (window thread)
  HWAVEOUT nextHandle_ = kFirstHandle;

  // Shared with the callback; under queueLock_.
  std::mutex queueLock_;
  HWAVEOUT renderHandle_ = 0;
  HWND window_ = 0;
  WAVEHDR* head_ = nullptr;  // linked through lpNext
  WAVEHDR* tail_ = nullptr;
  std::uint32_t headSample_ = 0;  // samples of the head buffer already played
  bool playing_ = false;

  std::atomic<std::uint64_t> underrunFrames_{0};
  std::atomic<std::uint64_t> underrunCallbacks_{0};
  std::atomic<std::uint64_t> deviceUnderflows_{0};
  std::atomic<std::uint64_t> lostNotifications_{0};
};

}  // namespace sonvex
