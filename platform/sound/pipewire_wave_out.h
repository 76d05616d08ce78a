// Wave-out on PipeWire's own API (libpipewire, pw_stream): one connection
// for the run, made at construction where a PipeWire socket listens; one
// playback stream per open, 16-bit mono 22050 Hz, linked to the default sink
// by the session manager.
//
// Written buffers wait in a queue. Each graph cycle PipeWire's data thread
// asks for one quantum and gets it from the front of the queue; a buffer
// whose last sample goes out comes back as MM_WOM_DONE due at the moment the
// stream's timing says that sample is heard. The window's calls take only
// the queue's lock, never a libpipewire call per buffer; an open alone waits,
// kOpenWait at most, for the server and the stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "platform/dialog.h"
#include "platform/sound/dac_clock.h"
#include "platform/sound/wave_checks.h"
#include "platform/sound/wave_queue.h"
#include "platform/wave_out.h"

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_registry;
struct pw_stream;
struct spa_source;

namespace sonvex {

class PipeWireWaveOut : public WaveOut {
 public:
  using Clock = std::chrono::steady_clock;
  // What the stream asks of the graph per cycle: a small quantum wakes
  // player and server often, a large one leaves the 139 ms of the 48
  // buffers too little room for the window's wake-ups.
  static constexpr std::uint32_t kQuantumFrames = kDeviceRate * 25 / 1000;  // 25 ms
  // The longest an open waits for the server; a healthy one answers in a few ms.
  static constexpr Clock::duration kOpenWait = std::chrono::milliseconds(250);
  // A graph that runs no cycle of ours this long while sound waits is gone
  // (stopped or hung): the stream is lost.
  static constexpr Clock::duration kStallLimit = std::chrono::seconds(1);
  // The same before the stream's first cycle: linking it may take a moment.
  static constexpr Clock::duration kStartLimit = std::chrono::seconds(3);

  // Connecting: waiting for the server's first answer. Ready: it has an audio
  // sink to play on. NoSink: PipeWire runs but plays no sound (a desktop whose
  // sound server is another). Failed: no PipeWire, or it went away.
  enum class Server { Connecting, Ready, NoSink, Failed };

  explicit PipeWireWaveOut(MessagePoster& poster);
  ~PipeWireWaveOut() override;
  PipeWireWaveOut(const PipeWireWaveOut&) = delete;
  PipeWireWaveOut& operator=(const PipeWireWaveOut&) = delete;

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return handles_.LastOpenError(); }
  std::string LastLostError() const override;

  // Where the connection stands. Any thread.
  Server ServerState() const;
  // The same, once the server has answered or at `deadline`; a server gone
  // since is tried again first. Window thread.
  Server WaitForServer(Clock::time_point deadline);
  // Counters since construction, any thread: cycles that ran dry while
  // playing (a gap heard), streams lost.
  std::uint64_t Underflows() const { return underflows_.load(std::memory_order_relaxed); }
  std::uint64_t LostStreams() const { return lostStreams_.load(std::memory_order_relaxed); }

 private:
  struct Callbacks;
  friend struct Callbacks;

  MMRESULT FailOpen(HWAVEOUT* device, MMRESULT result, std::string reason) {
    return handles_.Refuse(device, result, std::move(reason));
  }
  // Under the loop's lock.
  void Connect();
  void Disconnect();
  void DropStream();
  void Lose(std::string words);
  void SetServer(Server s);
  void SinkAdded(std::uint32_t id);
  void SinkRemoved(std::uint32_t id);
  // On the data thread: one cycle's sound.
  void Process();
  // Under queueLock_.
  void ReturnAllNow();

  MessagePoster& poster_;
  pw_thread_loop* loop_ = nullptr;

  WaveHandles handles_{0x5B00};  // window thread only

  // What the open waits on, set on the loop's thread.
  mutable std::mutex stateLock_;
  std::condition_variable stateWake_;
  Server server_ = Server::Failed;
  int streamState_ = 0;  // pw_stream_state of the stream being opened
  std::string streamError_;
  std::string lostWords_;

  // Under the loop's lock.
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_source* watch_ = nullptr;
  int syncSeq_ = -1;
  bool synced_ = false;
  std::set<std::uint32_t> sinks_;
  // libpipewire's listener records (spa_hook), kept opaque here.
  struct Hooks;
  Hooks* hooks_ = nullptr;

  // Between the window, the loop's thread and the data thread.
  std::mutex queueLock_;
  HWND window_ = 0;
  HWAVEOUT handle_ = 0;  // of the open stream
  WaveQueue queue_;
  bool lost_ = false;
  bool playing_ = false;  // the last cycle had sound: running dry now is a gap
  Nanoseconds lastDue_ = kNoMoment;  // of the latest return posted
  std::uint64_t cycles_ = 0;         // since the open
  Clock::time_point lastCycle_{};  // of the last graph cycle, or the open

  std::atomic<std::uint64_t> underflows_{0};
  std::atomic<std::uint64_t> lostStreams_{0};
};

}  // namespace sonvex
