#include "settings/settings_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <string>

#include "platform/memory/memory_files.h"
#include "platform/posix/posix_files.h"
#include "support/posix_test_support.h"

namespace sonvex {
namespace {

using testing::FolderEntries;
using testing::ReadWholeFile;
using testing::TempFolder;
using testing::WorkingDirectory;
using testing::WriteFile;

// The file written when every value is its default, spelled out by hand.
const std::string DEFAULT_FILE =
    "\"nocall\"\r\n"
    "\"1000\"\r\n"
    "\"1100\"\r\n"
    "\"1000\"\r\n"
    "\"100\"\r\n"
    "\"0\"\r\n"
    "\r\n"
    "\r\n"
    "\"***************************\"\r\n"
    "\"DESCRIPTION OF ABOVE VALUES\"\r\n"
    "\"***************************\"\r\n"
    "\"callsign, or any other message\"\r\n"
    "\"Low frequency (ie main carrier)\"\r\n"
    "\"High frequency ie CWID FSK offset in Hz)\"\r\n"
    "\"Time interval in milliseconds between CWID's\"\r\n"
    "\"Dot length in milliseconds\"\r\n"
    "\"Comport number\"\r\n";

Settings Defaults() { return {"nocall", "1000", "1100", "1000", "100", "0"}; }

std::vector<std::string> Values(const Settings& s) {
  return {s.Callsign, s.LowFrequency, s.HighFrequency, s.IdInterval, s.DotLength, s.ComportNumber};
}

// What stands at sonvex_prefs.set when the program starts.
enum class Place { Missing, File, Directory, Fifo, HeldFile };

struct LoadCase {
  const char* name;
  Place place;
  std::string content;
  Settings expected;
  // A value holds a double quote: written, it would not read back.
  bool keptAsIs = false;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadFromDisk : public ::testing::TestWithParam<LoadCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    cwd_.emplace(folder_.path());
    ASSERT_TRUE(cwd_->ok());
  }
  void TearDown() override {
    if (holder_ >= 0) ::close(holder_);
  }

  // Another process's hold on the file: flock locks belong to the open file
  // description, so a second open in this process conflicts like one.
  void HoldFile() {
    holder_ = ::open(SETTINGS_FILE_NAME, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder_, 0);
    ASSERT_EQ(::flock(holder_, LOCK_EX | LOCK_NB), 0);
  }

  TempFolder folder_;
  std::optional<WorkingDirectory> cwd_;
  int holder_ = -1;
};

TEST_P(LoadFromDisk, ReadsValuesAndWritesThemBackAtExit) {
  const LoadCase& c = GetParam();
  switch (c.place) {
    case Place::Missing:
      break;
    case Place::File:
    case Place::HeldFile:
      ASSERT_TRUE(WriteFile(SETTINGS_FILE_NAME, c.content));
      if (c.place == Place::HeldFile) HoldFile();
      break;
    case Place::Directory:
      ASSERT_EQ(::mkdir(SETTINGS_FILE_NAME, 0755), 0);
      break;
    case Place::Fifo:
      ASSERT_EQ(::mkfifo(SETTINGS_FILE_NAME, 0644), 0);
      break;
  }

  testing::CapturedLines reports;
  PosixFiles files(reports.file());
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files);
  EXPECT_EQ(Values(settings), Values(c.expected));
  EXPECT_EQ(state.keepAtExit, c.place == Place::HeldFile);

  SaveSettings(settings, state, files);
  // Where nothing was read and something that is no file stands, nothing is
  // made, and the user is told.
  const bool told = c.place == Place::Directory || c.place == Place::Fifo || c.keptAsIs;
  EXPECT_EQ(reports.Text().empty(), !told) << reports.Text();
  struct stat st {};
  ASSERT_EQ(::lstat(SETTINGS_FILE_NAME, &st), 0);
  switch (c.place) {
    case Place::Missing:
    case Place::File:
      // What was read (shifted values included), defaults filled in.
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), c.keptAsIs ? c.content : SettingsFileContent(c.expected));
      break;
    case Place::HeldFile:
      EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), c.content);
      break;
    case Place::Directory:
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      break;
    case Place::Fifo:
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      break;
  }
}

Settings With(Settings s, int field, std::string value) {
  std::string* fields[] = {&s.Callsign, &s.LowFrequency, &s.HighFrequency,
                           &s.IdInterval, &s.DotLength, &s.ComportNumber};
  *fields[field] = std::move(value);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadFromDisk,
    ::testing::Values(
        LoadCase{"Missing", Place::Missing, "", Defaults()},
        LoadCase{"Directory", Place::Directory, "", Defaults()},
        LoadCase{"Fifo", Place::Fifo, "", Defaults()},
        LoadCase{"HeldElsewhere", Place::HeldFile, "\"K1ABC\"\r\n\"700\"\r\n", Defaults()},
        LoadCase{"EmptyFile", Place::File, "", Defaults()},
        LoadCase{"OwnDefaultFile", Place::File, DEFAULT_FILE, Defaults()},
        LoadCase{"TestWithoutLineEnd", Place::File, "TEST", With(Defaults(), 0, "TEST")},
        LoadCase{"EmptyQuotedValue", Place::File, "\"\"\r\n\"1200\"\r\n",
                 With(Defaults(), 1, "1200")},
        LoadCase{"EmptyLineAmongValues", Place::File, "\"A\"\r\n\r\n\"900\"\r\n",
                 With(With(Defaults(), 0, "A"), 2, "900")},
        LoadCase{"SpaceIsAValue", Place::File, "\" \"\r\n", With(Defaults(), 0, " ")},
        LoadCase{"UnquotedTabsAndTrailingSpaces", Place::File,
                 "  no\tcall  \r\n\t12\t00 \r\n",
                 With(With(Defaults(), 0, "nocall  "), 1, "1200 ")},
        LoadCase{"CommaShiftsValues", Place::File,
                 "nocall, test\r\n\"1000\"\r\n\"1100\"\r\n\"1000\"\r\n\"100\"\r\n\"0\"\r\n",
                 Settings{"nocall", "test", "1000", "1100", "1000", "100"}},
        LoadCase{"QuotedLfOnly", Place::File,
                 "\"K1ABC\"\n\"700\"\n\"800\"\n\"2000\"\n\"50\"\n\"3\"\n",
                 Settings{"K1ABC", "700", "800", "2000", "50", "3"}},
        LoadCase{"UnquotedLfOnlyRunTogether", Place::File, "K1ABC\n700\n800\n",
                 With(Defaults(), 0, "K1ABC700800")},
        LoadCase{"EndMarkStopsReading", Place::File, "\"K1ABC\"\r\n\x1A\"700\"\r\n\"800\"\r\n",
                 With(Defaults(), 0, "K1ABC")},
        LoadCase{"EndMarkEndsUnquotedValue", Place::File, "AB\x1A" "CD\r\n",
                 With(Defaults(), 0, "AB")},
        LoadCase{"QuotedKeepsEveryByte", Place::File, "\"a,b\r\nc\td\x1A\"\r\n\"7\"\r\n",
                 With(With(Defaults(), 0, "a,b\r\nc\td\x1A"), 1, "7")},
        LoadCase{"QuoteClosedOnNextLine", Place::File, "\"K1ABC\r\n\"",
                 With(Defaults(), 0, "K1ABC\r\n")},
        LoadCase{"QuoteNeverClosedToEnd", Place::File, "\"K1 ABC", With(Defaults(), 0, "K1 ABC")},
        LoadCase{"JunkAfterClosingQuote", Place::File, "\"A\" \t\n x\r\n\"9\"\r\n",
                 With(With(With(Defaults(), 0, "A"), 1, "x"), 2, "9")},
        // Only spaces are skipped before a value: after a tab the quotes are
        // ordinary bytes.
        LoadCase{"TabBeforeQuote", Place::File, "\t\"A\"\r\n", With(Defaults(), 0, "\"A\""), true},
        LoadCase{"QuotedThenComma", Place::File, "  \"A\" ,\"B\"\r\n",
                 With(With(Defaults(), 0, "A"), 1, "B")},
        LoadCase{"SecondCrIsAnEmptyValue", Place::File, "\"A\"\r\r\n\"B\"\r\n",
                 With(With(Defaults(), 0, "A"), 2, "B")},
        // Without an opening quote, quotes are ordinary bytes of the value.
        LoadCase{"QuoteInsideUnquoted", Place::File, "A\"B\"\r\n", With(Defaults(), 0, "A\"B\""), true}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(SettingsFileContent, DefaultFileIsSeventeenLinesOf352Bytes) {
  std::string content = SettingsFileContent(Defaults());
  EXPECT_EQ(content, DEFAULT_FILE);
  EXPECT_EQ(content.size(), 352u);
  EXPECT_EQ(content.substr(0, 10), std::string("\"nocall\"\r\n"));
  std::size_t lines = 0;
  for (std::size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2)) {
    ++lines;
  }
  EXPECT_EQ(lines, 17u);
  EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
}

TEST(SettingsFileContent, FixedBlockIs306BytesAndValuesAreNotEscaped) {
  Settings s{"a\"b", "", "x", "", "y", ""};
  std::string content = SettingsFileContent(s);
  EXPECT_EQ(content.size(), 306u + (3 + 4) + 4 + (1 + 4) + 4 + (1 + 4) + 4);
  EXPECT_EQ(content.substr(0, 7), "\"a\"b\"\r\n");
  EXPECT_EQ(content.substr(content.size() - 306), DEFAULT_FILE.substr(DEFAULT_FILE.size() - 306));
}

TEST(SettingsRoundTrip, OwnFileReadsBackExactly) {
  MemoryFiles files;
  Settings written{"K1ABC de, \tx\r\ny\x1A", "700.25", "  850", "60000", "80", "12"};
  SaveSettings(written, {}, files);
  Settings read;
  LoadSettings(read, files);
  EXPECT_EQ(Values(read), Values(written));
}

TEST(SettingsRoundTrip, DoubleQuoteInValueDoesNotReadBackTheSame) {
  const std::string written = SettingsFileContent(With(Defaults(), 0, "A\"B"));
  MemoryFiles files;
  files.files[SETTINGS_FILE_NAME] = written;
  Settings read;
  LoadSettings(read, files);
  // The quote closes the value early; the rest of the line becomes the next.
  EXPECT_EQ(read.Callsign, "A");
  EXPECT_EQ(read.LowFrequency, "B\"");
  EXPECT_EQ(read.HighFrequency, "1000");
}

// So a file holding such a value is left as it is, with one line that names
// the value, whichever it is; nothing is even tried.
TEST(SettingsRoundTrip, ValueWithADoubleQuoteKeepsTheFileAndIsNamed) {
  const char* names[] = {"Callsign", "LowFrequency", "HighFrequency", "IdInterval", "DotLength", "ComportNumber"};
  for (int field = 0; field < 6; ++field) {
    SCOPED_TRACE(names[field]);
    MemoryFiles files;
    files.files[SETTINGS_FILE_NAME] = "user's file";
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    // The same quote in a later value too: the first one is named.
    settings = With(With(settings, field, "12\"34"), 5, "\"");
    SaveSettings(settings, state, files);
    EXPECT_EQ(files.files[SETTINGS_FILE_NAME], "user's file");
    EXPECT_TRUE(files.replaces.empty());
    ASSERT_EQ(files.reports.size(), 1u);
    EXPECT_EQ(files.reports[0], std::string("sonvex_prefs.set left as it was: ") + names[field] +
                                    " holds a double quote, which would end the value early at the next start");
  }
}

// Line ends, NUL and the end-of-file mark inside quotes read back exactly,
// so they are written.
TEST(SettingsRoundTrip, OtherBytesAreWritten) {
  MemoryFiles files;
  Settings settings{"a\r\nb", "\n1000", "1100\r", std::string("10\0" "00", 5), "\x1A" "100", ",0"};
  SaveSettings(settings, {}, files);
  EXPECT_TRUE(files.reports.empty());
  EXPECT_EQ(files.files[SETTINGS_FILE_NAME], SettingsFileContent(settings));
}

// Only the file that was read is written; another one at its name since, or
// one that has appeared where there was none, is left with one line.
TEST(SettingsWithMemoryFiles, FileThatIsNoLongerTheOneReadIsLeftAlone) {
  for (bool fileAtStart : {true, false}) {
    SCOPED_TRACE(fileAtStart);
    MemoryFiles files;
    if (fileAtStart) files.files[SETTINGS_FILE_NAME] = DEFAULT_FILE;
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    files.PutNewFile(SETTINGS_FILE_NAME, "edited");
    SaveSettings(settings, state, files);
    EXPECT_EQ(files.files[SETTINGS_FILE_NAME], "edited");
    ASSERT_EQ(files.reports.size(), 1u);
    EXPECT_EQ(files.reports[0].rfind("sonvex_prefs.set not written: ", 0), 0u) << files.reports[0];
  }
}

// An edit saved into the same file while the program runs is overwritten at
// exit, as always.
TEST(SettingsWithMemoryFiles, SameFileEditedInPlaceIsRewritten) {
  MemoryFiles files;
  files.files[SETTINGS_FILE_NAME] = DEFAULT_FILE;
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files);
  files.files[SETTINGS_FILE_NAME] = "edited";
  SaveSettings(settings, state, files);
  EXPECT_EQ(files.files[SETTINGS_FILE_NAME], DEFAULT_FILE);
  EXPECT_TRUE(files.reports.empty());
}

TEST(SettingsWithMemoryFiles, FileIsOpenOnlyWhileLoading) {
  MemoryFiles files;
  files.files[SETTINGS_FILE_NAME] = DEFAULT_FILE;
  Settings settings;
  LoadSettings(settings, files);
  EXPECT_EQ(files.OpenCalls(), 1);
  EXPECT_EQ(files.OpenSources(), 0);
  EXPECT_TRUE(files.replaces.empty());  // loading never creates the file
}

TEST(SettingsWithMemoryFiles, MissingFileIsNotCreatedByLoading) {
  MemoryFiles files;
  Settings settings;
  LoadSettings(settings, files);
  EXPECT_EQ(Values(settings), Values(Defaults()));
  EXPECT_TRUE(files.files.empty());
}

TEST(SettingsWithMemoryFiles, HeldOrReadOnlyOrFailingFileIsLeftAlone) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    MemoryFiles files;
    files.files[SETTINGS_FILE_NAME] = "TEST";
    if (way == 0) files.heldElsewhere.insert(SETTINGS_FILE_NAME);
    if (way == 1) files.readOnly.insert(SETTINGS_FILE_NAME);
    if (way == 2) files.failNextReplace = true;
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    files.heldElsewhere.clear();  // let go before the exit: still not replaced
    SaveSettings(settings, state, files);
    EXPECT_EQ(files.files[SETTINGS_FILE_NAME], "TEST");
    // A file held at start is not even tried.
    ASSERT_EQ(files.replaces.size(), way == 0 ? 0u : 1u);
    if (way != 0) {
      EXPECT_FALSE(files.replaces[0].replaced);
      // A write that failed is told in one line.
      ASSERT_EQ(files.reports.size(), 1u);
      EXPECT_EQ(files.reports[0], way == 1 ? "sonvex_prefs.set not written: Permission denied"
                                           : "sonvex_prefs.set not written: Input/output error");
    } else {
      EXPECT_TRUE(files.reports.empty());
    }
  }
}

// A read error part way is no reading: every value takes its default and
// the file is kept, wherever the error comes.
TEST(SettingsWithMemoryFiles, ReadErrorGivesTheDefaultsAndKeepsTheFile) {
  const std::string user = "\"K1ABC\"\r\n\"700\"\r\n\"800\"\r\n\"2000\"\r\n\"50\"\r\n\"3\"\r\n";
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{12}, user.size() - 6, user.size() - 1}) {
    SCOPED_TRACE(at);
    MemoryFiles files;
    files.files[SETTINGS_FILE_NAME] = user;
    files.readErrorAt[SETTINGS_FILE_NAME] = at;
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    EXPECT_EQ(Values(settings), Values(Defaults()));
    EXPECT_TRUE(state.keepAtExit);
    SaveSettings(settings, state, files);
    EXPECT_TRUE(files.replaces.empty());
    EXPECT_EQ(files.files[SETTINGS_FILE_NAME], user);
  }
}

TEST(SettingsWithMemoryFiles, MissingFileIsCreatedAtExit) {
  MemoryFiles files;
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files);
  EXPECT_FALSE(state.keepAtExit);
  SaveSettings(settings, state, files);
  EXPECT_EQ(files.files[SETTINGS_FILE_NAME], DEFAULT_FILE);
}

TEST(SettingsWithMemoryFiles, LoadingStartsFromEmptyValues) {
  MemoryFiles files;
  files.files[SETTINGS_FILE_NAME] = "\"K1ABC\"\r\n";
  Settings settings{"old", "old", "old", "old", "old", "old"};
  LoadSettings(settings, files);
  EXPECT_EQ(Values(settings), Values(With(Defaults(), 0, "K1ABC")));
}

// ReadField leaves the source at the start of the following value.
TEST(ReadField, LeavesPositionAtNextValue) {
  struct Case {
    const char* bytes;
    std::string value;
    std::size_t position;
  };
  const Case cases[] = {
      {"\"A\"\r\nB", "A", 5},    {"\"A\"\rB", "A", 4},  {"\"A\"\n\nB", "A", 5},
      {"\"A\"\n\n\r\n", "A", 7}, {"A,B", "A", 2},       {"A\r\n\nB", "A", 3},
      {"  \x1A", "", 2},         {"", "", 0},           {"\"A\"\t\x1A", "A", 4},
      {",", "", 1},              {"\r", "", 1},         {"\"A\"x", "A", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    MemoryByteSource source(c.bytes);
    EXPECT_EQ(ReadField(source), c.value);
    EXPECT_EQ(source.Position(), c.position);
  }
}

TEST(ReadField, LongValueHasNoLimit) {
  std::string big(100000, 'x');
  std::string quotedBytes = "\"" + big + "\"";
  MemoryByteSource quoted(quotedBytes);
  EXPECT_EQ(ReadField(quoted), big);
  std::string unquotedBytes = big + "\r\n";
  MemoryByteSource unquoted(unquotedBytes);
  EXPECT_EQ(ReadField(unquoted), big);
}

}  // namespace
}  // namespace sonvex

namespace sonvex {
namespace {

using namespace std::string_literals;

// ---- hostile files through two starts and exits of the real file layer ----

enum class After { Unchanged, Rewritten, Either };

struct HostileCase {
  const char* name;
  std::string content;
  After after;
  // The value named by the one line when the file is kept; none expected
  // when empty.
  const char* named;
  // This many bytes of 'x' before `content`, made only when the case runs.
  std::size_t longLine = 0;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

// One start and exit of the program's settings over the real files; gives
// the lines reported.
std::string StartAndExit() {
  testing::CapturedLines reports;
  PosixFiles files(reports.file());
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files);
  SaveSettings(settings, state, files);
  return reports.Text();
}

class HostileFile : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    cwd_.emplace(folder_.path());
    ASSERT_TRUE(cwd_->ok());
  }
  TempFolder folder_;
  std::optional<WorkingDirectory> cwd_;
};

// Each file is kept as it is, or the first exit writes a form that every
// later start reads and writes back unchanged.
TEST_P(HostileFile, IsKeptOrReachesAFixedPointInOneStart) {
  const HostileCase& c = GetParam();
  const std::string content = std::string(c.longLine, 'x') + c.content;
  ASSERT_TRUE(WriteFile(SETTINGS_FILE_NAME, content));
  const std::string firstLines = StartAndExit();
  const std::optional<std::string> first = ReadWholeFile(SETTINGS_FILE_NAME);
  const std::string secondLines = StartAndExit();
  const std::optional<std::string> second = ReadWholeFile(SETTINGS_FILE_NAME);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first == second) << "the file changed again at the second exit";
  if (c.after == After::Unchanged) {
    EXPECT_TRUE(first == content) << "the file was rewritten";
  }
  if (c.after == After::Rewritten) {
    EXPECT_FALSE(first == content) << "the file was kept";
  }
  if (*c.named != '\0') {
    EXPECT_EQ(firstLines, "sonvex: sonvex_prefs.set left as it was: "s + c.named +
                              " holds a double quote, which would end the value early at the next start\n");
  } else if (c.after != After::Either) {
    EXPECT_EQ(firstLines, "");
  }
  EXPECT_EQ(secondLines, firstLines);
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{SETTINGS_FILE_NAME});
}

const std::string REST = DEFAULT_FILE.substr(10);  // every line after the first

std::string Junk(bool withQuotes) {
  std::string bytes;
  std::uint32_t x = 12345;
  while (bytes.size() < 3000) {
    x = x * 1103515245u + 12345u;
    char b = static_cast<char>(x >> 24);
    if (withQuotes || b != '"') bytes += b;
  }
  return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileFile,
    ::testing::Values(
        HostileCase{"DefaultFile", DEFAULT_FILE, After::Unchanged, ""},
        HostileCase{"UserFile",
                    "\"DL1ABC\"\r\n\"1200\"\r\n\"1300\"\r\n\"8000\"\r\n\"60\"\r\n\"/dev/sonvex-test-tty\"\r\n" +
                        DEFAULT_FILE.substr(DEFAULT_FILE.size() - 306),
                    After::Unchanged, ""},
        HostileCase{"MissingClosingQuote",
                    "\"DL1ABC\"\r\n\"1200\r\n\"1300\"\r\n\"8000\"\r\n\"60\"\r\n\"/dev/pts/9\"\r\n", After::Unchanged,
                    "HighFrequency"},
        HostileCase{"QuoteInsideAQuotedValue", "\"DL\"1ABC\"\r\n" + REST, After::Unchanged, "LowFrequency"},
        HostileCase{"ByteOrderMark", "\xEF\xBB\xBF" + DEFAULT_FILE, After::Unchanged, "Callsign"},
        HostileCase{"CrInsideAValue", "\"DL1\rABC\"\r\n" + REST, After::Unchanged, ""},
        HostileCase{"LfInsideAValue", "\"DL1\nABC\"\r\n" + REST, After::Unchanged, ""},
        HostileCase{"NulInsideAValue", "\"DL1\0ABC\"\r\n"s + REST, After::Unchanged, ""},
        HostileCase{"QuotedLfOnlyLines", "\"K1ABC\"\n\"700\"\n\"800\"\n\"2000\"\n\"50\"\n\"3\"\n", After::Rewritten,
                    ""},
        HostileCase{"UnquotedLfOnlyLines", "K1ABC\n700\n800\n2000\n50\n3\n", After::Rewritten, ""},
        // The shift happens once, at the first read; what was read is written.
        HostileCase{"TwoQuotedHalves", "\"A\"\"B\"\r\n" + REST, After::Rewritten, ""},
        HostileCase{"CommaInUnquoted", "nocall, test\r\n" + REST, After::Rewritten, ""},
        HostileCase{"EndMarkFirst", "\x1A" + DEFAULT_FILE, After::Rewritten, ""},
        HostileCase{"JunkWithoutQuotes", Junk(false), After::Rewritten, ""},
        HostileCase{"Junk", Junk(true), After::Either, ""},
        HostileCase{"FiftyMegabyteLine", "\r\n", After::Rewritten, "", 50u << 20},
        HostileCase{"FiftyMegabyteLineWithAQuote", "\"\r\n", After::Unchanged, "Callsign", 50u << 20}),
    [](const ::testing::TestParamInfo<HostileCase>& p) { return std::string(p.param.name); });

TEST(SettingsOnDisk, WellFormedDefaultFileIsThe352BytesUnchanged) {
  TempFolder folder;
  ASSERT_TRUE(folder.ok());
  WorkingDirectory cwd(folder.path());
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(StartAndExit(), "");  // no file: made
  EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), DEFAULT_FILE);
  EXPECT_EQ(StartAndExit(), "");
  EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), DEFAULT_FILE);
  EXPECT_EQ(DEFAULT_FILE.size(), 352u);
}

}  // namespace
}  // namespace sonvex
