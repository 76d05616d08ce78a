// The serial port service on a Linux terminal device. Only the DTR and RTS
// modem lines are ever touched: no data, no speed, framing or other terminal
// setting is read or written.
//
// A handle is the open file descriptor. CreateFileA fails when the system
// refuses the open or the port is held elsewhere (the name names no device,
// missing path, directory, access refused, busy, locked). Anything that opens
// but is not a terminal with modem lines (a regular file, /dev/null, a
// pseudo-terminal) gets a handle that GetFileType reports as FILE_TYPE_DISK.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class TermiosSerial : public SerialDevice {
 public:
  TermiosSerial() = default;
  TermiosSerial(const TermiosSerial&) = delete;
  TermiosSerial& operator=(const TermiosSerial&) = delete;
  // Closes whatever is still open, as the end of the process would.
  ~TermiosSerial() override;

  HANDLE CreateFileA(std::string_view name) override;
  std::uint32_t GetFileType(HANDLE h) override;
  bool GetCommState(HANDLE h, DCB* dcb) override;
  bool SetCommState(HANDLE h, const DCB* dcb) override;
  void CloseHandle(HANDLE h) override;
  std::string LastOpenError() const override;

 private:
  struct Open {
    std::string path;
    std::string refusal;  // why it cannot serve as a port; empty for a port
  };
  std::map<HANDLE, Open> open_;
  std::string lastError_;
};

}  // namespace sonvex
