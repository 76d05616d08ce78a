// The kernel's list of terminal drivers (/proc/tty/drivers): which driver,
// if any, owns a device number, so that only a terminal device is opened.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// One line of /proc/tty/drivers: a driver, its major number, its minor
// numbers and its type ("serial", "pty:slave", "system:/dev/tty" ...).
struct TerminalDriver {
  std::string name;
  unsigned major = 0;
  unsigned minorFirst = 0, minorLast = 0;
  std::string type;
  bool operator==(const TerminalDriver&) const = default;
};
// The lines that parse; anything malformed is left out.
std::vector<TerminalDriver> ParseTerminalDrivers(std::string_view text);
// The driver that owns device number `rdev`, or none.
const TerminalDriver* TerminalDriverOf(const std::vector<TerminalDriver>& drivers, dev_t rdev);

}  // namespace sonvex
