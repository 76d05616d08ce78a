// The serial port whose DTR and RTS follow the tone.
#pragma once

#include <string>

#include "platform/dialog.h"
#include "platform/serial_device.h"

namespace sonvex {

struct KeyingPort {
  HANDLE handle = INVALID_HANDLE_VALUE;  // none until a successful open and after the release
};

// Opens "COM" + comportNumber and turns both lines off, or shows the failure box.
void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, Dialog& dialog,
                    const std::string& comportNumber);
// DTR first, then RTS, each a complete read-modify-write; silent on failure.
void SetKeyingLines(KeyingPort& port, SerialDevice& serial, bool on);
// The end of the port: both lines lowered (DTR first), then the port closed
// and none. A port whose driver keeps the lines on close (-hupcl) would
// otherwise leave a transmitter keyed. Nothing for no port.
void ReleaseKeyingPort(KeyingPort& port, SerialDevice& serial);

}  // namespace sonvex
