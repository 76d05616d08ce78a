#include "platform/posix/termios_serial.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

namespace sonvex {
namespace {

constexpr const char* kHowToNameRadio =
    "Give the radio's port as in hamlib:MODEL:/dev/ttyUSB0, or a link such as "
    "/dev/serial/by-id/..., which names the same radio after every plug-in.";

// Names and paths come from the settings file as raw bytes; show anything
// outside printable ASCII as \xNN so the box stays readable.
std::string Printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string GroupName(gid_t gid) {
  if (const group* g = ::getgrgid(gid)) return g->gr_name;
  return std::to_string(gid);
}

std::string UserName(uid_t uid) {
  if (const passwd* p = ::getpwuid(uid)) return p->pw_name;
  return std::to_string(uid);
}

std::string AccessAdvice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "This user is not allowed to open it.";
  const std::string group = GroupName(st.st_gid);
  if ((st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
    return "To use this port, the user must be a member of the group \"" + group +
           "\" that owns " + Printable(path) + " (for example: sudo usermod -aG " + group +
           " $USER, then log in again).";
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "Its permissions (mode " + std::string(mode) + ", owner " + UserName(st.st_uid) +
         ", group " + group + ") do not let this user read and write it.";
}

// Why an open terminal device cannot serve as a keying port; empty when it can.
std::string Refusal(int fd, const std::string& path) {
  std::string what;
  if (!::isatty(fd)) {
    what = " is a device but not a terminal, so it has no modem lines.";
  } else {
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) == 0) return {};
    what = " is a terminal without modem control lines (DTR, RTS), such as a pseudo-terminal"
           " or a console (" + std::string(std::strerror(errno)) + ").";
  }
  return Printable(path) + what;
}

int ModemBit(ModemLine line) { return line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS; }

// What a path that is not a character device is, for the user.
const char* NodeKind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a device";
}

// A small file read whole; nullopt with errno set when it cannot be read.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > limit) break;
  }
  ::close(fd);
  return text;
}

// The path with every link followed; nullopt with errno set on failure.
std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// Whether a process of that id exists: a process of another user counts.
bool ProcessAlive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::vector<TerminalDriver> ParseTerminalDrivers(std::string_view text) {
  std::vector<TerminalDriver> drivers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // name, node, major, minors, type; the name may hold no blanks here.
    std::vector<std::string_view> fields;
    while (!line.empty()) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const std::size_t stop = line.find_first_of(" \t");
      fields.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
    }
    if (fields.size() != 5) continue;
    auto number = [](std::string_view s, unsigned& out) {
      if (s.empty() || s.size() > 9) return false;
      unsigned v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
      }
      out = v;
      return true;
    };
    TerminalDriver d;
    d.name = std::string(fields[0]);
    const std::string_view minors = fields[3];
    const std::size_t dash = minors.find('-');
    if (!number(fields[2], d.major)) continue;
    if (dash == std::string_view::npos) {
      if (!number(minors, d.minorFirst)) continue;
      d.minorLast = d.minorFirst;
    } else if (!number(minors.substr(0, dash), d.minorFirst) ||
               !number(minors.substr(dash + 1), d.minorLast) || d.minorLast < d.minorFirst) {
      continue;
    }
    d.type = std::string(fields[4]);
    drivers.push_back(std::move(d));
  }
  return drivers;
}

const TerminalDriver* TerminalDriverOf(const std::vector<TerminalDriver>& drivers, dev_t rdev) {
  const unsigned maj = ::major(rdev), min = ::minor(rdev);
  for (const TerminalDriver& d : drivers)
    if (d.major == maj && min >= d.minorFirst && min <= d.minorLast) return &d;
  return nullptr;
}

std::optional<pid_t> LockFilePid(std::string_view content) {
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t')) ++i;
  std::size_t digits = i;
  long long pid = 0;
  while (digits < content.size() && content[digits] >= '0' && content[digits] <= '9' &&
         digits - i < 10) {
    pid = pid * 10 + (content[digits] - '0');
    ++digits;
  }
  std::string_view rest = content.substr(digits);
  if (digits > i && (rest.empty() || rest == "\n")) {
    if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) return static_cast<pid_t>(pid);
    return std::nullopt;
  }
  // Older programs write the id as a binary int; four bytes of text are not one.
  const bool text = std::all_of(content.begin(), content.end(),
                                [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); });
  if (content.size() == sizeof(std::int32_t) && !text) {
    std::int32_t binary = 0;
    std::memcpy(&binary, content.data(), sizeof binary);
    if (binary > 0) return static_cast<pid_t>(binary);
  }
  return std::nullopt;
}

std::string LockFileName(const std::string& devicePath) {
  const std::size_t slash = devicePath.rfind('/');
  return "LCK.." + (slash == std::string::npos ? devicePath : devicePath.substr(slash + 1));
}

std::optional<std::string> SerialDevicePath(std::string_view name) {
  if (!name.starts_with("COM")) return std::nullopt;
  const std::string_view text = name.substr(3);
  if (text.empty()) return std::nullopt;
  if (text.front() == '/') {
    // The system would cut the path at a NUL and open something else.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
  }
  std::uint64_t n = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (n == 0) return std::nullopt;
  return "/dev/ttyS" + std::to_string(n - 1);
}

DCB DcbFromModemLines(int modemBits) {
  return {(modemBits & TIOCM_DTR) != 0 ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE,
          (modemBits & TIOCM_RTS) != 0 ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE};
}

ModemLinePlan PlanModemLines(int modemBits, const DCB& wanted) {
  ModemLinePlan plan;
  // The port is never read, so holding DTR up is what driver handshake
  // would do; ENABLE and HANDSHAKE both mean raised.
  bool dtr = false;
  switch (wanted.fDtrControl) {
    case DTR_CONTROL_DISABLE: dtr = false; break;
    case DTR_CONTROL_ENABLE:
    case DTR_CONTROL_HANDSHAKE: dtr = true; break;
    default: plan.valid = false;
  }
  bool rts = false;
  switch (wanted.fRtsControl) {
    case RTS_CONTROL_DISABLE: rts = false; break;
    case RTS_CONTROL_ENABLE: rts = true; break;
    default: plan.valid = false;
  }
  if (!plan.valid) return plan;
  if (dtr != ((modemBits & TIOCM_DTR) != 0)) plan.changes.push_back({ModemLine::Dtr, dtr});
  if (rts != ((modemBits & TIOCM_RTS) != 0)) plan.changes.push_back({ModemLine::Rts, rts});
  return plan;
}

std::string DescribeOpenFailure(const std::string& path, int err, bool heldByLock) {
  std::string text = "Cannot open " + Printable(path) + ": " + std::strerror(err) + ".";
  std::string more;
  if (heldByLock && (err == EWOULDBLOCK || err == EAGAIN)) {
    more = "Another program holds this port (it has it locked).";
  } else {
    switch (err) {
      case EBUSY: more = "Another program holds this port."; break;
      case EACCES:
      case EPERM: more = AccessAdvice(path); break;
      case ENOENT:
      case ENOTDIR:
      case ENAMETOOLONG:
      case ELOOP: more = "There is no such device."; break;
      case EISDIR: more = Printable(path) + " is a directory, not a serial port."; break;
      case ENXIO:
      case ENODEV:
      case EIO: more = "No port hardware answers at this device."; break;
      default: break;
    }
  }
  if (!more.empty()) text += "\n" + more;
  return text;
}

bool NamesNoDevice(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP || err == EISDIR;
}

TermiosSerial::TermiosSerial(std::vector<std::string> lockFolders, std::string terminalDrivers)
    : terminalDrivers_(std::move(terminalDrivers)) {
  // /var/lock is usually a link to /run/lock: look at each folder once.
  std::set<std::string> seen;
  for (std::string& folder : lockFolders) {
    if (seen.insert(RealPath(folder).value_or(folder)).second) lockFolders_.push_back(std::move(folder));
  }
}

TermiosSerial::~TermiosSerial() {
  for (const auto& [fd, open] : open_) {
    ::close(static_cast<int>(fd));
    RemoveLockFiles(open.lockFiles);
  }
}

std::string TermiosSerial::CheckBeforeOpen(const std::string& path, const std::string& resolved,
                                           struct stat& st, bool& namesNoPort) {
  const std::string shown =
      Printable(path) + (resolved == path ? "" : " (" + Printable(resolved) + ")");
  namesNoPort = true;
  if (::stat(resolved.c_str(), &st) != 0) {
    const int err = errno;
    namesNoPort = NamesNoDevice(err);
    return DescribeOpenFailure(path, err);
  }
  if (!S_ISCHR(st.st_mode)) return shown + " is " + NodeKind(st.st_mode) + ", not a serial port. It was not opened.";
  const std::optional<std::string> list = ReadSmallFile(terminalDrivers_, 1 << 20);
  if (!list) {
    namesNoPort = false;
    return "The list of terminal drivers " + terminalDrivers_ + " cannot be read (" +
           std::strerror(errno) + "), so " + shown + " cannot be told from other devices. " +
           "It was not opened.";
  }
  const std::vector<TerminalDriver> drivers = ParseTerminalDrivers(*list);
  const TerminalDriver* driver = TerminalDriverOf(drivers, st.st_rdev);
  char numbers[48];
  std::snprintf(numbers, sizeof numbers, "(device %u:%u)", ::major(st.st_rdev), ::minor(st.st_rdev));
  if (driver == nullptr) {
    return shown + " " + numbers + " is a device of no terminal driver, not a serial port. " +
           "It was not opened.";
  }
  // /dev/tty, /dev/console and /dev/ptmx stand for other terminals or make
  // new ones; a pseudo-terminal's master side is no port either.
  if (driver->type.starts_with("system") || driver->type == "pty:master") {
    return shown + " " + numbers + " is the terminal " + driver->name +
           ", which is not a port of its own. It was not opened.";
  }
  namesNoPort = false;
  return {};
}

std::string TermiosSerial::CheckLockFiles(const std::string& resolved,
                                          std::vector<std::string>& stale) {
  const std::string name = LockFileName(resolved);
  for (const std::string& folder : lockFolders_) {
    const std::string file = folder + "/" + name;
    const std::optional<std::string> content = ReadSmallFile(file, 64);
    if (!content) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return Printable(resolved) + " may be in use: its lock file " + Printable(file) +
             " cannot be read (" + std::strerror(errno) + ").";
    }
    const std::optional<pid_t> pid = LockFilePid(*content);
    if (!pid) {
      return "The lock file " + Printable(file) + " of " + Printable(resolved) +
             " holds no process id. If no program uses the port, remove that file.";
    }
    if (*pid != ::getpid() && ProcessAlive(*pid)) {
      return "Another program (process " + std::to_string(*pid) + ") holds " +
             Printable(resolved) + ": its lock file is " + Printable(file) + ".";
    }
    stale.push_back(file);
  }
  return {};
}

std::string TermiosSerial::TakeLockFiles(const std::string& resolved,
                                         const std::vector<std::string>& stale,
                                         std::vector<std::string>& taken) {
  // The owners of these are gone. One that cannot be removed (another user's,
  // in a sticky folder) would make our own impossible there: say so.
  for (const std::string& file : stale) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
      return "The lock file " + Printable(file) + " of " + Printable(resolved) +
             " was left by a program that has ended, and this user cannot remove it (" +
             std::strerror(errno) + "). Remove it (for example: sudo rm " + Printable(file) + ").";
    }
  }
  char line[16];
  std::snprintf(line, sizeof line, "%10d\n", static_cast<int>(::getpid()));
  const std::string name = LockFileName(resolved);
  for (const std::string& folder : lockFolders_) {
    // Written whole under a private name, then linked: another program sees
    // either no lock file or a complete one, and only one link can win.
    std::string temp = folder + "/LTMP.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) continue;  // not writable here
    const std::size_t length = std::strlen(line);
    const bool written = ::write(fd, line, length) == static_cast<ssize_t>(length) &&
                         ::fchmod(fd, 0644) == 0;
    const bool closed = ::close(fd) == 0;
    const std::string file = folder + "/" + name;
    int err = 0;
    if (written && closed && ::link(temp.c_str(), file.c_str()) == 0) {
      taken.push_back(file);
    } else {
      err = errno;
    }
    ::unlink(temp.c_str());
    if (err == EEXIST) {
      // Someone was faster; say who.
      std::vector<std::string> ignored;
      std::string held = CheckLockFiles(resolved, ignored);
      RemoveLockFiles(taken);
      taken.clear();
      return held.empty() ? "Another program took the lock file " + Printable(file) + " of " +
                                Printable(resolved) + " just now."
                          : held;
    }
  }
  return {};
}

void TermiosSerial::RemoveLockFiles(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    // Only while it still names this process: a file another program put
    // there after ours was removed from outside is theirs.
    const std::optional<std::string> content = ReadSmallFile(file, 64);
    if (content && LockFilePid(*content) == ::getpid()) ::unlink(file.c_str());
  }
}

HANDLE TermiosSerial::CreateFileA(std::string_view name) {
  const std::optional<std::string> path = SerialDevicePath(name);
  namesNoPort_ = true;
  if (!path) {
    lastError_ = "\"" + Printable(name) + "\" names no serial port.";
    return INVALID_HANDLE_VALUE;
  }
  // Links such as /dev/serial/by-id/... are followed here once, and the
  // device found is the one checked and opened.
  const std::optional<std::string> real = RealPath(*path);
  if (!real) {
    const int err = errno;
    namesNoPort_ = NamesNoDevice(err);
    lastError_ = DescribeOpenFailure(*path, err);
    return INVALID_HANDLE_VALUE;
  }
  const std::string& resolved = *real;
  struct stat checked {};
  if (std::string why = CheckBeforeOpen(*path, resolved, checked, namesNoPort_); !why.empty()) {
    lastError_ = std::move(why);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::string> stale;
  if (std::string why = CheckLockFiles(resolved, stale); !why.empty()) {
    lastError_ = std::move(why);
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking so a port waiting for carrier cannot hang the start; no
  // controlling terminal, so the port's hang-up never signals this process.
  int fd;
  do {
    fd = ::open(resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    namesNoPort_ = NamesNoDevice(err);
    lastError_ = DescribeOpenFailure(*path, err);
    return INVALID_HANDLE_VALUE;
  }
  // The node may have been replaced between the look and the open.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
      opened.st_rdev != checked.st_rdev || opened.st_ino != checked.st_ino ||
      opened.st_dev != checked.st_dev) {
    ::close(fd);
    lastError_ = Printable(*path) + " changed while it was being opened; it was not used.";
    return INVALID_HANDLE_VALUE;
  }
  // Exclusive against other programs that lock, as most serial tools do.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    lastError_ = DescribeOpenFailure(*path, err, true);
    return INVALID_HANDLE_VALUE;
  }
  std::string refusal = Refusal(fd, *path);
  std::vector<std::string> taken;
  if (refusal.empty()) {
    // And against those that do not: further opens of the terminal fail with
    // EBUSY (for users other than root) while this one stays open.
    if (::ioctl(fd, TIOCEXCL) != 0) {
      const int err = errno;
      ::close(fd);
      lastError_ = DescribeOpenFailure(*path, err);
      return INVALID_HANDLE_VALUE;
    }
    // And against those that only look at lock files.
    if (std::string why = TakeLockFiles(resolved, stale, taken); !why.empty()) {
      ::close(fd);
      lastError_ = std::move(why);
      return INVALID_HANDLE_VALUE;
    }
  }
  open_[fd] = Open{*path, std::move(refusal), std::move(taken)};
  return fd;
}

std::string TermiosSerial::CheckPortPath(const std::string& path) {
  std::string why;
  bool namesNoPort = false;
  struct stat checked {};
  std::vector<std::string> stale;
  if (const std::optional<std::string> real = RealPath(path); !real) {
    const int err = errno;
    namesNoPort = NamesNoDevice(err);
    why = DescribeOpenFailure(path, err);
  } else if (why = CheckBeforeOpen(path, *real, checked, namesNoPort); why.empty()) {
    if (why = CheckLockFiles(*real, stale); why.empty() && ::access(real->c_str(), R_OK | W_OK) != 0)
      why = DescribeOpenFailure(path, errno);
  }
  // The advice is for the radio's value, not for a port number.
  if (namesNoPort) why += std::string("\n") + kHowToNameRadio;
  return why;
}

std::uint32_t TermiosSerial::GetFileType(HANDLE h) {
  auto it = open_.find(h);
  if (it == open_.end()) return FILE_TYPE_UNKNOWN;
  if (!it->second.refusal.empty()) {
    lastError_ = it->second.refusal;
    namesNoPort_ = true;
    return FILE_TYPE_DISK;
  }
  return FILE_TYPE_CHAR;
}

bool TermiosSerial::GetCommState(HANDLE h, DCB* dcb) {
  if (dcb == nullptr || !open_.contains(h)) return false;
  int bits = 0;
  if (::ioctl(static_cast<int>(h), TIOCMGET, &bits) != 0) return false;
  *dcb = DcbFromModemLines(bits);
  return true;
}

bool TermiosSerial::SetCommState(HANDLE h, const DCB* dcb) {
  if (dcb == nullptr || !open_.contains(h)) return false;
  const int fd = static_cast<int>(h);
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return false;
  const ModemLinePlan plan = PlanModemLines(bits, *dcb);
  if (!plan.valid) return false;
  // One line per call, so the other line is never written at all.
  for (const ModemLineChange& change : plan.changes) {
    int bit = ModemBit(change.line);
    if (::ioctl(fd, change.raise ? TIOCMBIS : TIOCMBIC, &bit) != 0) return false;
  }
  return true;
}

void TermiosSerial::CloseHandle(HANDLE h) {
  // Only descriptors this object opened; anything else is left alone.
  auto it = open_.find(h);
  if (it == open_.end()) return;
  ::close(static_cast<int>(h));
  RemoveLockFiles(it->second.lockFiles);
  open_.erase(it);
}

std::string TermiosSerial::LastOpenError() const { return lastError_; }

}  // namespace sonvex
