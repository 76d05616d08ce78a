// The dialog window service on Qt 6 Widgets: one top-level widget per dialog,
// one child widget per control, window timers as single-shot QTimers armed
// for each tick from a TimerSchedule, posted messages in a fixed ring that any thread may fill,
// drained on the window's thread. A timed post waits in the ring until its
// moment has come and every tick of its window due before it has been handled.
#pragma once

#include <QPointer>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog.h"

class QEventLoop;
class QSocketNotifier;
class QStyle;
class QTimer;
class QWidget;

namespace sonvex {

// number * numerator / denominator rounded to nearest, halves away from zero;
// -1 when denominator is 0. The rounding of the dialog-unit mapping.
int MulDiv(int number, int numerator, int denominator);

// The part of a text a message box shows: over-long words and lines and
// lines past a dozen are cut, each cut marked with an ellipsis.
QString ShownInBox(std::string_view bytes);

// `text` with its lines broken at spaces to `width` characters at most: never
// inside a quoted command, a bracket or a word (so a path or a word longer
// than a line stands on a line of its own).
QString WrappedForBox(const QString& text, qsizetype width);

class QtDialog : public Dialog {
 public:
  static constexpr std::size_t kQueueCapacity = 4096;
  // How long past its own moment a timed post waits at most for a tick that
  // does not come: about one buffer.
  static constexpr Nanoseconds kHoldSlack = 3000000;
  // A tick later than this is merged with those it ran past; a tick less
  // late is followed at once by them. About what the sound queue covers.
  static constexpr Nanoseconds kCatchUp = 200000000;
  // A timed post is handled at its moment, not before; those falling due
  // close together are handled in one wake-up, at most one per this long.
  static constexpr Nanoseconds kDueBatch = 10000000;

  using Clock = std::function<Nanoseconds()>;
  // Build on the thread that runs the QApplication; every call but
  // PostMessage must come from that thread. `clock` is the monotonic clock
  // the window orders ticks and returns by (a test may hand its own).
  explicit QtDialog(Clock clock = MonotonicNow);
  ~QtDialog() override;
  QtDialog(const QtDialog&) = delete;
  QtDialog& operator=(const QtDialog&) = delete;

  HWND CreateDialogWindow(const DialogTemplate& tmpl) override;
  bool SetWindowText(HWND wnd, std::string_view text) override;
  std::string GetWindowText(HWND wnd) override;
  HWND GetDlgItem(HWND dialog, int id) override;
  int GetDlgCtrlID(HWND control) override;
  bool SetScrollRange(HWND wnd, int bar, int minPos, int maxPos, bool redraw) override;
  int SetScrollPos(HWND wnd, int bar, int pos, bool redraw) override;
  LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
  bool DestroyWindow(HWND wnd) override;
  bool IsWindow(HWND wnd) override;
  bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
  bool PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) override;
  void ReleaseTimed(HWND wnd) override;
  std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) override;
  bool KillTimer(HWND wnd, std::uintptr_t id) override;
  int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style,
                 std::string_view detail = {}) override;
  bool MessageBeep(UINT type) override;
  void AttachHandler(HWND wnd, DialogHandler handler) override;
  void ShowWindow(HWND wnd) override;
  void ClientSize(HWND wnd, int& width, int& height) override;
  void RunMessageLoop(HWND wnd) override;

  // For tests and diagnostics: the widget behind a handle, a window's timer
  // (null if that id was never set), the base units its layout used.
  QWidget* Widget(HWND wnd) const;
  QTimer* Timer(HWND wnd, std::uintptr_t id) const;
  void BaseUnits(HWND wnd, int& baseX, int& baseY) const;
  // The nominal moment of a running timer's next tick.
  std::optional<Nanoseconds> NextTick(HWND wnd, std::uintptr_t id) const;
  // True while the head of the posted ring waits for a tick.
  bool Holding() const { return holding_; }
  // Writes to the wake-up eventfd since construction.
  std::uint64_t WakeWrites() const { return wakeWrites_.load(std::memory_order_relaxed); }

 private:
  struct Window {
    HWND parent = 0;  // 0 for a dialog window
    int id = 0;
    ControlClass cls = ControlClass::Static;
    std::string text;  // the bytes as set, so that reading gives them back unchanged
    HWND readOutOf = 0;  // a static: the bar whose value it reads out
    QPointer<QWidget> widget;
    // Dialog windows only.
    std::shared_ptr<DialogHandler> handler;
    std::map<std::uintptr_t, QTimer*> timers;  // children of the widget
    TimerSchedule schedule;                     // the nominal moments of their ticks
    std::vector<QEventLoop*> loops;            // RunMessageLoop calls waiting for the end
    bool destroying = false;
    int baseX = 0, baseY = 0;
  };
  struct Posted {
    HWND wnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool timed;
    Nanoseconds at;  // when timed
  };

  Window* Find(HWND wnd);
  const Window* Find(HWND wnd) const;
  Window* FindDialog(HWND wnd);
  void CreateControl(HWND dialog, QWidget* parent, const ControlTemplate& c, int baseX, int baseY);
  // Names, focus, mnemonic and read-out of one control, for the keyboard and assistive technology.
  void Describe(HWND dialog, QWidget* top, const ControlAccess& a);
  bool Post(const Posted& p);
  void Wake();
  void OnWake();
  // Handles what is posted, in order, up to the first timed post that must
  // wait for a tick.
  void DrainPosted();
  bool MustWait(const Posted& p, Nanoseconds now, Nanoseconds& deadline);
  // Handles the posts at the head of the ring that are due by `moment`.
  void DeliverDueBy(Nanoseconds moment);
  void OnTick(HWND wnd, std::uintptr_t fired);
  void HandleTick(HWND wnd, std::uintptr_t id, Nanoseconds due);
  void ArmTimer(Window& w, std::uintptr_t id, Nanoseconds now);

  Clock clock_;
  std::map<HWND, Window> windows_;
  HWND next_ = 1;
  std::unique_ptr<QStyle> barStyle_;         // draws the scroll bars' arrows
  std::vector<QPointer<QWidget>> destroyed_; // widgets of ended windows awaiting deletion

  // The posted-message ring: filled from any thread under a short lock,
  // emptied on the window's thread; an eventfd wakes that thread, written
  // only when no wake-up is pending already (one per batch of posts).
  std::mutex queueLock_;
  std::unique_ptr<Posted[]> queue_;
  std::size_t head_ = 0, count_ = 0;
  bool wakePending_ = false;  // under queueLock_
  std::atomic<std::uint64_t> wakeWrites_{0};
  int wakeFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  // Window thread only: the head waits for a tick; the guard ends the wait
  // at its deadline should the tick not come.
  bool holding_ = false;
  // While a tick is handled: its own moment, from which a timer set by the
  // handler starts (a late tick must not stretch the unit it starts).
  std::optional<Nanoseconds> tickMoment_;
  std::unique_ptr<QTimer> holdGuard_;
  // Wakes the window when the head's moment comes.
  std::unique_ptr<QTimer> dueTimer_;
  Nanoseconds dueAt_ = 0;
  Nanoseconds lastDueWake_ = INT64_MIN;
  // Message boxes being shown: the window's end dismisses them.
  std::vector<QPointer<QWidget>> boxes_;
  Nanoseconds guardAt_ = 0;
  Nanoseconds releaseBy_ = INT64_MIN;  // posts whose guard deadline is this or earlier wait no more
};

}  // namespace sonvex
