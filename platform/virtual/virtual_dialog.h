// A Dialog with no window and a virtual clock, so that the program can run
// far faster than real time. Windows are plain records; boxes and beeps pass
// silently (a box is answered OK at once); a posted message is handled at
// the moment it was posted; window timers and the sound device fall due on
// the clock in the order of platform/due_order.h. Nothing is logged.
// Timed posts (PostMessageAt) keep the default, due at once: the device of a
// virtual run falls due on the clock itself, as a DueSource.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/due_order.h"

namespace sonvex {

// What, besides the timers, falls due on the clock: the sound device.
class DueSource {
 public:
  virtual ~DueSource() = default;
  // The moment of the next notification, if one is coming.
  virtual std::optional<Nanoseconds> NextDue() const = 0;
  // That moment has come: issue the notification (post it).
  virtual void FallDue() = 0;
};

class VirtualDialog : public Dialog {
 public:
  Nanoseconds Now() const { return now_; }
  void AttachDevice(DueSource* device) { device_ = device; }
  // Handles the posted messages, in post order, at the present moment.
  void DispatchPosted();
  // Moves the clock on to the next moment something falls due and handles
  // it, with everything it posts. False when nothing more will fall due.
  bool Step();
  // The moment of what falls due next, if anything will.
  std::optional<Nanoseconds> NextDueAt() const;
  // Moves the clock on to `moment` (never back) and handles what is posted;
  // nothing due before it is handled on the way: step through that first.
  void AdvanceTo(Nanoseconds moment);
  // The period a running timer uses (clamped), for tests.
  std::optional<UINT> TimerPeriod(HWND wnd, std::uintptr_t id) const;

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
  std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) override;
  bool KillTimer(HWND wnd, std::uintptr_t id) override;
  int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style,
                 std::string_view detail = {}) override;
  bool MessageBeep(UINT type) override;
  void AttachHandler(HWND wnd, DialogHandler handler) override;
  void ShowWindow(HWND wnd) override;
  void ClientSize(HWND wnd, int& width, int& height) override;
  // There is no user to wait for: handles what is posted now and returns;
  // the caller moves the clock on with Step.
  void RunMessageLoop(HWND wnd) override;

 private:
  struct Window {
    HWND parent = 0;
    int id = 0;
    bool alive = true;
    std::string text;
    int rangeMin = 0, rangeMax = 0, pos = 0;
    int cx = 0, cy = 0;  // dialog units
    DialogHandler handler;
  };
  struct Posted {
    HWND wnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
  };

  Window* Find(HWND wnd);
  // The next due, and the window whose timer it is (0 for the device).
  std::optional<Due> NextDue(HWND& timerWindow) const;

  std::vector<Window> windows_;  // handle i + 1 is windows_[i]
  std::map<HWND, TimerSchedule> timers_;
  DueSource* device_ = nullptr;
  Nanoseconds now_ = 0;
  std::mutex postLock_;
  std::deque<Posted> posted_;
};

}  // namespace sonvex
