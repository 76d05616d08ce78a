// The renderer's command line and its number formats.
#pragma once

#include <cstdint>
#include <string>

namespace sonvex {

struct RenderOptions {
  std::string out;
  std::string settings;       // meaningful when settingsGiven
  bool settingsGiven = false;
  std::int64_t frames = 0;    // --seconds in whole frames at the render rate
  bool cwid = false;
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
// The moment of `frame` in milliseconds with three decimals, rounded to the
// nearest microsecond: frame 7424 at 22050 Hz gives "336.689".
std::string MillisecondsText(std::int64_t frame, std::int64_t rate);

}  // namespace sonvex
