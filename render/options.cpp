/*
 * Turns the command line into a RenderOptions, or into one line saying what is wrong with it. The
 * scan collects the options and keeps the two numbers as text; they are converted afterwards, the
 * length first, because the \"cwid\" moment is checked against it. Number texts must pass a strict
 * pattern before strtold sees them, and limits are tested in floating point before a value becomes
 * an integer.
 */
#include "render/options.h"

#include <getopt.h>

#include <algorithm>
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
  // Digits on both sides of the point count together, so "5." and ".5" pass and "." does not.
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
    // "1e" and "1e+" fail here; strtold would quietly read them as 1.
    if (i == start) return false;
  }
  // Anything left over, as in "10s", makes the text invalid.
  return i == s.size();
}

}  // namespace

bool FramesForSeconds(const std::string& text, std::int64_t rate, std::int64_t& frames, std::string& error) {
  // One frame is a single 16-bit sample, two bytes.
  const std::int64_t maxFrames = static_cast<std::int64_t>(WAV_MAX_DATA_BYTES / 2);
  // The minus is split off only to choose the message: "-3" is not positive, while "-x" is not a
  // number.
  if (!text.empty() && text[0] == '-' && IsPlainDecimal(std::string_view(text).substr(1))) {
    error = "--seconds: '" + text + "' is not positive";
    return false;
  }
  if (!IsPlainDecimal(text)) {
    error = "--seconds: '" + text + "' is not a number of seconds";
    return false;
  }
  const long double seconds = std::strtold(text.c_str(), nullptr);
  // Catches "0", and also values such as "1e-9999" that are too small to represent.
  if (!(seconds > 0)) {
    error = "--seconds: '" + text + "' is not positive";
    return false;
  }
  const long double exact = seconds * static_cast<long double>(rate);
  // An enormous exponent gives infinity. The other test asks whether the rounded count would pass
  // maxFrames, and must come before the cast, which is undefined for a value out of range.
  if (!std::isfinite(exact) || exact + 0.5L >= static_cast<long double>(maxFrames) + 1) {
    error = "--seconds: '" + text + "' is more than a WAV file holds (at most " +
            std::to_string(maxFrames / rate) + " s)";
    return false;
  }
  // At 22050 Hz, 0.0001 s is 2.205 frames and gives 2; 0.00001 s rounds to 0 and is raised to 1.
  frames = static_cast<std::int64_t>(std::floor(exact + 0.5L));
  if (frames < 1) frames = 1;
  return true;
}

// Unlike a length, zero is accepted here. On failure ns is left alone.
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
  // Whole seconds and the rest are converted apart to keep the products small. A render of one
  // frame at 22050 Hz ends at 45352 ns, so 45351 is the last moment allowed.
  const std::int64_t end = frames / rate * kNsPerSecond + (frames % rate * kNsPerSecond + rate - 1) / rate;
  const long double exact = std::strtold(text.c_str(), nullptr) * 1000000.0L;
  // Rounding comes before the comparison, so a text that rounds up to the end is refused.
  // "2503.75" gives 2503750000.
  const long double rounded = std::floor(exact + 0.5L);
  if (!std::isfinite(exact) || rounded >= static_cast<long double>(end)) {
    error = "--cwid-at: '" + text + "' is not before the render's end at " + MillisecondsText(frames, rate) + " ms";
    return false;
  }
  ns = static_cast<std::int64_t>(rounded);
  return true;
}

std::string MillisecondsText(std::int64_t frame, std::int64_t rate) {
  // Numerator and divisor are doubled so that adding rate adds half a microsecond. Frame 1 at
  // 22050 Hz: 2022050 / 44100 is 45, printed as "0.045".
  const std::int64_t micro = (frame * 2000000 + rate) / (2 * rate);
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(micro / 1000),
                static_cast<long long>(micro % 1000));
  return text;
}

bool ParseRenderOptions(int argc, const char* const* argv, RenderOptions& options, std::string& error) {
  options = RenderOptions{};
  // The values start above any character code, so none can be mistaken for the '?' and ':' that
  // getopt_long returns.
  enum : int { kOut = 1000, kSeconds, kSettings, kCwid, kCwidAt, kTimeline, kHelp, kVersion };
  static const option kLong[] = {
      {"out", required_argument, nullptr, kOut},         {"seconds", required_argument, nullptr, kSeconds},
      {"settings", required_argument, nullptr, kSettings}, {"cwid", no_argument, nullptr, kCwid},
      {"cwid-at", required_argument, nullptr, kCwidAt}, {"timeline", no_argument, nullptr, kTimeline},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},       {nullptr, 0, nullptr, 0}};
  bool outGiven = false, secondsGiven = false, cwidGiven = false, cwidAtGiven = false, timelineGiven = false;
  std::string secondsText, cwidAtText;
  // "+": the first operand ends the options; ":": a missing value is told apart.
  // Messages are our own, and optind = 0 starts the scan afresh on each call.
  opterr = 0;
  optind = 0;
  char* const* args = const_cast<char* const*>(argv);
  for (;;) {
    // Noted before the call, which moves optind on; the messages need the argument as it was
    // typed.
    const int at = optind == 0 ? 1 : optind;  // the argument getopt_long looks at next
    const int c = getopt_long(argc, args, "+:", kLong, nullptr);
    std::string arg = at < argc ? argv[at] : "";
    // "--out=a.wav" is cut to "--out". With no '=' find gives npos, and min keeps the whole
    // length.
    if (arg.rfind("--", 0) == 0) arg.resize(std::min(arg.find('='), arg.size()));
    if (c == -1) {
      // getopt_long steps over a bare "--" and returns -1, while an operand or the end leaves
      // optind where it was.
      if (optind == at + 1 && arg == "--") {
        error = "unknown option -- (see --help)";
        return false;
      }
      break;
    }
    // getopt_long also takes a unique abbreviation; only whole names are options here.
    bool whole = false;
    for (const option* o = kLong; o->name != nullptr; ++o) whole = whole || arg == std::string("--") + o->name;
    if (c == ':' && whole) {
      error = "option " + arg + " needs a value";
      return false;
    }
    // A '?' on a whole name means a value was attached to an option without one, as in "--cwid=5".
    // Abbreviations and short options end up as unknown.
    if (c == '?' || c == ':' || !whole) {
      error = whole ? "option " + arg + " takes no value" : "unknown option " + arg + " (see --help)";
      return false;
    }
    // Success is read from error being empty, so the caller must pass an empty string, as main
    // does.
    auto once = [&](bool& given) {
      if (given) error = "option " + arg + " given twice";
      given = true;
      return error.empty();
    };
    switch (c) {
      // Returns at once, so a missing --out does not matter, but a bad option before this one has
      // already been refused.
      case kHelp:
        options.help = true;
        return true;
      case kVersion:
        options.version = true;
        return true;
      case kOut:
        if (!once(outGiven)) return false;
        // "--out=" does supply a value, an empty one, so getopt_long does not object.
        if (*optarg == '\0') {
          error = "option --out needs a file name";
          return false;
        }
        options.out = optarg;
        break;
      case kSeconds:
        if (!once(secondsGiven)) return false;
        secondsText = optarg;
        break;
      case kSettings:
        if (!once(options.settingsGiven)) return false;
        if (*optarg == '\0') {
          error = "option --settings needs a file name";
          return false;
        }
        options.settings = optarg;
        break;
      case kCwid:
        if (!once(cwidGiven)) return false;
        break;
      case kCwidAt:
        if (!once(cwidAtGiven)) return false;
        cwidAtText = optarg;
        break;
      case kTimeline:
        if (!once(timelineGiven)) return false;
        options.timeline = true;
        break;
    }
  }
  // The scan stopped at the first operand, so optind points to it.
  if (optind < argc) {
    error = std::string("unexpected argument '") + argv[optind] + "' (see --help)";
    return false;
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
  // No check against the end is needed: a render has at least one frame, so 0 lies before it.
  if (cwidGiven) options.cwidAt = 0;
  if (cwidAtGiven) {
    std::int64_t ns = 0;
    if (!NanosecondsForCwidAt(cwidAtText, options.frames, SAMPLE_RATE, ns, error)) return false;
    options.cwidAt = ns;
  }
  return true;
}

}  // namespace sonvex
