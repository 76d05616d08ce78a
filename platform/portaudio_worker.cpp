/*
 * Runs posted jobs one at a time, in posting order, on a single detached thread that lasts as long
 * as the process. Post numbers each job and wakes the thread; WaitFor compares that number with
 * the last one finished. One mutex guards the queue, the counters and the busy mark.
 */
#include "platform/portaudio_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/portaudio_threads.h"

namespace sonvex {

struct PortAudioWorker::State {
  std::mutex lock;
  std::condition_variable queued;
  std::condition_variable finished;
  std::deque<std::pair<std::uint64_t, Job>> jobs;
  std::uint64_t nextJob = 1;
  std::uint64_t doneThrough = 0;  // jobs run in number order
  std::optional<Clock::time_point> busySince;

  void Run() {
    MarkSoundThread();
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      queued.wait(guard, [&] { return !jobs.empty(); });
      auto [number, job] = std::move(jobs.front());
      jobs.pop_front();
      busySince = Clock::now();
      // Unlocked while the job runs, so Post, WaitFor and BusySince don't block behind a slow one.
      guard.unlock();
      job();
      job = nullptr;  // what it holds goes before the job counts as done
      guard.lock();
      busySince.reset();
      doneThrough = number;
      finished.notify_all();
    }
  }
};

PortAudioWorker& PortAudioWorker::Get() {
  // Deliberately never destroyed: the thread may outlive every other object.
  static PortAudioWorker* worker = new PortAudioWorker;
  return *worker;
}

PortAudioWorker::PortAudioWorker() : state_(new State) {
  // Run never returns, so the state must stay alive for the rest of the process.
  std::thread([state = state_] { state->Run(); }).detach();
}

std::uint64_t PortAudioWorker::Post(Job job) {
  std::lock_guard<std::mutex> guard(state_->lock);
  const std::uint64_t number = state_->nextJob++;
  state_->jobs.emplace_back(number, std::move(job));
  state_->queued.notify_one();
  return number;
}

// With doneThrough at 5, waits for jobs 1 to 5 return true at once; false means the deadline
// passed, and the job is not cancelled.
bool PortAudioWorker::WaitFor(std::uint64_t n, Clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(state_->lock);
  return state_->finished.wait_until(guard, deadline, [&] { return state_->doneThrough >= n; });
}

std::optional<PortAudioWorker::Clock::time_point> PortAudioWorker::BusySince() {
  std::lock_guard<std::mutex> guard(state_->lock);
  if (state_->busySince) return state_->busySince;
  // Queued but not yet taken counts as busy from now.
  if (!state_->jobs.empty()) return Clock::now();
  return std::nullopt;
}

}  // namespace sonvex
