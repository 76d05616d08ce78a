#include "platform/sound/dac_clock.h"

#include <algorithm>
#include <cmath>

#include "platform/sound/wave_checks.h"

namespace sonvex {
namespace {
constexpr double kSampleRate = kDeviceRate;
}  // namespace

Nanoseconds DacClock::Next(Nanoseconds reported, unsigned long frames, bool fresh, bool learn) {
  const double base = static_cast<double>(frames_) * 1e9 / kSampleRate;
  frames_ += static_cast<long long>(frames);
  if (reported == kNoMoment) return anchored_ ? static_cast<Nanoseconds>(std::llround(offset_ + base)) : kNoMoment;
  const double seen = static_cast<double>(reported) - base;
  if (!anchored_ || fresh || std::fabs(seen - offset_) > static_cast<double>(kJump)) {
    offset_ = seen;
    anchored_ = true;
    learned_ = 1;
  } else if (learn) {
    // A plain mean at first, then an average over the time constant.
    ++learned_;
    const double weight = std::max(static_cast<double>(frames) / (kSampleRate * kTimeConstantSeconds),
                                   1.0 / static_cast<double>(learned_));
    offset_ += (seen - offset_) * std::min(weight, 1.0);
  }
  return static_cast<Nanoseconds>(std::llround(offset_ + base));
}

}  // namespace sonvex
