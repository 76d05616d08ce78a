// The one thread of the process that calls PortAudio. PortAudio is a single
// library state per process and is not meant to be called from several
// threads; a sound server that stops answering can also hold any call for
// minutes. So every call runs here, in the order queued, and the callers wait
// only as long as they choose to.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace sonvex {

class PortAudioWorker {
 public:
  using Clock = std::chrono::steady_clock;
  using Job = std::function<void()>;

  // The worker of this process, started on first use. It is never joined: a
  // thread stuck inside a call at exit is left behind, not waited for.
  static PortAudioWorker& Get();

  // Queues a job behind the others; returns its number.
  std::uint64_t Post(Job job);
  // Waits until job `n` has run or `deadline` has passed; true once it has run.
  bool WaitFor(std::uint64_t n, Clock::time_point deadline);
  // When the job now running began; empty while the worker is idle.
  std::optional<Clock::time_point> BusySince();

  PortAudioWorker(const PortAudioWorker&) = delete;
  PortAudioWorker& operator=(const PortAudioWorker&) = delete;

 private:
  struct State;
  PortAudioWorker();
  State* state_;
};

}  // namespace sonvex
