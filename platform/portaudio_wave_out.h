// Wave-out on PortAudio: the system's default output as one 16-bit mono
// 22050 Hz callback stream. Written buffers form a queue that the stream's
// callback plays back to back; each buffer played to its end goes back to the
// window as MM_WOM_DONE. The six operations are called from one thread (the
// window's); the callback runs on PortAudio's thread and shares only the queue
// with it, under a lock held for a few copies at a time.
//
// The window never waits on the sound server: every PortAudio call runs on
// the process's PortAudio worker (started with the first device, so that
// PortAudio is up before the first open). An open waits for the worker at
// most kOpenWait; a close hands the stream to the worker and MM_WOM_CLOSE
// follows once it is released, or after kReleaseWait with it left to the
// worker. A watch thread treats a stream that stops calling back while
// playing (kStallLimit), or that PortAudio ended, as lost: its queued buffers
// come back once, and what is written afterwards waits for reset or close.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog.h"
#include "platform/dac_clock.h"
#include "platform/wave_out.h"

namespace sonvex {

struct StreamLink;
struct PendingClose;
struct Outbox;
#include "platform/dac_clock.h"

class PortAudioWaveOut : public WaveOut {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest an open waits for PortAudio (a server that does not answer);
  // a healthy open takes some 3 to 30 ms.
  static constexpr Clock::duration kOpenWait = std::chrono::milliseconds(1500);
  // The longest MM_WOM_CLOSE waits for the stream's release.
  static constexpr Clock::duration kReleaseWait = std::chrono::milliseconds(100);
  // Silence of the callback, once the stream plays, that makes it lost; and
  // before it plays, while a server may still be starting its sink (an idle
  // PulseAudio null sink starts a new stream some 2 s late, later when busy).
  // A callback thread that spins instead is lost at once either way.
  static constexpr Clock::duration kStallLimit = std::chrono::milliseconds(500);
  static constexpr Clock::duration kStartLimit = std::chrono::seconds(10);

  explicit PortAudioWaveOut(MessagePoster& poster);
  // Releases a stream still open (posting nothing), waiting for that a moment at most.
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
  static constexpr Nanoseconds kNoMoment = sonvex::kNoMoment;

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
  // Streams found lost since construction (stopped calling back, or ended).
  std::uint64_t LostStreams() const { return lostStreams_.load(std::memory_order_relaxed); }
  // The ALSA device the last successful open plays on ("pulse", "default", ...).
  std::string OutputName() const;

 private:
  // What the watch thread knows of one stream (under watchLock_).
  struct Watched {
    std::shared_ptr<StreamLink> link;
    std::uint64_t frames = 0;
    Clock::time_point lastProgress{};
    std::chrono::nanoseconds threadCpu{0};  // of the callback thread, at cpuAt
    Clock::time_point cpuAt{};
    bool spinning = false;  // it burned most of a CPU since, without calling back
  };

  bool IsIssued(HWAVEOUT device) const { return device >= kFirstHandle && device < nextHandle_; }
  MMRESULT FailOpen(HWAVEOUT* device, MMRESULT result, std::string reason);
  HWAVEOUT Opened(HWAVEOUT* device, HWND callbackWindow);
  void RenderFrom(std::int16_t* out, unsigned long frames, Nanoseconds dacTime, bool deviceUnderflowed);
  void Return(WAVEHDR* header, Nanoseconds finishedAt = kNoMoment);  // queue lock held
  void ReturnQueued();           // queue lock held
  void Watch();
  void Sample(Watched& w, Clock::time_point now);
  void CheckStream(Clock::time_point now);
  void StreamLost();
  std::vector<pid_t> CheckRunaways(Clock::time_point now);
  friend struct PortAudioCallback;
  friend struct StreamStart;

  static constexpr HWAVEOUT kFirstHandle = 0x5A00;

  MessagePoster& poster_;
  std::string lastOpenError_;
  HWAVEOUT open_ = 0;       // the open device's handle, 0 while closed (window thread)
  HWAVEOUT nextHandle_ = kFirstHandle;
  std::shared_ptr<Outbox> outbox_;         // posts for work that may outlive this object
  std::shared_ptr<StreamLink> link_;       // the open device's stream (window thread)
  std::string outputName_;                 // window thread

  // The watch thread: the playing stream, closes waiting to be posted, and
  // streams being released whose callback thread may run away. Under watchLock_.
  std::mutex watchLock_;
  std::condition_variable watchWake_;
  bool watchStop_ = false;
  std::unique_ptr<Watched> watched_;
  std::vector<std::pair<Clock::time_point, std::shared_ptr<PendingClose>>> closes_;
  std::vector<Watched> releasing_;
  std::thread watch_;

  // Shared with the callback; under queueLock_.
  std::mutex queueLock_;
  HWAVEOUT renderHandle_ = 0;
  HWND window_ = 0;
  WAVEHDR* head_ = nullptr;  // linked through lpNext
  WAVEHDR* tail_ = nullptr;
  std::uint32_t headSample_ = 0;  // samples of the head buffer already played
  bool playing_ = false;

  DacClock dacClock_;  // the callback's own

  std::atomic<std::uint64_t> underrunFrames_{0};
  std::atomic<std::uint64_t> underrunCallbacks_{0};
  std::atomic<std::uint64_t> deviceUnderflows_{0};
  std::atomic<std::uint64_t> lostNotifications_{0};
  std::atomic<std::uint64_t> lostStreams_{0};
};

}  // namespace sonvex
