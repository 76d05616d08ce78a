// The moment each frame of a stream is heard, from the server's own timing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/due_order.h"

namespace sonvex {

// No moment known.
constexpr Nanoseconds kNoMoment = INT64_MIN;

// Frame n of a stream is heard at n / 22050 s plus an offset, which the
// server's reports give: the moment the next frame written is heard (its
// stream time and latency). The offset is the second earliest of the reports
// of the last kWindow, so a step of the server's clock (lost time, a latency
// change) is followed within kWindow, an underflow at once, and a single
// report off by some ms moves nothing; what they wander by less than kStep
// is followed smoothly. A frame is never heard before the one
// ahead of it: where the offset moves back, the moments of the next frames
// close up at half their length until they meet it.
class DacClock {
 public:
  // What a report rests on.
  enum class Report {
    None,     // the server has told no time yet: the frames are heard no sooner than now
    Waiting,  // the server's stream does not play yet (prebuffering, a sink starting): no sooner than reported
    Playing,  // the server's timing of a stream that plays
  };
  static constexpr Nanoseconds kWindow = 800000000;  // the reports the offset is taken from
  static constexpr Nanoseconds kJump = 100000000;    // a report further off than this starts afresh
  static constexpr Nanoseconds kStep = 4000000;      // the reports moved this far: a step, taken at once
  static constexpr Nanoseconds kFollow = 300000000;  // less than a step is followed over this time
  static constexpr std::size_t kMaxReports = 128;

  // Begins the next stretch of `frames` frames handed to the server:
  // `reported` is the moment its first frame is heard by the server's
  // timing, of the `kind` given; `now` the moment of the call.
  void Begin(unsigned long frames, Nanoseconds reported, Report kind, Nanoseconds now);
  // The moment frame k (0 to frames) of the stretch begun last is heard;
  // kNoMoment before any Begin. Later for every later frame of the stream.
  Nanoseconds At(unsigned long k);
  // The server's clock starts again from the next frame (an underflow):
  // what was learned goes, sound written later still follows what was
  // written before.
  void Restart() { restart_ = true; }
  // What the server held is dropped (a flush): the next frame follows
  // silence, not the sound dropped.
  void Dropped() {
    restart_ = true;
    lastMoment_ = kNoMoment;
  }

 private:
  struct Seen {
    Nanoseconds at;  // when reported
    double offset;   // ns, of frame 0
  };
  void Anchor(double offset, Nanoseconds at, bool firm);
  double Earliest() const;

  long long start_ = 0;   // first frame of the stretch begun last
  long long frames_ = 0;  // frames begun so far
  double offset_ = 0;     // ns, of frame 0
  bool anchored_ = false;
  bool firm_ = false;  // anchored on a stream that plays
  bool restart_ = false;
  Seen seen_[kMaxReports]{};
  std::size_t first_ = 0, count_ = 0;  // the reports kept, oldest first, as a ring
  long long lastFrame_ = 0;
  Nanoseconds lastMoment_ = kNoMoment;
};

}  // namespace sonvex
