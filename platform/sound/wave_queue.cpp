/*
 * Links prepared headers in at the tail and counts their samples, for Take and TakeAll to remove
 * from the front.
 */
#include "platform/sound/wave_queue.h"

namespace sonvex {

MMRESULT WaveQueue::Append(WAVEHDR* header) {
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;  // linking it twice would break the queue
  if (header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->lpNext = nullptr;
  if (tail_ != nullptr)
    tail_->lpNext = header;
  else
    head_ = header;
  tail_ = header;
  // Two bytes a sample: a buffer of 4410 bytes adds 2205.
  queuedFrames_ += header->dwBufferLength / 2;
  return MMSYSERR_NOERROR;
}

}  // namespace sonvex
