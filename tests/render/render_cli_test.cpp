// sonvex-render as a user runs it: what it writes, prints and leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings_file.h"
#include "support/posix_test_support.h"

namespace sonvex {
namespace {

using testing::FolderEntries;
using testing::ReadWholeFile;
using testing::TempFolder;

// Samples per second. The sound is mono, so this is also the number of frames in one second, 44100
// bytes of data.
constexpr int RATE = 22050;

struct Result {
  // Stays -1 until the run has ended; no exit status has that value.
  int code = -1;
  std::string out, err;
  // A final newline adds no empty line, and text after the last newline counts as a line: "a\nb\n"
  // and "a\nb" both give two. Tests for one-line errors rely on this count.
  std::vector<std::string> ErrLines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(err.substr(start, nl - start));
    if (start < err.size()) lines.push_back(err.substr(start));
    return lines;
  }
};

// Runs the renderer in `folder`, its output captured beside the test's files.
// The unprivileged user runs a copy, since the build folder may be closed to it.
// A `sizeLimit` in bytes is the file size limit it runs under.
Result RunRender(const std::vector<std::string>& args, const std::string& folder, bool unprivileged = false,
                 rlim_t sizeLimit = RLIM_INFINITY) {
  // Kept apart from `folder`, whose complete contents the tests compare after a run.
  TempFolder capture;
  std::string binary = SONVEX_RENDER_BINARY;
  if (unprivileged) {
    const std::string copy = capture / "sonvex-render";
    std::filesystem::copy_file(binary, copy);
    ::chmod(copy.c_str(), 0755);
    binary = copy;
  }
  // Opened before the user changes, so the unprivileged child can write to files it could not open
  // itself. Files, unlike pipes, also cannot fill up and block a long timeline. The dup2 copies
  // lose O_CLOEXEC and stay open in the renderer.
  const int out = ::open((capture / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = ::open((capture / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto body = [&]() -> int {
    // Relative paths in `args` are meant from here. The path of the binary is also looked up after
    // this step, so it has to be absolute.
    if (::chdir(folder.c_str()) != 0) return 126;
    const struct rlimit limit {sizeLimit, sizeLimit};
    // The limit holds for the captured output as well, so it must leave room for the error line.
    if (sizeLimit != RLIM_INFINITY && ::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 126;
    // An empty input keeps the renderer from reading the terminal of whoever runs the tests.
    const int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // The first argument is the program itself. The pointers lead into `binary` and `args`, which
    // both live until execv replaces the process.
    std::vector<char*> argv{binary.data()};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    // Reached only if execv failed. 126 and 127 are told apart from 0, 1 and 2, the codes the
    // tests expect.
    return 127;
  };
  Result r;
  r.code = unprivileged ? testing::RunAsUnprivileged(body) : testing::RunInChild(body);
  ::close(out);
  ::close(err);
  r.out = ReadWholeFile(capture / "out").value_or("");
  r.err = ReadWholeFile(capture / "err").value_or("");
  return r;
}

// Returns standard output only, so callers add 2>&1 to see a tool's errors. Final newlines are cut
// as the shell's own substitution does; a command that cannot be started gives an empty text.
std::string Shell(const std::string& command) {
  std::string text;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) text += buf;
    ::pclose(p);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// "command -v" prints something only for a command it finds.
bool Have(const std::string& tool) { return !Shell("command -v " + tool + " 2>/dev/null").empty(); }

// A file written is a standard WAV: the header byte for byte, the size, and
// what soxi (and ffprobe, where installed) read from it.
void ExpectWav(const std::string& path, std::int64_t frames) {
  // An ASSERT in here leaves this helper only; the calling test goes on, marked as failed.
  const std::optional<std::string> bytes = ReadWholeFile(path);
  ASSERT_TRUE(bytes) << path;
  // 44 header bytes and 2 per frame: 33075 frames make 66194 bytes.
  ASSERT_EQ(static_cast<std::int64_t>(bytes->size()), 44 + 2 * frames);
  // The lowest `n` bytes of the value, lowest first: 22050 is 0x5622 and becomes 22 56 00 00.
  auto le = [](std::uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
  };
  // The size fields are 32 bits wide. The RIFF size leaves out its own first 8 bytes, hence 36 and
  // not 44 is added to it.
  const auto data = static_cast<std::uint32_t>(2 * frames);
  // RIFF size, then fmt: PCM, 1 channel, 22050 Hz, 44100 bytes/s, 2-byte frames, 16 bits.
  const std::string header = "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
                             le(22050, 4) + le(44100, 4) + le(2, 2) + le(16, 2) + "data" + le(data, 4);
  EXPECT_EQ(bytes->substr(0, 44), header);
  // Without soxi the check fails instead of being skipped; ffprobe is optional.
  ASSERT_TRUE(Have("soxi")) << "soxi (package sox) is needed";
  EXPECT_EQ(Shell("soxi -s '" + path + "' 2>&1"), std::to_string(frames));
  EXPECT_EQ(Shell("soxi -r '" + path + "' 2>&1"), "22050");
  EXPECT_EQ(Shell("soxi -c '" + path + "' 2>&1"), "1");
  EXPECT_EQ(Shell("soxi -b '" + path + "' 2>&1"), "16");
  EXPECT_EQ(Shell("soxi -e '" + path + "' 2>&1"), "Signed Integer PCM");
  if (Have("ffprobe")) {
    EXPECT_EQ(Shell("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts -of "
                    "csv=p=0 '" + path + "' 2>&1"),
              "pcm_s16le,22050,1," + std::to_string(frames));
  }
}

void WriteSettings(const std::string& path, const std::string& dotLength) {
  // Only the dot length varies, so differences between the callers' timelines come from it alone.
  ASSERT_TRUE(testing::WriteFile(path, SettingsFileContent(Settings{"nocall", "1000", "1100", "1000", dotLength, "0"})));
}

// Without a newline find gives npos and the whole text is returned.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(RenderCommand, TimelineForTheDefaultsStartsWithTheFirstMark) {
  TempFolder dir;
  // Unit 2 begins 200 ms after the click. The returns are 64 / 22050 s = 2.902494 ms apart, and
  // number 68, at 200.272 ms, is the first past that point; 48 buffers later gives 116.
  const Result r = RunRender({"--out", "id.wav", "--cwid", "--timeline", "--seconds", "1.5"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Buffer 116 (7424 frames) is the first mark: 116 x 64 / 22050 s.
  EXPECT_EQ(FirstLine(r.out), "336.689 mark");
  // The N's dash (104 buffers), gap (34), dot (35), then the gap before the O.
  const std::string start = "336.689 mark\n638.549 carrier\n737.234 mark\n838.821 carrier\n";
  // The dash lasts 104 x 2.902494 = 301.859 ms, which leads from 336.689 to 638.549. Only the
  // beginning is compared, as the rest of the call follows it.
  EXPECT_EQ(r.out.substr(0, start.size()), start);
  // The complete list shows that no temporary file stays beside the output.
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"id.wav"});
  ExpectWav(dir / "id.wav", 33075);
}

TEST(RenderCommand, CwidAtMovesTheClickToTheNanosecond) {
  TempFolder dir;
  // At 0 it is --cwid, byte for byte.
  Result r = RunRender({"--out", "cwid.wav", "--cwid", "--seconds", "1.5"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  r = RunRender({"--out", "at0.wav", "--cwid-at", "0", "--seconds", "1.5"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // Two files that cannot be read would compare equal too; the exit codes checked above rule that
  // out.
  EXPECT_EQ(ReadWholeFile(dir / "at0.wav"), ReadWholeFile(dir / "cwid.wav"));

  // The time stays text so that its parsing is tested as well. It rounds to the nearest
  // nanosecond: 1001.6326536 becomes 1001.632654 and 1001.6326534 becomes 1001.632653. That single
  // nanosecond moves the mark by a whole buffer, 2.902 ms.
  struct Case { const char* at; const char* firstLine; };
  // Unit 2 from click + 200 ms on; the first return after that fills the
  // buffer 48 later. Clicked at 1000 ms: return 413 comes at 1201.632653061
  // ms, the first after 1200, and fills buffer 461, at 1338.050 ms. Clicked
  // at 1001.632654 ms the tick falls at that return's moment (rounded up to
  // the nanosecond) and the return goes first: buffer 462, at 1340.952 ms.
  for (Case c : {Case{"1000", "1338.050 mark"}, Case{"1001.632654", "1340.952 mark"},
                 Case{"1001.632653", "1338.050 mark"}, Case{"1.001632653e3", "1338.050 mark"},
                 Case{"1001.6326536", "1340.952 mark"}, Case{"1001.6326534", "1338.050 mark"}}) {
    r = RunRender({"--out", "a.wav", "--cwid-at", c.at, "--timeline", "--seconds", "2"}, dir.path());
    ASSERT_EQ(r.code, 0) << c.at << ": " << r.err;
    EXPECT_EQ(FirstLine(r.out), c.firstLine) << c.at;
  }
  // Every row writes the same name, so this is the file of the last one, which also shows that
  // replacing an earlier output works.
  ExpectWav(dir / "a.wav", 2 * RATE);
  // Within the render but too late to be heard in it: no timeline, the carrier.
  r = RunRender({"--out", "late.wav", "--cwid-at", "1999.5", "--timeline", "--seconds", "2"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(RenderCommand, DefaultsAreTenSecondsOfCarrierWithNoTimeline) {
  TempFolder dir;
  // The output is named in the joined form with "=", and --timeline prints nothing without a
  // click.
  const Result r = RunRender({"--timeline", "--out=tone.wav"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  ExpectWav(dir / "tone.wav", 10 * RATE);
}

TEST(RenderCommand, SecondsRoundToTheNearestWholeSampleAndAtLeastOne) {
  // Seconds times 22050, rounded: 0.00006 gives 1.323 and so 1, 0.00007 gives 1.5435 and so 2. The
  // half in .25 (5512.5) goes up to 5513, and 1e-9, which would round to 0, is raised to 1.
  struct Case { const char* seconds; std::int64_t frames; };
  for (Case c : {Case{"0.5", 11025}, Case{"2", 44100}, Case{"1e-1", 2205}, Case{"0.0001", 2},
                 Case{"0.00006", 1}, Case{"0.00007", 2}, Case{"1e-9", 1}, Case{".25", 5513}}) {
    TempFolder dir;
    const Result r = RunRender({"--out", "a.wav", "--seconds", c.seconds, "--cwid"}, dir.path());
    ASSERT_EQ(r.code, 0) << c.seconds << ": " << r.err;
    ExpectWav(dir / "a.wav", c.frames);
  }
}

TEST(RenderCommand, BadArgumentsGetOneLineNamingThemAndExitCode2) {
  // `named` is the option or the quoted value that the error line must contain.
  struct Case { std::vector<std::string> args; std::string named; };
  // Several rows are texts that strtod would take, such as inf, nan and 0x10. 100000 seconds would
  // need 4410000000 data bytes, more than a 32-bit size holds. A click must come before the end of
  // the render: 10000 ms is exactly the end of the default ten seconds. The comparison uses the
  // rounded time, so 1999.9999996 counts as 2000.000 and is refused. --cwid and --cwid-at exclude
  // each other in either order.
  const std::vector<Case> cases = {
      {{}, "--out"},
      {{"--cwid"}, "--out"},
      {{"--out"}, "--out"},
      {{"--out="}, "--out"},
      {{"--out", "a.wav", "--out", "b.wav"}, "--out"},
      {{"--out", "a.wav", "--seconds"}, "--seconds"},
      {{"--out", "a.wav", "--seconds", "0"}, "'0'"},
      {{"--out", "a.wav", "--seconds", "-3"}, "'-3'"},
      {{"--out", "a.wav", "--seconds", "ten"}, "'ten'"},
      {{"--out", "a.wav", "--seconds", ""}, "''"},
      {{"--out", "a.wav", "--seconds", "inf"}, "'inf'"},
      {{"--out", "a.wav", "--seconds", "nan"}, "'nan'"},
      {{"--out", "a.wav", "--seconds", "0x10"}, "'0x10'"},
      {{"--out", "a.wav", "--seconds", "5s"}, "'5s'"},
      {{"--out", "a.wav", "--seconds", "100000"}, "'100000'"},
      {{"--out", "a.wav", "--seconds=1", "--seconds=2"}, "--seconds"},
      {{"--out", "a.wav", "--settings"}, "--settings"},
      {{"--out", "a.wav", "--cwid=yes"}, "--cwid"},
      {{"--out", "a.wav", "--cwid", "--cwid"}, "--cwid"},
      {{"--out", "a.wav", "--cwid-at"}, "--cwid-at"},
      {{"--out", "a.wav", "--cwid-at", ""}, "''"},
      {{"--out", "a.wav", "--cwid-at", "-5"}, "'-5'"},
      {{"--out", "a.wav", "--cwid-at", "soon"}, "'soon'"},
      {{"--out", "a.wav", "--cwid-at", "5ms"}, "'5ms'"},
      {{"--out", "a.wav", "--cwid-at", "inf"}, "'inf'"},
      {{"--out", "a.wav", "--cwid-at", "0x10"}, "'0x10'"},
      {{"--out", "a.wav", "--cwid-at", "1e4000"}, "'1e4000'"},
      {{"--out", "a.wav", "--cwid-at", "10000"}, "10000.000 ms"},
      {{"--out", "a.wav", "--seconds", "2", "--cwid-at", "1999.9999996"}, "2000.000 ms"},
      {{"--out", "a.wav", "--cwid-at=1", "--cwid-at=2"}, "--cwid-at"},
      {{"--out", "a.wav", "--cwid", "--cwid-at", "5"}, "--cwid-at"},
      {{"--out", "a.wav", "--cwid-at", "5", "--cwid"}, "--cwid-at"},
      {{"--out", "a.wav", "--loud"}, "--loud"},
      {{"--out", "a.wav", "-x"}, "-x"},
      {{"--out", "a.wav", "extra.wav"}, "extra.wav"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const Result r = RunRender(c.args, dir.path());
    std::string shown;
    // Brackets make an empty argument visible in a failure.
    for (const std::string& a : c.args) shown += " [" + a + "]";
    // 2 stands for a mistake in the arguments; files that cannot be read or written give 1.
    EXPECT_EQ(r.code, 2) << shown;
    ASSERT_EQ(r.ErrLines().size(), 1u) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << shown << ": " << r.err;
    // A search allowed to match only at position 0 is a test for the beginning of the text.
    EXPECT_EQ(r.err.rfind("sonvex-render: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << shown;
    // Arguments are judged before any output is made, so not even a temporary file may remain.
    EXPECT_TRUE(FolderEntries(dir.path()).empty()) << shown;
  }
}

// getopt_long would take "--cw" for "--cwid" and "--" as the end of the
// options: neither is an option here.
TEST(RenderCommand, OnlyWholeOptionNamesAreOptions) {
  // The blank that ends each `error` marks the end of the name: "--cw " would not match a message
  // about --cwid. It also shows that --ou is reported without its value and -xy as one option, not
  // as two letters.
  struct Case { std::vector<std::string> args; std::string error; };
  const std::vector<Case> cases = {
      {{"--out", "a.wav", "--cw"}, "unknown option --cw "},
      {{"--out", "a.wav", "--sec", "1"}, "unknown option --sec "},
      {{"--ou=a.wav"}, "unknown option --ou "},
      {{"--out", "a.wav", "--", "x"}, "unknown option -- "},
      {{"--out", "a.wav", "-xy"}, "unknown option -xy "},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    const Result r = RunRender(c.args, dir.path());
    EXPECT_EQ(r.code, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(FolderEntries(dir.path()).empty()) << c.error;
  }
}

TEST(RenderCommand, HelpAndVersion) {
  TempFolder dir;
  // --help and --version work without --out, which is otherwise required.
  Result r = RunRender({"--help"}, dir.path());
  EXPECT_EQ(r.code, 0);
  // Text that was asked for goes to standard output and leaves the error output empty.
  EXPECT_EQ(r.out.rfind("Usage: sonvex-render --out FILE.wav", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = RunRender({"--version"}, dir.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.rfind("sonvex-render ", 0), 0u) << r.out;
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(RenderCommand, AMissingSettingsFileNamedFailsWithExitCode1) {
  TempFolder dir;
  // A folder can be opened for reading and fails only when it is read, so this covers a different
  // step than the missing file.
  ASSERT_EQ(::mkdir((dir / "folder.set").c_str(), 0755), 0);
  struct Case { std::string file, reason; };
  for (const Case& c : {Case{"nothere.set", "No such file or directory"}, Case{"folder.set", "Is a directory"}}) {
    const Result r = RunRender({"--out", "a.wav", "--settings", c.file}, dir.path());
    EXPECT_EQ(r.code, 1) << c.file;
    EXPECT_EQ(r.err, "sonvex-render: cannot read settings " + c.file + ": " + c.reason + "\n");
    // Without its settings the render must leave no a.wav behind.
    EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"folder.set"});
  }
}

TEST(RenderCommand, SettingsComeFromTheNamedFileElseTheWorkingFolderAndAreNeverWritten) {
  TempFolder dir;
  // None in the folder: the defaults, and none is created.
  Result r = RunRender({"--out", "a.wav", "--cwid", "--timeline", "--seconds", "1"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(FirstLine(r.out), "336.689 mark");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"a.wav"});

  // The folder's own: unit 2 from 40 ms on, first filled by buffer 61.
  WriteSettings(dir / SETTINGS_FILE_NAME, "20");
  // Read-only, so that an attempt to write fails for an ordinary user. Root is not stopped by the
  // mode, which is why the content and the bits are compared at the end too.
  ASSERT_EQ(::chmod((dir / SETTINGS_FILE_NAME).c_str(), 0444), 0);
  const std::string before = *ReadWholeFile(dir / SETTINGS_FILE_NAME);
  r = RunRender({"--out", "a.wav", "--cwid", "--timeline", "--seconds", "1"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The dot length is 20 ms and unit 2 starts after two of them. Return 13, at 14 x 2.902494 =
  // 40.635 ms, is the first past 40, and 13 + 48 = 61.
  EXPECT_EQ(FirstLine(r.out), "177.052 mark");

  // A named one wins: unit 2 from 100 ms on, buffer 82.
  WriteSettings(dir / "other.set", "50");
  r = RunRender({"--out", "a.wav", "--cwid", "--timeline", "--seconds", "1", "--settings", "other.set"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  // The same sum for 50 ms: return 34, at 101.587 ms, is the first past 100, and 34 + 48 = 82.
  EXPECT_EQ(FirstLine(r.out), "238.005 mark");

  EXPECT_EQ(*ReadWholeFile(dir / SETTINGS_FILE_NAME), before);
  EXPECT_EQ(testing::PermissionBits(dir / SETTINGS_FILE_NAME), 0444u);
  // The order counts in this comparison, so the names stand as FolderEntries lists them.
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"a.wav", "other.set", SETTINGS_FILE_NAME}));
  ExpectWav(dir / "a.wav", RATE);
}

TEST(RenderCommand, AFolderAsOutputFailsAndLeavesNothing) {
  TempFolder dir;
  ASSERT_EQ(::mkdir((dir / "out").c_str(), 0755), 0);
  const Result r = RunRender({"--out", "out", "--cwid"}, dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sonvex-render: cannot write out: Is a directory\n");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"out"});
  // The folder is looked into as well, since a temporary file might have been put inside it.
  EXPECT_TRUE(FolderEntries(dir / "out").empty());
}

TEST(RenderCommand, AMissingFolderOrADeviceAsOutputFails) {
  TempFolder dir;
  // The folder is not created on the way: the list at the end must be empty.
  Result r = RunRender({"--out", "nowhere/a.wav"}, dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sonvex-render: cannot write nowhere/a.wav: No such file or directory\n");
  // Renaming over /dev/null would replace the device itself.
  r = RunRender({"--out", "/dev/null"}, dir.path());
  EXPECT_EQ(r.code, 1);
  // This reason is the program's own, not a system error text.
  EXPECT_EQ(r.err, "sonvex-render: cannot write /dev/null: not a regular file\n");
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

TEST(RenderCommand, AnUnwritableOutputFailsAndLeavesNothing) {
  TempFolder dir;
  // A folder this user may not write.
  ASSERT_EQ(::mkdir((dir / "ro").c_str(), 0555), 0);
  // Run as another user, because root may write here whatever the mode says.
  Result r = RunRender({"--out", "ro/a.wav", "--cwid"}, dir.path(), true);
  // If the user could not be changed, the run says nothing about permissions, so the test stops
  // here.
  ASSERT_NE(r.code, testing::DROP_FAILED);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sonvex-render: cannot write ro/a.wav: Permission denied\n");
  EXPECT_TRUE(FolderEntries(dir / "ro").empty());

  // A file this user may not write, in a folder it may: left as it was.
  ASSERT_EQ(::mkdir((dir / "rw").c_str(), 0755), 0);
  // The folder must belong to that user. Renaming asks only for the right to write the folder, so
  // a read-only file in it could be replaced; the renderer has to respect the file's own mode.
  ASSERT_TRUE(testing::GiveToUnprivileged(dir / "rw"));
  ASSERT_TRUE(testing::WriteFile(dir / "rw/a.wav", "keep", 0444));
  r = RunRender({"--out", "rw/a.wav"}, dir.path(), true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sonvex-render: cannot write rw/a.wav: Permission denied\n");
  EXPECT_EQ(FolderEntries(dir / "rw"), std::vector<std::string>{"a.wav"});
  EXPECT_EQ(ReadWholeFile(dir / "rw/a.wav"), "keep");
}

// Past the file size limit the write fails (EFBIG) and is told; SIGXFSZ does
// not end the render, so no temporary file is left and the old file stays.
TEST(RenderCommand, AFileSizeLimitFailsTheWriteAndLeavesTheOldFile) {
  TempFolder dir;
  // The old content is short and recognisable, so any part of a new file in its place would show.
  ASSERT_TRUE(testing::WriteFile(dir / "a.wav", "old", 0644));
  // One second needs 44 + 44100 bytes, far beyond the 4096 allowed, so the write fails part of the
  // way through.
  const Result r = RunRender({"--out", "a.wav", "--seconds", "1"}, dir.path(), false, 4096);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "sonvex-render: cannot write a.wav: File too large\n");
  EXPECT_EQ(FolderEntries(dir.path()), std::vector<std::string>{"a.wav"});
  EXPECT_EQ(ReadWholeFile(dir / "a.wav"), "old");
}

TEST(RenderCommand, AnExistingOutputIsReplacedWholeKeepingItsMode) {
  TempFolder dir;
  // 0640 differs from the usual 0644 of a new file, so a mode that was not carried over shows.
  ASSERT_TRUE(testing::WriteFile(dir / "a.wav", "old", 0640));
  // The output is named through a link. Renaming onto the link itself would replace it and leave
  // a.wav with its old content, which the last check would notice.
  ASSERT_EQ(::symlink("a.wav", (dir / "link.wav").c_str()), 0);
  const Result r = RunRender({"--out", "link.wav", "--seconds", "0.1"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testing::PermissionBits(dir / "a.wav"), 0640u);
  EXPECT_EQ(FolderEntries(dir.path()), (std::vector<std::string>{"a.wav", "link.wav"}));
  ExpectWav(dir / "a.wav", 2205);
}

TEST(RenderCommand, ATerminatedRenderLeavesNothing) {
  TempFolder dir;
  // Forked here because RunRender returns only after the renderer has ended, and this test has to
  // stop it midway.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    // The output is not needed, and this keeps it out of the test's own.
    const int none = ::open("/dev/null", O_RDWR);
    ::dup2(none, 1);
    ::dup2(none, 2);
    // Over a day of sound: far longer than the wait below.
    ::execl(SONVEX_RENDER_BINARY, SONVEX_RENDER_BINARY, "--out", "long.wav", "--cwid", "--seconds", "90000",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Wait until the render is under way: its temporary file exists.
  for (int i = 0; i < 500 && FolderEntries(dir.path()).empty(); ++i) ::usleep(10000);
  // Asserted because the next line takes the first entry.
  ASSERT_EQ(FolderEntries(dir.path()).size(), 1u);
  // The unfinished sound has a hidden name in the folder of the output, so long.wav itself does
  // not exist before the render is complete.
  EXPECT_EQ(FolderEntries(dir.path())[0].rfind(".long.wav.", 0), 0u);
  ::kill(pid, SIGTERM);
  int status = 0;
  // Waiting for the end comes before the last look at the folder, as the renderer may still be
  // removing its file.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The process must die of the signal and not exit with a code, so that its parent can see it was
  // terminated.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_TRUE(FolderEntries(dir.path()).empty());
}

}  // namespace
}  // namespace sonvex
