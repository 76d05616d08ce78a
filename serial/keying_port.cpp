#include "serial/keying_port.h"

namespace sonvex {

void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, Dialog& dialog,
                    const std::string& comportNumber) {
  // The setting's bytes go into the name untouched.
  const std::string name = "COM" + comportNumber;
  const HANDLE handle = serial.CreateFileA(name);
  bool opened = handle != INVALID_HANDLE_VALUE;
  if (opened && serial.GetFileType(handle) == FILE_TYPE_DISK) {
    // A file of that name is no port; it is not kept.
    serial.CloseHandle(handle);
    opened = false;
  }
  if (!opened) {
    dialog.MessageBox(0, "Failure to open comport", "Comport", MB_OK | MB_ICONHAND,
                      serial.LastOpenError());
    return;
  }
  port.handle = handle;
  SetKeyingLines(port, serial, false);
}

void SetKeyingLines(KeyingPort& port, SerialDevice& serial, bool on) {
  if (port.handle == INVALID_HANDLE_VALUE) return;
  // Two complete passes, each reading the block afresh, so a failure in one
  // leaves the other line's pass intact.
  DCB dtr{};
  if (serial.GetCommState(port.handle, &dtr)) {
    dtr.fDtrControl = on ? DTR_CONTROL_HANDSHAKE : DTR_CONTROL_DISABLE;
    serial.SetCommState(port.handle, &dtr);
  }
  DCB rts{};
  if (serial.GetCommState(port.handle, &rts)) {
    rts.fRtsControl = on ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    serial.SetCommState(port.handle, &rts);
  }
}

void ReleaseKeyingPort(KeyingPort& port, SerialDevice& serial) {
  if (port.handle == INVALID_HANDLE_VALUE) return;
  SetKeyingLines(port, serial, false);
  serial.CloseHandle(port.handle);
  port.handle = INVALID_HANDLE_VALUE;
}

}  // namespace sonvex
