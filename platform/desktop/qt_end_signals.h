// The orderly end of the program when it is told to end from outside: SIGTERM
// (a logout), SIGINT (Ctrl-C) and SIGHUP (its terminal gone) become the close
// box's request on the window's thread, and a lost display still gets the
// file written and the lines lowered on the way out.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "platform/win_types.h"

class QSocketNotifier;

namespace sonvex {

class QtDialog;

// Catches SIGTERM, SIGINT and SIGHUP from now on: each waits, noted, for
// QtEndSignals to take it on the window's thread. Nothing is blocked, so a
// process started from here inherits no blocked signal. Call first in main,
// before anything starts a thread.
bool CatchEndSignals();

class QtEndSignals {
 public:
  // `window` gives the control window (0 before it exists); `endNow` is the
  // end that does not wait for the window: the settings file unless the
  // window's end wrote it, then the port released.
  //
  // The first signal dismisses a message box that is up (the start's
  // "Comport" box, say) and then makes the close box's request once the
  // window runs. A second one, while that close waits on the sound device,
  // runs `endNow` and ends the process at once with 128 + the signal, so
  // that a stalled sound server cannot keep it alive; should the window's
  // thread itself be stuck, a watcher thread does that after a grace time.
  // Once the window has ended, a further signal changes nothing: the status
  // stays 0, also after this object is gone. If the display is lost, Qt ends
  // the process through exit(); `endNow` runs from there.
  QtEndSignals(QtDialog& dialog, std::function<HWND()> window, std::function<void()> endNow);
  ~QtEndSignals();
  QtEndSignals(const QtEndSignals&) = delete;
  QtEndSignals& operator=(const QtEndSignals&) = delete;

 private:
  void OnSignals();
  void OnForced();
  void DeliverClose();
  void Watch(int seen);
  bool WindowEnded();
  [[noreturn]] void EndNow(int signal, bool windowEnded);
  static void AtExit();

  QtDialog& dialog_;
  std::function<HWND()> window_;
  std::function<void()> endNow_;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  bool closeRequested_ = false;
  int handled_ = 0;  // end signals read from the catcher
  // The watcher, started by the first signal: it notices the next one and
  // hands it to the window's thread through `forcedFd_`.
  int forcedFd_ = -1;
  std::unique_ptr<QSocketNotifier> forcedNotifier_;
  std::thread watcher_;
  std::atomic<bool> stopWatching_{false};
  std::atomic<int> forcedSignal_{0};
  std::atomic<bool> ending_{false};
};

}  // namespace sonvex
