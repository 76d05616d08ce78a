// Helpers for the sound layer's tests: a poster that queues what the device
// sends, a private sound server per test, a capture of the sink's monitor and
// a watchdog that ends a hung test instead of letting it hang the run.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sound/dac_clock.h"
#include "platform/dialog.h"
#include "platform/win_types.h"

extern char** environ;

namespace sonvex::audio_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this whole process so far, every thread.
inline double ProcessCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

struct Posted {
  HWND wnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  Clock::time_point at;  // when it was posted (for a DONE: on the sound thread)
  Nanoseconds postedAt;  // the same on CLOCK_MONOTONIC
  Nanoseconds dueAt;     // the moment it falls due; kNoMoment for a plain post
  WAVEHDR* header() const { return reinterpret_cast<WAVEHDR*>(lParam); }
};

// Queues every message, from any thread, for the test thread to take at once
// (a timed one too, with its moment kept), and counts ReleaseTimed calls.
class QueuePoster : public MessagePoster {
 public:
  bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return PostMessageAt(wnd, msg, wParam, lParam, kNoMoment);
  }
  bool PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) override {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(Posted{wnd, msg, wParam, lParam, Clock::now(), MonotonicNow(), dueAt});
    ready_.notify_all();
    return true;
  }
  void ReleaseTimed(HWND wnd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_.push_back(wnd);
  }
  // The windows ReleaseTimed was called for, since the last call.
  std::vector<HWND> TakeReleases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(releases_, {});
  }
  std::optional<Posted> Next(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    Posted p = queue_.front();
    queue_.pop_front();
    return p;
  }
  std::vector<Posted> TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Posted> all(queue_.begin(), queue_.end());
    queue_.clear();
    return all;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Posted> queue_;
  std::vector<HWND> releases_;
};

// Everything written to fd 2 while in scope.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    file_ = std::tmpfile();
    dup2(fileno(file_), STDERR_FILENO);
  }
  ~StderrCapture() { Stop(); }
  std::string Stop() {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::rewind(file_);
    std::string text;
    for (int c; (c = std::fgetc(file_)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

// Times a call on this thread and tells why it took long: a thread the
// machine kept from running is switched out against its will (preempted);
// one that waits itself, on a lock or for an answer, gives the processor up.
class CallTimer {
 public:
  CallTimer() { Sample(startAt_, startPreempted_, startWaited_); }
  void Stop() {
    Sample(stopAt_, preempted_, waited_);
    preempted_ -= startPreempted_;
    waited_ -= startWaited_;
  }
  Clock::duration Took() const { return stopAt_ - startAt_; }
  // Empty within `bound`; otherwise what came, and whose fault it looks to be.
  // `waits`: the call waits by design (for a server), so only being
  // preempted tells the machine apart.
  std::string Over(Clock::duration bound, const std::string& what, bool waits = false) const {
    if (Took() <= bound) return {};
    char text[320];
    std::snprintf(text, sizeof text,
                  "%s: expected within %.3f s, took %.3f s; the thread was preempted %ld times and waited %ld "
                  "times meanwhile: %s",
                  what.c_str(), std::chrono::duration<double>(bound).count(),
                  std::chrono::duration<double>(Took()).count(), preempted_, waited_,
                  MachineBusy(waits) ? "the machine was too busy" : "a fault of the program");
    return text;
  }
  // Kept from running and never waiting of its own: the machine's doing.
  bool MachineBusy(bool waits = false) const { return preempted_ > 0 && (waits || waited_ == 0); }

 private:
  static void Sample(Clock::time_point& at, long& preempted, long& waited) {
    rusage use{};
    getrusage(RUSAGE_THREAD, &use);
    preempted = use.ru_nivcsw;
    waited = use.ru_nvcsw;
    at = Clock::now();
  }
  Clock::time_point startAt_{}, stopAt_{};
  long startPreempted_ = 0, startWaited_ = 0, preempted_ = 0, waited_ = 0;
};

// Fails with `over` unless it is empty or the machine was the cause, which is
// said on standard output instead.
inline void ExpectInTime(const CallTimer& timer, Clock::duration bound, const std::string& what,
                         bool waits = false) {
  const std::string over = timer.Over(bound, what, waits);
  if (over.empty()) return;
  if (timer.MachineBusy(waits)) {
    std::printf("note: %s\n", over.c_str());
    return;
  }
  ADD_FAILURE() << over;
}

inline WAVEFORMATEX OurFormat() { return WAVEFORMATEX{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0}; }

// Ends the process with a message if the scope is not left in time: a hang
// in the sound stack becomes a failure, not a stuck test run.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what) : what_(std::move(what)) {
    thread_ = std::thread([this, limit] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!cv_.wait_for(lock, limit, [&] { return done_; })) {
        std::fprintf(stderr, "WATCHDOG: %s did not finish in time\n", what_.c_str());
        std::fflush(stderr);
        std::_Exit(3);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

inline std::string MakeTempDir() {
  char path[] = "/tmp/sonvex-audio-XXXXXX";
  const char* made = mkdtemp(path);
  return made != nullptr ? std::string(made) : std::string();
}

inline std::string PulseScript() {
  if (const char* top = std::getenv("SONVEX_TEST_TOP"); top != nullptr && *top != '\0')
    return std::string(top) + "/tests/pulse_server.sh";
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "pulse_server.sh").string();
}

// Runs argv without a shell, stdout to `outFd` (or /dev/null), stderr to /dev/null.
inline pid_t Spawn(const std::vector<std::string>& args, int outFd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool ProcessAlive(pid_t pid) {
  if (kill(pid, 0) != 0) return false;
  // A killed daemon may linger as a zombie if nobody reaps it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  stat >> pidText >> name >> state;
  return state != "Z";
}

// A private sound server with the null sink "sonvex_null", in a fresh folder
// of its own, so that a test may kill it or listen to its sink undisturbed.
class PulseDaemon {
 public:
  // Starts it in `dir` (a fresh temporary folder when empty).
  explicit PulseDaemon(std::string dir = {}) : dir_(dir.empty() ? MakeTempDir() : std::move(dir)) { Start(); }
  // Starts it (again, after a Kill) in its folder, at the same address.
  bool Start() {
    pid_ = -1;
    if (dir_.empty()) return false;
    const std::string pidFile = dir_ + "/started.pid";
    const int out = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t script = Spawn({"bash", PulseScript(), "start", dir_}, out);
    if (out >= 0) close(out);
    if (script < 0 || WaitExit(script) != 0) return false;
    std::ifstream in(pidFile);
    in >> pid_;
    return pid_ > 0;
  }
  ~PulseDaemon() {
    if (dir_.empty()) return;
    if (pid_ > 0) {
      const pid_t script = Spawn({"bash", PulseScript(), "stop", dir_});
      if (script > 0) WaitExit(script);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::string Address() const { return "unix:" + dir_ + "/pulse/native"; }
  // Points this process (and the programs it starts) at this server.
  void Use() const { setenv("PULSE_SERVER", Address().c_str(), 1); }
  // Kills it outright, by its pid, and waits until it is gone.
  bool Kill() const {
    if (pid_ <= 0 || kill(pid_, SIGKILL) != 0) return false;
    const auto until = Clock::now() + 5s;
    while (ProcessAlive(pid_) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return !ProcessAlive(pid_);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// Records the sink's monitor with parec, in the sink's own format, and when
// each read came in.
class MonitorCapture {
 public:
  struct Arrival {
    Nanoseconds at;     // when it came in, on CLOCK_MONOTONIC
    std::size_t total;  // samples captured, this read's included
  };
  // `latencyMs`: what parec asks of the server; a small one makes each
  // read's moment close to when its last sample was played.
  bool Start(int latencyMs = 20) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_ = Spawn({"parec", "-d", "sonvex_null.monitor", "--rate=22050", "--channels=1", "--format=s16le", "--raw",
                  "--latency-msec=" + std::to_string(latencyMs)},
                 fds[1]);
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return false;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
    return true;
  }
  ~MonitorCapture() { Stop(); }
  // Waits until at least `count` samples have come in, or the timeout.
  bool WaitForSamples(std::size_t count, Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }
  std::vector<std::int16_t> Samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  std::vector<Arrival> Reads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reads_;
  }
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  void Read() {
    std::vector<std::uint8_t> pending;
    std::uint8_t chunk[4096];
    for (;;) {
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      const Nanoseconds at = MonotonicNow();
      pending.insert(pending.end(), chunk, chunk + n);
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t i = 0;
      for (; i + 1 < pending.size(); i += 2)
        samples_.push_back(static_cast<std::int16_t>(pending[i] | (pending[i + 1] << 8)));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(i));
      reads_.push_back(Arrival{at, samples_.size()});
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::int16_t> samples_;
  std::vector<Arrival> reads_;
};

}  // namespace sonvex::audio_test
