#include "platform/posix/posix_files.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sched.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/posix_test_support.h"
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

std::string ReadAll(ByteSource& source) {
  std::string out;
  for (int c = source.Get(); c >= 0; c = source.Get()) out += static_cast<char>(c);
  return out;
}

// Another holder of the file's lock (a second open file description).
class Holder {
 public:
  explicit Holder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~Holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

bool CanLock(const std::string& path) {
  Holder h(path);
  return h.locked();
}

// A start and an exit as the program makes them: the file opened for reading
// and closed again, then written back over what was read, or made new.
WriteResult StartAndExit(PosixFiles& files, const std::string& path, std::string_view content) {
  OpenedFile opened = files.OpenForReading(path);
  std::optional<FileIdentity> read;
  if (opened.outcome == ReadOutcome::Opened) read = opened.identity;
  opened.source.reset();
  return files.WriteBack(path, read, content);
}

bool Rewrites(PosixFiles& files, const std::string& path, std::string_view content) {
  return StartAndExit(files, path, content).outcome == WriteOutcome::Written;
}

class PosixFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_NE(reports_.file(), nullptr);
  }
  std::string Path(const std::string& name = "prefs.set") const { return folder_ / name; }

  TempFolder folder_;
  testing::CapturedLines reports_;
  PosixFiles files_{reports_.file()};
};

// ---- reading ----

TEST_F(PosixFilesTest, ReadsAllBytesAcrossBufferRefills) {
  std::string content;
  for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7 + i / 256);
  ASSERT_TRUE(WriteFile(Path(), content));
  OpenedFile opened = files_.OpenForReading(Path());
  EXPECT_EQ(opened.outcome, ReadOutcome::Opened);
  std::unique_ptr<ByteSource>& source = opened.source;
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->Peek(), static_cast<unsigned char>(content[0]));
  EXPECT_EQ(source->Peek(), static_cast<unsigned char>(content[0]));  // Peek does not consume
  EXPECT_EQ(ReadAll(*source), content);
  EXPECT_EQ(source->Peek(), -1);
  EXPECT_EQ(source->Get(), -1);
  EXPECT_FALSE(source->ReadFailed());
}

TEST_F(PosixFilesTest, PeekAtBufferBoundaryRefills) {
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
  OpenedFile opened = files_.OpenForReading(Path());
  std::unique_ptr<ByteSource>& source = opened.source;
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(CanLock(Path()));
  EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Unreadable);
  EXPECT_EQ(files_.WriteBack(Path(), opened.identity, "new").outcome, WriteOutcome::Failed);
  source.reset();
  EXPECT_TRUE(CanLock(Path()));
  EXPECT_NE(files_.OpenForReading(Path()).source, nullptr);
}

// A file that is there but held is unreadable; what holds no file reads as
// missing.
TEST_F(PosixFilesTest, OnlyAnUnheldRegularFileOpens) {
  ASSERT_TRUE(WriteFile(Path("held"), "x"));
  Holder holder(Path("held"));
  ASSERT_TRUE(holder.locked());
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/null", Path("device").c_str()), 0);
  ASSERT_EQ(::symlink("dir", Path("link-to-dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop", Path("loop").c_str()), 0);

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
  EXPECT_FALSE(source->ReadFailed());
  EXPECT_EQ(source->Peek(), -1);
  EXPECT_EQ(source->Get(), -1);
  EXPECT_EQ(source->Get(), -1);
  EXPECT_TRUE(source->ReadFailed());
}

TEST_F(PosixFilesTest, FileWithoutReadPermissionIsUnreadable) {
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

// ---- writing back ----

TEST_F(PosixFilesTest, ReadFileIsKnownByDeviceInodeAndKernelPath) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(Path("real/prefs.set"), "abc"));
  ASSERT_EQ(::symlink("real/prefs.set", Path("link").c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::stat(Path("real/prefs.set").c_str(), &st), 0);
  OpenedFile opened = files_.OpenForReading(Path("link"));
  ASSERT_EQ(opened.outcome, ReadOutcome::Opened);
  EXPECT_EQ(opened.identity.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(opened.identity.inode, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(opened.identity.path, std::filesystem::canonical(Path("real/prefs.set")).string());
}

TEST_F(PosixFilesTest, NewFileGetsContentAndUmaskBitsAndNoTemporaryIsLeft) {
  mode_t old = ::umask(027);
  bool written = Rewrites(files_, Path(), "hello\r\n");
  ::umask(old);
  EXPECT_TRUE(written);
  EXPECT_EQ(ReadWholeFile(Path()), "hello\r\n");
  EXPECT_EQ(PermissionBits(Path()), 0640u);
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, RewriteReplacesWholeContentAndKeepsPermissionBits) {
  for (mode_t mode : {0600u, 0604u, 0640u, 0666u, 0751u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(WriteFile(Path(), std::string(5000, 'o'), mode));
    EXPECT_TRUE(Rewrites(files_, Path(), "short"));
    EXPECT_EQ(ReadWholeFile(Path()), "short");
    EXPECT_EQ(PermissionBits(Path()), mode);
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
  }
  EXPECT_EQ(reports_.Text(), "");
}

TEST_F(PosixFilesTest, RootKeepsTheOwnerOfAUsersFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(WriteFile(Path(), "old"));
  ASSERT_TRUE(GiveToUnprivileged(Path()));
  EXPECT_TRUE(Rewrites(files_, Path(), "new"));
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, testing::NOBODY);
  EXPECT_EQ(st.st_gid, testing::NOBODY);
}

TEST_F(PosixFilesTest, EmptyContentMakesAnEmptyFile) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  EXPECT_TRUE(Rewrites(files_, Path(), ""));
  EXPECT_EQ(ReadWholeFile(Path()), "");
}

TEST_F(PosixFilesTest, SymlinkedFileIsReplacedAndTheLinkStays) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(Path("real/prefs.set"), "old", 0640));
  ASSERT_EQ(::symlink("real/prefs.set", Path("hop").c_str()), 0);
  ASSERT_EQ(::symlink(Path("hop").c_str(), Path("link").c_str()), 0);  // absolute, two hops

  EXPECT_TRUE(Rewrites(files_, Path("link"), "new"));
  struct stat st {};
  ASSERT_EQ(::lstat(Path("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(Path("hop").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadWholeFile(Path("real/prefs.set")), "new");
  EXPECT_EQ(PermissionBits(Path("real/prefs.set")), 0640u);
  EXPECT_EQ(FolderEntries(Path("real")), std::vector<std::string>{"prefs.set"});
}

// Nothing was read, so only a new file may be made, and a link is never
// followed to make one.
TEST_F(PosixFilesTest, DanglingSymlinkIsNotFollowed) {
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  WriteResult result = StartAndExit(files_, Path("link"), "new");
  EXPECT_EQ(result.outcome, WriteOutcome::Refused);
  EXPECT_NE(result.why.find("symbolic link"), std::string::npos) << result.why;
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"link"});
}

TEST_F(PosixFilesTest, SymlinkLoopIsRefused) {
  ASSERT_EQ(::symlink("b", Path("a").c_str()), 0);
  ASSERT_EQ(::symlink("a", Path("b").c_str()), 0);
  EXPECT_FALSE(Rewrites(files_, Path("a"), "new"));
  EXPECT_EQ(FolderEntries(folder_.path()), (std::vector<std::string>{"a", "b"}));
}

// Read at start, held by another at exit.
TEST_F(PosixFilesTest, HeldFileIsLeftAlone) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  FileIdentity read = files_.OpenForReading(Path()).identity;
  Holder holder(Path());
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(files_.WriteBack(Path(), read, "new").outcome, WriteOutcome::Failed);
  EXPECT_EQ(ReadWholeFile(Path()), "old");
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, HeldByAnotherProcessIsLeftAlone) {
  ASSERT_TRUE(WriteFile(Path(), "old"));
  FileIdentity read = files_.OpenForReading(Path()).identity;
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Holder holder(Path());
    char c = holder.locked() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_EQ(files_.WriteBack(Path(), read, "new").outcome, WriteOutcome::Failed);
  EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Unreadable);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(ReadWholeFile(Path()), "old");
  EXPECT_EQ(files_.WriteBack(Path(), read, "new").outcome, WriteOutcome::Written);  // the hold ended
}

TEST_F(PosixFilesTest, NonRegularFilesAreNotReplaced) {
  ASSERT_EQ(::mkdir(Path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  EXPECT_EQ(StartAndExit(files_, Path("dir"), "new").outcome, WriteOutcome::Refused);
  EXPECT_EQ(StartAndExit(files_, Path("fifo"), "new").outcome, WriteOutcome::Refused);
  EXPECT_EQ(StartAndExit(files_, Path("no-folder/prefs.set"), "new").outcome, WriteOutcome::Failed);
  struct stat st {};
  ASSERT_EQ(::lstat(Path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(FolderEntries(folder_.path()), (std::vector<std::string>{"dir", "fifo"}));
}

// What changed at the file's name between the start and the exit. Nothing
// may be written anywhere unless it still leads to the file that was read,
// and the user is told.
struct ChangeCase {
  const char* name;
  bool fileAtStart;
  void (*change)(const std::string& file, const std::string& victim);
  const char* why;  // the line's reason
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ChangedSinceStart : public PosixFilesTest, public ::testing::WithParamInterface<ChangeCase> {};

// A start and an exit of the program's settings code, with the change
// between them.
TEST_P(ChangedSinceStart, NothingIsWritten) {
  const ChangeCase& c = GetParam();
  testing::WorkingDirectory cwd(folder_.path());
  ASSERT_TRUE(cwd.ok());
  const std::string file = SETTINGS_FILE_NAME, victim = "victim";
  ASSERT_TRUE(WriteFile(victim, "victim's own", 0600));
  if (c.fileAtStart) {
    ASSERT_TRUE(WriteFile(file, "\"K1ABC\"\r\n"));
  }
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files_);
  ASSERT_EQ(settings.Callsign, c.fileAtStart ? "K1ABC" : "nocall");

  c.change(file, victim);
  struct stat before {};
  const bool there = ::lstat(file.c_str(), &before) == 0;
  const std::optional<std::string> content = ReadWholeFile(file);
  SaveSettings(settings, state, files_);
  EXPECT_EQ(reports_.Text(), std::string("sonvex: sonvex_prefs.set not written: ") + c.why + "\n");
  EXPECT_EQ(ReadWholeFile(victim), "victim's own");
  EXPECT_EQ(PermissionBits(victim), 0600u);
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after) == 0, there);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(ReadWholeFile(file), content);
  for (const std::string& name : FolderEntries(folder_.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos);
}

void LinkToVictim(const std::string& file, const std::string& victim) {
  ::unlink(file.c_str());
  EXPECT_EQ(::symlink(victim.c_str(), file.c_str()), 0);
}
void RenameNewFileIn(const std::string& file, const std::string&) {
  EXPECT_TRUE(WriteFile(file + ".new", "edited"));
  EXPECT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
}
void Remove(const std::string& file, const std::string&) { EXPECT_EQ(::unlink(file.c_str()), 0); }
void HardLinkVictim(const std::string& file, const std::string& victim) {
  ::unlink(file.c_str());
  EXPECT_EQ(::link(victim.c_str(), file.c_str()), 0);
}
void NewPlainFile(const std::string& file, const std::string&) { EXPECT_TRUE(WriteFile(file, "someone's")); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedSinceStart,
    ::testing::Values(
        ChangeCase{"LinkCreatedAfterAStartWithoutFile", false, LinkToVictim,
                   "no file was read at the start, and a symbolic link stands at its name; it is not followed"},
        ChangeCase{"FileCreatedAfterAStartWithoutFile", false, NewPlainFile,
                   "no file was read at the start, and a file has appeared at its name since"},
        ChangeCase{"FileReplacedByALink", true, LinkToVictim,
                   "a symbolic link has taken the place of the file read at the start"},
        ChangeCase{"FileReplacedByAHardLink", true, HardLinkVictim,
                   "another file has taken the place of the file read at the start"},
        ChangeCase{"FileReplacedByANewFile", true, RenameNewFileIn,
                   "another file has taken the place of the file read at the start"},
        ChangeCase{"FileRemoved", true, Remove, "the file read at the start is no longer there"}),
    [](const ::testing::TestParamInfo<ChangeCase>& p) { return std::string(p.param.name); });

// ---- refusals that need an ordinary user (root may write anything) ----

struct RefusalCase {
  const char* name;
  bool fileExists;
  mode_t fileMode;
  bool folderWritable;
};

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
  if (c.folderWritable) ASSERT_TRUE(GiveToUnprivileged(folder));
  else ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);

  int code = RunAsUnprivileged([&] {
    PosixFiles files(nullptr);
    return Rewrites(files, file, "new content") ? 1 : 0;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_NE(code, DROP_FAILED) << "could not become an ordinary user";
  EXPECT_EQ(code, 0) << "the write claimed success";
  if (c.fileExists) {
    EXPECT_EQ(ReadWholeFile(file), "old");
    EXPECT_EQ(PermissionBits(file), c.fileMode);
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"prefs.set"});
  } else {
    EXPECT_TRUE(FolderEntries(folder).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceRefused,
    ::testing::Values(RefusalCase{"ReadOnlyFile", true, 0444, true},
                      RefusalCase{"ReadOnlyFileInReadOnlyFolder", true, 0444, false},
                      RefusalCase{"NewFileInReadOnlyFolder", false, 0, false}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

TEST_F(PosixFilesTest, OrdinaryUserRewritesOwnFile) {
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/prefs.set";
  ASSERT_TRUE(WriteFile(file, "old", 0600));
  ASSERT_TRUE(GiveToUnprivileged(file));
  ASSERT_TRUE(GiveToUnprivileged(folder));
  int code = RunAsUnprivileged([&] {
    PosixFiles files(nullptr);
    return Rewrites(files, file, "new") ? 0 : 1;
  });
  ASSERT_NE(code, DROP_FAILED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(file), "new");
  EXPECT_EQ(PermissionBits(file), 0600u);
}

// A start and an exit in a child whose file size limit is 4 KiB, so that
// writing more fails for real (EFBIG), as the unprivileged user when
// `unprivileged`. 0 when the write failed, 1 when it succeeded.
int RewriteUnderSizeLimit(const std::string& path, const std::string& content, bool unprivileged = false) {
  auto body = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    PosixFiles files(nullptr);
    return Rewrites(files, path, content) ? 1 : 0;
  };
  return unprivileged ? RunAsUnprivileged(body) : RunInChild(body);
}

// A write that really fails (file size limit, EFBIG) leaves the old file.
TEST_F(PosixFilesTest, FailedWriteLeavesOldFileIntact) {
  std::string old = "\"K1ABC\"\r\n\"700\"\r\n";
  ASSERT_TRUE(WriteFile(Path(), old, 0640));
  std::string big(20000, 'x');
  int code = RewriteUnderSizeLimit(Path(), big);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(Path()), old);
  EXPECT_EQ(PermissionBits(Path()), 0640u);
  EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, FailedWriteOfANewFileLeavesNothing) {
  std::string big(20000, 'x');
  int code = RewriteUnderSizeLimit(Path(), big);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(FolderEntries(folder_.path()).empty());
}

// ---- rewritten in place: no temporary file beside it, or a second name ----

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A file the user may write in a folder the user may not: the file itself is
// rewritten, longer and shorter.
TEST_F(PosixFilesTest, WritableFileInReadOnlyFolderIsRewrittenInPlace) {
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/prefs.set";
  ASSERT_TRUE(WriteFile(file, "old", 0640));
  ASSERT_TRUE(GiveToUnprivileged(file));
  const ino_t inode = InodeOf(file);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  for (const std::string& content : {std::string(9000, 'n'), std::string("short")}) {
    int code = RunAsUnprivileged([&] {
      PosixFiles files(nullptr);
      return Rewrites(files, file, content) ? 0 : 1;
    });
    ASSERT_NE(code, DROP_FAILED);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadWholeFile(file), content);
  }
  EXPECT_EQ(InodeOf(file), inode);
  EXPECT_EQ(PermissionBits(file), 0640u);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"prefs.set"});
}

// The space is claimed before the old content is touched: a write that
// cannot fit leaves the old file byte for byte.
TEST_F(PosixFilesTest, InPlaceRewriteThatDoesNotFitLeavesOldFileWhole) {
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/prefs.set";
  const std::string old = "\"K1ABC\"\r\n\"700\"\r\n";
  ASSERT_TRUE(WriteFile(file, old, 0640));
  ASSERT_TRUE(GiveToUnprivileged(file));
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  int code = RewriteUnderSizeLimit(file, std::string(20000, 'x'), true);
  ASSERT_NE(code, DROP_FAILED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(file), old);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"prefs.set"});
}

TEST_F(PosixFilesTest, FileWithASecondHardLinkKeepsBothNames) {
  ASSERT_TRUE(WriteFile(Path(), "old", 0640));
  ASSERT_EQ(::link(Path().c_str(), Path("second").c_str()), 0);
  EXPECT_TRUE(Rewrites(files_, Path(), std::string(9000, 'n')));
  EXPECT_EQ(ReadWholeFile(Path()), std::string(9000, 'n'));
  EXPECT_EQ(ReadWholeFile(Path("second")), std::string(9000, 'n'));
  EXPECT_EQ(InodeOf(Path()), InodeOf(Path("second")));
  EXPECT_EQ(FolderEntries(folder_.path()), (std::vector<std::string>{"prefs.set", "second"}));

  EXPECT_EQ(RewriteUnderSizeLimit(Path(), std::string(20000, 'x')), 0);
  EXPECT_EQ(ReadWholeFile(Path()), std::string(9000, 'n'));
  EXPECT_EQ(ReadWholeFile(Path("second")), std::string(9000, 'n'));
}

// A disk that is really full (ENOSPC): a small file system of its own,
// mounted in a mount namespace of a child, so nothing outlives the test.
TEST_F(PosixFilesTest, FullDiskLeavesOldFileWholeInEveryWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a file system of its own";
  const std::string mount = Path("small");
  ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
  const std::string old = "\"K1ABC\"\r\n\"700\"\r\n";
  // 0 all kept, 10 + way for the way that was not, 77 no mount possible.
  int code = RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("sonvex-test", mount.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      return 77;
    }
    for (int way = 0; way < 3; ++way) {
      const std::string folder = mount + "/w" + std::to_string(way), file = folder + "/prefs.set";
      if (::mkdir(folder.c_str(), 0755) != 0 || !WriteFile(file, old, 0644)) return 3;
      if (way == 1 && ::link(file.c_str(), (folder + "/second").c_str()) != 0) return 3;
    }
    // Fill what is left.
    int filler = ::open((mount + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string block(4096, 'f');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ::close(filler);
    // 0: by a temporary file, 1: in place for a second name, 2: in place
    // for a folder the user may not write.
    for (int way = 0; way < 3; ++way) {
      const std::string folder = mount + "/w" + std::to_string(way), file = folder + "/prefs.set";
      const std::string content(20000, 'x');
      bool written;
      if (way == 2) {
        if (::chown(file.c_str(), testing::NOBODY, testing::NOBODY) != 0) return 3;
        written = RunAsUnprivileged([&] {
                    PosixFiles files(nullptr);
                    return Rewrites(files, file, content) ? 1 : 0;
                  }) != 0;
      } else {
        PosixFiles files(nullptr);
        written = Rewrites(files, file, content);
      }
      if (written || ReadWholeFile(file) != old) return 10 + way;
      if (way == 1 && ReadWholeFile(folder + "/second") != old) return 10 + way;
      if (FolderEntries(folder).size() != (way == 1 ? 2u : 1u)) return 10 + way;
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(code, 0);
}

// ---- killed part way: what a crash leaves ----

#if defined(__x86_64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned THIS_ARCH = 0;  // no aimed kills: the filter is refused
#endif

// Makes the calling process die (SIGSYS) at its first use of any of the
// system calls `calls`: a kill aimed at one step of a write.
bool DieAtFirst(const std::vector<int>& calls) {
  if (THIS_ARCH == 0) return false;
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (int call : calls) {
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  }
  code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

const std::vector<int> WRITES = {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2};

// Every byte of `now` is the one `before` or `after` has at its place.
bool OnlyOldOrNewBytes(const std::string& now, const std::string& before, const std::string& after) {
  for (std::size_t i = 0; i < now.size(); ++i) {
    const bool old = i < before.size() && now[i] == before[i];
    const bool fresh = i < after.size() && now[i] == after[i];
    if (!old && !fresh) return false;
  }
  return true;
}

struct KillCase {
  const char* name;
  bool secondName;  // else a folder the user may not write
  std::vector<int> killAt;
};

void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class InPlaceRewriteKilled : public PosixFilesTest, public ::testing::WithParamInterface<KillCase> {};

// A file rewritten where it is and the process killed at one step: the file
// holds no byte that neither the old nor the new content has at that place,
// and the next start reads the values of one of them.
TEST_P(InPlaceRewriteKilled, LeavesOnlyOldOrNewBytes) {
  const KillCase& c = GetParam();
  const std::string folder = Path("work"), file = folder + "/" + SETTINGS_FILE_NAME;
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string old = "\"K1ABC\"\r\n\"700\"\r\n\"800\"\r\n";
  ASSERT_TRUE(WriteFile(file, old, 0644));
  ASSERT_TRUE(GiveToUnprivileged(file));
  if (c.secondName) {
    ASSERT_EQ(::link(file.c_str(), Path("second").c_str()), 0);
  } else {
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  }
  const Settings fresh{"K2XYZ", "1500", "1600", "3000", "80", "1"};
  const std::string content = SettingsFileContent(fresh);
  int code = RunAsUnprivileged([&] {
    PosixFiles files(nullptr);
    OpenedFile opened = files.OpenForReading(file);
    if (opened.outcome != ReadOutcome::Opened) return 3;
    const FileIdentity read = opened.identity;
    opened.source.reset();
    if (!DieAtFirst(c.killAt)) return 4;
    return files.WriteBack(file, read, content).outcome == WriteOutcome::Written ? 0 : 5;
  });
  ::chmod(folder.c_str(), 0755);
  ASSERT_EQ(code, -1) << "the write was not killed";
  const std::optional<std::string> left = ReadWholeFile(file);
  ASSERT_TRUE(left.has_value());
  EXPECT_TRUE(OnlyOldOrNewBytes(*left, old, content)) << "the file holds " << left->size() << " bytes";
  EXPECT_GE(left->size(), old.size());

  testing::WorkingDirectory cwd(folder);
  ASSERT_TRUE(cwd.ok());
  Settings settings;
  LoadSettings(settings, files_);
  const Settings before{"K1ABC", "700", "800", "1000", "100", "0"};
  EXPECT_TRUE(settings.IdInterval == before.IdInterval || settings.IdInterval == fresh.IdInterval)
      << "IdInterval reads as " << static_cast<double>(NumberFromText(settings.IdInterval));
  EXPECT_TRUE(settings.Callsign == before.Callsign || settings.Callsign == fresh.Callsign);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{SETTINGS_FILE_NAME});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InPlaceRewriteKilled,
    ::testing::Values(KillCase{"SecondNameAtTheFirstWrite", true, WRITES},
                      KillCase{"ReadOnlyFolderAtTheFirstWrite", false, WRITES},
                      KillCase{"SecondNameAtTheLength", true, {SYS_ftruncate}},
                      KillCase{"ReadOnlyFolderAtTheSync", false, {SYS_fsync}}),
    [](const ::testing::TestParamInfo<KillCase>& p) { return std::string(p.param.name); });

// The normal rewrite killed at each of its steps leaves the old file or the
// new one and nothing else, by the next start at the latest.
TEST_F(PosixFilesTest, KilledRewriteLeavesNoTemporaryFile) {
  const std::string old = "\"K1ABC\"\r\n\"700\"\r\n";
  const std::string content(20000, 'n');
  const struct {
    const char* step;
    std::vector<int> killAt;
    bool sizeLimit;  // killed by SIGXFSZ part way through the content instead
  } cases[] = {
      {"part way through the content", {}, true},
      {"at the first write", WRITES, false},
      {"at the sync", {SYS_fsync}, false},
      {"at the rename",
       {
#ifdef SYS_rename
           SYS_rename,
#endif
           SYS_renameat, SYS_renameat2},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(WriteFile(Path(), old, 0644));
    int code = RunInChild([&] {
      PosixFiles files(nullptr);
      OpenedFile opened = files.OpenForReading(Path());
      if (opened.outcome != ReadOutcome::Opened) return 3;
      const FileIdentity read = opened.identity;
      opened.source.reset();
      if (c.sizeLimit) {
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit limit {4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 4;
      } else if (!DieAtFirst(c.killAt)) {
        return 4;
      }
      return files.WriteBack(Path(), read, content).outcome == WriteOutcome::Written ? 0 : 5;
    });
    ASSERT_EQ(code, -1) << "the write was not killed";
    EXPECT_EQ(ReadWholeFile(Path()), old);
    // The next start clears what the kill left.
    EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Opened);
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{"prefs.set"});
  }
}

// A new file (none at the start) killed while it is written leaves no file
// at all, never part of one that the next start would read.
TEST_F(PosixFilesTest, KilledCreationLeavesNoPartOfTheNewFile) {
  const std::string content(20000, 'n');
  const struct {
    const char* step;
    std::vector<int> killAt;
  } cases[] = {
      {"at the first write", WRITES},
      {"at the sync", {SYS_fsync}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ::unlink(Path().c_str());
    int code = RunInChild([&] {
      PosixFiles files(nullptr);
      if (files.OpenForReading(Path()).outcome != ReadOutcome::Missing) return 3;
      if (!DieAtFirst(c.killAt)) return 4;
      return files.WriteBack(Path(), std::nullopt, content).outcome == WriteOutcome::Written ? 0 : 5;
    });
    ASSERT_EQ(code, -1) << "the write was not killed";
    EXPECT_EQ(FolderEntries(folder_.path()), std::vector<std::string>{}) << "a part of the new file was left";
  }
  // Unkilled, it is there whole.
  ASSERT_EQ(files_.WriteBack(Path(), std::nullopt, content).outcome, WriteOutcome::Written);
  EXPECT_EQ(ReadWholeFile(Path()), content);
}

// Only our own leftovers go at a start: a temporary name of this file, a
// plain file of ours with one name and no lock on it.
TEST_F(PosixFilesTest, AStartRemovesOnlyOurOwnStaleTemporaries) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_TRUE(WriteFile(Path(), "old"));
  ASSERT_TRUE(WriteFile(Path("victim"), "victim's own"));
  const struct {
    const char* name;
    const char* how;  // "ours", "held", "other user", "link", "second name", "folder"
    bool removed;
  } cases[] = {
      {".prefs.set.aB3dE6gH.tmp", "ours", true},
      {".prefs.set.zzzzzzzz.tmp", "ours", true},
      {".prefs.set.aB3dE6g.tmp", "ours", false},    // seven letters
      {".prefs.set.aB3dE6gHi.tmp", "ours", false},  // nine
      {"prefs.set.aB3dE6gH.tmp", "ours", false},
      {".prefs.set.aB3dE6gH.tmpx", "ours", false},
      {".prefs.se.aB3dE6gH.tmp", "ours", false},
      {".prefs.set.aB-dE6gH.tmp", "ours", false},
      {".prefs.set.HeLd0001.tmp", "held", false},
      {".prefs.set.OtHeR001.tmp", "other user", false},
      {".prefs.set.LiNk0001.tmp", "link", false},
      {".prefs.set.TwIcE001.tmp", "second name", false},
      {".prefs.set.FoLdEr01.tmp", "folder", false},
  };
  std::vector<std::unique_ptr<Holder>> holders;
  for (const auto& c : cases) {
    const std::string how = c.how, at = Path(c.name);
    if (how == "link") {
      ASSERT_EQ(::symlink("victim", at.c_str()), 0);
    } else if (how == "folder") {
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
    } else {
      ASSERT_TRUE(WriteFile(at, "left"));
    }
    if (how == "held") {
      holders.push_back(std::make_unique<Holder>(at));
      ASSERT_TRUE(holders.back()->locked());
    }
    if (how == "other user") {
      ASSERT_EQ(::chown(at.c_str(), 12345, 12345), 0);
    }
    if (how == "second name") {
      ASSERT_EQ(::link(at.c_str(), Path("twice").c_str()), 0);
    }
  }
  // A reader only (the render's) leaves every one.
  PosixFiles reader(nullptr, false);
  EXPECT_EQ(reader.OpenForReading(Path()).outcome, ReadOutcome::Opened);
  for (const auto& c : cases) EXPECT_EQ(::access(Path(c.name).c_str(), F_OK), 0) << c.name;
  EXPECT_EQ(files_.OpenForReading(Path()).outcome, ReadOutcome::Opened);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    EXPECT_EQ(::lstat(Path(c.name).c_str(), &st) != 0, c.removed);
  }
  EXPECT_EQ(ReadWholeFile(Path("victim")), "victim's own");
  EXPECT_EQ(ReadWholeFile(Path()), "old");
}

// ---- links planted by another user where everyone may write ----

struct PlantedCase {
  const char* name;
  mode_t folderMode;
  uid_t folderOwner;
  uid_t linkOwner;  // of the link at the settings file's name
  bool throughFolderLink;  // the link stands for a folder on the way instead
  bool followed;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public PosixFilesTest, public ::testing::WithParamInterface<PlantedCase> {};

constexpr uid_t STRANGER = 12345;

// A start and an exit of the program's settings code in the folder, the
// kernel's own link protection being on or off: a link that protection
// would refuse reads as an unreadable file, so nothing is written and the
// user is told in one line; any other link is followed as always.
TEST_P(PlantedLink, IsFollowedOnlyWhereTheKernelsRuleAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link as another user";
  const PlantedCase& c = GetParam();
  const std::string shared = Path("shared"), safe = Path("safe"), victim = safe + "/victim";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
  const std::string user = "\"K1ABC\"\r\n\"700\"\r\n";
  ASSERT_TRUE(WriteFile(victim, user, 0600));
  std::string link = shared + "/" + SETTINGS_FILE_NAME, target = victim;
  if (c.throughFolderLink) {
    link = shared + "/sub";
    target = safe;
    ASSERT_TRUE(WriteFile(safe + "/" + SETTINGS_FILE_NAME, user, 0600));
  }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
  ASSERT_EQ(::chown(shared.c_str(), c.folderOwner, c.folderOwner), 0);
  ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
  const std::string read = c.throughFolderLink ? safe + "/" + SETTINGS_FILE_NAME : victim;

  testing::WorkingDirectory inside(shared);
  ASSERT_TRUE(inside.ok());
  const std::string name = c.throughFolderLink ? std::string("sub/") + SETTINGS_FILE_NAME : SETTINGS_FILE_NAME;
  OpenedFile opened = files_.OpenForReading(name);
  EXPECT_EQ(opened.outcome, c.followed ? ReadOutcome::Opened : ReadOutcome::Unreadable);
  opened.source.reset();
  if (!c.followed) {
    EXPECT_EQ(reports_.Text(), "sonvex: " + name + " not read: the symbolic link ./" +
                                   (c.throughFolderLink ? "sub" : SETTINGS_FILE_NAME) +
                                   " stands in a folder everyone may write and belongs to another user; it is "
                                   "not followed, the defaults apply and nothing is written\n");
  } else {
    EXPECT_EQ(reports_.Text(), "");
  }
  if (!c.throughFolderLink) {
    testing::CapturedLines lines;
    PosixFiles files(lines.file());
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    EXPECT_EQ(settings.Callsign, c.followed ? "K1ABC" : "nocall");
    EXPECT_EQ(state.keepAtExit, !c.followed);
    SaveSettings(settings, state, files);
    EXPECT_EQ(ReadWholeFile(read), c.followed ? SettingsFileContent(settings) : user);
    EXPECT_EQ(lines.Text().empty(), c.followed) << lines.Text();
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  ::chmod(shared.c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLink,
    ::testing::Values(PlantedCase{"StrangersLinkInAStickyWorldWritableFolder", 01777, 0, STRANGER, false, false},
                      PlantedCase{"StrangersFolderLinkOnTheWay", 01777, 0, STRANGER, true, false},
                      PlantedCase{"OurOwnLink", 01777, STRANGER + 1, 0, false, true},
                      PlantedCase{"TheFolderOwnersLink", 01777, STRANGER, STRANGER, false, true},
                      PlantedCase{"NotSticky", 0777, 0, STRANGER, false, true},
                      PlantedCase{"NotWorldWritable", 01775, 0, STRANGER, false, true}),
    [](const ::testing::TestParamInfo<PlantedCase>& p) { return std::string(p.param.name); });

// ---- the settings over the real file system ----

TEST_F(PosixFilesTest, SettingsSurviveARestartByteForByte) {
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
  EXPECT_EQ(first->size(), 352u);

  Settings again;
  LoadSettings(again, state, files_);
  SaveSettings(again, state, files_);
  EXPECT_EQ(ReadWholeFile(SETTINGS_FILE_NAME), first);
}

// A link that stood at the start leads to the file that was read: that file
// is rewritten and the link stays. A dangling one leads to none, and a new
// file is never made through a link.
TEST_F(PosixFilesTest, SettingsThroughALinkPresentAtStart) {
  testing::WorkingDirectory cwd(folder_.path());
  ASSERT_TRUE(cwd.ok());
  ASSERT_EQ(::mkdir("real", 0755), 0);
  ASSERT_TRUE(WriteFile("real/mine.set", "TEST", 0640));
  ASSERT_EQ(::symlink("real/mine.set", SETTINGS_FILE_NAME), 0);
  ASSERT_EQ(::symlink("nowhere.set", "dangling"), 0);
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files_);
  SaveSettings(settings, state, files_);
  EXPECT_EQ(ReadWholeFile("real/mine.set"), SettingsFileContent(settings));
  EXPECT_EQ(settings.Callsign, "TEST");
  struct stat st {};
  ASSERT_EQ(::lstat(SETTINGS_FILE_NAME, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(PermissionBits("real/mine.set"), 0640u);
  EXPECT_EQ(reports_.Text(), "");

  ASSERT_EQ(::unlink(SETTINGS_FILE_NAME), 0);
  ASSERT_EQ(::rename("dangling", SETTINGS_FILE_NAME), 0);
  LoadSettings(settings, state, files_);
  EXPECT_EQ(settings.Callsign, "nocall");
  SaveSettings(settings, state, files_);
  EXPECT_FALSE(ReadWholeFile("nowhere.set").has_value());
  ASSERT_EQ(::lstat(SETTINGS_FILE_NAME, &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(reports_.Text(),
            "sonvex: sonvex_prefs.set not written: no file was read at the start, and a symbolic link stands at "
            "its name; it is not followed\n");
}

// A user's file in a folder the user may not write, and a file with a second
// name: rewritten where they are, through the program's settings code.
TEST_F(PosixFilesTest, SettingsRewrittenInPlace) {
  std::string folder = Path("work");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::string file = folder + "/" + SETTINGS_FILE_NAME;
  auto startAndExit = [&] {
    if (::chdir(folder.c_str()) != 0) return 3;
    PosixFiles files(nullptr);
    Settings settings;
    SettingsFileState state;
    LoadSettings(settings, state, files);
    SaveSettings(settings, state, files);
    return 0;
  };
  const Settings expected{"TEST", "1000", "1100", "1000", "100", "0"};

  // The folder belongs to root: no temporary file can be made beside it.
  ASSERT_TRUE(WriteFile(file, "TEST", 0644));
  ASSERT_TRUE(GiveToUnprivileged(file));
  const ino_t inode = InodeOf(file);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  int code = RunAsUnprivileged(startAndExit);
  ::chmod(folder.c_str(), 0755);
  ASSERT_NE(code, DROP_FAILED);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadWholeFile(file), SettingsFileContent(expected));
  EXPECT_EQ(InodeOf(file), inode);

  ASSERT_TRUE(WriteFile(file, "TEST", 0644));
  ASSERT_EQ(::link(file.c_str(), Path("second").c_str()), 0);
  EXPECT_EQ(RunInChild(startAndExit), 0);
  EXPECT_EQ(ReadWholeFile(file), SettingsFileContent(expected));
  EXPECT_EQ(ReadWholeFile(Path("second")), SettingsFileContent(expected));
  EXPECT_EQ(InodeOf(file), inode);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{SETTINGS_FILE_NAME});
}

// A start and an exit of the program as the unprivileged user, in a folder
// of its own that holds the settings file with `content` and `mode`; the
// callsign loaded must be `callsign`. Gives the file's path.
std::string LoadAndSaveAsUnprivileged(const std::string& top, const std::string& content, mode_t mode,
                                      const std::string& callsign) {
  std::string folder = top + "/work";
  std::string file = folder + "/" + SETTINGS_FILE_NAME;
  EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
  EXPECT_TRUE(GiveToUnprivileged(folder));
  EXPECT_TRUE(WriteFile(file, content, mode));
  EXPECT_TRUE(GiveToUnprivileged(file));
  int code = RunAsUnprivileged([&] {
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
    Holder holder(SETTINGS_FILE_NAME);  // another open file description
    ASSERT_TRUE(holder.locked());
    LoadSettings(settings, state, files_);
  }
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
  ASSERT_EQ(::symlink("/proc/self/mem", SETTINGS_FILE_NAME), 0);
  if (files_.OpenForReading(SETTINGS_FILE_NAME).source == nullptr) GTEST_SKIP() << "/proc/self/mem cannot be opened here";
  Settings settings;
  SettingsFileState state;
  LoadSettings(settings, state, files_);
  EXPECT_EQ(settings.Callsign, "nocall");
  EXPECT_TRUE(state.keepAtExit);
}

}  // namespace
}  // namespace sonvex
