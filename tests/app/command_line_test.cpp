/*
 * Checks how start-up arguments and environment values turn into decisions about help, Qt options,
 * the display and the settings folder. The table tests pass literal argument lists to
 * ParseCommandLine, and its result also feeds ChooseDisplay together with a StartEnvironment.
 * These parts take their environment as a plain struct, so the cases need no real display or
 * changed variables. The EnterFolder tests at the end do touch the system: they create folders and
 * move the process's working directory.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/posix_test_support.h"

namespace sonvex {
namespace {

// Flags and the unknown argument are reported side by side: "--help -x y" yields help as well as
// "-x", so an error does not wipe out what was recognised. Matching is exact in case and dashes,
// which is why "-help" and "--HELP" count as unknown.
TEST(CommandLine, ReadsEachArgument) {
  struct Case {
    std::vector<std::string> args;
    bool help, version, desktop;
    std::string unknown;
  };
  const Case cases[] = {
      {{}, false, false, false, ""},
      {{"--help"}, true, false, false, ""},
      {{"-h"}, true, false, false, ""},
      {{"--version"}, false, true, false, ""},
      {{"--desktop"}, false, false, true, ""},
      {{"--desktop", "--version"}, false, true, true, ""},
      {{"--bogus"}, false, false, false, "--bogus"},
      {{"--help", "-x", "y"}, true, false, false, "-x"},  // the first unknown is named
      {{"-help"}, false, false, false, "-help"},
      {{"--HELP"}, false, false, false, "--HELP"},
      {{""}, false, false, false, "''"},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    // One loop runs all rows, so the argument list is attached to each check to tell which row
    // failed.
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(line.help, c.help) << shown;
    EXPECT_EQ(line.version, c.version) << shown;
    EXPECT_EQ(line.desktop, c.desktop) << shown;
    EXPECT_EQ(line.unknown, c.unknown) << shown;
  }
}

// A separate value travels with its option and in order: "-display :3 -reverse" puts three entries
// in qtArgs. An option at the end without its value goes to missingValue, not to unknown, and is
// kept out of qtArgs.
TEST(CommandLine, QtsOwnOptionsGoToQtWithTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> qt;
    // Set by -display as well as by -platform; ChooseDisplay's cases below depend on both to
    // accept an empty environment.
    bool platform;
    std::string unknown, missing;
  };
  const Case cases[] = {
      {{"-style", "Fusion"}, {"-style", "Fusion"}, false, "", ""},
      {{"--style=fusion"}, {"--style=fusion"}, false, "", ""},
      {{"-style=fusion", "--desktop"}, {"-style=fusion"}, false, "", ""},
      {{"-platform", "offscreen"}, {"-platform", "offscreen"}, true, "", ""},
      {{"--platform", "xcb"}, {"--platform", "xcb"}, true, "", ""},
      {{"-display", ":3", "-reverse"}, {"-display", ":3", "-reverse"}, true, "", ""},
      {{"-stylesheet", "a.qss", "-qwindowtitle", "T"}, {"-stylesheet", "a.qss", "-qwindowtitle", "T"}, false, "", ""},
      {{"-qmljsdebugger=port:1234"}, {"-qmljsdebugger=port:1234"}, false, "", ""},
      {{"-style"}, {}, false, "", "-style"},  // the value is missing
      {{"-platform=offscreen"}, {}, false, "-platform=offscreen", ""},  // not a form Qt takes
      {{"-stylish"}, {}, false, "-stylish", ""},
      {{"style", "Fusion"}, {}, false, "style", ""},
      {{"-style", "Fusion", "--bogus"}, {"-style", "Fusion"}, false, "--bogus", ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    const std::string shown = ::testing::PrintToString(c.args);
    EXPECT_EQ(line.qtArgs, c.qt) << shown;
    EXPECT_EQ(line.qtPlatform, c.platform) << shown;
    EXPECT_EQ(line.unknown, c.unknown) << shown;
    EXPECT_EQ(line.missingValue, c.missing) << shown;
  }
}

// A missing Wayland plugin matters only when Wayland is the display in view: with ":0" also
// present the answer is useX11, without it an error. Rows that omit waylandPlugin rely on its
// default being true, as the two rows with only "wayland-0" show.
TEST(CommandLine, ADisplayWithoutItsPluginIsReportedOrLeftForX11) {
  struct Case {
    StartEnvironment env;
    std::vector<std::string> args;
    bool error, useX11;
  };
  const Case cases[] = {
      {{}, {}, true, false},
      {{.display = ":0"}, {}, false, false},
      {{.waylandDisplay = "wayland-0"}, {}, false, false},
      {{.waylandDisplay = "wayland-0", .waylandPlugin = false}, {}, true, false},
      {{.display = ":0", .waylandDisplay = "wayland-0", .waylandPlugin = false}, {}, false, true},
      {{.display = ":0", .waylandPlugin = false}, {}, false, false},
      // A platform the user chose is Qt's to report on.
      {{.waylandDisplay = "wayland-0", .qtPlatform = "wayland", .waylandPlugin = false}, {}, false, false},
      {{.waylandPlugin = false}, {"-platform", "offscreen"}, false, false},
      {{}, {"-display", ":5"}, false, false},
  };
  for (const Case& c : cases) {
    const DisplayChoice choice = ChooseDisplay(c.env, ParseCommandLine(c.args));
    const std::string shown = c.env.display + " | " + c.env.waylandDisplay + " | " + c.env.qtPlatform + " | " +
                              std::to_string(c.env.waylandPlugin) + " | " + ::testing::PrintToString(c.args);
    EXPECT_EQ(!choice.error.empty(), c.error) << shown << ": " << choice.error;
    EXPECT_EQ(choice.useX11, c.useX11) << shown;
  }
  // The message has to name the package to install and stay on a single line.
  const DisplayChoice missing = ChooseDisplay({.waylandDisplay = "wayland-0", .waylandPlugin = false}, {});
  EXPECT_NE(missing.error.find("qt6-wayland"), std::string::npos) << missing.error;
  EXPECT_EQ(missing.error.find('\n'), std::string::npos);
}

TEST(CommandLine, DisplayFromAnyOfThreeVariables) {
  EXPECT_FALSE(HasDisplay({}));
  EXPECT_TRUE(HasDisplay({.display = ":0"}));
  EXPECT_TRUE(HasDisplay({.waylandDisplay = "wayland-0"}));
  EXPECT_TRUE(HasDisplay({.qtPlatform = "offscreen"}));
  // Folder variables alone must not count as a display.
  EXPECT_FALSE(HasDisplay({.xdgConfigHome = "/x", .home = "/home/a"}));
}

// An absolute xdgConfigHome wins; otherwise home is used with "/.config" added. If home is not
// absolute either, the result is empty, as for "home-without-slash".
TEST(CommandLine, DesktopSettingsFolder) {
  struct Case {
    std::string xdg, home, folder;
  };
  const Case cases[] = {
      {"/cfg", "/home/a", "/cfg/sonvex"},
      {"", "/home/a", "/home/a/.config/sonvex"},
      {"relative/cfg", "/home/a", "/home/a/.config/sonvex"},  // relative values are ignored
      {"", "", ""},
      {"", "home-without-slash", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesktopSettingsFolder({.xdgConfigHome = c.xdg, .home = c.home}), c.folder)
        << c.xdg << " | " << c.home;
  }
}

class EnterFolderTest : public ::testing::Test {
 protected:
  testing::TempFolder temp;
  // Declared after temp and therefore destroyed before it, as members go in reverse order.
  testing::WorkingDirectory back{"/"};
};

TEST_F(EnterFolderTest, MakesMissingFoldersPrivateAndEntersThem) {
  ASSERT_TRUE(temp.ok());
  const std::string folder = temp / "a/b/sonvex";
  EXPECT_EQ(EnterFolder(folder), std::nullopt);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // getcwd gives a path with symbolic links resolved, so this comparison needs a temp path that
  // contains none.
  EXPECT_EQ(std::string(here), folder);
  struct stat st {};
  ASSERT_EQ(::stat((temp / "a").c_str(), &st), 0);
  // The outermost new folder is checked, so the owner-only mode must hold for created parents too,
  // not just for the last one. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second time the folders exist; that is fine.
  EXPECT_EQ(EnterFolder(folder), std::nullopt);
}

TEST_F(EnterFolderTest, SaysWhyAFolderCannotBeUsed) {
  ASSERT_TRUE(temp.ok());
  // The temporary stream closes at the end of this statement, so a regular file already stands
  // where EnterFolder needs a folder. The expected text is the system's wording for ENOTDIR.
  std::ofstream(temp / "file") << "x";
  const std::optional<std::string> why = EnterFolder(temp / "file/sonvex");
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "Not a directory");
  EXPECT_TRUE(EnterFolder("").has_value());
  EXPECT_TRUE(EnterFolder("relative").has_value());
}

}  // namespace
}  // namespace sonvex
