/*
 * Lays written buffers end to end on a count of frames from virtual moment 0, and converts between
 * frames and nanoseconds by the open format's rate. A write queues a buffer with its end frame,
 * NextDue turns the front one's end into a moment, and FallDue hands that buffer back by a posted
 * message. A header must be prepared before it is written, and the queue must be empty before a
 * close.
 */
#include "platform/virtual/virtual_wave_out.h"

#include <algorithm>

namespace sonvex {
namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

Nanoseconds VirtualWaveOut::MomentOfFrame(std::int64_t frame) const {
  const std::int64_t rate = format_.nSamplesPerSec;
  // Split so that nothing overflows for any frame count a run can reach.
  const std::int64_t whole = frame / rate, part = frame % rate;
  // At 22050 Hz frame 1 is 45351.47 ns in, so this gives 45352.
  return whole * kNanosecondsPerSecond + (part * kNanosecondsPerSecond + rate - 1) / rate;
}

std::int64_t VirtualWaveOut::FrameAt(Nanoseconds moment) const {
  const std::int64_t rate = format_.nSamplesPerSec;
  const std::int64_t whole = moment / kNanosecondsPerSecond, part = moment % kNanosecondsPerSecond;
  // This rounds up too, so it does not undo MomentOfFrame exactly: 45352 ns is just past the start
  // of frame 1 and gives frame 2.
  return whole * rate + (part * rate + kNanosecondsPerSecond - 1) / kNanosecondsPerSecond;
}

MMRESULT VirtualWaveOut::waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX* format, HWND callbackWindow,
                                     std::uintptr_t, std::uint32_t flags) {
  if (open_ != 0) return MMSYSERR_ERROR;
  if (flags != CALLBACK_WINDOW || device == nullptr || format == nullptr) return MMSYSERR_INVALPARAM;
  // The rate and the block size are divisors later on, so zero must not get in.
  if (format->wFormatTag != WAVE_FORMAT_PCM || format->nSamplesPerSec == 0 || format->nBlockAlign == 0)
    return WAVERR_BADFORMAT;
  format_ = *format;
  // Each open takes a new number, so a handle kept from an earlier open is refused.
  open_ = next_++;
  window_ = callbackWindow;
  // Frame numbers depend on the rate, so the count is taken afresh for the new format.
  playedTo_ = FrameAt(dialog_.Now());
  *device = open_;
  dialog_.PostMessage(window_, MM_WOM_OPEN, open_, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // Zero is tested as well, because a closed device has open_ at 0 and a zero handle would match
  // it.
  if (device != open_ || open_ == 0) return MMSYSERR_INVALHANDLE;
  if (size != WAVEHDR_SIZE || header == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (device != open_ || open_ == 0) return MMSYSERR_INVALHANDLE;
  if (size != WAVEHDR_SIZE || header == nullptr) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  // After a gap (nothing queued) playing starts again now.
  const std::int64_t first = std::max(playedTo_, FrameAt(dialog_.Now()));
  // Whole frames only: 1025 bytes at 2 bytes a frame count as 512.
  playedTo_ = first + header->dwBufferLength / format_.nBlockAlign;
  queue_.push_back(InQueue{header, playedTo_});
  if (onWrite) onWrite(*header, first);
  return MMSYSERR_NOERROR;
}

std::optional<Nanoseconds> VirtualWaveOut::NextDue() const {
  if (queue_.empty()) return std::nullopt;
  return MomentOfFrame(queue_.front().endFrame);
}

// The clock is not consulted here; the caller picks the moment from NextDue.
void VirtualWaveOut::FallDue() {
  if (queue_.empty()) return;
  WAVEHDR* header = queue_.front().header;
  queue_.pop_front();
  // The flags change before the message is posted, so its receiver can unprepare or rewrite the
  // header.
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  dialog_.PostMessage(window_, MM_WOM_DONE, open_, reinterpret_cast<LPARAM>(header));
}

MMRESULT VirtualWaveOut::waveOutReset(HWAVEOUT device) {
  if (device != open_ || open_ == 0) return MMSYSERR_INVALHANDLE;
  while (!queue_.empty()) FallDue();
  // The returned buffers had moved playedTo_ ahead; without this the next write would start after
  // sound that never played.
  playedTo_ = FrameAt(dialog_.Now());
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualWaveOut::waveOutClose(HWAVEOUT device) {
  if (device != open_ || open_ == 0) return MMSYSERR_INVALHANDLE;
  if (!queue_.empty()) return WAVERR_STILLPLAYING;
  open_ = 0;
  dialog_.PostMessage(window_, MM_WOM_CLOSE, device, 0);
  return MMSYSERR_NOERROR;
}

// The handle is not checked, so this still works after the close.
MMRESULT VirtualWaveOut::waveOutUnprepareHeader(HWAVEOUT, WAVEHDR* header, UINT) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

}  // namespace sonvex
