// Plays a steady tone through the ALSA wave-out for a while, the way the
// window does (48 buffers of 64 samples, each refilled when it comes back,
// returns handled at their moments in batches at most 100 times a second),
// then prints what it cost: CPU time of the process and of the device's
// thread, the thread's wake-ups per second, underruns.
//   alsa_fallback_run PCM SECONDS [BUFFER_FRAMES PERIOD_FRAMES]
// ALSA_CONFIG_PATH chooses the configuration (bench/alsa_fallback.sh).
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sound/alsa_wave_out.h"

namespace {

using namespace sonvex;

constexpr HWND kWindow = 1;
// 48 buffers of 64 samples are 3072 samples, about 139 ms of sound at 22050 Hz, which is the most
// the device can have queued.
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;
constexpr Nanoseconds kBatch = 10'000'000;  // the window wakes at most every 10 ms

// A dueAt of 0 means due at once, as it lies before any present reading of the clock.
struct Timed {
  UINT msg;
  LPARAM lParam;
  Nanoseconds dueAt;
};

// Holds each post until its moment, like the window's queue.
class WindowQueue : public MessagePoster {
 public:
  bool PostMessage(HWND, UINT msg, WPARAM, LPARAM lParam) override { return Add(msg, lParam, 0); }
  bool PostMessageAt(HWND, UINT msg, WPARAM, LPARAM lParam, Nanoseconds dueAt) override {
    return Add(msg, lParam, dueAt);
  }
  void ReleaseTimed(HWND) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Timed& t : queue_) t.dueAt = 0;
  }
  // Waits until the front is due, then takes every post due by then.
  std::vector<Timed> TakeDue(Nanoseconds until) {
    // Add locks the same mutex and may run on another thread; wait_for lets go of it while asleep,
    // so a post can get in.
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      const Nanoseconds now = MonotonicNow();
      // The deadline is tested before the queue, so from that moment the result is empty even if
      // posts are due. The main loop relies on this to end.
      if (now >= until) return {};
      if (!queue_.empty() && queue_.front().dueAt <= now) break;
      const Nanoseconds wake = queue_.empty() ? until : std::min(until, queue_.front().dueAt);
      // Sleeps until the front post is due or the deadline, whichever is sooner. The loop then
      // tests everything again, because a wait can end early or a new post may have arrived.
      ready_.wait_for(lock, std::chrono::nanoseconds(wake - now));
    }
    const Nanoseconds now = MonotonicNow();
    std::vector<Timed> due;
    // Looking at the front alone is enough, since Add never stores a moment earlier than the one
    // before it.
    while (!queue_.empty() && queue_.front().dueAt <= now) {
      due.push_back(queue_.front());
      queue_.pop_front();
    }
    return due;
  }

 private:
  // If the last post is due at 5000, a plain post coming in with 0 is stored with 5000, so the
  // returns keep their order.
  bool Add(UINT msg, LPARAM lParam, Nanoseconds dueAt) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Post order holds: what comes behind a later moment waits with it.
    if (!queue_.empty()) dueAt = std::max(dueAt, queue_.back().dueAt);
    queue_.push_back(Timed{msg, lParam, dueAt});
    ready_.notify_all();
    return true;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Timed> queue_;
};

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The first number in schedstat is the thread's time on the CPU in nanoseconds. The file goes away
// with the thread and an unreadable one counts as 0, so both readings are taken while the device
// is open.
double ThreadCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s PCM SECONDS [BUFFER_FRAMES PERIOD_FRAMES]\n", argv[0]);
    return 2;
  }
  const std::string pcm = argv[1];
  // Text that is not a number gives 0, and the playing loop then ends at once.
  const double seconds = std::atof(argv[2]);
  AlsaWaveOut::Sizes sizes{AlsaWaveOut::kBufferFrames, AlsaWaveOut::kPeriodFrames};
  if (argc == 5) sizes = {static_cast<unsigned>(std::atoi(argv[3])), static_cast<unsigned>(std::atoi(argv[4]))};

  WindowQueue window;
  AlsaWaveOut out(window, pcm, sizes);
  // One channel of 16 bits is 2 bytes a frame, and 22050 frames a second make 44100 bytes a
  // second.
  const WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  HWAVEOUT handle = 0;
  const Nanoseconds openStart = MonotonicNow();
  const MMRESULT opened = out.waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW);
  const double openMs = static_cast<double>(MonotonicNow() - openStart) / 1e6;
  if (opened != MMSYSERR_NOERROR) {
    std::fprintf(stderr, "open failed: %s\n", out.LastOpenError().c_str());
    return 1;
  }
  // The device is given addresses inside both vectors, so neither may be resized or destroyed
  // before it is closed.
  std::vector<std::int16_t> areas(std::size_t{kBuffers} * kSamples);
  std::vector<WAVEHDR> headers(kBuffers);
  double phase = 0;
  // The phase runs on from buffer to buffer. 64 samples hold about 2.9 periods of 1 kHz, so
  // starting each buffer at zero would put a jump in the tone at every join.
  auto fill = [&](WAVEHDR& h) {
    auto* s = reinterpret_cast<std::int16_t*>(h.lpData);
    for (std::uint32_t i = 0; i < kSamples; ++i, phase += 2 * M_PI * 1000.0 / 22050.0)
      s[i] = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(phase)));
  };
  for (int i = 0; i < kBuffers; ++i) {
    headers[i] = WAVEHDR{reinterpret_cast<std::uint8_t*>(&areas[std::size_t{kSamples} * i]), 2 * kSamples, 0, 0, 0,
                         1, nullptr, 0};
    out.waveOutPrepareHeader(handle, &headers[i], WAVEHDR_SIZE);
  }

  // The first readings come after opening and preparing, which leaves those out of the cost, but
  // before the first fill and write.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double threadBefore = ThreadCpuSeconds(out.ThreadId());
  const std::uint64_t wakeupsBefore = out.Wakeups();
  const Nanoseconds start = MonotonicNow();
  const Nanoseconds end = start + static_cast<Nanoseconds>(seconds * 1e9);
  for (auto& h : headers) {
    fill(h);
    out.waveOutWrite(handle, &h, WAVEHDR_SIZE);
  }
  std::uint64_t returns = 0, windowWakeups = 0;
  Nanoseconds lastBatch = 0;
  while (MonotonicNow() < end) {
    const Nanoseconds now = MonotonicNow();
    // If the last batch was 4 ms ago, this sleeps the other 6 ms. lastBatch starts at 0, so the
    // first round does not wait.
    if (now < lastBatch + kBatch) {
      const timespec nap{0, static_cast<long>(lastBatch + kBatch - now)};
      nanosleep(&nap, nullptr);
    }
    const auto due = window.TakeDue(end);
    if (due.empty()) continue;
    lastBatch = MonotonicNow();
    ++windowWakeups;
    for (const Timed& t : due) {
      // The cast below holds only for MM_WOM_DONE, whose lParam is the address of the finished
      // header.
      if (t.msg != MM_WOM_DONE) continue;
      auto* h = reinterpret_cast<WAVEHDR*>(t.lParam);
      fill(*h);
      out.waveOutWrite(handle, h, WAVEHDR_SIZE);
      ++returns;
    }
  }
  // The closing readings are taken before the reset, so stopping the device is not counted.
  const double elapsed = static_cast<double>(MonotonicNow() - start) / 1e9;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double threadCpu = ThreadCpuSeconds(out.ThreadId()) - threadBefore;
  const std::uint64_t wakeups = out.Wakeups() - wakeupsBefore;
  // After the reset, close is tried again for as long as it answers WAVERR_STILLPLAYING, with the
  // queue drained for up to 10 ms between tries.
  out.waveOutReset(handle);
  while (out.waveOutClose(handle) == WAVERR_STILLPLAYING) window.TakeDue(MonotonicNow() + 10'000'000);

  const double cpu = Seconds(after.ru_utime) + Seconds(after.ru_stime) - Seconds(before.ru_utime) -
                     Seconds(before.ru_stime);
  // The tone counts returned buffers: 3445 of them make 3445 * 64 / 22050, about 10.00 s. The
  // label is the PCM name up to its first colon, or the whole name if it has none.
  std::printf(
      "%-12s buffer %5u period %4u | open %.1f ms | %5.1f s: process CPU %.3f s, device thread %.3f s, thread "
      "wake-ups %.0f/s, window wake-ups %.0f/s, tone %.2f s of %.2f s, underruns %llu, context switches %ld\n",
      pcm.substr(0, pcm.find(':')).c_str(), out.BufferFrames(), out.PeriodFrames(), openMs, elapsed, cpu, threadCpu,
      static_cast<double>(wakeups) / elapsed, static_cast<double>(windowWakeups) / elapsed,
      static_cast<double>(returns) * kSamples / 22050.0, elapsed, static_cast<unsigned long long>(out.Underruns()),
      (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw));
  return 0;
}
