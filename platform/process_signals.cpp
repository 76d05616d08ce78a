#include "platform/process_signals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace sonvex {
namespace {

// Runs in the child of every fork(), before it goes on or execs: only calls
// that are safe between fork and exec.
void ChildStartsClean() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGXFSZ, SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

bool PrepareProcessSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const bool ignored = sigaction(SIGXFSZ, &ignore, nullptr) == 0;
  return pthread_atfork(nullptr, nullptr, &ChildStartsClean) == 0 && ignored;
}

}  // namespace sonvex
