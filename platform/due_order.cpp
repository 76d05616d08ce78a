/*
 * Each timer's next tick is kept as an absolute moment, so handling one late does not shift the
 * later ones. Next only looks: the tick it returns stays due until Ticked, Set, Kill or Clear.
 */
#include "platform/due_order.h"

namespace sonvex {

void TimerSchedule::Set(std::uintptr_t id, UINT periodMs, Nanoseconds now) {
  // Clamped before it is stored, so the period is never zero when Ticked divides by it.
  const Nanoseconds period = static_cast<Nanoseconds>(ClampTimerPeriod(periodMs)) * 1000000;
  timers_[id] = Entry{period, now + period};
}

bool TimerSchedule::Kill(std::uintptr_t id) { return timers_.erase(id) > 0; }

std::optional<UINT> TimerSchedule::PeriodOf(std::uintptr_t id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return static_cast<UINT>(it->second.periodNs / 1000000);
}

std::optional<Nanoseconds> TimerSchedule::NextTickOf(std::uintptr_t id) const {
  auto it = timers_.find(id);
  if (it == timers_.end()) return std::nullopt;
  return it->second.next;
}

std::optional<Due> TimerSchedule::Next() const {
  std::optional<Due> best;
  for (const auto& [id, e] : timers_) {
    const Due d{e.next, static_cast<std::int64_t>(id)};
    if (!best || DueBefore(d, *best)) best = d;
  }
  return best;
}

void TimerSchedule::Ticked(std::uintptr_t id, Nanoseconds now) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  Entry& e = it->second;
  e.next += e.periodNs;
  // With period 10, next 100 and now 135, the line above gives 110; (25 / 10 + 1) * 10 then adds
  // 30, making 140, strictly after now.
  if (e.next <= now) e.next += ((now - e.next) / e.periodNs + 1) * e.periodNs;
}

bool TimerSchedule::TickDueBefore(Nanoseconds at) const {
  for (const auto& [id, e] : timers_)
    if (e.next < at) return true;
  return false;
}

}  // namespace sonvex
