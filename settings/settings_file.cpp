#include "settings/settings_file.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace sonvex {
namespace {

constexpr int SPACE = 0x20;
constexpr int TAB = 0x09;
constexpr int LF = 0x0A;
constexpr int CR = 0x0D;
constexpr int QUOTE = 0x22;
constexpr int COMMA = 0x2C;
constexpr int END_OF_FILE_MARK = 0x1A;

// A CR ends a value together with one LF directly after it.
void ConsumeLineEnd(ByteSource& file) {
  if (file.Peek() == LF) file.Get();
}

void FillDefault(std::string& value, const char* fallback) {
  if (value.empty()) value = fallback;
}

void AppendLine(std::string& out, std::string_view text) {
  out += '"';
  out += text;
  out += "\"\r\n";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string ReadField(ByteSource& file) {
  while (file.Peek() == SPACE) file.Get();

  int next = file.Peek();
  // At the end (or at the old end-of-file mark) nothing is consumed, so every
  // later value reads as empty too.
  if (next < 0 || next == END_OF_FILE_MARK) return {};

  std::string value;
  if (next == QUOTE) {
    file.Get();
    for (int c = file.Get(); c >= 0 && c != QUOTE; c = file.Get()) {
      value += static_cast<char>(c);
    }
    for (int c = file.Peek(); c == SPACE || c == TAB || c == LF; c = file.Peek()) file.Get();
    int after = file.Peek();
    if (after == COMMA) {
      file.Get();
    } else if (after == CR) {
      file.Get();
      ConsumeLineEnd(file);
    }
    return value;
  }

  for (;;) {
    int c = file.Peek();
    if (c < 0 || c == END_OF_FILE_MARK) break;
    file.Get();
    if (c == COMMA) break;
    if (c == CR) {
      ConsumeLineEnd(file);
      break;
    }
    if (c == LF || c == TAB) continue;
    value += static_cast<char>(c);
  }
  return value;
}

namespace {

void ReadValues(ByteSource& file, Settings& settings) {
  settings.Callsign = ReadField(file);
  settings.LowFrequency = ReadField(file);
  settings.HighFrequency = ReadField(file);
  settings.IdInterval = ReadField(file);
  settings.DotLength = ReadField(file);
  settings.ComportNumber = ReadField(file);
}

void FillDefaults(Settings& settings) {
  FillDefault(settings.Callsign, "nocall");
  FillDefault(settings.LowFrequency, "1000");
  FillDefault(settings.HighFrequency, "1100");
  FillDefault(settings.IdInterval, "1000");
  FillDefault(settings.DotLength, "100");
  FillDefault(settings.ComportNumber, "0");
}

}  // namespace

void LoadSettings(Settings& settings, SettingsFileState& state, Files& files) {
  settings = Settings{};
  state = SettingsFileState{};
  OpenedFile opened = files.OpenForReading(SETTINGS_FILE_NAME);
  if (opened.outcome == ReadOutcome::Unreadable) state.keepAtExit = true;
  if (ByteSource* file = opened.source.get()) {
    state.readAtStart = opened.identity;
    ReadValues(*file, settings);
    if (file->ReadFailed()) {
      // Part of a file is no reading of it: defaults, and the file is kept.
      settings = Settings{};
      state.keepAtExit = true;
    }
  }
  opened.source.reset();  // closed (and unlocked) here; the rest is never read
  FillDefaults(settings);
}

std::string SettingsFileContent(const Settings& settings) {
  std::string out;
  AppendLine(out, settings.Callsign);
  AppendLine(out, settings.LowFrequency);
  AppendLine(out, settings.HighFrequency);
  AppendLine(out, settings.IdInterval);
  AppendLine(out, settings.DotLength);
  AppendLine(out, settings.ComportNumber);
  out += "\r\n\r\n";
  AppendLine(out, "***************************");
  AppendLine(out, "DESCRIPTION OF ABOVE VALUES");
  AppendLine(out, "***************************");
  AppendLine(out, "callsign, or any other message");
  AppendLine(out, "Low frequency (ie main carrier)");
  AppendLine(out, "High frequency ie CWID FSK offset in Hz)");
  AppendLine(out, "Time interval in milliseconds between CWID's");
  AppendLine(out, "Dot length in milliseconds");
  AppendLine(out, "Comport number");
  return out;
}

void LoadSettings(Settings& settings, Files& files) {
  SettingsFileState state;
  LoadSettings(settings, state, files);
}

namespace {

// The first value, by field name, that `content` does not give back as held.
std::optional<std::string> ValueNotReadBack(const Settings& settings, std::string_view content) {
  MemoryByteSource file(content);
  Settings back;
  ReadValues(file, back);
  FillDefaults(back);
  const struct {
    const char* name;
    const std::string Settings::*field;
  } fields[] = {{"Callsign", &Settings::Callsign},         {"LowFrequency", &Settings::LowFrequency},
                {"HighFrequency", &Settings::HighFrequency}, {"IdInterval", &Settings::IdInterval},
                {"DotLength", &Settings::DotLength},       {"ComportNumber", &Settings::ComportNumber}};
  for (const auto& f : fields) {
    if (back.*f.field != settings.*f.field) return std::string(f.name);
  }
  return std::nullopt;
}

}  // namespace

void SaveSettings(const Settings& settings, const SettingsFileState& state, Files& files) {
  // Writing defaults over a file that could not be read would lose it.
  if (state.keepAtExit) return;
  const std::string name = SETTINGS_FILE_NAME;
  // A file that reads back other values would shift them a little further
  // at every start: it is kept as the user wrote it.
  const std::string content = SettingsFileContent(settings);
  if (std::optional<std::string> value = ValueNotReadBack(settings, content)) {
    files.Report(name + " left as it was: " + *value +
                 " holds a double quote, which would end the value early at the next start");
    return;
  }
  // A failure leaves the old file as it was; either way the user is told.
  WriteResult result = files.WriteBack(name, state.readAtStart, content);
  if (result.outcome != WriteOutcome::Written) files.Report(name + " not written: " + result.why);
}

long double NumberFromText(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;

  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  // The mantissa's digits as one integer, with the count of those that came
  // after the point: value = digits * 10^(exponent - fractionDigits).
  std::string digits;
  bool anyDigit = false;
  bool seenPoint = false;
  std::int64_t fractionDigits = 0;
  for (; i < n; ++i) {
    char c = text[i];
    if (IsDigit(c)) {
      anyDigit = true;
      if (seenPoint) ++fractionDigits;
      // Leading zeros carry no value; dropping them keeps the string short.
      if (!(digits.empty() && c == '0')) digits += c;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return 0.0L;

  // Exponent, saturated: anything past a billion is infinity or zero anyway,
  // and saturating keeps huge digit runs from overflowing.
  constexpr std::int64_t EXPONENT_CAP = 1000000000;
  std::int64_t exponent = 0;
  if (i < n && (text[i] == 'E' || text[i] == 'e' || text[i] == 'D' || text[i] == 'd')) {
    ++i;
    bool negativeExponent = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
      negativeExponent = text[i] == '-';
      ++i;
    }
    for (; i < n && IsDigit(text[i]); ++i) {
      if (exponent < EXPONENT_CAP) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }

  long double magnitude = 0.0L;
  // Trailing zeros only scale the value.
  std::size_t trailingZeros = 0;
  while (trailingZeros < digits.size() && digits[digits.size() - 1 - trailingZeros] == '0') {
    ++trailingZeros;
  }
  digits.resize(digits.size() - trailingZeros);
  if (!digits.empty()) {
    // Scale as 0.DIGITS * 10^point. Outside +-5000 the result is already
    // infinity or zero at this precision, so the clamp changes nothing.
    std::int64_t point = static_cast<std::int64_t>(digits.size()) +
                         static_cast<std::int64_t>(trailingZeros) - fractionDigits + exponent;
    if (point > 5000) point = 5000;
    if (point < -5000) point = -5000;

    // More digits than any halfway point between two extended values can
    // have do not change the rounding, as long as a nonzero tail is kept as
    // one sticky digit. The digits end in a nonzero one, so a cut tail is
    // never all zeros.
    constexpr std::size_t KEPT_DIGITS = 12000;
    if (digits.size() > KEPT_DIGITS) {
      digits.resize(KEPT_DIGITS);
      digits += '1';
    }
    // An integer digit string with an exponent, no decimal point: strtold's
    // point follows the locale, digits and "E" do not. strtold rounds
    // correctly, so whole numbers come out exact.
    std::string literal = digits;
    literal += 'E';
    literal += std::to_string(point - static_cast<std::int64_t>(digits.size()));
    magnitude = std::strtold(literal.c_str(), nullptr);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace sonvex
