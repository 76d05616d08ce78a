// The moment each frame of a stream is heard, from the stream's own reports.
#pragma once

#include <climits>
#include <cstdint>

#include "platform/due_order.h"

namespace sonvex {

// No moment known.
constexpr Nanoseconds kNoMoment = INT64_MIN;

// The DAC moment of each callback's first frame, as the stream's frame count
// says it: frame n plays at n / 22050 s plus an offset that moves only slowly
// (the device's clock against the monotonic one) or all at once (a new
// stream, an underflow). Some servers report DAC times with tens of ms of
// jitter (PipeWire's pulse server); the offset follows their average.
class DacClock {
 public:
  static constexpr double kTimeConstantSeconds = 3.0;
  static constexpr Nanoseconds kJump = 100000000;  // further off than this starts afresh
  // The moment of the first frame of the next callback, of `frames` frames,
  // from the stream's own `reported` moment (kNoMoment if none). `fresh`
  // takes the reported moment as it is (after an underflow); `learn` false
  // leaves the offset as it is (priming callbacks, whose time is not real).
  Nanoseconds Next(Nanoseconds reported, unsigned long frames, bool fresh, bool learn);

 private:
  long long frames_ = 0;  // before this callback
  double offset_ = 0;     // ns, of frame 0
  long long learned_ = 0;
  bool anchored_ = false;
};

}  // namespace sonvex
