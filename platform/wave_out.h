// The wave-out sound device service. Notifications (MM_WOM_OPEN, MM_WOM_DONE
// with the header's address in lParam, MM_WOM_CLOSE) are posted to the window
// given at open, through a MessagePoster, in the order issued.
//
// Guarantees callers rely on:
// - buffers play back to back in the order written, each returned once played;
// - reset stops playback at once and returns every queued buffer, queue order;
// - close is refused (WAVERR_STILLPLAYING) while any buffer is queued, and
//   refused with no effect on a device that has already closed;
// - unprepare after the close only releases the header's preparation;
// - a stream lost while open (the server went away) gives back every queued
//   buffer, then posts MM_WOM_LOST; what is written afterwards stays queued
//   until the reset or close.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace sonvex {

class WaveOut {
 public:
  virtual ~WaveOut() = default;
  virtual MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                               HWND callbackWindow, std::uintptr_t instance, std::uint32_t flags) = 0;
  virtual MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) = 0;
  virtual MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) = 0;
  virtual MMRESULT waveOutReset(HWAVEOUT device) = 0;
  virtual MMRESULT waveOutClose(HWAVEOUT device) = 0;
  virtual MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) = 0;
  // Why the last waveOutOpen failed, in the sound system's words; empty if it did not.
  virtual std::string LastOpenError() const = 0;
  // Why the open device's stream was lost (MM_WOM_LOST), in words for the user.
  virtual std::string LastLostError() const { return {}; }
};

}  // namespace sonvex
