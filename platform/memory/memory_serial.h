// An in-memory SerialDevice for tests: a table of devices by name, every call
// logged in order as one readable line, and failures a test can ask for.
//
// Log lines look like:
//   CreateFileA("COM3") = 1            CreateFileA("COM0") = INVALID_HANDLE_VALUE
//   GetFileType(1) = FILE_TYPE_CHAR    GetCommState(1) = {DTR 1, RTS 1}
//   GetCommState(1) = false            SetCommState(1, {DTR 2, RTS 1})
//   SetCommState(1, {DTR 2, RTS 1}) = false
//   CloseHandle(1)                     LastOpenError()
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_device.h"

namespace sonvex {

class MemorySerial : public SerialDevice {
 public:
  enum class Kind { Port, DiskFile };

  struct Lines {
    bool dtr;
    bool rts;
    bool operator==(const Lines&) const = default;
  };

  struct Device {
    Kind kind = Kind::Port;
    // What the device holds now. A port fresh from its driver has both lines
    // raised, so a test sees whether the program lowers them.
    DCB dcb{DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE};
    // CreateFileA refuses the device (held by another program, access
    // refused); LastOpenError then gives `openError`.
    bool refuseOpen = false;
    std::string openError = "the device is held by another program";
    // Unplugged: the handle stays, but reading or writing its state fails.
    bool gone = false;
    // The line states after every SetCommState that took effect.
    std::vector<Lines> history;
    int openHandles = 0;
  };

  // Adds (or replaces) a device under `name` and returns it for set-up.
  Device& AddPort(const std::string& name);
  Device& AddDiskFile(const std::string& name);
  Device* Find(const std::string& name);
  const Device* Find(const std::string& name) const;

  // The nth GetCommState / SetCommState from now fails (1 is the next one),
  // leaving the device as it is. Calls may be repeated for several failures.
  void FailGetCommState(int nth = 1);
  void FailSetCommState(int nth = 1);

  // Line states of a device: DTR counts as raised under ENABLE and HANDSHAKE.
  Lines LinesOf(const std::string& name) const;
  bool Dtr(const std::string& name) const { return LinesOf(name).dtr; }
  bool Rts(const std::string& name) const { return LinesOf(name).rts; }

  // One line per call, in call order (LastOpenError, though const, included).
  mutable std::vector<std::string> calls;
  // Sees each of those lines as it is logged, so a test can merge them with
  // the calls of other services into one log.
  std::function<void(const std::string&)> onCall;

  HANDLE CreateFileA(std::string_view name) override;
  std::uint32_t GetFileType(HANDLE h) override;
  bool GetCommState(HANDLE h, DCB* dcb) override;
  bool SetCommState(HANDLE h, const DCB* dcb) override;
  void CloseHandle(HANDLE h) override;
  std::string LastOpenError() const override;

 private:
  Device* DeviceOf(HANDLE h);
  void Log(std::string line) const;

  std::map<std::string, Device> devices_;
  std::map<HANDLE, std::string> open_;  // handle -> device name
  HANDLE next_ = 1;
  int getCalls_ = 0, setCalls_ = 0;
  std::set<int> failGets_, failSets_;  // call numbers that fail
  std::string lastError_;
};

}  // namespace sonvex
