// Wave-out straight on ALSA, for a system where no sound server answers:
// one 16-bit mono 22050 Hz playback device (ALSA's "default" unless told
// otherwise), fed by a thread of its own with non-blocking writes.
//
// The window's calls only touch the play queue under a lock and wake the
// thread through an eventfd; every ALSA call runs on the thread. An open
// waits for the thread at most kOpenWait. The thread sleeps in poll: on the
// device's descriptors while it holds sound to write and the device is full
// (woken about once a period), on the eventfd alone while the queue is empty.
// Each buffer goes back (MM_WOM_DONE) when its last sample is written to
// ALSA, due at the moment that sample is heard. An error that leaves the
// device unusable, or a device that takes nothing for kStallLimit while
// there is sound for it, loses the stream: the queued buffers come back,
// then MM_WOM_LOST; what is written afterwards waits for reset or close.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialog.h"
#include "platform/sound/wave_checks.h"
#include "platform/wave_out.h"
#include "platform/sound/wave_queue.h"

struct _snd_pcm;

namespace sonvex {

class AlsaWaveOut : public WaveOut {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest an open waits for the device to be set up.
  static constexpr Clock::duration kOpenWait = std::chrono::milliseconds(250);
  // What is asked of the device, in frames at 22050 Hz: 80 ms of buffer in
  // periods of 20 ms. The device's part stays well inside the 139 ms of the
  // 48-buffer queue, and the thread wakes some 50 times a second.
  static constexpr unsigned kBufferFrames = 1764;
  static constexpr unsigned kPeriodFrames = 441;
  // A device that takes no sound for this long while it has some to play is gone.
  static constexpr Clock::duration kStallLimit = std::chrono::milliseconds(500);

  // What is asked of the device at each open (for measuring other sizes).
  struct Sizes {
    unsigned bufferFrames;
    unsigned periodFrames;
  };

  explicit AlsaWaveOut(MessagePoster& poster, std::string pcmName = "default",
                       Sizes sizes = Sizes{kBufferFrames, kPeriodFrames});
  // Closes a device still open, posting nothing.
  ~AlsaWaveOut() override;
  AlsaWaveOut(const AlsaWaveOut&) = delete;
  AlsaWaveOut& operator=(const AlsaWaveOut&) = delete;

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return handles_.LastOpenError(); }
  std::string LastLostError() const override;

  // Readable from any thread. What the last open got from the device (0 before).
  unsigned BufferFrames() const { return bufferFrames_.load(std::memory_order_relaxed); }
  unsigned PeriodFrames() const { return periodFrames_.load(std::memory_order_relaxed); }
  // Times the device ran dry while playing (recovered), since construction.
  std::uint64_t Underruns() const { return underruns_.load(std::memory_order_relaxed); }
  // Streams lost since construction.
  std::uint64_t LostStreams() const { return lostStreams_.load(std::memory_order_relaxed); }
  // Returns of the thread from poll, since construction.
  std::uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }
  // The thread's kernel id, for a look at its CPU time.
  pid_t ThreadId() const { return threadId_.load(std::memory_order_relaxed); }

 private:
  struct OpenRequest;
  struct Command {
    enum Kind { Open, Drop, Close } kind;
    std::shared_ptr<OpenRequest> open;  // Open only
    HWND window = 0;
    HWAVEOUT handle = 0;
  };

  void Wake();
  void Post(UINT msg, WAVEHDR* header);  // lock_ held
  void ReturnQueued();                   // lock_ held

  // The thread's own.
  void Run();
  void OpenOnThread(const Command& command);
  int SetUp();
  void Drop();
  void CloseDevice();
  void Pump();
  void Wait();
  bool Recover(int error);
  void Lose(const std::string& words);

  MessagePoster& poster_;
  const std::string pcmName_;
  const Sizes sizes_;
  int wakeFd_ = -1;

  WaveHandles handles_{0xA500};  // the window's

  // Shared, under lock_.
  mutable std::mutex lock_;
  WaveQueue queue_;
  std::deque<Command> commands_;
  HWND window_ = 0;
  HWAVEOUT handle_ = 0;  // the open device, 0 while closed
  bool lost_ = false;
  bool starving_ = false;  // the thread waits for a write
  bool stop_ = false;
  std::string lostError_;

  // The thread's.
  _snd_pcm* pcm_ = nullptr;
  std::vector<pollfd> pollFds_ = std::vector<pollfd>(1);  // the eventfd, then the device's
  std::vector<std::int16_t> staged_;  // taken from the queue, not yet written
  std::size_t stagedFrom_ = 0;
  std::size_t stagedTo_ = 0;
  std::uint64_t writtenFrames_ = 0;  // taken from the queue since the open
  Nanoseconds lastMoment_ = 0;        // of the last return, and its frame
  std::uint64_t lastMomentFrame_ = 0;
  Clock::time_point lastProgress_{};
  bool waitingOnDevice_ = false;  // the last pump stopped on a full device
  bool more_ = false;              // the last pump stopped with the device still taking
  int idleRounds_ = 0;

  std::atomic<unsigned> bufferFrames_{0};
  std::atomic<unsigned> periodFrames_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> lostStreams_{0};
  std::atomic<std::uint64_t> wakeups_{0};
  std::atomic<pid_t> threadId_{0};
  std::thread thread_;
};

}  // namespace sonvex
