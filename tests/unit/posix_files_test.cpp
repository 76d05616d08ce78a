/*
 * Runs PosixFiles against the real file system: reading through a locked ByteSource, replacing a
 * file's content, and loading and saving settings on top of both. The tests work in a temporary
 * folder owned by the PosixFilesTest fixture, and many end by listing it, so that a leftover
 * temporary file shows up as an extra entry. Locks are provoked with a second open of the same
 * file, permission refusals by making the call in a child that runs as an unprivileged user, and
 * failing writes by a file size limit set in a child. The children report through small exit codes
 * that the parent checks.
 */
#include "platform/posix_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <string>

#include "posix_test_support.h"
#include "settings/settings_file.h"

namespace sonvex {
namespace {

using testing::DROP_FAILED;
using testing::FolderEntries;
using testing::GiveToUnprivileged;
using testing::PermissionBits;
using testing::ReadWholeFile;
using testing::RunAsUnprivileged;
using testing::RunInChild;
using testing::TempFolder;
using testing::WriteFile;

// Drains the source until Get goes negative. A read error ends the loop just as the end of the
// file does, so a caller that cares must ask ReadFailed. The byte stays an int until after the
// test, which keeps 0xFF apart from -1.
std::string ReadAll(ByteSource& source) {
  std::string out;
  for (int c = source.Get(); c >= 0; c = source.Get()) out += static_cast<char>(c);
  return out;
}

// Another holder of the file's lock (a second open file description).
class Holder {
 public:
  // flock belongs to the open file description, not to the process, so this separate open
  // conflicts with a lock PosixFiles holds even inside one process.
  explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Without LOCK_NB a test that probes a held file would wait on a lock its own thread holds.
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~Holder() {
    // Closing the descriptor also drops the lock; there is no separate unlock.
    if (fd_ >= 0) ::close(fd_);
  }
  // False covers both a failed open and a lock held elsewhere, so tests that need the hold assert
  // this first.
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// The probe's own lock ends on return, so a true result leaves the file free for the next step.
bool CanLock(const std::string& path) {
  Holder h(path);
  return h.locked();
}

class PosixFilesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a folder.
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  std::string Path(const std::string& name = "prefs.set") const { return folder_ / name; }

  TempFolder folder_;
  PosixFiles files_;
};

// ---- reading ----

TEST_F(PosixFilesTest, ReadsAllBytesAcrossBufferRefills) {
  std::string content;
  // Multiplying by 7 repeats every 256 bytes, so i / 256 shifts each block: i = 0 gives 0, while i
  // = 256 gives 1793, which is 1 as a byte. A block that is skipped or read twice therefore breaks
  // the comparison.
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7 + i / 256);
  ASSERT_TRUE(WriteFile(Path(), content));
  OpenedFile opened = files_.OpenForReading(Path());
  EXPECT_EQ(opened.outcome, ReadOutcome::Opened);
  std::unique_ptr<ByteSource>& source = opened.source;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Peek(), static_cast<unsigned char>(content[0]));
  EXPECT_EQ(source->Peek(), static_cast<unsigned char>(content[0]));  // Peek does not consume
  EXPECT_EQ(ReadAll(*source), content);
  // The end of the file stays at -1 on repeated calls and does not count as a read failure.
  EXPECT_EQ(source->Peek(), -1);
  EXPECT_EQ(source->Get(), -1);
  EXPECT_FALSE(source->ReadFailed());
}

TEST_F(PosixFilesTest, PeekAtBufferBoundaryRefills) {
  // With a buffer of 4096 bytes, the 4096 calls to Get empty it exactly, and the Peek that follows
  // has to fetch more before it can answer 'b'.
  std::string content(4096, 'a');
  content += "bc";
  ASSERT_TRUE(WriteFile(Path(), content));
  auto source = files_.OpenForReading(Path()).source;
  ASSERT_NE(source, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(source->Get(), 'a');
  EXPECT_EQ(source->Peek(), 'b');
  EXPECT_EQ(source->Get(), 'b');
  EXPECT_EQ(source->Get(), 'c');
  EXPECT_EQ(source->Get(), -1);
}

TEST_F(PosixFilesTest, SourceHoldsTheLockUntilDestroyed) {
  ASSERT_TRUE(WriteFile(Path(), "x"));
  auto source = files_.OpenForReading(Path()).source;
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(CanLock(Path()));
  // The same PosixFiles object is refused too, because its second open is a new file description.
  EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Unreadable);
  EXPECT_FALSE(files_.Replace(Path(), "new"));
  source.reset();
  EXPECT_TRUE(CanLock(Path()));
  // The source returned here is a temporary, so its lock is gone again at the end of the
  // statement.
  EXPECT_NE(files_.OpenForReading(Path()).source, nullptr);
}

// A file that is there but held is unreadable; what holds no file reads as
// missing.
TEST_F(PosixFilesTest, OnlyAnUnheldRegularFileOpens) {
  ASSERT_TRUE(WriteFile(Path("held"), "x"));
  Holder holder(Path("held"));
  ASSERT_TRUE(holder.locked());
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  // A plain blocking open of a FIFO waits for a writer, so an implementation that opens it that
  // way would hang here instead of failing.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", Path("device").c_str()), 0);
  ASSERT_EQ(::symlink("dir", Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  // The link names itself, so resolving it fails with ELOOP. That is a different error from the
  // "no such file" of a dangling link, and the table expects a different outcome for it.
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);

  // The two outcomes matter to the settings: in the tests below, a missing file leaves keepAtExit
  // false, while an unreadable one sets it and so protects the file from being overwritten.
  const struct {
    const char* name;
    ReadOutcome outcome;
  } cases[] = {
      {"missing", ReadOutcome::Missing},     {"held", ReadOutcome::Unreadable},
      {"dir", ReadOutcome::Missing},         {"fifo", ReadOutcome::Missing},
      {"device", ReadOutcome::Missing},      {"link-to-dir", ReadOutcome::Missing},
      {"dangling", ReadOutcome::Missing},    {"loop", ReadOutcome::Unreadable},
      {"", ReadOutcome::Missing},            {"missing/below", ReadOutcome::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedFile opened = files_.OpenForReading(Path(c.name));
    EXPECT_EQ(opened.outcome, c.outcome);
    EXPECT_EQ(opened.source, nullptr);
  }
}

TEST_F(PosixFilesTest, ReadsThroughASymlink) {
  ASSERT_TRUE(WriteFile(Path("target"), "abc"));
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  auto source = files_.OpenForReading(Path("link")).source;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(ReadAll(*source), "abc");
}

TEST_F(PosixFilesTest, ReadErrorEndsTheStreamAndIsReported) {
  // A regular file whose read fails: offset 0 of this process's memory is
  // never mapped, so read() reports EIO.
  auto source = files_.OpenForReading("/proc/self/mem").source;
  if (source == nullptr) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  // Opening must succeed without reporting a failure; the error belongs to the first read.
  EXPECT_FALSE(source->ReadFailed());
  EXPECT_EQ(source->Peek(), -1);
  EXPECT_EQ(source->Get(), -1);
  EXPECT_EQ(source->Get(), -1);
  // Get and Peek return the same -1 as at the end of a file, so this flag is what tells the two
  // apart.
  EXPECT_TRUE(source->ReadFailed());
}

TEST_F(PosixFilesTest, FileWithoutReadPermissionIsUnreadable) {
  // Neither mode lets the owner read. 0200 still lets the owner write, so write access must not be
  // taken for readability.
  for (mode_t mode : {0000, 0200}) {
    ASSERT_TRUE(WriteFile(Path(), "secret", mode));
    ASSERT_TRUE(GiveToUnprivileged(Path()));
    int code = RunAsUnprivileged([&] {
      PosixFiles files;
      return files.OpenForReading(Path()).outcome == ReadOutcome::Unreadable ? 0 : 1;
    });
    EXPECT_EQ(code, 0) << mode;
  }
}

// ---- replacing ----

TEST_F(PosixFilesTest, NewFileGetsContentAndUmaskBitsAndNoTemporaryIsLeft) {
  // A new file starts from 0666, and 0666 without the bits of 027 is 0640. The umask is
  // process-wide, so it is put back before the expectations run.
  mode_t old = ::umask(027);
  bool replaced = files_.Replace(Path(), "hello\r\n");
  ::umask(old);
  EXPECT_TRUE(replaced);
  EXPECT_EQ(ReadWholeFile(Path()), "hello\r\n");
  EXPECT_EQ(PermissionBits(Path()), 0640u);
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, RewriteReplacesWholeContentAndKeepsPermissionBits) {
  // Modes such as 0666 and 0751 hold bits that a usual umask of 022 would clear or that a new file
  // would not get, so the result has to come from the old file. The old content is 5000 bytes
  // against 5 new ones, which would expose a tail left behind.
  for (mode_t mode : {0600u, 0604u, 0640u, 0666u, 0751u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(WriteFile(Path(), std::string(5000, 'o'), mode));
    EXPECT_TRUE(files_.Replace(Path(), "short"));
    EXPECT_EQ(ReadWholeFile(Path()), "short");
    EXPECT_EQ(PermissionBits(Path()), mode);
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
  }
}

TEST_F(PosixFilesTest, RootKeepsTheOwnerOfAUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(WriteFile(Path(), "old"));
  ASSERT_TRUE(GiveToUnprivileged(Path()));
  // A file newly created by root belongs to root, so the old owner and group have to be carried
  // over.
  EXPECT_TRUE(files_.Replace(Path(), "new"));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::NOBODY);
  EXPECT_EQ(st.st_gid, testing::NOBODY);
}

TEST_F(PosixFilesTest, EmptyContentMakesAnEmptyFile) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  EXPECT_TRUE(files_.Replace(Path(), ""));
  EXPECT_EQ(ReadWholeFile(Path()), "");
}

TEST_F(PosixFilesTest, SymlinkedFileIsReplacedAndTheLinkStays) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(Path("real/prefs.set"), "old", 0640));
  // A relative target is resolved from the link's own folder, not from the working directory.
  ASSERT_EQ(::symlink("real/prefs.set", Path("hop").c_str()), 0);
  ASSERT_EQ(::symlink(Path("hop").c_str(), Path("link").c_str()), 0);  // absolute, two hops

  EXPECT_TRUE(files_.Replace(Path("link"), "new"));
  struct stat st {};
  // lstat looks at the link itself. A rename onto the link's path would have turned it into a
  // regular file.
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(Path("hop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(Path("real/prefs.set")), "new");
  EXPECT_EQ(PermissionBits(Path("real/prefs.set")), 0640u);
  // A temporary file left beside the real target would show up here, not in the top folder.
  EXPECT_EQ(FolderEntries(Path("real")), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, DanglingSymlinkCreatesItsTarget) {
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  EXPECT_TRUE(files_.Replace(Path("link"), "new"));
  EXPECT_EQ(ReadWholeFile(Path("target")), "new");
  struct stat st {};
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(PosixFilesTest, SymlinkLoopIsRefused) {
  ASSERT_EQ(::symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", Path("b").c_str()), 0);
  // The two links point at each other, so following them has to end in a refusal rather than go
  // on.
  EXPECT_FALSE(files_.Replace(Path("a"), "new"));
  EXPECT_EQ(FolderEntries(folder_.path()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PosixFilesTest, HeldFileIsLeftAlone) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  Holder holder(Path());
  ASSERT_TRUE(holder.locked());
  EXPECT_FALSE(files_.Replace(Path(), "new"));
  EXPECT_EQ(ReadWholeFile(Path()), "old");
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, HeldByAnotherProcessIsLeftAlone) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  // The child reports on ready that it has tried the lock, then waits on release until the parent
  // has made its attempts.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, so this destructor does not run; the kernel drops the lock
    // when it closes the descriptors.
    Holder holder(Path());
    char c = holder.locked() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has reported, so that Replace below does not run before the lock is
  // taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_FALSE(files_.Replace(Path(), "new"));
  EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Unreadable);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(ReadWholeFile(Path()), "old");
  EXPECT_TRUE(files_.Replace(Path(), "new"));  // the hold ended with the process
}

TEST_F(PosixFilesTest, NonRegularFilesAreNotReplaced) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_FALSE(files_.Replace(Path("dir"), "new"));
  EXPECT_FALSE(files_.Replace(Path("fifo"), "new"));
  // The parent folder does not exist, and the listing below shows that it is not created either.
  EXPECT_FALSE(files_.Replace(Path("no-folder/prefs.set"), "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(FolderEntries(folder_.path()), (std::vector<std::string>{"dir", "fifo"}));
}

// ---- refusals that need an ordinary user (root may write anything) ----

struct RefusalCase {
  // Also becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
  // underscores.
  const char* name;
  bool fileExists;
  // Has no effect when fileExists is false.
  mode_t fileMode;
  bool folderWritable;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Without it, failures would print the struct as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ReplaceRefused : public PosixFilesTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReplaceRefused, NothingIsWritten) {
  const RefusalCase& c = GetParam();
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/prefs.set";
  if (c.fileExists) {
    ASSERT_TRUE(WriteFile(file, "old", c.fileMode));
    ASSERT_TRUE(GiveToUnprivileged(file));
  }
  // A writable folder is handed to the unprivileged user; otherwise it loses its write bits and
  // keeps its owner.
  if (c.folderWritable) ASSERT_TRUE(GiveToUnprivileged(folder));
  else ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  // Here 0 means that Replace refused, as wanted. DROP_FAILED is checked separately so that a
  // child that could not change user is not mistaken for a refusal.
  int code = RunAsUnprivileged([&] {
    PosixFiles files;
    return files.Replace(file, "new content") ? 1 : 0;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_NE(code, DROP_FAILED) << "could not become an ordinary user";
  EXPECT_EQ(code, 0) << "Replace claimed success";
  if (c.fileExists) {
    EXPECT_EQ(ReadWholeFile(file), "old");
    EXPECT_EQ(PermissionBits(file), c.fileMode);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"prefs.set"});
  } else {
    EXPECT_TRUE(FolderEntries(folder).empty());
  }
}

// Renaming a new file over an old one needs write permission on the folder alone, so ReadOnlyFile,
// whose folder is writable, requires Replace to respect the file's own mode.
// WritableFileInReadOnlyFolder is the reverse: the file could be written in place, yet a refusal
// is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceRefused,
    ::testing::Values(RefusalCase{"ReadOnlyFile", true, 0444, true},
                      RefusalCase{"ReadOnlyFileInReadOnlyFolder", true, 0444, false},
                      RefusalCase{"WritableFileInReadOnlyFolder", true, 0644, false},
                      RefusalCase{"NewFileInReadOnlyFolder", false, 0, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// The counterpart of the refusals above: with both the file and the folder owned by the user, the
// same call must succeed. The exit codes are the other way round here, with 0 for success.
TEST_F(PosixFilesTest, OrdinaryUserRewritesOwnFile) {
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/prefs.set";
  ASSERT_TRUE(WriteFile(file, "old", 0600));
  ASSERT_TRUE(GiveToUnprivileged(file));
  ASSERT_TRUE(GiveToUnprivileged(folder));
  int code = RunAsUnprivileged([&] {
    PosixFiles files;
    return files.Replace(file, "new") ? 0 : 1;
  });
  ASSERT_NE(code, DROP_FAILED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(file), "new");
  EXPECT_EQ(PermissionBits(file), 0600u);
}

// Replace in a child whose file size limit is 4 KiB, so that writing more
// fails for real (EFBIG). 0 when Replace reported failure, 1 when success.
int ReplaceUnderSizeLimit(const std::string& path, const std::string& content) {
  // The limit and the ignored signal affect a whole process, so they are set in a child. SIGXFSZ
  // would by default kill it at the first write past the limit; once ignored, write returns EFBIG
  // instead.
  return RunInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    // 2 keeps a limit that could not be set apart from both results of Replace.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    PosixFiles files;
    return files.Replace(path, content) ? 1 : 0;
  });
}

// A write that really fails (file size limit, EFBIG) leaves the old file.
TEST_F(PosixFilesTest, FailedWriteLeavesOldFileIntact) {
  std::string old = "\"K1ABC\"\r\n\"700\"\r\n";
  ASSERT_TRUE(WriteFile(Path(), old, 0640));
  // 20000 bytes are well past the 4096 allowed, so part of the content may be written before the
  // failure. Writing straight into the old file would have destroyed it by then.
  std::string big(20000, 'x');
  int code = ReplaceUnderSizeLimit(Path(), big);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(Path()), old);
  EXPECT_EQ(PermissionBits(Path()), 0640u);
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, FailedWriteOfANewFileLeavesNothing) {
  std::string big(20000, 'x');
  int code = ReplaceUnderSizeLimit(Path(), big);
  EXPECT_EQ(code, 0);
  // A partly written temporary file has to be removed on failure as well.
  EXPECT_TRUE(FolderEntries(folder_.path()).empty());
}

// ---- the settings over the real file system ----

TEST_F(PosixFilesTest, SettingsSurviveARestartByteForByte) {
  // LoadSettings and SaveSettings take no path and use SETTINGS_FILE_NAME relative to the working
  // directory, hence the move into the temporary folder.
  testing::WorkingDirectory cwd(folder_.path());
  ASSERT_TRUE(cwd.ok());
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files_);  // no file: defaults, nothing created
  EXPECT_TRUE(FolderEntries(folder_.path()).empty());
  EXPECT_FALSE(state.keepAtExit);
  SaveSettings(settings, state, files_);
  std::optional<std::string> first = ReadWholeFile(SETTINGS_FILE_NAME);
  ASSERT_TRUE(first.has_value());
  // Pins the size of a file written from the defaults. A change in format could still pass the
  // round trip below, but not this.
  EXPECT_EQ(first->size(), 352u);

  Settings again;
  // Reads back the file just saved, so anything lost or altered in parsing would change the bytes
  // of the second save.
  LoadSettings(again, state, files_);
  SaveSettings(again, state, files_);
  EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), first);
}

// A start and an exit of the program as the unprivileged user, in a folder
// of its own that holds the settings file with `content` and `mode`; the
// callsign loaded must be `callsign`. Gives the file's path.
std::string LoadAndSaveAsUnprivileged(const std::string& top, const std::string& content, mode_t mode,
                                      const std::string& callsign) {
  // Uses EXPECT throughout, because GoogleTest's ASSERT macros need a function that returns void.
  // Whether the save wrote anything is not in the exit code, so callers compare the file
  // afterwards.
  std::string folder = top + "/work";
  std::string file = folder + "/" + SETTINGS_FILE_NAME;
  EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(GiveToUnprivileged(folder));
  EXPECT_TRUE(WriteFile(file, content, mode));
  EXPECT_TRUE(GiveToUnprivileged(file));
  int code = RunAsUnprivileged([&] {
    // Changes the child's working directory and leaves the parent's alone. Exit code 3 means this
    // step failed, and 4 that another callsign was loaded.
    if (::chdir(folder.c_str()) != 0) return 3;
    PosixFiles files;
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    if (settings.Callsign != callsign) return 4;
    SaveSettings(settings, state, files);
    return 0;
  });
  EXPECT_NE(code, DROP_FAILED);
  EXPECT_EQ(code, 0);
  return file;
}

TEST_F(PosixFilesTest, ReadOnlySettingsFileAtExitIsKept) {
  // The file loads normally and the folder belongs to the user, so its read-only mode is what has
  // to stop the rewrite at exit.
  std::string file = LoadAndSaveAsUnprivileged(folder_.path(), "TEST", 0444, "TEST");
  EXPECT_EQ(ReadWholeFile(file), "TEST");
}

// A user's file that could not be read at start is never replaced by the
// defaults, even when whatever kept it from being read is gone at exit.
const char USER_FILE[] = "\"K1ABC\"\r\n\"700\"\r\n\"800\"\r\n\"2000\"\r\n\"50\"\r\n\"3\"\r\n";

TEST_F(PosixFilesTest, SettingsFileHeldAtStartIsKeptByteForByte) {
  testing::WorkingDirectory cwd(folder_.path());
  ASSERT_TRUE(cwd.ok());
  ASSERT_TRUE(WriteFile(SETTINGS_FILE_NAME, USER_FILE));
  Settings settings;
  SettingsFileState state;
  {
    // The inner block ends this hold before SaveSettings runs, so the lock can no longer be what
    // protects the file.
    Holder holder(SETTINGS_FILE_NAME);  // another open file description
    ASSERT_TRUE(holder.locked());
    LoadSettings(settings, state, files_);
  }
  // The default callsign, not the K1ABC in the file, shows that nothing was taken from it.
  EXPECT_EQ(settings.Callsign, "nocall");
  EXPECT_TRUE(state.keepAtExit);
  SaveSettings(settings, state, files_);
  EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), USER_FILE);
}

TEST_F(PosixFilesTest, SettingsFileTheUserMayWriteButNotReadIsKeptByteForByte) {
  // Write-only: the replacement would succeed, so only the rule keeps it.
  std::string file = LoadAndSaveAsUnprivileged(folder_.path(), USER_FILE, 0200, "nocall");
  EXPECT_EQ(ReadWholeFile(file), USER_FILE);
  EXPECT_EQ(PermissionBits(file), 0200u);
}

TEST_F(PosixFilesTest, SettingsFileWithAReadErrorGivesDefaultsAndIsKept) {
  testing::WorkingDirectory cwd(folder_.path());
  ASSERT_TRUE(cwd.ok());
  // Opening through this link can succeed while reading fails, which covers an error after the
  // open, unlike the held and write-only files above.
  ASSERT_EQ(::symlink("/proc/self/mem", SETTINGS_FILE_NAME), 0);
  // The probe's source is destroyed within the condition. If it lived on, its lock would make
  // LoadSettings fail at the open instead of at the read.
  if (files_.OpenForReading(SETTINGS_FILE_NAME).source == nullptr) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files_);
  EXPECT_EQ(settings.Callsign, "nocall");
  EXPECT_TRUE(state.keepAtExit);
}

}  // namespace
}  // namespace sonvex
