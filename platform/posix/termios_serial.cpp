#include "platform/posix/termios_serial.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/posix/posix_paths.h"

namespace sonvex {
namespace {

constexpr const char* kHowToNameRadio =
    "Give the radio's port as in hamlib:MODEL:/dev/ttyUSB0, or a link such as "
    "/dev/serial/by-id/..., which names the same radio after every plug-in.";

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

}  // namespace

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
    : locks_(std::move(lockFolders)), terminalDrivers_(std::move(terminalDrivers)) {}

TermiosSerial::~TermiosSerial() {
  for (const auto& [fd, open] : open_) {
    ::close(static_cast<int>(fd));
    UucpLocks::Remove(open.lockFiles);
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

HANDLE TermiosSerial::CreateFileA(std::string_view name) {
  // Every refusal: the descriptor, if any, closed and the reason kept.
  const auto refuse = [this](int fd, std::string why) {
    if (fd >= 0) ::close(fd);
    lastError_ = std::move(why);
    return INVALID_HANDLE_VALUE;
  };
  const std::optional<std::string> path = SerialDevicePath(name);
  namesNoPort_ = true;
  if (!path) return refuse(-1, "\"" + Printable(name) + "\" names no serial port.");
  // Links such as /dev/serial/by-id/... are followed here once, and the
  // device found is the one checked and opened.
  const std::optional<std::string> real = RealPath(*path);
  if (!real) {
    const int err = errno;
    namesNoPort_ = NamesNoDevice(err);
    return refuse(-1, DescribeOpenFailure(*path, err));
  }
  const std::string& resolved = *real;
  struct stat checked {};
  if (std::string why = CheckBeforeOpen(*path, resolved, checked, namesNoPort_); !why.empty())
    return refuse(-1, std::move(why));
  std::vector<std::string> stale;
  if (std::string why = locks_.Check(resolved, stale); !why.empty()) return refuse(-1, std::move(why));
  // Non-blocking so a port waiting for carrier cannot hang the start; no
  // controlling terminal, so the port's hang-up never signals this process.
  int fd;
  do {
    fd = ::open(resolved.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    namesNoPort_ = NamesNoDevice(err);
    return refuse(-1, DescribeOpenFailure(*path, err));
  }
  // The node may have been replaced between the look and the open.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) ||
      opened.st_rdev != checked.st_rdev || opened.st_ino != checked.st_ino ||
      opened.st_dev != checked.st_dev)
    return refuse(fd, Printable(*path) + " changed while it was being opened; it was not used.");
  // Exclusive against other programs that lock, as most serial tools do.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(fd, DescribeOpenFailure(*path, errno, true));
  std::string refusal = Refusal(fd, *path);
  std::vector<std::string> taken;
  if (refusal.empty()) {
    // And against those that do not: further opens of the terminal fail with
    // EBUSY (for users other than root) while this one stays open.
    if (::ioctl(fd, TIOCEXCL) != 0) return refuse(fd, DescribeOpenFailure(*path, errno));
    // And against those that only look at lock files.
    if (std::string why = locks_.Take(resolved, stale, taken); !why.empty()) return refuse(fd, std::move(why));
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
    if (why = locks_.Check(*real, stale); why.empty() && ::access(real->c_str(), R_OK | W_OK) != 0)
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
  UucpLocks::Remove(it->second.lockFiles);
  open_.erase(it);
}

std::string TermiosSerial::LastOpenError() const { return lastError_; }

}  // namespace sonvex
