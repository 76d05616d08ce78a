/*
 * Writes a render's progress over one terminal line. Update counts calls, reads the clock on some
 * of them and prints when a line is due; Clear erases what Update has shown.
 */
#include "render/progress.h"

namespace sonvex {
namespace {

constexpr std::chrono::seconds kQuietFor{1};
constexpr std::chrono::milliseconds kEvery{200};
constexpr std::uint32_t kCallsPerLook = 256;

}  // namespace

Progress::Progress(std::int64_t totalFrames, std::int64_t rate, std::FILE* terminal, Clock clock)
    : total_(totalFrames), rate_(rate), terminal_(terminal), clock_(std::move(clock)) {
  if (terminal_) next_ = clock_() + kQuietFor;
}

void Progress::Update(std::int64_t done) {
  // Call 256 is the first to read the clock. The counter wraps at 2^32, a multiple of 256, so the
  // spacing holds.
  if (!terminal_ || ++calls_ % kCallsPerLook != 0) return;
  const auto now = clock_();
  if (now < next_) return;
  next_ = now + kEvery;
  const auto rate = static_cast<double>(rate_);
  std::fprintf(terminal_, "\rsonvex-render: %.1f of %.1f s rendered", static_cast<double>(done) / rate,
               static_cast<double>(total_) / rate);
  std::fflush(terminal_);
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", terminal_);
  std::fflush(terminal_);
  shown_ = false;
}

}  // namespace sonvex
