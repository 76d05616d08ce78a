// The renderer's command line and its number formats.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace sonvex {

struct RenderOptions {
  std::string out;
  std::string settings;       // meaningful when settingsGiven
  bool settingsGiven = false;
  std::int64_t frames = 0;    // --seconds in whole frames at the render rate
  std::optional<std::int64_t> cwidAt;  // ns after "Turn On": --cwid (0) or --cwid-at
  bool timeline = false;
  bool help = false;          // --help or --version stop the parsing: nothing else is checked
  bool version = false;
};

constexpr double DEFAULT_RENDER_SECONDS = 10;

// False with `error`, one line naming the bad argument.
bool ParseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error);
// Seconds to whole frames: the nearest frame count, halves up, and at least
// one. False when the text is not a positive decimal number of seconds or
// the frames would not fit a WAV file.
bool FramesForSeconds(const std::string& text, std::int64_t rate, std::int64_t& frames, std::string& error);
// Milliseconds after "Turn On" to whole nanoseconds, the nearest (halves
// up). False when the text is not a decimal number of milliseconds, is
// negative, or does not come before the end of a render of `frames` frames.
bool NanosecondsForCwidAt(const std::string& text, std::int64_t frames, std::int64_t rate, std::int64_t& ns,
                          std::string& error);
// The moment of `frame` in milliseconds with three decimals, rounded to the
// nearest microsecond: frame 7424 at 22050 Hz gives "336.689".
std::string MillisecondsText(std::int64_t frame, std::int64_t rate);

}  // namespace sonvex
