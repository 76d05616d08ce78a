#include "platform/termios_serial.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace sonvex {
namespace {

constexpr const char* kHowToName =
    "Set ComportNumber in sonvex_prefs.set to a number n from 1 for /dev/ttyS(n-1) "
    "(1 is /dev/ttyS0), or to a device path such as /dev/ttyUSB0.";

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

// Why an open descriptor cannot serve as a keying port; empty when it can.
std::string Refusal(int fd, const std::string& path) {
  const std::string shown = Printable(path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return shown + ": " + std::strerror(errno) + ".";
  std::string what;
  if (S_ISREG(st.st_mode)) {
    what = " is a regular file, not a serial port.";
  } else if (S_ISFIFO(st.st_mode)) {
    what = " is a pipe, not a serial port.";
  } else if (S_ISSOCK(st.st_mode)) {
    what = " is a socket, not a serial port.";
  } else if (S_ISBLK(st.st_mode)) {
    what = " is a block device, not a serial port.";
  } else if (!::isatty(fd)) {
    what = " is a device but not a terminal, so it has no modem lines.";
  } else {
    int bits = 0;
    if (::ioctl(fd, TIOCMGET, &bits) == 0) return {};
    what = " is a terminal without modem control lines (DTR, RTS), such as a pseudo-terminal"
           " or a console (" + std::string(std::strerror(errno)) + ").";
  }
  return shown + what + "\n" + kHowToName;
}

int ModemBit(ModemLine line) { return line == ModemLine::Dtr ? TIOCM_DTR : TIOCM_RTS; }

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
      case ELOOP: more = std::string("There is no such device.\n") + kHowToName; break;
      case EISDIR:
        more = Printable(path) + " is a directory, not a serial port.\n" + kHowToName;
        break;
      case ENXIO:
      case ENODEV:
      case EIO: more = "No port hardware answers at this device."; break;
      default: break;
    }
  }
  if (!more.empty()) text += "\n" + more;
  return text;
}

TermiosSerial::~TermiosSerial() {
  for (const auto& [fd, open] : open_) ::close(static_cast<int>(fd));
}

HANDLE TermiosSerial::CreateFileA(std::string_view name) {
  const std::optional<std::string> path = SerialDevicePath(name);
  if (!path) {
    lastError_ = "\"" + Printable(name) + "\" names no serial port.\n" + kHowToName;
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking so a port waiting for carrier cannot hang the start; no
  // controlling terminal, so the port's hang-up never signals this process.
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    lastError_ = DescribeOpenFailure(*path, errno);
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
  // And against those that do not: further opens of the terminal fail with
  // EBUSY (for users other than root) while this one stays open.
  if (refusal.empty() && ::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    ::close(fd);
    lastError_ = DescribeOpenFailure(*path, err);
    return INVALID_HANDLE_VALUE;
  }
  open_[fd] = Open{*path, std::move(refusal)};
  return fd;
}

std::uint32_t TermiosSerial::GetFileType(HANDLE h) {
  auto it = open_.find(h);
  if (it == open_.end()) return FILE_TYPE_UNKNOWN;
  if (!it->second.refusal.empty()) {
    lastError_ = it->second.refusal;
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
  if (open_.erase(h) > 0) ::close(static_cast<int>(h));
}

std::string TermiosSerial::LastOpenError() const { return lastError_; }

}  // namespace sonvex
