// The progress line of a long render: on a terminal only, and only once the
// render has taken more than a second; rewritten in place, erased at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>

namespace sonvex {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `terminal` is where the line goes, or null when that is no terminal.
  Progress(std::int64_t totalFrames, std::int64_t rate, std::FILE* terminal,
           Clock clock = &std::chrono::steady_clock::now);
  // `done` frames are rendered. Cheap: the clock is read every 256th call.
  void Update(std::int64_t done);
  // Erases the line, if one was shown.
  void Clear();

 private:
  const std::int64_t total_, rate_;
  std::FILE* const terminal_;
  const Clock clock_;
  std::chrono::steady_clock::time_point next_;  // when the line may be written next
  std::uint32_t calls_ = 0;
  bool shown_ = false;
};

}  // namespace sonvex
