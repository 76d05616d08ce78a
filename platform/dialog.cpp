#include "platform/dialog.h"

namespace sonvex {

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
