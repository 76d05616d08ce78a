// The serial port service: open a device by its "COM..." name, tell a device
// from a disk file, and read and write the two modem-line control fields.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace sonvex {

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  // Read-write, exclusive, existing devices only. INVALID_HANDLE_VALUE on failure.
  virtual HANDLE CreateFileA(std::string_view name) = 0;
  // FILE_TYPE_CHAR for a port with modem lines, FILE_TYPE_DISK for anything
  // that cannot serve as one (a plain file, a terminal without modem lines).
  virtual std::uint32_t GetFileType(HANDLE h) = 0;
  virtual bool GetCommState(HANDLE h, DCB* dcb) = 0;
  virtual bool SetCommState(HANDLE h, const DCB* dcb) = 0;
  virtual void CloseHandle(HANDLE h) = 0;
  // The device tried and the reason, for the user, after a failed open or a
  // handle refused by GetFileType. Several lines are fine.
  virtual std::string LastOpenError() const = 0;
  // Whether that failure is the name's: it leads to no device, or to one
  // that is no serial port with modem lines. The caller says how to name one.
  virtual bool LastOpenNamesNoPort() const { return false; }
};

}  // namespace sonvex
