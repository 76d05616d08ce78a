// The dialog window service on Qt 6 Widgets: one top-level widget per dialog,
// one child widget per control, window timers as single-shot QTimers armed
// for each tick from a TimerSchedule, posted messages in a MessageRing
// drained on the window's thread.
#pragma once

#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/box_text.h"
#include "platform/desktop/dialog_units.h"
#include "platform/desktop/message_ring.h"
#include "platform/dialog.h"

class QEventLoop;
class QStyle;
class QTimer;
class QWidget;

namespace sonvex {

class QtDialog : public Dialog {
 public:
  static constexpr std::size_t kQueueCapacity = MessageRing::kCapacity;
  // A tick later than this is merged with those it ran past; a tick less
  // late is followed at once by them. About what the sound queue covers.
  static constexpr Nanoseconds kCatchUp = 200000000;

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
  bool Holding() const { return ring_.Holding(); }
  // Writes to the wake-up eventfd since construction.
  std::uint64_t WakeWrites() const { return ring_.WakeWrites(); }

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

  Window* Find(HWND wnd);
  const Window* Find(HWND wnd) const;
  Window* FindDialog(HWND wnd);
  void CreateControl(HWND dialog, QWidget* parent, const ControlTemplate& c, int baseX, int baseY);
  // Names, focus, mnemonic and read-out of one control, for the keyboard and assistive technology.
  void Describe(HWND dialog, QWidget* top, const ControlAccess& a);
  void OnTick(HWND wnd, std::uintptr_t fired);
  void HandleTick(HWND wnd, std::uintptr_t id, Nanoseconds due);
  void ArmTimer(Window& w, std::uintptr_t id, Nanoseconds now);

  Clock clock_;
  std::map<HWND, Window> windows_;
  HWND next_ = 1;
  std::unique_ptr<QStyle> barStyle_;         // draws the scroll bars' arrows
  std::vector<QPointer<QWidget>> destroyed_; // widgets of ended windows awaiting deletion

  MessageRing ring_;
  // While a tick is handled: its own moment, from which a timer set by the
  // handler starts (a late tick must not stretch the unit it starts).
  std::optional<Nanoseconds> tickMoment_;
  // Message boxes being shown: the window's end dismisses them.
  std::vector<QPointer<QWidget>> boxes_;
};

}  // namespace sonvex
