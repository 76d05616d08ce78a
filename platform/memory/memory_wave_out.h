// An in-memory wave-out device for tests. It plays nothing by itself: the
// test decides when buffers come back (one at a time or in batches), and
// every call is recorded.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/wave_out.h"

namespace sonvex {

class MemoryWaveOut : public WaveOut {
 public:
  struct Call {
    std::string name;  // "open", "prepare", "write", "reset", "close", "unprepare"
    HWAVEOUT device;
    WAVEHDR* header;
    MMRESULT result;
  };

  explicit MemoryWaveOut(MessagePoster& poster) : poster_(poster) {}

  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, HWND callbackWindow,
                       std::uintptr_t instance, std::uint32_t flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  MMRESULT waveOutReset(HWAVEOUT device) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) override;
  std::string LastOpenError() const override { return lastOpenError_; }

  // Test side.
  // Plays the n oldest queued buffers: each comes back as MM_WOM_DONE. Returns how many did.
  int ReturnBuffers(int n);
  // The same, each return carrying the moment its buffer finished playing:
  // the first at `firstFinished`, each next one `spacing` later.
  int ReturnBuffersAt(int n, Nanoseconds firstFinished, Nanoseconds spacing);
  // The stream goes away: every queued buffer comes back, then MM_WOM_LOST;
  // later writes stay queued until the reset or close.
  void LoseStream(std::string reason);
  std::string LastLostError() const override { return lastLostError_; }
  std::size_t Queued() const { return queue_.size(); }
  bool IsOpen() const { return open_ != 0; }
  int CountCalls(const std::string& name) const;
  // The copies of the samples of every buffer written, in write order.
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<Call> calls;
  WAVEFORMATEX lastFormat{};
  HWND lastWindow = 0;
  // When set, opens fail with this result and reason.
  MMRESULT failOpen = MMSYSERR_NOERROR;
  std::string failReason = "no output device";
  // When set, a reset returns only this many buffers; the rest come with ReturnBuffers.
  int resetReturnsAtMost = -1;

 private:
  MMRESULT Record(const char* name, HWAVEOUT device, WAVEHDR* header, MMRESULT result);
  void Return(WAVEHDR* header, bool timed = false, Nanoseconds at = 0);

  MessagePoster& poster_;
  HWAVEOUT open_ = 0;
  HWAVEOUT next_ = 0x5000;
  HWND window_ = 0;
  std::deque<WAVEHDR*> queue_;
  std::string lastOpenError_;
  std::string lastLostError_;
};

}  // namespace sonvex
