// Wave-out on the sound server's own API (libpulse, asynchronous): what
// PulseAudio and PipeWire's pulse server both answer. One context for the
// run, connected at construction on libpulse's own thread; one playback
// stream per open, 16-bit mono 22050 Hz.
//
// Written buffers wait in a queue; the server asks for sound as it needs it
// and gets it from the front of the queue. A buffer whose last sample has
// gone to the server goes back as MM_WOM_DONE due at the moment that sample
// is heard (the window holds it until then), so the 48 buffers are the
// whole way from a change to the ear.
//
// The window never waits on the server: every call takes libpulse's lock,
// which its thread holds only while it dispatches, never while it waits. An
// open alone waits, kOpenWait at most, for its stream to be ready.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/sound/dac_clock.h"
#include "platform/dialog.h"
#include "platform/sound/wave_checks.h"
#include "platform/wave_out.h"
#include "platform/sound/wave_queue.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;
struct pa_time_event;
struct pa_defer_event;
struct pa_operation;

namespace sonvex {

class PulseWaveOut : public WaveOut {
 public:
  using Clock = std::chrono::steady_clock;
  // The server's part of the queue: the stream's whole latency (its buffer
  // and the sink's) and how much it asks for at a time. Both must leave
  // room in the 139 ms the 48 buffers hold for the window's wake-ups.
  static constexpr std::uint32_t kTargetFrames = kDeviceRate * 100 / 1000;  // 100 ms
  static constexpr std::uint32_t kRequestFrames = kDeviceRate * 25 / 1000;  // 25 ms
  // The longest an open waits for the server; a healthy one answers in a few ms.
  static constexpr Clock::duration kOpenWait = std::chrono::milliseconds(250);
  // A server that neither answers a request for its timing nor asks for
  // sound this long, at any moment of a stream's life, is gone (stopped or
  // hung); so is one that answers but has stopped asking for sound while
  // the tone plays: the stream is lost.
  static constexpr Clock::duration kStallLimit = std::chrono::seconds(1);
  // A server that answers but has asked for nothing after the first fill
  // this long (a stream that starts late on an idle sink may wait seconds).
  static constexpr Clock::duration kStartLimit = std::chrono::seconds(10);

  enum class Server { Connecting, Ready, Failed };

  explicit PulseWaveOut(MessagePoster& poster);
  ~PulseWaveOut() override;
  PulseWaveOut(const PulseWaveOut&) = delete;
  PulseWaveOut& operator=(const PulseWaveOut&) = delete;

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return handles_.LastOpenError(); }
  std::string LastLostError() const override;

  // Where the connection to the server stands. Any thread.
  Server ServerState() const;
  // Counters since construction, readable from any thread: server
  // underflows while playing (a gap heard), streams lost.
  std::uint64_t Underflows() const { return underflows_.load(std::memory_order_relaxed); }
  std::uint64_t LostStreams() const { return lostStreams_.load(std::memory_order_relaxed); }

 private:
  struct Callbacks;
  friend struct Callbacks;

  MMRESULT FailOpen(HWAVEOUT* device, MMRESULT result, std::string reason) {
    return handles_.Refuse(device, result, std::move(reason));
  }
  // The rest need libpulse's lock.
  void Connect();
  void Pump();
  void ReturnAllNow();
  void Lose(std::string words);
  void DropStream();
  void Post(UINT msg, WPARAM wParam, LPARAM lParam);
  void SetServer(Server s, int error);

  MessagePoster& poster_;
  pa_threaded_mainloop* loop_ = nullptr;

  WaveHandles handles_{0x5A00};  // window thread only

  // What the open waits on, set by libpulse's thread.
  mutable std::mutex stateLock_;
  std::condition_variable stateWake_;
  Server server_ = Server::Connecting;
  int serverError_ = 0;
  int streamState_ = 0;  // pa_stream_state_t of the stream being opened
  std::string lostWords_;

  // Under libpulse's lock.
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* watch_ = nullptr;
  pa_defer_event* pump_ = nullptr;
  pa_operation* probe_ = nullptr;  // a request for the server's timing, unanswered
  HWND window_ = 0;
  HWAVEOUT handle_ = 0;  // of the open stream
  WaveQueue queue_;
  DacClock clock_;
  bool lost_ = false;
  bool flushed_ = false;    // reset since the last write: an underflow now is the silence asked for
  std::uint64_t requests_ = 0;  // the server's requests for sound since the open
  Clock::time_point lastAsked_{};
  Clock::time_point lastAnswer_{};  // the server's last answer to a request for its timing

  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<std::uint64_t> lostStreams_{0};
};

}  // namespace sonvex
