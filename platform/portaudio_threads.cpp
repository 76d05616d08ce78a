/*
 * Silences marked threads on stderr, reads a thread's CPU time, and ends a runaway PortAudio
 * thread by signal. The stopping side publishes the thread id and signals it repeatedly; the
 * handler runs on that thread and exits it only when the interrupted instruction lies in
 * PortAudio's code. The address range is found before the handler is installed, so the handler
 * only reads it.
 */
#include "platform/portaudio_threads.h"

#include <alsa/asoundlib.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

namespace sonvex {
namespace {

thread_local bool soundThread = false;

ssize_t WriteUnlessSoundThread(void*, const char* data, size_t size) {
  // Claims the whole size as written, since a short count would look like a write error to stdio.
  if (soundThread) return static_cast<ssize_t>(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(STDERR_FILENO, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void DropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

pid_t ThisThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Where PortAudio's own machine code lies, for the runaway stop.
std::uintptr_t portAudioBegin = 0;
std::uintptr_t portAudioEnd = 0;

bool FindPortAudioCode() {
  struct Found {
    std::uintptr_t begin = 0, end = 0;
  } found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libportaudio") == nullptr) return 0;
        auto* f = static_cast<Found*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
          // Segment addresses are relative to the load base: base 0x7000, p_vaddr 0x1000 and
          // p_memsz 0x500 give 0x8000 up to, not including, 0x8500. Returning 1 ends the walk at
          // the first executable segment.
          f->begin = info->dlpi_addr + ph.p_vaddr;
          f->end = f->begin + ph.p_memsz;
          return 1;
        }
        return 0;
      },
      &found);
  portAudioBegin = found.begin;
  portAudioEnd = found.end;
  return found.end > found.begin;
}

std::atomic<pid_t> stopTarget{0};
std::atomic<bool> stopTaken{false};
std::mutex stopLock;  // one stop at a time

std::uintptr_t InterruptedAt(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  // Zero lies below the library's range, so on other processors the handler leaves the thread
  // running.
  return 0;
#endif
}

// Runs on the thread to stop. Outside PortAudio's code it may be inside stdio
// or ALSA with a lock held, so it is left to run on and asked again.
void OnStopSignal(int, siginfo_t*, void* context) {
  // A signal delivered late finds the target reset to 0, or set to another thread, and does
  // nothing.
  if (ThisThreadId() != stopTarget.load()) return;
  const std::uintptr_t at = InterruptedAt(context);
  if (at < portAudioBegin || at >= portAudioEnd) return;
  // Set before the exit so that the sender stops signalling; another signal could otherwise
  // interrupt the exit handlers and start a second exit.
  stopTaken.store(true);
  pthread_exit(PTHREAD_CANCELED);
}

int StopSignal() { return SIGRTMAX - 3; }

// Signal 0 delivers nothing and only checks that the thread exists in this process.
bool Gone(pid_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH; }

}  // namespace

void MarkSoundThread() { soundThread = true; }

void QuietSoundStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    snd_lib_error_set_handler(&DropAlsaMessage);
    cookie_io_functions_t io{};
    io.write = &WriteUnlessSoundThread;
    if (FILE* quiet = fopencookie(nullptr, "w", io)) {
      // Unbuffered, so each write is judged on the thread that made it.
      setvbuf(quiet, nullptr, _IONBF, 0);
      std::fflush(stderr);
      stderr = quiet;  // the old stream stays open for whoever still holds it
    }
  });
}

std::optional<std::chrono::nanoseconds> ThreadCpuTime(pid_t tid) {
  // The kernel's per-thread CPU clock of `tid` (what pthread_getcpuclockid
  // gives, without needing a pthread_t that may already be joined).
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool StopRunawayThread(pid_t tid, std::chrono::milliseconds within) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    if (!FindPortAudioCode()) return;
    struct sigaction action {};
    action.sa_sigaction = &OnStopSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    ready = sigaction(StopSignal(), &action, nullptr) == 0;
  });
  if (!ready || tid <= 0) return false;

  std::lock_guard<std::mutex> one(stopLock);
  // Cleared before the new target is published; a true left from an earlier stop would hold back
  // the signals.
  stopTaken.store(false);
  stopTarget.store(tid);
  const auto until = std::chrono::steady_clock::now() + within;
  bool gone = false;
  // Gone is asked before the clock, so a thread that has already ended gives true even with a zero
  // limit. A limit of 300 ms allows at most about 1500 rounds.
  while (!(gone = Gone(tid)) && std::chrono::steady_clock::now() < until) {
    if (!stopTaken.load()) syscall(SYS_tgkill, getpid(), tid, StopSignal());
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stopTarget.store(0);
  return gone;
}

}  // namespace sonvex
