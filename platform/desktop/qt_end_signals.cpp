#include "platform/desktop/qt_end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include <vector>

#include "platform/desktop/qt_dialog.h"
#include "platform/posix/process_signals.h"

namespace sonvex {
namespace {

constexpr int kRetryMs = 20;  // while a box is up or the window not yet shown
// How long the window's thread has to end the process after a second signal
// before the watcher does it instead.
constexpr auto kGrace = std::chrono::seconds(2);

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The catcher's pipe: each end signal puts its number in, and the window's
// thread reads it out. Made once, before any thread; never closed, since a
// handler still running on another thread might write to the number.
int caughtRead = -1;
int caughtWrite = -1;
// How many end signals came, and the last: the watcher reads these while the
// window's thread may be stuck.
std::atomic<int> caughtCount{0};
std::atomic<int> caughtLast{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written from a signal handler");

extern "C" void Caught(int signal) {
  const int saved = errno;
  caughtLast.store(signal);
  caughtCount.fetch_add(1);
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] ssize_t r = ::write(caughtWrite, &number, 1);
  errno = saved;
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

bool CatchEndSignals() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  caughtRead = fds[0];
  caughtWrite = fds[1];
  struct sigaction caught {};
  caught.sa_handler = Caught;
  caught.sa_flags = SA_RESTART;
  sigfillset(&caught.sa_mask);
  bool ok = true;
  for (int signal : kEndSignals) ok = sigaction(signal, &caught, nullptr) == 0 && ok;
  return ok;
}

QtEndSignals::QtEndSignals(QtDialog& dialog, std::function<HWND()> window, std::function<void()> endNow)
    : dialog_(dialog), window_(std::move(window)), endNow_(std::move(endNow)) {
  fd_ = caughtRead;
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
  for (int signal : kEndSignals) sigaction(signal, &ended, nullptr);
  if (fd_ >= 0) {
    unsigned char number;
    while (::read(fd_, &number, 1) == 1) {
    }
  }
}

void QtEndSignals::OnSignals() {
  unsigned char number;
  for (;;) {
    const ssize_t n = ::read(fd_, &number, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    ++handled_;
    if (closeRequested_) EndNow(number, WindowEnded());
    closeRequested_ = true;
    if (forcedFd_ >= 0 && !watcher_.joinable()) watcher_ = std::thread([this, seen = handled_] { Watch(seen); });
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

void QtEndSignals::Watch(int seen) {
  KeepSignalsOffThisThread();
  while (!stopWatching_) {
    if (caughtCount.load() <= seen) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const int signal = caughtLast.load();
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
