// The dialog window service: a window built from a template, its controls,
// window timers, message boxes and the modal run. Messages for the window go
// to one handler, on the window's thread, one at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/due_order.h"
#include "platform/win_types.h"

namespace sonvex {

enum class ControlClass { Button, ScrollBar, Static };

struct ControlTemplate {
  int id;
  ControlClass cls;
  std::string caption;
  int x, y, cx, cy;  // dialog units
  std::uint32_t style;
};

// What the window tells assistive technology and the keyboard about one
// control beyond its template: the name a screen reader says, the letter
// that with Alt gives it the focus, the static that reads out its value,
// the caption that labels it, the unit its value is said in, and for a push
// button that switches something, the caption under which it reads as on.
struct ControlAccess {
  int id;
  std::string name;
  char mnemonic;       // 0 for none
  int readOutId;       // 0 for none
  int readOutOffset;   // the read-out shows the scroll position plus this
  double valueStep;    // the smallest change of the read-out's value
  std::string label{};      // the text of the static that labels it; its letter is underlined there
  std::string unit{};       // the read-out's unit as said aloud ("hertz")
  std::string onCaption{};  // a push button reads as checked while it shows this
};

struct DialogTemplate {
  std::uint32_t style;
  int x, y, cx, cy;  // dialog units; x = y = -1 with DS_CENTER centres it
  std::string caption;
  std::string fontName;
  int fontPoints;
  std::vector<ControlTemplate> controls;  // creation, tab and z order
  std::vector<ControlAccess> access{};
};

using DialogHandler = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// The one call other threads may make: queue a message for the window.
class MessagePoster {
 public:
  virtual ~MessagePoster() = default;
  // Safe from any thread, never blocks for long and never allocates; handled
  // later on the window's thread, in post order. False if the queue is full.
  virtual bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  // The same for a message that falls due at `dueAt` (CLOCK_MONOTONIC): the
  // window handles it after every timer tick due before that moment and
  // before the others. Post order still holds: what is posted behind it
  // waits with it. A poster that keeps no timers takes it as due at once.
  virtual bool PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
    (void)dueAt;
    return PostMessage(wnd, msg, wParam, lParam);
  }
  // Timed posts for `wnd` still waiting fall due at once (a device reset
  // gives back buffers it had returned ahead of their moments). Any thread.
  virtual void ReleaseTimed(HWND wnd) { (void)wnd; }
};

// Now on CLOCK_MONOTONIC, the clock of window timers and timed posts.
Nanoseconds MonotonicNow();

// The position a scroll bar with the range minPos..maxPos holds for `pos`,
// the same in every Dialog: a maximum below the minimum leaves the minimum.
int ClampScrollPos(int pos, int minPos, int maxPos);

class Dialog : public MessagePoster {
 public:

  // Creates the hidden window and its controls; calls no handler.
  virtual HWND CreateDialogWindow(const DialogTemplate& tmpl) = 0;
  virtual bool SetWindowText(HWND wnd, std::string_view text) = 0;
  virtual std::string GetWindowText(HWND wnd) = 0;
  virtual HWND GetDlgItem(HWND dialog, int id) = 0;
  virtual int GetDlgCtrlID(HWND control) = 0;
  virtual bool SetScrollRange(HWND wnd, int bar, int minPos, int maxPos, bool redraw) = 0;
  virtual int SetScrollPos(HWND wnd, int bar, int pos, bool redraw) = 0;
  // Calls the window's handler now, on this thread, then its default processing.
  virtual LRESULT SendMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
  // Delivers WM_DESTROY inside the call, then the window is gone.
  virtual bool DestroyWindow(HWND wnd) = 0;
  virtual bool IsWindow(HWND wnd) = 0;
  // Setting an id the window already has restarts that timer.
  virtual std::uintptr_t SetTimer(HWND wnd, std::uintptr_t id, UINT periodMs) = 0;
  virtual bool KillTimer(HWND wnd, std::uintptr_t id) = 0;
  // Runs until dismissed while the window's messages keep being handled.
  // `detail` is shown below the text in smaller type when not empty.
  virtual int MessageBox(HWND owner, std::string_view text, std::string_view caption, UINT style,
                         std::string_view detail = {}) = 0;
  virtual bool MessageBeep(UINT type) = 0;

  // The modal run, in pieces the window logic puts in order.
  virtual void AttachHandler(HWND wnd, DialogHandler handler) = 0;
  virtual void ShowWindow(HWND wnd) = 0;
  virtual void ClientSize(HWND wnd, int& width, int& height) = 0;  // pixels
  // Dispatches messages until the window no longer exists.
  virtual void RunMessageLoop(HWND wnd) = 0;
};

// What the platform does with a message the handler answered with 0.
// Shared by every Dialog so that the close paths behave alike.
void DefaultDialogProcessing(Dialog& dialog, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace sonvex
