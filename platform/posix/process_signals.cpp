#include "platform/posix/process_signals.h"

#include <pthread.h>
#include <signal.h>

namespace sonvex {
namespace {

constexpr int CHANGED[] = {SIGXFSZ, SIGTERM, SIGINT, SIGHUP};
constexpr int CHANGED_COUNT = sizeof CHANGED / sizeof CHANGED[0];

// The actions these signals had when the process started, for its children.
// A fork handler takes no argument, so they live here: written once, before
// any thread or child exists, and only read after.
struct sigaction startActions[CHANGED_COUNT];

// Runs in the child of every fork(), before it goes on or execs: only calls
// that are safe between fork and exec.
void ChildStartsClean() {
  for (int i = 0; i < CHANGED_COUNT; ++i) sigaction(CHANGED[i], &startActions[i], nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

bool PrepareProcessSignals() {
  bool ok = true;
  for (int i = 0; i < CHANGED_COUNT; ++i) ok = sigaction(CHANGED[i], nullptr, &startActions[i]) == 0 && ok;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ok = sigaction(SIGXFSZ, &ignore, nullptr) == 0 && ok;
  return pthread_atfork(nullptr, nullptr, &ChildStartsClean) == 0 && ok;
}

}  // namespace sonvex
