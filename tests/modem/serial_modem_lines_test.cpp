// The real serial code over a pseudo-terminal that the LD_PRELOAD stand-in
// (fake_modem_lines.c) gives modem lines: every ioctl the code makes is real,
// and the stand-in's log shows what reached the lines and which paths were
// opened.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/memory/memory_dialog.h"
#include "platform/posix/termios_serial.h"
#include "serial/keying_port.h"
#include "support/posix_test_support.h"
#include "support/serial_test_support.h"

namespace sonvex {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class FakeModemTest : public PtyAndFolderTest {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload == nullptr || std::string(preload).find("fake_modem_lines") == std::string::npos) {
      GTEST_SKIP() << "needs LD_PRELOAD=libfake_modem_lines.so, as ctest runs it";
    }
    PtyAndFolderTest::SetUp();
    log_ = dir_ + "/modem.log";
    files_.push_back(log_);
    ::setenv("SONVEX_MODEM_LOG", log_.c_str(), 1);
    for (const char* name : {"lock-a", "lock-b"}) {
      const std::string folder = dir_ + "/" + name;
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      folders_.push_back(folder);
    }
    // The usual lock name is "LCK.." and the last part of the port's path: /dev/pts/7 gives
    // LCK..7.
    lockName_ = "LCK.." + pty_.substr(pty_.rfind('/') + 1);
  }
  void TearDown() override {
    ::unsetenv("SONVEX_MODEM_LOG");
    // A lock file that a failed test left behind has to go first, since rmdir refuses a folder
    // that is not empty. When there is none, the failed unlink is ignored.
    for (const std::string& folder : folders_) {
      ::unlink((folder + "/" + lockName_).c_str());
      ::rmdir(folder.c_str());
    }
    PtyAndFolderTest::TearDown();
  }

  // The log's lines without their time stamps.
  std::vector<std::string> Log(const std::string& kind) const {
    // Read afresh on each call, so the result is the whole history since SetUp. A log not yet
    // written gives an empty list.
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
      // "812345 DTR up /dev/pts/7" becomes "DTR up /dev/pts/7".
      const std::string event = line.substr(line.find(' ') + 1);
      const bool isLine = event.starts_with("DTR ") || event.starts_with("RTS ");
      // Closes are listed with the line changes, so that a test can see whether the lines went
      // down before or after the close. Opens are asked for separately.
      if ((kind == "lines" && (isLine || event.starts_with("close "))) ||
          (kind == "open" && event.starts_with("open "))) {
        out.push_back(event);
      }
    }
    return out;
  }
  std::vector<std::string> Lines() const { return Log("lines"); }
  // Whether any open named `path`.
  bool Opened(const std::string& path) const {
    // An event is "open <path> <flags>": the path starts at 5 and ends before the last space, so a
    // path with spaces stays whole. For "open /dev/zero 0" the last space is at 14, which leaves 9
    // characters, "/dev/zero". The match is by exact name: an open through a symlink counts for
    // the link, not for its target.
    for (const std::string& e : Log("open"))
      if (e.substr(5, e.rfind(' ') - 5) == path) return true;
    return false;
  }
  std::string Up(const char* line) const { return std::string(line) + " up " + pty_; }
  std::string Down(const char* line) const { return std::string(line) + " down " + pty_; }
  std::string LockFile(int folder) const { return folders_[folder] + "/" + lockName_; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void Write(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  // The lock file form with the id right-aligned in ten columns and a newline: 1234 becomes six
  // spaces, "1234" and the newline, 11 bytes in all.
  static std::string TextPid(pid_t pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%10d\n", static_cast<int>(pid));
    return buf;
  }

  std::string log_, lockName_;
  std::vector<std::string> folders_;
};

// What the code asks for is what the lines do: one line per change, DTR
// before RTS, nothing for a line already right.
TEST_F(FakeModemTest, SetCommStateMovesEachLineAsAskedDtrFirst) {
  TermiosSerial serial(folders_);
  const HANDLE h = serial.CreateFileA("COM" + pty_);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << serial.LastOpenError();
  ASSERT_EQ(serial.GetFileType(h), FILE_TYPE_CHAR);
  EXPECT_THAT(Lines(), IsEmpty());  // opening changes nothing

  struct Step {
    DCB wanted;
    std::vector<std::string> events;
  };
  const std::vector<Step> steps = {
      {{DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE}, {Down("DTR")}},
      {{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE}, {Down("RTS")}},
      {{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE}, {}},
      {{DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE}, {Up("DTR"), Up("RTS")}},
      {{DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE}, {Down("DTR"), Down("RTS")}},
      {{DTR_CONTROL_ENABLE, RTS_CONTROL_DISABLE}, {Up("DTR")}},
  };
  // Grows with the steps, because Lines() returns the full history: 1, 2, 2, 4, 6 and 7 events.
  // Comparing after each step pins a surplus or missing event to the step that caused it.
  std::vector<std::string> expected;
  for (const Step& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.wanted.fDtrControl << "," << step.wanted.fRtsControl);
    EXPECT_TRUE(serial.SetCommState(h, &step.wanted));
    expected.insert(expected.end(), step.events.begin(), step.events.end());
    EXPECT_EQ(Lines(), expected);
    DCB read{};
    ASSERT_TRUE(serial.GetCommState(h, &read));
    // DTR reads back as handshake whenever it is not disabled, so the last step sets
    // DTR_CONTROL_ENABLE and reads DTR_CONTROL_HANDSHAKE. RTS reads back as it was set.
    EXPECT_EQ(read.fDtrControl,
              step.wanted.fDtrControl == DTR_CONTROL_DISABLE ? DTR_CONTROL_DISABLE : DTR_CONTROL_HANDSHAKE);
    EXPECT_EQ(read.fRtsControl, step.wanted.fRtsControl);
  }
  serial.CloseHandle(h);
}

// The keying port's whole life on the real ioctl path: off at the open, on,
// off, on again, and down at the release before the port is closed.
TEST_F(FakeModemTest, KeyingLinesOffAtOpenFollowTheToneAndGoDownBeforeTheClose) {
  TermiosSerial serial(folders_);
  MemoryDialog dialog;
  KeyingPort port;
  OpenKeyingPort(port, serial, dialog, pty_);
  ASSERT_THAT(dialog.boxes, IsEmpty()) << dialog.boxes[0].detail;
  EXPECT_THAT(Lines(), ElementsAre(Down("DTR"), Down("RTS")));
  SetKeyingLines(port, serial, true);
  SetKeyingLines(port, serial, false);
  SetKeyingLines(port, serial, true);
  EXPECT_EQ(Read(LockFile(0)), TextPid(::getpid()));

  ReleaseKeyingPort(port, serial);
  EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
  // Eleven events: two at the open, two for each of the three keying calls, two at the release,
  // and the close last. A close before the final two would leave the radio keyed by a port no
  // longer held.
  EXPECT_THAT(Lines(), ElementsAre(Down("DTR"), Down("RTS"), Up("DTR"), Up("RTS"), Down("DTR"),
                                   Down("RTS"), Up("DTR"), Up("RTS"), Down("DTR"), Down("RTS"),
                                   "close " + pty_));
  EXPECT_NE(::access(LockFile(0).c_str(), F_OK), 0);
  EXPECT_NE(::access(LockFile(1).c_str(), F_OK), 0);
  ReleaseKeyingPort(port, serial);  // once only
  EXPECT_EQ(Lines().size(), 11u);

  // The stamps run forward.
  std::ifstream in(log_);
  // Covers opens as well as line changes and closes. Equal stamps are allowed, as the clock need
  // only not run backwards.
  long long last = 0;
  for (std::string line; std::getline(in, line);) {
    const long long stamp = std::stoll(line.substr(0, line.find(' ')));
    EXPECT_GE(stamp, last);
    last = stamp;
  }
}

TEST_F(FakeModemTest, NoTerminalDeviceGetsTheBoxAndIsNeverOpened) {
  const std::string link = dir_ + "/usb-Zero-if00";
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  files_.push_back(link);
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  struct Case {
    std::string path, reason;
  };
  // The path is judged by its kind before any open. That matters most for the pipe, where a plain
  // open for reading would block until a writer came. For the link, the reason has to show the
  // device it leads to.
  for (const Case& c : {Case{"/dev/zero", "device of no terminal driver"},
                        Case{"/dev/null", "device of no terminal driver"},
                        Case{link, "(/dev/zero)"}, Case{fifo, "is a pipe"},
                        Case{file_, "is a regular file"}, Case{dir_, "is a directory"}}) {
    SCOPED_TRACE(c.path);
    TermiosSerial serial(folders_);
    MemoryDialog dialog;
    KeyingPort port;
    OpenKeyingPort(port, serial, dialog, c.path);
    ASSERT_EQ(dialog.boxes.size(), 1u);
    EXPECT_EQ(dialog.boxes[0].text, "Failure to open comport");
    EXPECT_EQ(dialog.boxes[0].caption, "Comport");
    EXPECT_EQ(dialog.boxes[0].style, static_cast<UINT>(MB_OK | MB_ICONHAND));
    EXPECT_THAT(dialog.boxes[0].detail, AllOf(HasSubstr(c.path), HasSubstr(c.reason)));
    EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(Opened(c.path));
  }
  // The link case needs this second look: inside the loop only the link's own name was searched
  // for, and an open by the resolved name would have been missed.
  EXPECT_FALSE(Opened("/dev/zero"));
  // The log does see the code's opens: the port itself is opened.
  TermiosSerial serial(folders_);
  const HANDLE h = serial.CreateFileA("COM" + pty_);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Opened(pty_));
  serial.CloseHandle(h);
}

// A process that lives until the test ends it.
struct Sleeper {
  // The fork runs as the member's initializer, before the constructor's body. The child sees 0
  // there and stays in the loop, so it never returns into the test; the parent goes on with the
  // child's id.
  pid_t pid = ::fork();
  Sleeper() {
    if (pid == 0) {
      for (;;) ::pause();
    }
  }
  ~Sleeper() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The id of a process that has ended.
pid_t DeadPid() {
  // The wait matters: until it is reaped, an ended child is a zombie, and a signal check would
  // still find its id. The child leaves by _exit, so it runs none of the test program's exit
  // handlers.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(FakeModemTest, LiveLockFileRefusesThePortBeforeItIsOpenedAndNamesTheOwner) {
  Sleeper owner;
  ASSERT_GT(owner.pid, 0);
  const std::int32_t binary = owner.pid;
  // The same id in three forms: padded text, plain text, and four raw bytes in the machine's own
  // order. Id 4242 is "4242" after six spaces, "4242" alone, or the bytes 92 10 00 00 on a
  // little-endian machine. The raw form is built with its length, since it can hold zero bytes.
  for (const std::string& content : {TextPid(owner.pid), std::string(std::to_string(owner.pid) + "\n"),
                                     std::string(reinterpret_cast<const char*>(&binary), 4)}) {
    for (int folder : {0, 1}) {  // either folder counts
      SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(content) << " in " << folder);
      // One lock file at a time: the unlink at the end of each round leaves both folders empty for
      // the next, so a refusal can come only from the folder under test.
      Write(LockFile(folder), content);
      TermiosSerial serial(folders_);
      MemoryDialog dialog;
      KeyingPort port;
      OpenKeyingPort(port, serial, dialog, pty_);
      ASSERT_EQ(dialog.boxes.size(), 1u);
      EXPECT_THAT(dialog.boxes[0].detail,
                  AllOf(HasSubstr("process " + std::to_string(owner.pid)), HasSubstr(pty_),
                        HasSubstr(LockFile(folder))));
      EXPECT_EQ(port.handle, INVALID_HANDLE_VALUE);
      EXPECT_FALSE(Opened(pty_));
      EXPECT_THAT(Lines(), IsEmpty());
      EXPECT_EQ(Read(LockFile(folder)), content);  // the owner's file stays
      ::unlink(LockFile(folder).c_str());
    }
  }
}

// A process of another user cannot be signalled (EPERM) but lives: its lock
// holds. Checked as an unprivileged user against init's process id.
TEST_F(FakeModemTest, LockFileOfAnotherUsersLiveProcessHolds) {
  // Lets the unprivileged user pass through the folder to the lock file.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Write(LockFile(0), TextPid(1));
  const int code = testing::RunAsUnprivileged([&] {
    TermiosSerial serial(folders_);
    // The reason is checked too, because an unprivileged user could be refused the port for other
    // causes.
    const bool refused = serial.CreateFileA("COM" + pty_) == INVALID_HANDLE_VALUE &&
                         serial.LastOpenError().find("(process 1)") != std::string::npos;
    return refused ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Read(LockFile(0)), TextPid(1));
}

TEST_F(FakeModemTest, StaleLockFileIsTakenOverAndOursIsRemovedAtTheEnd) {
  // Only the second folder holds a stale file, so one open has to both replace a file and make a
  // new one.
  Write(LockFile(1), TextPid(DeadPid()));
  TermiosSerial serial(folders_);
  MemoryDialog dialog;
  KeyingPort port;
  OpenKeyingPort(port, serial, dialog, pty_);
  ASSERT_THAT(dialog.boxes, IsEmpty()) << dialog.boxes[0].detail;
  ASSERT_NE(port.handle, INVALID_HANDLE_VALUE);
  // Ours in every folder, in the usual form, and no temporary left behind.
  for (int folder : {0, 1}) {
    EXPECT_EQ(Read(LockFile(folder)), TextPid(::getpid()));
    struct stat st {};
    ASSERT_EQ(::stat(LockFile(folder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // A lock file made by linking a temporary to the final name would still count 2 here if the
    // temporary remained.
    EXPECT_EQ(st.st_nlink, 1u);
  }

  // Another program now finds the port held, by this process.
  const std::string held = "process " + std::to_string(::getpid());
  // The expected text was built before the fork, so it names the parent; getpid() in the child
  // would give the child's own id. The child uses a new TermiosSerial, and its verdict comes back
  // as its exit status, since a failed expectation there would not reach this process.
  const pid_t child = ::fork();
  if (child == 0) {
    TermiosSerial other(folders_);
    const bool refused = other.CreateFileA("COM" + pty_) == INVALID_HANDLE_VALUE &&
                         other.LastOpenError().find(held) != std::string::npos;
    ::_exit(refused ? 0 : 1);
  }
  // If the wait fails, -1 stays, which does not read as a normal exit, and the test fails.
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused by the lock file";

  ReleaseKeyingPort(port, serial);
  for (int folder : {0, 1}) EXPECT_NE(::access(LockFile(folder).c_str(), F_OK), 0);
  // Lists the folders whole, so a leftover under another name shows as well.
  for (const std::string& folder : folders_) {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(folder)) left.push_back(e.path().string());
    EXPECT_THAT(left, IsEmpty());
  }
}

// Another user's stale lock file in a sticky folder cannot be taken over:
// the port is refused with what to do, and nothing of ours is left behind.
TEST_F(FakeModemTest, StaleLockFileThatCannotBeRemovedRefusesThePortAndSaysWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // In a sticky folder that all may write, a user can add files but remove only their own. The
  // stale file, written by root, is therefore out of the unprivileged user's reach.
  ASSERT_EQ(::chmod(folders_[0].c_str(), 01777), 0);
  // The port itself is open to everyone, so that the refusal must come from the lock file.
  ASSERT_EQ(::chmod(pty_.c_str(), 0666), 0);
  Write(LockFile(0), TextPid(DeadPid()));
  const std::string before = Read(LockFile(0));
  std::string text;
  // Carries the error text out of the unprivileged run, whose return value is only a code. Nothing
  // reads until that run is over, so the text has to fit in the pipe's buffer.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int code = testing::RunAsUnprivileged([&] {
    TermiosSerial serial({folders_[0]});
    const bool refused = serial.CreateFileA("COM" + pty_) == INVALID_HANDLE_VALUE;
    const std::string error = serial.LastOpenError();
    return refused && ::write(pipeFds[1], error.data(), error.size()) > 0 ? 0 : 1;
  });
  ::close(pipeFds[1]);
  char buf[1024];
  // The loop ends when read returns 0, which happens only once no write end is open; hence the
  // close of ours just before it.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  EXPECT_EQ(code, 0);
  EXPECT_THAT(text, AllOf(HasSubstr(LockFile(0)), HasSubstr("cannot remove it"),
                          HasSubstr(std::strerror(EPERM)), HasSubstr("sudo rm")));
  EXPECT_EQ(Read(LockFile(0)), before);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folders_[0])) left.push_back(e.path().string());
  EXPECT_THAT(left, ElementsAre(LockFile(0)));
}

TEST_F(FakeModemTest, LockFileWithoutAProcessIdRefusesThePortAndSaysWhatToDo) {
  // With no id there is no way to tell a live owner from a dead one, so the file counts as held
  // and the port is not opened.
  Write(LockFile(0), "garbage\n");
  TermiosSerial serial(folders_);
  EXPECT_EQ(serial.CreateFileA("COM" + pty_), INVALID_HANDLE_VALUE);
  EXPECT_THAT(serial.LastOpenError(),
              AllOf(HasSubstr(LockFile(0)), HasSubstr("holds no process id"), HasSubstr("remove")));
  EXPECT_FALSE(Opened(pty_));
}

// A folder that cannot be written (or is missing) is skipped; the port opens
// with its lock file where one can be made.
TEST_F(FakeModemTest, LockFileIsMadeWhereAFolderIsWritable) {
  const std::vector<std::string> folders = {dir_ + "/missing", folders_[1]};
  TermiosSerial serial(folders);
  const HANDLE h = serial.CreateFileA("COM" + pty_);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << serial.LastOpenError();
  EXPECT_EQ(Read(LockFile(1)), TextPid(::getpid()));
  serial.CloseHandle(h);
  EXPECT_NE(::access(LockFile(1).c_str(), F_OK), 0);

  // Our file replaced by someone else's after we took it stays theirs.
  const HANDLE again = serial.CreateFileA("COM" + pty_);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  Sleeper thief;
  // This rewrites the same file in place, so its name and inode stay as we made them. Only the id
  // inside shows that it is no longer ours, and the close has to read it before removing anything.
  Write(LockFile(1), TextPid(thief.pid));
  serial.CloseHandle(again);
  EXPECT_EQ(Read(LockFile(1)), TextPid(thief.pid));
}

}  // namespace
}  // namespace sonvex
