// The command line and the checks made before the window toolkit starts:
// --help and --version answer without a display, an unknown argument or a
// missing display ends with one line instead of a toolkit abort, and
// --desktop moves to the per-user settings folder.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sonvex {

inline constexpr int EXIT_CANNOT_START = 1;
inline constexpr int EXIT_USAGE = 2;

struct CommandLine {
  bool help = false;
  bool version = false;
  bool desktop = false;
  std::string unknown;  // the first argument not understood; empty if none
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// A value of one environment variable; empty when it is unset.
struct StartEnvironment {
  std::string display{};
  std::string waylandDisplay{};
  std::string qtPlatform{};
  std::string xdgConfigHome{};
  std::string home{};
};

// True when the toolkit has somewhere to show the window.
bool HasDisplay(const StartEnvironment& env);

// Where the settings file lives for a start from the desktop menu:
// $XDG_CONFIG_HOME/sonvex, or ~/.config/sonvex when that is unset or not an
// absolute path. Empty when neither gives an absolute folder.
std::string DesktopSettingsFolder(const StartEnvironment& env);

// Creates `folder` and any missing parents (0700, as for a config folder)
// and makes it the working folder. On failure returns why.
std::optional<std::string> EnterFolder(const std::string& folder);

std::string HelpText();
std::string VersionText();

// Everything above, in order, on the real process: reads argv and the
// environment, writes answers to `out` and complaints to `err`. Returns the
// exit code when the program must end now, nothing when the window may start.
std::optional<int> PrepareStart(int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace sonvex
