// The play queue of a wave-out device: written headers linked through
// lpNext, played back to back across buffer boundaries. Not locked: the
// device holds its own lock around every call.
#pragma once

#include <algorithm>
#include <cstdint>

#include "platform/win_types.h"

namespace sonvex {

class WaveQueue {
 public:
  // Checks and links a header behind the others (WHDR_INQUEUE set).
  MMRESULT Append(WAVEHDR* header);
  // Copies up to `frames` samples from the front into `out` and returns how
  // many; `finished(header, end)` is called for each buffer played to its
  // end, `end` being the count of samples taken so far in this call, after
  // the header has been unlinked and marked done.
  template <typename Finished>
  std::uint32_t Take(std::int16_t* out, std::uint32_t frames, Finished&& finished);
  // Unlinks every header, front first, marking each done.
  template <typename Each>
  void TakeAll(Each&& each);
  bool Empty() const { return head_ == nullptr; }
  // Samples queued, the partly played front buffer counted by what is left.
  std::uint64_t QueuedFrames() const { return queuedFrames_; }

 private:
  static void MarkDone(WAVEHDR* header) {
    header->lpNext = nullptr;
    header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  }
  WAVEHDR* head_ = nullptr;
  WAVEHDR* tail_ = nullptr;
  std::uint32_t headSample_ = 0;  // samples of the front buffer already taken
  std::uint64_t queuedFrames_ = 0;
};

template <typename Finished>
std::uint32_t WaveQueue::Take(std::int16_t* out, std::uint32_t frames, Finished&& finished) {
  std::uint32_t filled = 0;
  while (filled < frames && head_ != nullptr) {
    WAVEHDR* header = head_;
    const std::uint32_t total = header->dwBufferLength / 2;
    const std::uint32_t take = std::min(total - headSample_, frames - filled);
    const auto* from = reinterpret_cast<const std::int16_t*>(header->lpData) + headSample_;
    std::copy_n(from, take, out + filled);
    filled += take;
    headSample_ += take;
    queuedFrames_ -= take;
    if (headSample_ >= total) {
      head_ = header->lpNext;
      if (head_ == nullptr) tail_ = nullptr;
      headSample_ = 0;
      MarkDone(header);
      finished(header, filled);
    }
  }
  return filled;
}

template <typename Each>
void WaveQueue::TakeAll(Each&& each) {
  while (head_ != nullptr) {
    WAVEHDR* header = head_;
    head_ = header->lpNext;
    MarkDone(header);
    each(header);
  }
  tail_ = nullptr;
  headSample_ = 0;
  queuedFrames_ = 0;
}

}  // namespace sonvex
