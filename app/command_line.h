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
  std::string missingValue;  // the first Qt option given without its value
  // Qt's own options with their values, in order, for the toolkit.
  std::vector<std::string> qtArgs;
  bool qtPlatform = false;  // -platform or -display among them
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);

// A value of one environment variable; empty when it is unset.
struct StartEnvironment {
  std::string display{};
  std::string waylandDisplay{};
  std::string qtPlatform{};
  std::string xdgConfigHome{};
  std::string home{};
  // Whether Qt has its Wayland platform plugin (looked up by the caller).
  bool waylandPlugin = true;
};

// What to do about the display before Qt starts.
struct DisplayChoice {
  std::string error{};  // one line for the user; empty when the window may start
  bool useX11 = false;  // Wayland's plugin is missing but X11 is there: use it
};
DisplayChoice ChooseDisplay(const StartEnvironment& env, const CommandLine& line);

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
// `qtArgs` receives Qt's own options; with `useX11` set, the caller starts Qt on X11.
std::optional<int> PrepareStart(int argc, char** argv, bool waylandPlugin, std::vector<std::string>& qtArgs,
                                bool& useX11, std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace sonvex
