// The settings file sonvex_prefs.set: six quoted values in 17 CR LF lines.
#pragma once

#include <optional>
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

// What loading found at the file's place, kept for the write at exit.
struct SettingsFileState {
  // A file was there but could not be read (held elsewhere, no read
  // permission, a read error): the defaults apply and it is never replaced.
  bool keepAtExit = false;
  // The file that was read, the only one the exit may write; none when there
  // was none, and then only a new file is made.
  std::optional<FileIdentity> readAtStart;
};

// Reads the file (if it can be opened exclusively) and fills the defaults.
void LoadSettings(Settings& settings, SettingsFileState& state, Files& files);
// The same for a reader that never writes the file back.
void LoadSettings(Settings& settings, Files& files);
// The next value of an open settings file; leaves the source at the next one.
std::string ReadField(ByteSource& file);
// The 17 lines written at exit.
std::string SettingsFileContent(const Settings& settings);
// Rewrites the whole file unless loading found it unreadable. A file that
// would not read back the values held, or whose place no longer leads to the
// file read at start, is left as it is with one line reported; other
// failures change nothing and are not reported.
void SaveSettings(const Settings& settings, const SettingsFileState& state, Files& files);
// The text-to-number rule; never fails, 0 for a text without digits.
long double NumberFromText(std::string_view text);

}  // namespace sonvex
