#include "platform/sound/dac_clock.h"

#include <algorithm>
#include <cmath>

#include "platform/sound/wave_checks.h"

namespace sonvex {
namespace {

constexpr double kSampleRate = kDeviceRate;

double FramesNs(long long frames) { return static_cast<double>(frames) * 1e9 / kSampleRate; }

}  // namespace

void DacClock::Anchor(double offset, Nanoseconds at, bool firm) {
  offset_ = offset;
  anchored_ = true;
  firm_ = firm;
  first_ = 0;
  count_ = 0;
  if (firm) {
    seen_[0] = Seen{at, offset};
    count_ = 1;
  }
}

// The second earliest of the reports kept (the earliest if they all agree):
// a server that counts its reads by whole periods reports each frame late by
// where in its period it was asked, never early, so the earliest reports are
// the true ones; the second keeps one early report alone from moving the
// moments. Reports within a microsecond are one measurement, repeated.
double DacClock::Earliest() const {
  double least = seen_[first_ % kMaxReports].offset;
  for (std::size_t i = 1; i < count_; ++i) least = std::min(least, seen_[(first_ + i) % kMaxReports].offset);
  bool other = false;
  double second = least;
  for (std::size_t i = 0; i < count_; ++i) {
    const double v = seen_[(first_ + i) % kMaxReports].offset;
    if (v - least > 1000.0 && (!other || v < second)) {
      second = v;
      other = true;
    }
  }
  return second;
}

void DacClock::Begin(unsigned long frames, Nanoseconds reported, Report kind, Nanoseconds now) {
  start_ = frames_;
  frames_ += static_cast<long long>(frames);
  const bool restart = restart_;
  restart_ = false;
  if (kind == Report::None) reported = now;
  const double seen = static_cast<double>(reported) - FramesNs(start_);
  if (kind != Report::Playing) {
    // Until the stream plays, and while it pauses (prebuffering after an
    // underflow), its time is a lower bound: the latest is the best.
    if (!anchored_ || restart || seen > offset_) Anchor(seen, now, false);
    return;
  }
  if (!firm_ || restart || std::fabs(seen - offset_) > static_cast<double>(kJump)) {
    Anchor(seen, now, true);
  } else {
    while (count_ > 0 && (now - seen_[first_].at > kWindow || count_ == kMaxReports)) {
      first_ = (first_ + 1) % kMaxReports;
      --count_;
    }
    seen_[(first_ + count_) % kMaxReports] = Seen{now, seen};
    ++count_;
    // The moments move to the reports at kSlew of the time that passes, so
    // that one edge of the keying moves little against the next even where
    // the server's clock steps; what they wander within kStep is followed
    // over kFollow.
    const double target = Earliest();
    const double span = FramesNs(static_cast<long long>(frames));
    const double off = target - offset_;
    if (std::fabs(off) > static_cast<double>(kStep))
      offset_ += std::clamp(off, -span * kSlew, span * kSlew);
    else
      offset_ += off * std::min(1.0, span / static_cast<double>(kFollow));
  }
  // What is written now is not heard before now.
  offset_ = std::max(offset_, static_cast<double>(now) - FramesNs(start_));
}

Nanoseconds DacClock::At(unsigned long k) {
  if (!anchored_) return kNoMoment;
  const long long frame = start_ + static_cast<long long>(k);
  auto moment = static_cast<Nanoseconds>(std::llround(offset_ + FramesNs(frame)));
  if (lastMoment_ != kNoMoment) {
    if (frame <= lastFrame_) return lastMoment_;
    // Later sound is never heard sooner: where the offset moved back, the
    // frames close up to half their length until the moments meet it.
    const auto floor = lastMoment_ + static_cast<Nanoseconds>(std::llround(FramesNs(frame - lastFrame_) / 2));
    moment = std::max(moment, floor);
  }
  lastFrame_ = frame;
  lastMoment_ = moment;
  return moment;
}

}  // namespace sonvex
