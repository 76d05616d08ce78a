/*
 * Checks the POSIX serial port code from two sides. Pure functions for port names, modem line
 * bits, error texts, the kernel's driver list and lock files are fed from tables of inputs and
 * expected results. TermiosSerial itself is then driven through CreateFileA, GetFileType,
 * GetCommState and CloseHandle on a pseudo-terminal, plain files and folders. After an open,
 * LastOpenError holds the reason for a refusal and LastOpenNamesNoPort tells a wrong name from a
 * port that is merely unavailable. Loops set a trace, so a failing row names itself.
 */
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/termios_serial.h"
#include "support/serial_test_support.h"
#include "support/posix_test_support.h"

namespace sonvex {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Name mapping is checked as a pure function only: no test opens /dev/ttyS*.
TEST(SerialDevicePath, MapsNumbersFromOneAndPathsAsTheyAreAndNothingElse) {
  struct Case {
    std::string name;
    // Empty when the name must be refused. An empty optional equals only another empty one, so a
    // refusal cannot pass for some path.
    std::optional<std::string> path;
  };
  // After "COM" comes either a decimal number, mapped to one less (COM10 gives ttyS9), or an
  // absolute path taken unchanged. Zero is refused because nothing lies below ttyS0.
  // 18446744073709551615 is the largest number 64 bits hold, so it still maps. The row with a NUL
  // passes its length, 11, since a string built from the literal alone would end after the 9
  // characters before the NUL.
  const std::vector<Case> cases = {
      {"COM1", "/dev/ttyS0"},
      {"COM2", "/dev/ttyS1"},
      {"COM10", "/dev/ttyS9"},
      {"COM007", "/dev/ttyS6"},
      {"COM" + std::string(200, '0') + "4", "/dev/ttyS3"},  // zeros never overflow
      {"COM18446744073709551615", "/dev/ttyS18446744073709551614"},
      {"COM18446744073709551616", std::nullopt},  // one past 64 bits
      {"COM" + std::string(40, '9'), std::nullopt},
      {"COM/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"COM/tmp/a port", "/tmp/a port"},
      {"COM/", "/"},
      {"COM0", std::nullopt},
      {"COM00", std::nullopt},
      {"COM", std::nullopt},
      {"COM1a", std::nullopt},
      {"COM 1", std::nullopt},
      {"COM1 ", std::nullopt},
      {"COM-1", std::nullopt},
      {"COM+1", std::nullopt},
      {"COM\xB9", std::nullopt},
      {"COMdev/ttyUSB0", std::nullopt},
      {"COM./ttyUSB0", std::nullopt},
      {std::string("COM/tmp/a\0b", 11), std::nullopt},  // the system would open /tmp/a
      {"com1", std::nullopt},
      {"LPT1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerialDevicePath(c.name), c.path);
  }
}

TEST(DcbFromModemLines, ReadsDtrAsHandshakeAndIgnoresOtherLines) {
  struct Case {
    // Modem line bits in the form the TIOCMGET ioctl delivers them.
    int bits;
    std::uint32_t dtr, rts;
  };
  // Input lines and TIOCM_LE, tried alone and together with both outputs: they must not change
  // either field.
  const int others = TIOCM_CTS | TIOCM_CAR | TIOCM_DSR | TIOCM_RNG | TIOCM_LE;
  const std::vector<Case> cases = {
      {0, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
      {others, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE},
      {TIOCM_DTR, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE},
      {TIOCM_RTS, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE},
      {TIOCM_DTR | TIOCM_RTS | others, DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    // A raised DTR reads back as handshake, not as enable. PlanModemLines counts both as up, so
    // writing back a DCB just read changes no line.
    const DCB dcb = DcbFromModemLines(c.bits);
    EXPECT_EQ(dcb.fDtrControl, c.dtr);
    EXPECT_EQ(dcb.fRtsControl, c.rts);
  }
}

TEST(PlanModemLines, ChangesOnlyTheLinesThatDifferDtrFirst) {
  using C = ModemLineChange;
  const C dtrUp{ModemLine::Dtr, true}, dtrDown{ModemLine::Dtr, false};
  const C rtsUp{ModemLine::Rts, true}, rtsDown{ModemLine::Rts, false};
  struct Case {
    int bits;
    // The braces below fill fDtrControl first, then fRtsControl.
    DCB wanted;
    std::vector<C> changes;
  };
  // Each line is compared with its wanted state on its own. With only RTS up and the wanted pair
  // "DTR handshake, RTS disable", DTR has to rise and RTS to fall, which gives two changes, DTR
  // before RTS.
  const std::vector<Case> cases = {
      {0, {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE}, {dtrUp, rtsUp}},
      {0, {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE}, {dtrUp, rtsUp}},
      {0, {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE}, {}},
      {TIOCM_DTR | TIOCM_RTS, {DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE}, {dtrDown, rtsDown}},
      {TIOCM_DTR | TIOCM_RTS, {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_ENABLE}, {}},
      // The DTR pass of "off" from on: RTS is written back as read.
      {TIOCM_DTR | TIOCM_RTS, {DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE}, {dtrDown}},
      {TIOCM_RTS, {DTR_CONTROL_HANDSHAKE, RTS_CONTROL_DISABLE}, {dtrUp, rtsDown}},
      {TIOCM_DTR | TIOCM_CTS | TIOCM_CAR, {DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE}, {rtsUp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << " -> " << c.wanted.fDtrControl << ","
                                      << c.wanted.fRtsControl);
    const ModemLinePlan plan = PlanModemLines(c.bits, c.wanted);
    // An empty plan is still valid when the lines already stand as wanted; only unknown field
    // values make it invalid.
    EXPECT_TRUE(plan.valid);
    // ElementsAreArray compares the order too, so RTS before DTR would fail here.
    EXPECT_THAT(plan.changes, ElementsAreArray(c.changes));
  }
}

TEST(PlanModemLines, UnknownFieldValuesChangeNothing) {
  // One unknown field cancels the whole plan. In the first row RTS alone would be raised from 0,
  // in the second DTR alone, yet no change may come out.
  for (const DCB wanted : {DCB{3, RTS_CONTROL_ENABLE}, DCB{DTR_CONTROL_HANDSHAKE, 2},
                           DCB{0xFFFFFFFFu, 0xFFFFFFFFu}}) {
    const ModemLinePlan plan = PlanModemLines(0, wanted);
    EXPECT_FALSE(plan.valid);
    EXPECT_TRUE(plan.changes.empty());
  }
}

TEST(DescribeOpenFailure, NamesThePathTheReasonAndWhatToDo) {
  struct Case {
    int err;
    // True when the error came from taking the lock rather than from opening the path. A
    // non-blocking flock reports a held lock as EWOULDBLOCK.
    bool lock;
    std::vector<std::string> fragments;
  };
  const std::string p = "/dev/ttyUSB3";
  // The system's reason is taken from strerror instead of being spelled out, so the rows hold for
  // any wording the C library uses.
  const std::vector<Case> cases = {
      {EWOULDBLOCK, true, {"Cannot open /dev/ttyUSB3: ", std::strerror(EWOULDBLOCK),
                           "Another program holds this port"}},
      {EBUSY, false, {std::strerror(EBUSY), "Another program holds this port"}},
      {ENOENT, false, {std::strerror(ENOENT), "no such device"}},
      {EISDIR, false, {"/dev/ttyUSB3 is a directory"}},
      {EIO, false, {std::strerror(EIO), "No port hardware"}},
      {EINVAL, false, {"Cannot open /dev/ttyUSB3: ", std::strerror(EINVAL)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::string text = DescribeOpenFailure(p, c.err, c.lock);
    // Fragments may stand anywhere in the text, which leaves the sentences around them free to
    // change.
    for (const std::string& f : c.fragments) EXPECT_THAT(text, HasSubstr(f));
    // How to name a port is the window's to say, with its settings file.
    EXPECT_THAT(text, Not(HasSubstr("ComportNumber")));
  }
  // Control bytes from the settings file are shown, not sent to the box raw.
  EXPECT_THAT(DescribeOpenFailure("/tmp/a\x01\n", ENOENT), HasSubstr("/tmp/a\\x01\\x0A:"));
}

TEST(DescribeOpenFailure, OnlyAPathThatLeadsToNoDeviceNamesNoPort) {
  // With these errors the path itself is wrong, so naming another port is the remedy.
  for (const int err : {ENOENT, ENOTDIR, ENAMETOOLONG, ELOOP, EISDIR}) EXPECT_TRUE(NamesNoDevice(err)) << err;
  // Here the path may be right while the port is busy, forbidden or without hardware.
  for (const int err : {EBUSY, EACCES, EPERM, EIO, ENXIO, EWOULDBLOCK, EINVAL}) EXPECT_FALSE(NamesNoDevice(err)) << err;
}

TEST(TerminalDrivers, ParsesTheKernelsListAndFindsTheOwnerOfADeviceNumber) {
  // The columns are driver name, device path, major number, minor number or range, and type. Three
  // of the nine lines must be dropped: one has too few columns, one a major number that is not
  // numeric, and one a range that runs backwards.
  const std::string text =
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/ptmx            /dev/ptmx       5       2 system\n"
      "usbserial            /dev/ttyUSB   188 0-511 serial\n"
      "serial               /dev/ttyS       4      64 serial\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "broken line\n"
      "bad                  /dev/bad       x9 0-1 serial\n"
      "backwards            /dev/back      77 5-4 serial\n"
      "unknown              /dev/tty        4 1-63 console";  // no final newline
  const std::vector<TerminalDriver> drivers = ParseTerminalDrivers(text);
  // Asserted, since the lines below index up to 5. Dropped lines take no place, so "unknown"
  // follows "pty_slave" directly.
  ASSERT_EQ(drivers.size(), 6u);
  EXPECT_EQ(drivers[2], (TerminalDriver{"usbserial", 188, 0, 511, "serial"}));
  // A single minor number becomes a range of one, 64 to 64.
  EXPECT_EQ(drivers[3], (TerminalDriver{"serial", 4, 64, 64, "serial"}));
  EXPECT_EQ(drivers[5], (TerminalDriver{"unknown", 4, 1, 63, "console"}));

  struct Case {
    unsigned major, minor;
    const char* driver;  // nullptr for none
  };
  // Both ends of a range belong to it: 188:511 is usbserial, 188:512 is nobody's. Major 4 is
  // shared by two drivers, so the minor number must decide: 7 falls in 1-63 and 64 is the serial
  // driver's, while 0 and 65 belong to neither.
  for (const Case& c : {Case{188, 0, "usbserial"}, Case{188, 511, "usbserial"}, Case{188, 512, nullptr},
                        Case{4, 64, "serial"}, Case{4, 65, nullptr}, Case{4, 0, nullptr},
                        Case{4, 7, "unknown"}, Case{136, 1048575, "pty_slave"}, Case{5, 2, "/dev/ptmx"},
                        Case{5, 1, nullptr}, Case{1, 5, nullptr}}) {
    SCOPED_TRACE(::testing::Message() << c.major << ":" << c.minor);
    const TerminalDriver* d = TerminalDriverOf(drivers, ::makedev(c.major, c.minor));
    // Compared as names, so that a failure prints the driver found and not a pointer.
    EXPECT_EQ(d == nullptr ? std::string("none") : d->name, c.driver ? c.driver : "none");
  }
}

TEST(LockFiles, ReadTheOwnersIdInTextOrBinaryAndNameTheDeviceByItsLastPart) {
  // The four raw bytes of the number, in the byte order of the machine.
  auto binary = [](std::int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  struct Case {
    std::string content;
    std::optional<pid_t> pid;
  };
  // Text may have leading blanks and at most one final newline. "4242" and "12x\n" are four bytes
  // long like the binary form, yet the first must be read as digits (its bytes as a little-endian
  // integer would be 842281524) and the second must give no id. Zero and negative numbers are
  // refused because they do not name a single process.
  const std::vector<Case> cases = {
      {"      4242\n", 4242}, {"4242\n", 4242}, {"4242", 4242}, {"\t17\n", 17},
      {"2147483647\n", 2147483647}, {binary(4242), 4242}, {binary(1), 1},
      {"", std::nullopt}, {"\n", std::nullopt}, {"0\n", std::nullopt}, {"-5\n", std::nullopt},
      {"12 34\n", std::nullopt}, {"12x\n", std::nullopt}, {"4242\n\n", std::nullopt},
      {"99999999999\n", std::nullopt}, {binary(0), std::nullopt}, {binary(-7), std::nullopt},
  };
  for (const Case& c : cases) {
    // PrintToString escapes newlines and raw bytes, which keeps the binary rows readable.
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(LockFilePid(c.content), c.pid);
  }
  EXPECT_EQ(LockFileName("/dev/ttyUSB0"), "LCK..ttyUSB0");
  // The folder "pts" does not appear in the name, only the part after the last slash.
  EXPECT_EQ(LockFileName("/dev/pts/7"), "LCK..7");
}

// Real objects that need no hardware: a pseudo-terminal, plain files, folders.
class TermiosSerialTest : public PtyAndFolderTest {
 protected:
  // F_GETFD fails on a closed number and changes nothing on an open one.
  static bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
  // Counts open descriptors below 1024. A new descriptor takes the lowest free number, so one left
  // open raises the count.
  static int OpenDescriptors() {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += IsOpen(fd) ? 1 : 0;
    return n;
  }

  // New for each test. Its destructor closes what it still holds, so a test stopped early by an
  // ASSERT leaves no port open.
  TermiosSerial serial_;
};

TEST_F(TermiosSerialTest, NameThatNamesNoDeviceFailsAndSaysHowToNameOne) {
  for (const std::string name : {"COM0", "COM", "COM1a", "COM 1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(serial_.CreateFileA(name), INVALID_HANDLE_VALUE);
    EXPECT_THAT(serial_.LastOpenError(), HasSubstr("\"" + name + "\" names no serial port"));
    EXPECT_TRUE(serial_.LastOpenNamesNoPort());
  }
  // Control bytes in a name are shown as escapes here as well, not passed on raw.
  EXPECT_EQ(serial_.CreateFileA("COM\x02"), INVALID_HANDLE_VALUE);
  EXPECT_THAT(serial_.LastOpenError(), HasSubstr("\"COM\\x02\""));
}

// A pseudo-terminal opens but has no modem lines: refused by its type, with
// the reason, and left exactly as it was.
TEST_F(TermiosSerialTest, PseudoTerminalIsRefusedWithItsReasonAndLeftUntouched) {
  // On Linux the master side reads the settings of the slave, so they can be compared without
  // opening the slave here.
  termios before{};
  ASSERT_EQ(::tcgetattr(master_, &before), 0);

  // The refusal comes in two steps: CreateFileA returns a valid handle, and GetFileType then
  // reports FILE_TYPE_DISK instead of a port. LastOpenError is filled in although the handle is
  // valid, and the caller still has to close it.
  const HANDLE h = serial_.CreateFileA("COM" + pty_);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Opened read-write, non-blocking, not inherited by children.
  EXPECT_EQ(::fcntl(static_cast<int>(h), F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR | O_NONBLOCK);
  EXPECT_TRUE(::fcntl(static_cast<int>(h), F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(serial_.GetFileType(h), FILE_TYPE_DISK);
  EXPECT_THAT(serial_.LastOpenError(),
              AllOf(HasSubstr(pty_), HasSubstr("terminal without modem control lines"),
                    HasSubstr(std::strerror(ENOTTY))));
  EXPECT_TRUE(serial_.LastOpenNamesNoPort());
  DCB dcb{};
  // The handle is open, but state calls must fail on a device that was refused.
  EXPECT_FALSE(serial_.GetCommState(h, &dcb));
  EXPECT_FALSE(serial_.SetCommState(h, &dcb));
  // Not made exclusive: a refused device is no one's port.
  int exclusive = -1;
  // The variable starts at -1, so the 0 expected below must have been written by the call.
  ASSERT_EQ(::ioctl(static_cast<int>(h), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
  serial_.CloseHandle(h);
  // Checked right after closing, before another open can reuse the number.
  EXPECT_FALSE(IsOpen(static_cast<int>(h)));

  termios after{};
  ASSERT_EQ(::tcgetattr(master_, &after), 0);
  // Both structures were zeroed before being filled, so a field the call leaves alone cannot
  // differ.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  // No controlling terminal was taken on the way.
  EXPECT_EQ(::tcgetsid(master_), -1);
}

// Nothing that is not a terminal device is ever opened: opening a device can
// arm it (a watchdog) or block (a FIFO without a writer).
TEST_F(TermiosSerialTest, PathsThatAreNoTerminalDeviceAreRefusedBeforeAnyOpen) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  // A link must be judged by what it leads to. The message gives the name as the user wrote it,
  // with the target behind it.
  const std::string link = dir_ + "/by-id-zero";
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  files_.push_back(link);
  struct Case {
    std::string path;
    std::string reason;
  };
  // The first three rows fail on the kind of file. The others are devices and are judged by their
  // number: 1:3 and 1:5 belong to no terminal driver, while 5:0 and 5:2 do have one but are
  // terminals that cannot serve as ports.
  const std::vector<Case> cases = {
      {file_, file_ + " is a regular file, not a serial port"},
      {dir_, dir_ + " is a directory, not a serial port"},
      {fifo, fifo + " is a pipe, not a serial port"},
      {"/dev/null", "/dev/null (device 1:3) is a device of no terminal driver"},
      {"/dev/zero", "/dev/zero (device 1:5) is a device of no terminal driver"},
      {link, link + " (/dev/zero) (device 1:5) is a device of no terminal driver"},
      {"/dev/tty", "/dev/tty (device 5:0) is the terminal /dev/tty, which is not a port"},
      {"/dev/ptmx", "/dev/ptmx (device 5:2) is the terminal /dev/ptmx, which is not a port"},
  };
  // Counted before the loop and again after it, so a descriptor left by any row shows.
  const int before = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(serial_.CreateFileA("COM" + c.path), INVALID_HANDLE_VALUE);
    EXPECT_THAT(serial_.LastOpenError(), AllOf(HasSubstr(c.reason), HasSubstr("not opened")));
    EXPECT_TRUE(serial_.LastOpenNamesNoPort());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// Without the driver list no device can be told from another: none is opened.
TEST_F(TermiosSerialTest, UnreadableDriverListRefusesEveryDevice) {
  // The second argument is the path of the driver list; a file that does not exist stands for one
  // that cannot be read.
  TermiosSerial serial({}, dir_ + "/no-drivers");
  // The same pseudo-terminal opens in other tests, so only the missing list can be the cause here.
  EXPECT_EQ(serial.CreateFileA("COM" + pty_), INVALID_HANDLE_VALUE);
  EXPECT_THAT(serial.LastOpenError(),
              AllOf(HasSubstr(dir_ + "/no-drivers cannot be read"), HasSubstr(std::strerror(ENOENT)),
                    HasSubstr(pty_), HasSubstr("not opened")));
  EXPECT_FALSE(serial.LastOpenNamesNoPort()) << "the port may well be right";
}

TEST_F(TermiosSerialTest, SystemRefusalsFailTheOpenWithTheSystemsReason) {
  struct Case {
    std::string path;
    std::vector<std::string> fragments;
  };
  // The second path goes on below a regular file, which the system reports as ENOTDIR and not as a
  // missing file.
  const std::vector<Case> cases = {
      {dir_ + "/missing", {"Cannot open " + dir_ + "/missing: " + std::strerror(ENOENT)}},
      {file_ + "/below", {"Cannot open " + file_ + "/below: " + std::strerror(ENOTDIR)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(serial_.CreateFileA("COM" + c.path), INVALID_HANDLE_VALUE);
    for (const std::string& f : c.fragments) EXPECT_THAT(serial_.LastOpenError(), HasSubstr(f));
  }
}

// Another open of the same device holding the lock stands for another
// program: the open fails, says so, and keeps nothing open.
TEST_F(TermiosSerialTest, PortHeldByAnotherOpenIsRefused) {
  {
    const std::string& path = pty_;
    // A flock lock belongs to the open file, not to the process, so a second open in this process
    // conflicts just as another program's would.
    const int other = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(serial_.CreateFileA("COM" + path), INVALID_HANDLE_VALUE);
    EXPECT_THAT(serial_.LastOpenError(),
                AllOf(HasSubstr("Cannot open " + path), HasSubstr(std::strerror(EWOULDBLOCK)),
                      HasSubstr("Another program holds this port")));

    // Released, it opens; and the lock is ours while we hold it.
    ::close(other);
    // The same object is used again: a failed open must not stop a later one.
    const HANDLE h = serial_.CreateFileA("COM" + path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // This open succeeds despite the lock, because flock only binds those who ask for it and a
    // refused device is not made exclusive.
    const int third = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(third, 0);
    EXPECT_EQ(::flock(third, LOCK_EX | LOCK_NB), -1);
    serial_.CloseHandle(h);
    // Closing the handle must give up the lock at once, with the object still alive.
    EXPECT_EQ(::flock(third, LOCK_EX | LOCK_NB), 0);
    ::close(third);
  }
}

// Runs `open` as a user who is refused by the file's permissions: as
// nobody when the tests run as root (root is never refused).
std::string LastErrorOfRefusedUser(const std::string& name) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  // A process that gives up root cannot take it back, so this happens in a child and the text
  // returns through the pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    // Groups go first and the user last: after setuid the process may no longer change its groups.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                             ::setuid(65534) != 0)) {
      ::_exit(2);
    }
    std::string text;
    {
      // The inner block makes the destructor run, which _exit would skip.
      TermiosSerial serial;
      text = serial.CreateFileA(name) == INVALID_HANDLE_VALUE ? serial.LastOpenError()
                                                              : "opened";
    }
    const ssize_t written = ::write(pipeFds[1], text.data(), text.size());
    ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 3);
  }
  ::close(pipeFds[1]);
  // The parent's write end is closed by now. Were it open, read would never report the end and the
  // loop below would hang.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Exit codes 2 (root not given up) and 3 (text cut short) both end here, and the returned text
  // matches none of the fragments the callers look for.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

TEST_F(TermiosSerialTest, AccessRefusedNamesTheGroupThatOwnsTheDevice) {
  // The terminal's group may read and write, the refused user is not in it
  // (and, not being its owner or root, owner bits give nothing).
  ASSERT_EQ(::chmod(pty_.c_str(), 0060), 0);
  // The group is read from the device, since it differs between systems.
  struct stat st {};
  ASSERT_EQ(::stat(pty_.c_str(), &st), 0);
  const group* g = ::getgrgid(st.st_gid);
  ASSERT_NE(g, nullptr);
  // Copied, because getgrgid may return storage that its next call overwrites.
  const std::string groupName = g->gr_name;

  EXPECT_THAT(LastErrorOfRefusedUser("COM" + pty_),
              AllOf(HasSubstr("Cannot open " + pty_ + ": " + std::strerror(EACCES)),
                    HasSubstr("must be a member of the group \"" + groupName + "\""),
                    HasSubstr("usermod -aG " + groupName)));

  // When the group could not open it either, joining it is no advice.
  ASSERT_EQ(::chmod(pty_.c_str(), 0000), 0);
  EXPECT_THAT(LastErrorOfRefusedUser("COM" + pty_),
              AllOf(HasSubstr(std::strerror(EACCES)), HasSubstr("mode 0000"),
                    HasSubstr("group " + groupName), Not(HasSubstr("usermod"))));
}

TEST_F(TermiosSerialTest, ClosesOnlyWhatItOpened) {
  // A number that is open in this process but unknown to serial_, which must neither close it nor
  // answer for it.
  const int mine = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  serial_.CloseHandle(mine);
  DCB dcb{};
  EXPECT_FALSE(serial_.GetCommState(mine, &dcb));
  // Unknown is not the same answer as FILE_TYPE_DISK, which a refused device of its own gets.
  EXPECT_EQ(serial_.GetFileType(mine), FILE_TYPE_UNKNOWN);
  EXPECT_TRUE(IsOpen(mine));
  ::close(mine);

  // Declared outside the block so that the number can still be tested once the service is gone.
  HANDLE h;
  {
    TermiosSerial scoped;
    h = scoped.CreateFileA("COM" + pty_);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // A null DCB makes the call return false even on a handle it owns.
    EXPECT_FALSE(scoped.GetCommState(h, nullptr));
    EXPECT_FALSE(scoped.SetCommState(h, nullptr));
  }
  EXPECT_FALSE(IsOpen(static_cast<int>(h)));  // released with the service
}

}  // namespace
}  // namespace sonvex
