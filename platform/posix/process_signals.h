// What each of our programs sets about signals before anything else runs.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace sonvex {

// A write past the file size limit (RLIMIT_FSIZE) fails with EFBIG and is
// handled as any failed write, instead of SIGXFSZ ending the process; and a
// process forked from here (as libraries do to start a helper: the D-Bus
// launcher, say) starts with no signal blocked and SIGXFSZ, SIGTERM, SIGINT
// and SIGHUP at the actions this process started with, whatever it has set
// since. Call first in main, once.
bool PrepareProcessSignals();

// The end signals are taken on the window's thread; a worker of ours keeps
// every signal off its own thread, so that none of its waits (a radio's
// answer, say) is cut short by one. Call first in the thread's function.
inline void KeepSignalsOffThisThread() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace sonvex
