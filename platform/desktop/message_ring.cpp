#include "platform/desktop/message_ring.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <algorithm>
#include <utility>

namespace sonvex {

MessageRing::MessageRing(Dialog& target, Clock clock, ScheduleOf scheduleOf)
    : target_(target), clock_(std::move(clock)), scheduleOf_(std::move(scheduleOf)), queue_(new Posted[kCapacity]) {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(wakeFd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnWake(); });
  }
  holdGuard_ = std::make_unique<QTimer>();
  holdGuard_->setSingleShot(true);
  holdGuard_->setTimerType(Qt::PreciseTimer);
  QObject::connect(holdGuard_.get(), &QTimer::timeout, holdGuard_.get(), [this] {
    // Timers fire in the order of their moments, so a tick that was only
    // late has come by now: what still waits, waits for one that will not.
    releaseBy_ = guardAt_;
    Drain();
  });
  dueTimer_ = std::make_unique<QTimer>();
  dueTimer_->setSingleShot(true);
  dueTimer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(dueTimer_.get(), &QTimer::timeout, dueTimer_.get(), [this] {
    lastDueWake_ = clock_();
    Drain();
  });
}

MessageRing::~MessageRing() { Stop(); }

void MessageRing::Stop() {
  if (stopped_) return;
  stopped_ = true;
  holdGuard_.reset();
  dueTimer_.reset();
  notifier_.reset();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool MessageRing::Post(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return Push(Posted{wnd, msg, wParam, lParam, false, 0});
}

bool MessageRing::PostAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
  return Push(Posted{wnd, msg, wParam, lParam, true, dueAt});
}

bool MessageRing::Push(const Posted& p) {
  if (wakeFd_ < 0) return false;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (count_ == kCapacity) return false;
    queue_[(head_ + count_) % kCapacity] = p;
    ++count_;
    wake = !wakePending_;  // a batch of posts wakes the window once
    wakePending_ = true;
  }
  if (wake) Wake();
  return true;
}

void MessageRing::Wake() {
  std::uint64_t one = 1;
  wakeWrites_.fetch_add(1, std::memory_order_relaxed);
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool MessageRing::Pending() {
  std::lock_guard<std::mutex> lock(lock_);
  return count_ > 0;
}

void MessageRing::OnWake() {
  // Read before the ring is looked at: a post after this point either is
  // seen by this drain or wakes the window again.
  std::uint64_t pending;
  [[maybe_unused]] ssize_t n = ::read(wakeFd_, &pending, sizeof pending);
  Drain();
}

bool MessageRing::MustWait(const Posted& p, Nanoseconds now, Nanoseconds& deadline) {
  if (!p.timed) return false;
  const TimerSchedule* schedule = scheduleOf_(p.wnd);
  if (schedule == nullptr) return false;
  if (schedule->TickDueBefore(p.at)) {
    deadline = p.at + kHoldSlack;
    if (deadline > releaseBy_) return true;
  }
  // Not before its moment: a buffer comes back when it has been heard.
  return p.at > now;
}

void MessageRing::ReleaseTimed(HWND wnd) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (std::size_t i = 0; i < count_; ++i) {
      Posted& p = queue_[(head_ + i) % kCapacity];
      if (p.timed && p.wnd == wnd) p.at = INT64_MIN;
    }
    wakePending_ = true;
  }
  Wake();
}

void MessageRing::Drain() {
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(lock_);
    wakePending_ = false;
    budget = count_;  // later posts wait for the next wake, so input is never starved
  }
  holding_ = false;
  for (; budget > 0; --budget) {
    Posted p;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (count_ == 0) break;  // a nested drain took them
      p = queue_[head_];
    }
    // Only this thread takes from the ring, so the head stays put meanwhile.
    // One reading decides both whether the head waits and when the due timer
    // fires: a moment passing between two readings would leave it unarmed.
    const Nanoseconds now = clock_();
    Nanoseconds deadline = 0;
    if (MustWait(p, now, deadline)) {
      {
        // The tick (or a timer) resumes the drain: posts behind it need not wake us.
        std::lock_guard<std::mutex> lock(lock_);
        wakePending_ = true;
      }
      holding_ = true;
      if (deadline != 0 && (!holdGuard_->isActive() || guardAt_ != deadline)) {
        guardAt_ = deadline;
        holdGuard_->start(static_cast<int>(std::max<Nanoseconds>(0, (deadline - now + 999999) / 1000000)));
      }
      // At its moment, batched with what falls due soon after.
      const Nanoseconds due = std::max(p.at, lastDueWake_ + kDueBatch);
      if (p.at > now && (!dueTimer_->isActive() || dueAt_ != due)) {
        dueAt_ = due;
        dueTimer_->start(static_cast<int>(std::max<Nanoseconds>(0, (due - now + 999999) / 1000000)));
      }
      return;
    }
    {
      std::lock_guard<std::mutex> lock(lock_);
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    target_.SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  }
  if (holdGuard_->isActive()) holdGuard_->stop();
  if (dueTimer_->isActive()) dueTimer_->stop();
}

void MessageRing::DeliverDueBy(Nanoseconds moment) {
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(lock_);
    budget = count_;
  }
  for (; budget > 0; --budget) {
    Posted p;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (count_ == 0) return;
      p = queue_[head_];
      if (p.timed && p.at > moment) return;
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    target_.SendMessage(p.wnd, p.msg, p.wParam, p.lParam);
  }
}

}  // namespace sonvex
