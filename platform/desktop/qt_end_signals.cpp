#include "platform/desktop/qt_end_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "platform/desktop/qt_dialog.h"

namespace sonvex {
namespace {

constexpr int kRetryMs = 20;  // while a box is up or the window not yet shown
// How long the window's thread has to end the process after a second signal
// before the watcher does it instead.
constexpr auto kGrace = std::chrono::seconds(2);

sigset_t EndSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// exit() runs plain functions only: the one live instance is reached from
// here. Set and cleared on the window's thread, read by exit() there too.
QtEndSignals* atExitTarget = nullptr;

// From the end of the orderly end on, its work is done (the file written,
// the lines down, the port closed): a signal then ends the process at once,
// so that a teardown that hangs can still be interrupted, but with the
// status that end gives.
extern "C" void EndedAlready(int) { ::_exit(0); }

std::vector<QMessageBox*> OpenBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) boxes.push_back(box);
  return boxes;
}

}  // namespace

bool BlockEndSignals() {
  const sigset_t set = EndSignalSet();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

QtEndSignals::QtEndSignals(QtDialog& dialog, std::function<HWND()> window, std::function<void()> endNow)
    : dialog_(dialog), window_(std::move(window)), endNow_(std::move(endNow)) {
  const sigset_t set = EndSignalSet();
  fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ >= 0) {
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { OnSignals(); });
  }
  forcedFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (forcedFd_ >= 0) {
    forcedNotifier_ = std::make_unique<QSocketNotifier>(forcedFd_, QSocketNotifier::Read);
    QObject::connect(forcedNotifier_.get(), &QSocketNotifier::activated, forcedNotifier_.get(),
                     [this] { OnForced(); });
  }
  static const bool registered = std::atexit(&QtEndSignals::AtExit) == 0;
  (void)registered;
  atExitTarget = this;
}

QtEndSignals::~QtEndSignals() {
  atExitTarget = nullptr;
  stopWatching_ = true;
  if (watcher_.joinable()) watcher_.join();
  forcedNotifier_.reset();
  if (forcedFd_ >= 0) ::close(forcedFd_);
  notifier_.reset();
  // The orderly end is done: what is still pending is dropped, and from here
  // a signal ends the process at once with status 0.
  struct sigaction ended {};
  ended.sa_handler = EndedAlready;
  sigfillset(&ended.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &ended, nullptr);
  if (fd_ >= 0) {
    signalfd_siginfo info;
    while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
    ::close(fd_);
  }
  const sigset_t set = EndSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void QtEndSignals::OnSignals() {
  signalfd_siginfo info;
  for (;;) {
    const ssize_t n = ::read(fd_, &info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof info)) return;
    if (closeRequested_) EndNow(static_cast<int>(info.ssi_signo), WindowEnded());
    closeRequested_ = true;
    if (forcedFd_ >= 0 && !watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
    // A box waits for the user, who may not be there: it is answered with
    // its one button, and the run goes on to the close.
    for (QMessageBox* box : OpenBoxes()) box->done(QMessageBox::Ok);
    QTimer::singleShot(0, notifier_.get(), [this] { DeliverClose(); });
  }
}

void QtEndSignals::OnForced() {
  std::uint64_t n;
  [[maybe_unused]] ssize_t r = ::read(forcedFd_, &n, sizeof n);
  if (const int signal = forcedSignal_.load(); signal != 0) EndNow(signal, WindowEnded());
}

bool QtEndSignals::WindowEnded() {
  const HWND window = window_();
  return window != 0 && !dialog_.IsWindow(window);
}

void QtEndSignals::EndNow(int signal, bool windowEnded) {
  // Asked twice: the first close is waiting on something that does not
  // come. Keep what matters, then go; only one thread does this. Once the
  // window has ended, nothing waits: the end is the orderly one, status 0.
  if (!ending_.exchange(true)) {
    atExitTarget = nullptr;
    endNow_();
    ::_exit(windowEnded ? 0 : 128 + signal);
  }
  for (;;) ::pause();  // the other thread is ending the process
}

void QtEndSignals::Watch() {
  const sigset_t set = EndSignalSet();
  const timespec tick{0, 100'000'000};
  while (!stopWatching_) {
    const int signal = ::sigtimedwait(&set, nullptr, &tick);
    if (signal <= 0) continue;
    forcedSignal_ = signal;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(forcedFd_, &one, sizeof one);
    const auto deadline = std::chrono::steady_clock::now() + kGrace;
    while (std::chrono::steady_clock::now() < deadline) {
      if (stopWatching_) return;  // the run ended meanwhile
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The window's thread did not answer: it is stuck.
    EndNow(signal, false);
  }
}

void QtEndSignals::DeliverClose() {
  const HWND window = window_();
  QWidget* widget = window != 0 ? dialog_.Widget(window) : nullptr;
  if (window != 0 && !dialog_.IsWindow(window)) return;  // already ended
  if (widget == nullptr || !widget->isVisible() || !OpenBoxes().empty()) {
    for (QMessageBox* box : OpenBoxes()) box->done(QMessageBox::Ok);
    QTimer::singleShot(kRetryMs, notifier_.get(), [this] { DeliverClose(); });
    return;
  }
  // Exactly what the close box sends.
  dialog_.SendMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void QtEndSignals::AtExit() {
  // Reached when something ends the process with exit() while the window
  // still runs: Qt does so when the display connection breaks.
  if (QtEndSignals* self = atExitTarget) {
    atExitTarget = nullptr;
    self->endNow_();
  }
}

}  // namespace sonvex
