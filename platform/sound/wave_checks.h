// What every wave-out device does alike: the checks of an open, the handles
// it issues, and a header's preparation. Devices call these under their queue's lock where
// the header may be in the queue.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win_types.h"

namespace sonvex {

// The one rate every wave-out device plays, in frames per second.
inline constexpr std::uint32_t kDeviceRate = 22050;

// How long that many frames play, in whole ns.
inline constexpr std::int64_t FramesToNs(std::uint64_t frames) {
  return static_cast<std::int64_t>(frames * 1000000000ULL / kDeviceRate);
}

// MMSYSERR_NOERROR when a device can serve an open with these arguments (the
// default device, window notification, 16-bit PCM, one channel, 22050
// samples per second); otherwise the code, with `words` saying why.
MMRESULT CheckOpenArguments(const HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, std::uint32_t flags,
                            std::string& words);

// The handles one device gives out and the one open now, with the words of
// the last refused open. Window thread only.
class WaveHandles {
 public:
  explicit WaveHandles(HWAVEOUT first) : first_(first), next_(first) {}

  // MMSYSERR_NOERROR when the arguments suit and no handle is open; else the
  // open is refused.
  MMRESULT CheckOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, std::uint32_t flags);
  // A refused open: no handle, and the words kept for LastOpenError.
  MMRESULT Refuse(HWAVEOUT* device, MMRESULT result, std::string words);
  // The handle the next open that succeeds gets.
  HWAVEOUT Upcoming() const { return next_; }
  // The open succeeded: `device` gets the upcoming handle, now the open one.
  HWAVEOUT Issue(HWAVEOUT* device);
  void Close() { open_ = 0; }

  HWAVEOUT Open() const { return open_; }
  bool IsOpen(HWAVEOUT device) const { return device != 0 && device == open_; }
  // Any handle given out, closed ones included.
  bool IsIssued(HWAVEOUT device) const { return device >= first_ && device < next_; }
  const std::string& LastOpenError() const { return lastOpenError_; }

 private:
  const HWAVEOUT first_;
  HWAVEOUT next_;
  HWAVEOUT open_ = 0;
  std::string lastOpenError_;
};

// Marks a header prepared, or says why it cannot be.
MMRESULT PrepareWaveHeader(WAVEHDR* header, UINT size);
// Releases a header's preparation, unless it is still queued.
MMRESULT UnprepareWaveHeader(WAVEHDR* header, UINT size);

}  // namespace sonvex
