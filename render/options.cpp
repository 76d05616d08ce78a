#include "render/options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "render/wav.h"
#include "tone/tone_synth.h"

namespace sonvex {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one point, at least one digit, then an optional
// exponent: what a person writes for a duration, and nothing strtold would
// also take (hexadecimal, "inf", "nan", leading blanks or signs).
bool IsPlainDecimal(std::string_view s) {
  std::size_t i = 0, digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

}  // namespace

bool FramesForSeconds(const std::string& text, std::int64_t rate, std::int64_t& frames, std::string& error) {
  const std::int64_t maxFrames = static_cast<std::int64_t>(WAV_MAX_DATA_BYTES / 2);
  if (!text.empty() && text[0] == '-' && IsPlainDecimal(std::string_view(text).substr(1))) {
    error = "--seconds: '" + text + "' is not positive";
    return false;
  }
  if (!IsPlainDecimal(text)) {
    error = "--seconds: '" + text + "' is not a number of seconds";
    return false;
  }
  const long double seconds = std::strtold(text.c_str(), nullptr);
  if (!(seconds > 0)) {
    error = "--seconds: '" + text + "' is not positive";
    return false;
  }
  const long double exact = seconds * static_cast<long double>(rate);
  if (!std::isfinite(exact) || exact + 0.5L >= static_cast<long double>(maxFrames) + 1) {
    error = "--seconds: '" + text + "' is more than a WAV file holds (at most " +
            std::to_string(maxFrames / rate) + " s)";
    return false;
  }
  frames = static_cast<std::int64_t>(std::floor(exact + 0.5L));
  if (frames < 1) frames = 1;
  return true;
}

bool NanosecondsForCwidAt(const std::string& text, std::int64_t frames, std::int64_t rate, std::int64_t& ns,
                          std::string& error) {
  if (!text.empty() && text[0] == '-' && IsPlainDecimal(std::string_view(text).substr(1))) {
    error = "--cwid-at: '" + text + "' is negative";
    return false;
  }
  if (!IsPlainDecimal(text)) {
    error = "--cwid-at: '" + text + "' is not a number of milliseconds";
    return false;
  }
  // The render's end, rounded up to a whole nanosecond: a whole moment is
  // before it exactly when it is before the end itself.
  constexpr std::int64_t kNsPerSecond = 1000000000;
  const std::int64_t end = frames / rate * kNsPerSecond + (frames % rate * kNsPerSecond + rate - 1) / rate;
  const long double exact = std::strtold(text.c_str(), nullptr) * 1000000.0L;
  const long double rounded = std::floor(exact + 0.5L);
  if (!std::isfinite(exact) || rounded >= static_cast<long double>(end)) {
    error = "--cwid-at: '" + text + "' is not before the render's end at " + MillisecondsText(frames, rate) + " ms";
    return false;
  }
  ns = static_cast<std::int64_t>(rounded);
  return true;
}

std::string MillisecondsText(std::int64_t frame, std::int64_t rate) {
  const std::int64_t micro = (frame * 2000000 + rate) / (2 * rate);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(micro / 1000),
                static_cast<long long>(micro % 1000));
  return text;
}

bool ParseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error) {
  options = RenderOptions{};
  bool outGiven = false, secondsGiven = false, cwidGiven = false, cwidAtGiven = false;
  std::string secondsText, cwidAtText;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool inlineValue = false;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg.resize(eq);
        inlineValue = true;
      }
    }
    const bool takesValue = arg == "--out" || arg == "--seconds" || arg == "--settings" || arg == "--cwid-at";
    if (!takesValue && inlineValue) {
      error = "option " + arg + " takes no value";
      return false;
    }
    if (takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        error = "option " + arg + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    auto once = [&](bool& given) {
      if (given) error = "option " + arg + " given twice";
      given = true;
      return error.empty();
    };
    bool timelineGiven = options.timeline;
    if (arg == "--help") {
      options.help = true;
      return true;
    } else if (arg == "--version") {
      options.version = true;
      return true;
    } else if (arg == "--out") {
      if (!once(outGiven)) return false;
      if (value.empty()) {
        error = "option --out needs a file name";
        return false;
      }
      options.out = value;
    } else if (arg == "--seconds") {
      if (!once(secondsGiven)) return false;
      secondsText = value;
    } else if (arg == "--settings") {
      if (!once(options.settingsGiven)) return false;
      if (value.empty()) {
        error = "option --settings needs a file name";
        return false;
      }
      options.settings = value;
    } else if (arg == "--cwid") {
      if (!once(cwidGiven)) return false;
    } else if (arg == "--cwid-at") {
      if (!once(cwidAtGiven)) return false;
      cwidAtText = value;
    } else if (arg == "--timeline") {
      if (!once(timelineGiven)) return false;
      options.timeline = true;
    } else if (arg.rfind("-", 0) == 0 && arg.size() > 1) {
      error = "unknown option " + arg + " (see --help)";
      return false;
    } else {
      error = "unexpected argument '" + arg + "' (see --help)";
      return false;
    }
  }
  if (!outGiven) {
    error = "--out FILE.wav is required (see --help)";
    return false;
  }
  if (cwidGiven && cwidAtGiven) {
    error = "give --cwid or --cwid-at, not both";
    return false;
  }
  if (secondsGiven) {
    if (!FramesForSeconds(secondsText, SAMPLE_RATE, options.frames, error)) return false;
  } else {
    options.frames = static_cast<std::int64_t>(DEFAULT_RENDER_SECONDS * SAMPLE_RATE);
  }
  if (cwidGiven) options.cwidAt = 0;
  if (cwidAtGiven) {
    std::int64_t ns = 0;
    if (!NanosecondsForCwidAt(cwidAtText, options.frames, SAMPLE_RATE, ns, error)) return false;
    options.cwidAt = ns;
  }
  return true;
}

}  // namespace sonvex
