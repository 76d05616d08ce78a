// What falls due on the window's thread, and in which order it is handled:
// the earliest moment first; at one moment the sound device's notification
// before any timer tick, and timer ticks by id. The real window layer and the
// renderer's virtual clock both follow this one rule.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "platform/win_types.h"

namespace sonvex {

using Nanoseconds = std::int64_t;  // on the monotonic clock (or a virtual one)

// The source of what falls due: the device, or a timer by its id.
constexpr std::int64_t kDeviceSource = -1;

struct Due {
  Nanoseconds at;
  std::int64_t source;  // kDeviceSource, or a timer id
};

constexpr bool DueBefore(const Due& a, const Due& b) {
  return a.at != b.at ? a.at < b.at : a.source < b.source;
}

// What a window timer can do with a period: below USER_TIMER_MINIMUM it runs
// at the minimum, above USER_TIMER_MAXIMUM at the maximum.
constexpr UINT ClampTimerPeriod(UINT periodMs) {
  return periodMs < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM
                                       : (periodMs > USER_TIMER_MAXIMUM ? USER_TIMER_MAXIMUM : periodMs);
}

// The running timers of one window, each with its period and the moment of
// its next tick. A tick falls due at exact multiples of the period after the
// moment the timer was last set.
class TimerSchedule {
 public:
  // Starts timer `id` afresh (replacing it if it runs): next tick at now + period.
  void Set(std::uintptr_t id, UINT periodMs, Nanoseconds now);
  // False when the timer was not running.
  bool Kill(std::uintptr_t id);
  void Clear() { timers_.clear(); }
  // The clamped period of a running timer, in milliseconds.
  std::optional<UINT> PeriodOf(std::uintptr_t id) const;
  std::optional<Nanoseconds> NextTickOf(std::uintptr_t id) const;
  // The earliest tick due among the running timers, ties by id.
  std::optional<Due> Next() const;
  // Timer `id`'s tick has been handled at `now`: its next tick moves on by one
  // period, and past any moment already gone by (late ticks are merged).
  void Ticked(std::uintptr_t id, Nanoseconds now);
  // True when a device notification due at `at` must wait for a timer tick:
  // some running timer is due strictly before it.
  bool TickDueBefore(Nanoseconds at) const;

 private:
  struct Entry {
    Nanoseconds periodNs;
    Nanoseconds next;
  };
  std::map<std::uintptr_t, Entry> timers_;
};

}  // namespace sonvex
