// The serial port whose DTR and RTS follow the tone, or a radio whose
// push-to-talk follows it by CAT command.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dialog.h"
#include "platform/ptt_device.h"
#include "platform/serial_device.h"
#include "settings/settings_file.h"

namespace sonvex {

struct KeyingPort {
  HANDLE handle = INVALID_HANDLE_VALUE;  // none until a successful open and after the release
  PttDevice* radio = nullptr;            // the radio keyed by CAT while its open stands
  CatTarget radioTarget;                 // which radio, for the words at the end
  bool radioLostShown = false;           // one box a run for a radio that stops answering
  std::uint64_t radioRequests = 0;       // PTT requests made, numbered as the radio numbers them
  std::uint64_t radioOnRequest = 0;      // the on standing now, 0 for none
  bool radioKeyed = false;               // the radio acknowledged that on
  std::string releaseWarning;            // the radio may still transmit after the release: why
};

// The bounded wait for the radio's last PTT off at the end: a radio that
// hangs must not keep the program alive for long (the end comes within
// 2.5 s of the request).
constexpr std::chrono::milliseconds kRadioCloseLimit{1800};

// How a ComportNumber value reads: a serial port (every value that named one
// before), a radio by CAT ("rigctld", "rigctld:HOST:PORT",
// "hamlib:MODEL:DEVICE[:BAUD]"), or a radio value that cannot be used.
struct CatValue {
  enum class Kind { SerialPort, Radio, Malformed } kind = Kind::SerialPort;
  CatTarget target;     // for a radio
  std::string problem;  // for a malformed one: what is wrong and the forms that work
};
CatValue ParseCatValue(std::string_view comportNumber);

// Opens "COM" + comportNumber and turns both lines off, or shows the failure
// box; where the name is at fault, the box says how to set ComportNumber in
// `settingsFile` (the settings file, as the user finds it).
void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, Dialog& dialog,
                    const std::string& comportNumber, const std::string& settingsFile = SETTINGS_FILE_NAME);
// The same for any ComportNumber: a radio value starts the radio's open
// (PTT off) and its failure comes later as WM_PTT_REPORT to `window`.
void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, PttDevice& radio, Dialog& dialog, HWND window,
                    const std::string& comportNumber, const std::string& settingsFile = SETTINGS_FILE_NAME);
// DTR first, then RTS, each a complete read-modify-write; silent on failure.
// For a radio, the PTT request is queued and this returns at once.
void SetKeyingLines(KeyingPort& port, SerialDevice& serial, bool on);
// A radio's report: its open failed (the failure box, no keying from now
// on), it stopped answering (one box a run; the tone goes on), it did not
// confirm an off (a box each time the radio says so), or it took the on
// standing now.
void OnRadioReport(KeyingPort& port, Dialog& dialog, WPARAM report, LPARAM lParam);
// An on was asked of the radio and it has not acknowledged it yet.
bool RadioKeyPending(const KeyingPort& port);
// The end of the port: both lines lowered (DTR first), then the port closed
// and none. A port whose driver keeps the lines on close (-hupcl) would
// otherwise leave a transmitter keyed. A radio gets its PTT off, waited for
// kRadioCloseLimit at most; if the off is not confirmed, releaseWarning says
// so. Nothing for no port.
void ReleaseKeyingPort(KeyingPort& port, SerialDevice& serial);

}  // namespace sonvex
