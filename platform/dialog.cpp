/*
 * Default processing turns WM_CLOSE into a posted Cancel command, while the system menu's close
 * sends WM_CLOSE and then destroys the window itself.
 */
#include "platform/dialog.h"

#include <time.h>

#include <algorithm>

namespace sonvex {

Nanoseconds MonotonicNow() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<Nanoseconds>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int ClampScrollPos(int pos, int minPos, int maxPos) {
  // std::clamp needs its low bound no higher than its high one, so an inverted range 5..2 is taken
  // as 5..5 and yields 5.
  return std::clamp(pos, minPos, std::max(minPos, maxPos));
}

void DefaultDialogProcessing(Dialog& dialog, HWND wnd, UINT msg, WPARAM wParam, LPARAM) {
  if (!dialog.IsWindow(wnd)) return;
  if (msg == WM_CLOSE) {
    dialog.PostMessage(wnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
  } else if (msg == WM_SYSCOMMAND && LOWORD(wParam) == (SC_CLOSE & 0xFFFF)) {
    // The same two steps as ending the window from the program.
    dialog.SendMessage(wnd, WM_CLOSE, 0, 0);
    dialog.DestroyWindow(wnd);
  }
}

}  // namespace sonvex
