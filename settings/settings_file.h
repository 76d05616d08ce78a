// The settings file sonvex_prefs.set: six quoted values in 17 CR LF lines.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

namespace sonvex {

inline constexpr const char* SETTINGS_FILE_NAME = "sonvex_prefs.set";

// Raw byte strings, never empty after LoadSettings.
struct Settings {
  std::string Callsign;
  std::string LowFrequency;
  std::string HighFrequency;
  std::string IdInterval;
  std::string DotLength;
  std::string ComportNumber;
};

// Reads the file (if it can be opened exclusively) and fills the defaults.
void LoadSettings(Settings& settings, Files& files);
// The next value of an open settings file; leaves the source at the next one.
std::string ReadField(ByteSource& file);
// The 17 lines written at exit.
std::string SettingsFileContent(const Settings& settings);
// Rewrites the whole file; failures change nothing and are not reported.
void SaveSettings(const Settings& settings, Files& files);
// The text-to-number rule; never fails, 0 for a text without digits.
long double NumberFromText(std::string_view text);

}  // namespace sonvex
