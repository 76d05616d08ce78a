// An in-memory Dialog for tests: every window is a record, every call is
// logged, posted messages wait until the test dispatches them, boxes and
// beeps are recorded and return at once. Timers also run on a virtual clock
// (`now`), and RunUntil hands out ticks and timed posts in the window's order.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog.h"

namespace sonvex {

class MemoryDialog : public Dialog {
 public:
  struct Window {
    HWND parent = 0;
    int id = 0;
    ControlClass cls = ControlClass::Static;
    std::string text;
    int rangeMin = 0, rangeMax = 0, pos = 0;
    bool visible = false;
  };
  struct Box {
    std::string text, caption;
    UINT style;
    std::string detail;
  };
  struct Posted {
    HWND wnd;
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool timed = false;
    Nanoseconds at = 0;  // when timed
  };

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
  std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) override;
  bool KillTimer(HWND wnd, std::uintptr_t id) override;
  int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style,
                 std::string_view detail = {}) override;
  bool MessageBeep(UINT type) override;
  void AttachHandler(HWND wnd, DialogHandler handler) override;
  void ShowWindow(HWND wnd) override;
  void ClientSize(HWND wnd, int& width, int& height) override;
  // Dispatches posted messages until the window is gone or none is left.
  void RunMessageLoop(HWND wnd) override;

  // Test side.
  // Handles the oldest posted message; false when none is waiting.
  bool DispatchOne();
  // Handles posted messages until none is left (or `limit` were handled).
  int DispatchAll(int limit = 1000000);
  std::size_t PostedCount();
  // Delivers WM_TIMER for a running timer, as its period elapsing would.
  bool FireTimer(HWND wnd, std::uintptr_t id);
  // Moves the virtual clock on to `end`, handling on the way what falls due
  // in the window's order: posts in post order, each timed one after every
  // tick due before its moment; ticks at their moments. Returns how many
  // messages were handled.
  int RunUntil(HWND wnd, Nanoseconds end);
  // The posts waiting, oldest first.
  std::vector<Posted> PostedNow();
  const Window* Find(HWND wnd) const;

  std::map<std::uintptr_t, UINT> timers;  // running timers by id, with their period
  Nanoseconds now = 0;                    // the virtual clock
  TimerSchedule schedule;                 // the running timers' next ticks on it
  std::vector<Box> boxes;
  std::vector<UINT> beeps;
  std::vector<std::string> log;           // one line per call that changes something
  std::vector<UINT> destroyedMessages;    // messages the handler saw during DestroyWindow
  // Runs while a box is "shown", as the user would act before dismissing it.
  std::function<void(const Box&)> onBox;

 private:
  LRESULT Deliver(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

  std::map<HWND, Window> windows_;
  std::map<HWND, DialogHandler> handlers_;
  HWND next_ = 0x100;
  std::mutex postLock_;
  std::deque<Posted> posted_;
};

}  // namespace sonvex
