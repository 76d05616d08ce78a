// The serial binding of a run in virtual time: there is no port, so the
// keying port simply does not open and no line is ever switched.
#pragma once

#include "platform/serial_device.h"

namespace sonvex {

class VirtualSerial : public SerialDevice {
 public:
  HANDLE CreateFileA(std::string_view) override { return INVALID_HANDLE_VALUE; }
  std::uint32_t GetFileType(HANDLE) override { return FILE_TYPE_UNKNOWN; }
  bool GetCommState(HANDLE, DCB*) override { return false; }
  bool SetCommState(HANDLE, const DCB*) override { return false; }
  void CloseHandle(HANDLE) override {}
  std::string LastOpenError() const override { return {}; }
};

}  // namespace sonvex
