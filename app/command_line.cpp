/*
 * Turns the arguments and the environment into either an exit code or leave to start the window.
 * PrepareStart drives the rest: ParseCommandLine sorts the arguments into a CommandLine, usage
 * faults are reported before help and version, ChooseDisplay then judges the display, and
 * EnterFolder comes last because it changes the disk and the working folder. The functions share
 * no state of their own; what one finds reaches the next through the CommandLine, StartEnvironment
 * and DisplayChoice values.
 */
#include "app/command_line.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sonvex_version.h"

namespace sonvex {
namespace {

// An unset variable and one set to nothing both come back as "", so the checks further down treat
// them alike.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The home folder from the password database, for a session without HOME.
std::string HomeFromPasswd() {
  // The entry lies in storage that a later password lookup may overwrite, so the path is copied
  // into the returned string at once. A user without an entry gives "".
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// Short text may sit in the stream's buffer, so a full disk can show only at the flush; ferror
// also catches a failure inside fputs. PrepareStart reads errno right after this, so put no other
// call in between.
bool Written(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  return std::fflush(out) == 0 && std::ferror(out) == 0;
}

// Qt's documented options (QGuiApplication, QApplication, the X11 platform),
// spelled with one dash or two, as Qt takes them.
constexpr std::string_view kQtValued[] = {"platform", "platformpluginpath", "platformtheme", "plugin",
                                          "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                          "display", "geometry", "title", "icon", "name", "visual",
                                          "style", "stylesheet"};
constexpr std::string_view kQtFlags[] = {"reverse", "nograb", "dograb", "sync", "widgetcount", "testability"};
// The ones Qt also takes as -option=value.
constexpr std::string_view kQtJoined[] = {"style", "stylesheet", "qmljsdebugger"};

// The result is a view into the caller's text, which must outlive it. "-style" and "--style" both
// give "style"; a plain word, "-" and "--" give an empty name, which keeps them out of the Qt
// lists.
std::string_view QtOptionName(std::string_view arg) {
  // Two dashes are tested first, since "--style" starts with one dash as well and would keep the
  // other.
  if (arg.starts_with("--")) arg.remove_prefix(2);
  else if (arg.starts_with('-')) arg.remove_prefix(1);
  else return {};
  return arg;
}

// The match is exact, so a shortened option such as "-geom" is not found. N is deduced from the
// array, which lets lists of different lengths share this.
template <std::size_t N>
bool Among(std::string_view name, const std::string_view (&list)[N]) {
  for (std::string_view n : list)
    if (n == name) return true;
  return false;
}

}  // namespace

// Our own loop, not getopt_long: Qt's one-dash options with their values must
// be set apart for the toolkit, in order, before QApplication exists.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::string_view name = QtOptionName(arg);
    const std::size_t eq = name.find('=');
    if (!name.empty() && arg != "--help" && arg != "-h" && arg != "--version" && arg != "--desktop") {
      // "--style=fusion" has its '=' at 5, so "style" is looked up and the argument goes on whole.
      // "-platform=xcb" matches no list and ends as unknown. Without the npos test, a bare
      // "-style" would pass here and lose its value.
      if (eq != std::string_view::npos && Among(name.substr(0, eq), kQtJoined)) {
        line.qtArgs.push_back(arg);
        continue;
      }
      if (Among(name, kQtFlags)) {
        line.qtArgs.push_back(arg);
        continue;
      }
      if (Among(name, kQtValued)) {
        // The continue keeps an option that lacks its value from being reported as unknown too.
        if (i + 1 == args.size()) {
          if (line.missingValue.empty()) line.missingValue = arg;
          continue;
        }
        line.qtArgs.push_back(arg);
        // The next argument is the value whatever it looks like: "-title --help" sets a title and
        // shows no help. Advancing i keeps it from being parsed again.
        line.qtArgs.push_back(args[++i]);
        if (name == "platform" || name == "display") line.qtPlatform = true;
        continue;
      }
    }
    if (arg == "--help" || arg == "-h") {
      line.help = true;
    } else if (arg == "--version") {
      line.version = true;
    } else if (arg == "--desktop") {
      line.desktop = true;
    } else if (line.unknown.empty()) {
      line.unknown = arg;
      // An empty argument still has to be reported as unknown.
      if (line.unknown.empty()) line.unknown = "''";
    }
  }
  return line;
}

// Looks at the environment alone; ChooseDisplay deals with -platform and -display before it asks
// this.
bool HasDisplay(const StartEnvironment& env) {
  // A chosen platform (offscreen, vnc, eglfs...) needs neither variable.
  return !env.display.empty() || !env.waylandDisplay.empty() || !env.qtPlatform.empty();
}

DisplayChoice ChooseDisplay(const StartEnvironment& env, const CommandLine& line) {
  if (line.qtPlatform || !env.qtPlatform.empty()) return {};  // the user chose; Qt reports on it
  if (!HasDisplay(env)) return {"no display: neither DISPLAY nor WAYLAND_DISPLAY is set"};
  // Past this line a Wayland display is set and its plugin is missing, so DISPLAY alone decides
  // between X11 and an error.
  if (env.waylandDisplay.empty() || env.waylandPlugin) return {};
  if (!env.display.empty()) return {"", true};
  return {"WAYLAND_DISPLAY is set, but Qt's Wayland plugin is missing: install the package qt6-wayland "
          "(or set DISPLAY to use X11)"};
}

std::string DesktopSettingsFolder(const StartEnvironment& env) {
  // Relative values are to be ignored, as the base-directory rules say.
  if (env.xdgConfigHome.starts_with('/')) return env.xdgConfigHome + "/sonvex";
  if (env.home.starts_with('/')) return env.home + "/.config/sonvex";
  return "";
}

// Makes one prefix at a time: "/home/u/.config" tries "/home", "/home/u", then the whole. The
// search starts at 1 because the slash at 0 would give an empty name. Folders made before a
// failure stay.
std::optional<std::string> EnterFolder(const std::string& folder) {
  if (!folder.starts_with('/')) return "no absolute folder (set HOME or XDG_CONFIG_HOME)";
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    // EEXIST is normal for the parents. It also comes when a plain file has the name, and then the
    // next mkdir or the chdir fails and gives the reason.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    // With no further slash, substr has taken the whole path, so the last folder is made before
    // the loop ends.
    if (slash == std::string::npos) break;
  }
  if (::chdir(folder.c_str()) != 0) return std::strerror(errno);
  return std::nullopt;
}

// The options and the exit codes 0 to 2 repeat what ParseCommandLine and PrepareStart do; change
// them together.
std::string HelpText() {
  return
      "Usage: sonvex [--desktop] [Qt options]\n"
      "       sonvex --help | --version\n"
      "\n"
      "A tone source for radio work: a steady sine tone on the sound output, the\n"
      "callsign in Morse by frequency-shift keying while \"cwid\" is ticked, and DTR\n"
      "and RTS raised on a serial port while the tone plays.\n"
      "\n"
      "Options:\n"
      "  --desktop    keep the settings in $XDG_CONFIG_HOME/sonvex (by default\n"
      "               ~/.config/sonvex), created if missing; the menu entry uses this\n"
      "  -h, --help   show this help and exit\n"
      "  --version    show the version and exit\n"
      "  Qt's own options go to Qt: -style NAME (or --style=NAME), -platform NAME,\n"
      "  -display HOST:N, -reverse, -stylesheet FILE and the rest of Qt's set\n"
      "\n"
      "Settings file:\n"
      "  sonvex_prefs.set in the current folder (with --desktop, in the folder\n"
      "  above). Read once at start; rewritten with the same values when the window\n"
      "  closes, so edit it while Sonvex is not running. Lines 1 to 6 hold, each in\n"
      "  double quotes: Callsign, LowFrequency (the carrier, Hz), HighFrequency (the\n"
      "  mark is the carrier plus HighFrequency - LowFrequency), IdInterval (ms),\n"
      "  DotLength (ms), ComportNumber (n for /dev/ttyS<n-1>, or a device path such\n"
      "  as /dev/ttyUSB0). A missing file or an empty value gives the default.\n"
      "  See sonvex(1).\n"
      "\n"
      "Exit status:\n"
      "  0      the window was closed, or Sonvex was told to end (SIGTERM, SIGINT,\n"
      "         SIGHUP), or help or version was shown\n"
      "  1      Sonvex could not start (no usable display, no usable settings\n"
      "         folder), or its display went away\n"
      "  2      an argument was not understood\n"
      "  128+n  a second signal n ended it at once, not waiting for the sound\n"
      "         device (the settings file is still written, the lines lowered)\n";
}

// SONVEX_VERSION has to be a string literal, as the compiler joins the three pieces.
std::string VersionText() { return "sonvex " SONVEX_VERSION "\n"; }

std::optional<int> PrepareStart(int argc, char** argv, bool waylandPlugin, std::vector<std::string>& qtArgs,
                                bool& useX11, std::FILE* out, std::FILE* err) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const CommandLine line = ParseCommandLine(args);
  // Usage faults outrank help: "--help --bogus" prints the complaint and returns 2.
  if (!line.unknown.empty()) {
    std::fprintf(err, "sonvex: unknown argument %s (see sonvex --help)\n", line.unknown.c_str());
    return EXIT_USAGE;
  }
  if (!line.missingValue.empty()) {
    std::fprintf(err, "sonvex: %s needs a value (see sonvex --help)\n", line.missingValue.c_str());
    return EXIT_USAGE;
  }
  if (line.help || line.version) {
    if (Written(out, line.help ? HelpText() : VersionText())) return EXIT_SUCCESS;
    std::fprintf(err, "sonvex: cannot write to standard output: %s\n", std::strerror(errno));
    return EXIT_CANNOT_START;
  }

  // The fields are filled by position, so this order must follow the one in StartEnvironment.
  StartEnvironment env{Env("DISPLAY"), Env("WAYLAND_DISPLAY"), Env("QT_QPA_PLATFORM"),
                       Env("XDG_CONFIG_HOME"), Env("HOME"), waylandPlugin};
  const DisplayChoice display = ChooseDisplay(env, line);
  if (!display.error.empty()) {
    std::fprintf(err, "sonvex: %s\n", display.error.c_str());
    return EXIT_CANNOT_START;
  }
  useX11 = display.useX11;
  qtArgs = line.qtArgs;
  // Comes after the display check, so a start refused for want of a display creates no folder.
  if (line.desktop) {
    // Only an empty HOME is replaced. A relative one stays, and DesktopSettingsFolder then passes
    // over it.
    if (env.home.empty()) env.home = HomeFromPasswd();
    const std::string folder = DesktopSettingsFolder(env);
    if (const std::optional<std::string> why = EnterFolder(folder)) {
      std::fprintf(err, "sonvex: cannot use the settings folder %s: %s\n",
                   folder.empty() ? "~/.config/sonvex" : folder.c_str(), why->c_str());
      return EXIT_CANNOT_START;
    }
  }
  return std::nullopt;
}

}  // namespace sonvex
