// The window's posted messages: a fixed ring that any thread may fill,
// drained on the window's thread. A timed post waits in the ring until its
// moment has come and every tick of its window due before it has been
// handled; a guard timer ends that wait should the tick not come.
#pragma once

#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dialog.h"

class QSocketNotifier;

namespace sonvex {

class MessageRing {
 public:
  static constexpr std::size_t kCapacity = 4096;
  // How long past its own moment a timed post waits at most for a tick that
  // does not come: about one buffer.
  static constexpr Nanoseconds kHoldSlack = 3000000;
  // A timed post is handled at its moment, not before; those falling due
  // close together are handled in one wake-up, at most one per this long.
  static constexpr Nanoseconds kDueBatch = 10000000;

  using Clock = std::function<Nanoseconds()>;
  // The tick schedule of a dialog window, null for any other handle.
  using ScheduleOf = std::function<const TimerSchedule*(HWND)>;

  // Messages go to `target`'s SendMessage on the thread that builds the ring.
  MessageRing(Dialog& target, Clock clock, ScheduleOf scheduleOf);
  ~MessageRing();
  MessageRing(const MessageRing&) = delete;
  MessageRing& operator=(const MessageRing&) = delete;

  // Any thread. False when the ring is full or has no wake-up.
  bool Post(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
  bool PostAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt);
  void ReleaseTimed(HWND wnd);

  // Window thread only from here on.
  // Handles what is posted, in order, up to the first timed post that must
  // wait for a tick.
  void Drain();
  // Handles the posts at the head of the ring that are due by `moment`.
  void DeliverDueBy(Nanoseconds moment);
  // Has the window drain again soon (for what waits on a tick that moved).
  void Wake();
  bool Pending();
  // True while the head waits for a tick.
  bool Holding() const { return holding_; }
  // Writes to the wake-up eventfd since construction.
  std::uint64_t WakeWrites() const { return wakeWrites_.load(std::memory_order_relaxed); }
  // Ends the wake-ups and the timers before the windows go; nothing is
  // posted or drained after this.
  void Stop();

 private:
  struct Posted {
    HWND wnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool timed;
    Nanoseconds at;  // when timed
  };

  bool Push(const Posted& p);
  void OnWake();
  bool MustWait(const Posted& p, Nanoseconds now, Nanoseconds& deadline);

  Dialog& target_;
  Clock clock_;
  ScheduleOf scheduleOf_;

  // Filled from any thread under a short lock, emptied on the window's
  // thread; an eventfd wakes that thread, written only when no wake-up is
  // pending already (one per batch of posts).
  std::mutex lock_;
  std::unique_ptr<Posted[]> queue_;
  std::size_t head_ = 0, count_ = 0;
  bool wakePending_ = false;  // under lock_
  std::atomic<std::uint64_t> wakeWrites_{0};
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Window thread only: the head waits for a tick; the guard ends the wait
  // at its deadline should the tick not come.
  bool holding_ = false;
  std::unique_ptr<QTimer> holdGuard_;
  Nanoseconds guardAt_ = 0;
  Nanoseconds releaseBy_ = INT64_MIN;  // posts whose guard deadline is this or earlier wait no more
  // Wakes the window when the head's moment comes.
  std::unique_ptr<QTimer> dueTimer_;
  Nanoseconds dueAt_ = 0;
  Nanoseconds lastDueWake_ = INT64_MIN;
  bool stopped_ = false;
};

}  // namespace sonvex
