// The serial port service on a Linux terminal device. Only the DTR and RTS
// modem lines are ever touched: no data, no speed, framing or other terminal
// setting is read or written.
//
// A handle is the open file descriptor. Nothing is opened before the path,
// with its links resolved, is known to be a character device of a terminal
// driver listed in /proc/tty/drivers: opening an arbitrary device can arm it
// (a watchdog) or block. CreateFileA fails for anything else, and when the
// system refuses the open or the port is held elsewhere (flock, TIOCEXCL, a
// live UUCP lock file). A terminal that opens but has no modem lines (a
// pseudo-terminal, a console) gets a handle that GetFileType reports as
// FILE_TYPE_DISK.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/tty_drivers.h"
#include "platform/posix/uucp_locks.h"
#include "platform/serial_device.h"

namespace sonvex {

// The device path a "COM..." name stands for: "COM" and decimal digits of a
// value n >= 1 give /dev/ttyS(n-1), "COM" and a text beginning with "/" give
// that path. Anything else names no device.
std::optional<std::string> SerialDevicePath(std::string_view name);

// The two control fields as the modem-line bits (TIOCM_*) show them.
DCB DcbFromModemLines(int modemBits);

enum class ModemLine { Dtr, Rts };
struct ModemLineChange {
  ModemLine line;
  bool raise;  // TIOCMBIS, else TIOCMBIC
  bool operator==(const ModemLineChange&) const = default;
};
// The single-line changes, DTR first, that take lines in state `modemBits` to
// the ones `wanted` asks for; none for a line already right. Nothing when a
// field holds a value other than the known ones (then `valid` is false).
struct ModemLinePlan {
  bool valid = true;
  std::vector<ModemLineChange> changes;
};
ModemLinePlan PlanModemLines(int modemBits, const DCB& wanted);

// What the user is told when `path` cannot be opened for the system's reason
// `err` (an errno value). `heldByLock` is set when a lock taken by another
// program refused it.
std::string DescribeOpenFailure(const std::string& path, int err, bool heldByLock = false);
// Whether the system's reason `err` says the path leads to no device.
bool NamesNoDevice(int err);

class TermiosSerial : public SerialDevice {
 public:
  static constexpr const char* kTerminalDrivers = "/proc/tty/drivers";
  // Where Linux serial programs keep their lock files; both are looked at.
  static std::vector<std::string> DefaultLockFolders() { return {"/run/lock", "/var/lock"}; }

  explicit TermiosSerial(std::vector<std::string> lockFolders = DefaultLockFolders(),
                         std::string terminalDrivers = kTerminalDrivers);
  TermiosSerial(const TermiosSerial&) = delete;
  TermiosSerial& operator=(const TermiosSerial&) = delete;
  // Closes whatever is still open, as the end of the process would.
  ~TermiosSerial() override;

  HANDLE CreateFileA(std::string_view name) override;
  // The checks CreateFileA makes before it opens `path`, for a port that
  // another library opens (a radio's CAT port): empty when the path is a
  // terminal device this user may read and write and no live lock file
  // names; else why not, for the user.
  std::string CheckPortPath(const std::string& path);
  std::uint32_t GetFileType(HANDLE h) override;
  bool GetCommState(HANDLE h, DCB* dcb) override;
  bool SetCommState(HANDLE h, const DCB* dcb) override;
  void CloseHandle(HANDLE h) override;
  std::string LastOpenError() const override;
  bool LastOpenNamesNoPort() const override { return namesNoPort_; }

 private:
  struct Open {
    std::string path;
    std::string refusal;                 // why it cannot serve as a port; empty for a port
    std::vector<std::string> lockFiles;  // ours, removed when the port is closed
  };
  // Empty when the path may be opened; else why not, for the user, with
  // `namesNoPort` set when the path leads to no port.
  std::string CheckBeforeOpen(const std::string& path, const std::string& resolved,
                              struct stat& st, bool& namesNoPort);

  UucpLocks locks_;
  std::string terminalDrivers_;
  std::map<HANDLE, Open> open_;
  std::string lastError_;
  bool namesNoPort_ = false;
};

}  // namespace sonvex
