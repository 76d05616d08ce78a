/*
 * Turns the ComportNumber setting into either a serial handle or a radio keyed by CAT, then keys
 * whichever it got. ParseCatValue sorts the text, OpenKeyingPort acts on the result and finishes
 * by asking for off, and SetKeyingLines carries later changes. A radio answers afterwards:
 * OnRadioReport matches its acknowledgement to the on that stands, and RadioKeyPending reads the
 * outcome. They share one KeyingPort, where a null radio and an invalid handle mean there is
 * nothing to key. ReleaseKeyingPort ends both kinds.
 */
#include "serial/keying_port.h"

#include <cctype>
#include <charconv>

namespace sonvex {
namespace {

constexpr const char* kFailureText = "Failure to open comport";
constexpr const char* kCaption = "Comport";
constexpr int kDaemonPort = 4532;  // rigctld's own default
constexpr const char* kForms =
    "A radio keyed by CAT is written as rigctld (a rigctld on this computer), "
    "rigctld:HOST:PORT, or hamlib:MODEL:DEVICE[:BAUD] with the model number as "
    "rigctl -l lists it, for example hamlib:3073:/dev/ttyUSB0:19200.";

// The value as the user sees it in a box: control bytes spelled out.
std::string Shown(std::string_view s) {
  std::string out;
  for (const char c : s) {
    // The unsigned cast keeps bytes from 0x80 up, as in UTF-8 names, out of the control range
    // where char is signed. An ESC byte, 0x1B, comes out as \x1B.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// How to name a port, with the settings file that holds the name: it is
// written when Sonvex ends, so an edit made meanwhile would be lost.
std::string HowToNameAPort(const std::string& settingsFile) {
  return "Set ComportNumber in " + Shown(settingsFile) +
         " (written when Sonvex closes: edit it while Sonvex is not running) to a number n from 1 for "
         "/dev/ttyS(n-1) (1 is /dev/ttyS0), or to a device path such as /dev/ttyUSB0.";
}

// Only `s` is lowered, so `word` must be given in lower case. This tests a prefix, not a whole
// word: "rigctldx" matches "rigctld" too, and the caller looks at what follows.
bool StartsWithWord(std::string_view s, std::string_view word) {
  if (s.size() < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}

// A decimal number from lo to hi, digits only.
bool Number(std::string_view s, int lo, int hi, int& value) {
  // Nine digits at most, so the largest value, 999999999, fits an int and the conversion below
  // cannot overflow. `value` may be overwritten even when the range check returns false.
  if (s.empty() || s.size() > 9) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value >= lo && value <= hi;
}

bool HasBlankOrControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return true;
  }
  return false;
}

CatValue Malformed(std::string_view value, const std::string& why) {
  CatValue v;
  v.kind = CatValue::Kind::Malformed;
  v.problem = "\"" + Shown(value) + "\" " + why + "\n" + kForms;
  return v;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
CatValue ParseDaemon(std::string_view value, std::string_view address) {
  std::string_view host = address, port;
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return Malformed(value, "has no ] after the IPv6 address.");
    host = address.substr(0, close + 1);
    const std::string_view rest = address.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return Malformed(value, "has something other than :PORT after the ].");
      port = rest.substr(1);
      if (port.empty()) return Malformed(value, "has no port number after the last colon.");
    }
  } else if (const std::size_t colon = address.rfind(':'); colon != std::string_view::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // The split is at the last colon, so a bare ::1 leaves ":" as the host and is caught here
    // instead of being read as port 1.
    if (host.find(':') != std::string_view::npos)
      return Malformed(value, "has too many colons: write an IPv6 address in brackets, as [::1]:4532.");
    if (port.empty()) return Malformed(value, "has no port number after the last colon.");
  }
  if (host.empty() || host == "[]") return Malformed(value, "names no host.");
  if (HasBlankOrControl(host)) return Malformed(value, "has a blank or a control character in the host.");
  int number = kDaemonPort;
  if (!port.empty() && !Number(port, 1, 65535, number))
    return Malformed(value, "has a port that is not a number from 1 to 65535.");
  CatValue v;
  v.kind = CatValue::Kind::Radio;
  v.target.daemon = true;
  // Brackets stay on the host, which keeps the port's colon distinct: [::1] becomes [::1]:4532,
  // and "rigctld" alone becomes localhost:4532.
  v.target.device = std::string(host) + ":" + std::to_string(number);
  return v;
}

// MODEL:DEVICE[:BAUD]; a baud rate only after a device path.
CatValue ParseDirect(std::string_view value, std::string_view rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return Malformed(value, "has no device after the model number.");
  CatValue v;
  v.kind = CatValue::Kind::Radio;
  if (!Number(rest.substr(0, colon), 1, 999999, v.target.model))
    return Malformed(value, "has no model number (digits) after hamlib:.");
  std::string_view device = rest.substr(colon + 1);
  if (device.empty() || device.starts_with(':')) return Malformed(value, "has no device after the model number.");
  if (device.starts_with('/')) {
    // Device paths may hold colons themselves (/dev/serial/by-path/...):
    // only a last part of digits is the speed.
    if (const std::size_t last = device.rfind(':'); last != std::string_view::npos) {
      const std::string_view baud = device.substr(last + 1);
      // /dev/ttyUSB0:19200 splits into the device and 19200. A last part like 1.0 has a dot and
      // stays in the path, and with no speed written baud keeps its initial value.
      if (!baud.empty() && baud.find_first_not_of("0123456789") == std::string_view::npos) {
        if (!Number(baud, 1, 100000000, v.target.baud))
          return Malformed(value, "has a baud rate that is not a number above 0.");
        device = device.substr(0, last);
      }
    }
  }
  if (device.empty()) return Malformed(value, "has no device after the model number.");
  if (HasBlankOrControl(device)) return Malformed(value, "has a blank or a control character in the device.");
  v.target.device = std::string(device);
  return v;
}

}  // namespace

CatValue ParseCatValue(std::string_view value) {
  // Text such as rigctldx falls through both branches to the default kind, a serial port. A bare
  // "rigctld:" goes on with an empty address and is refused for naming no host.
  if (StartsWithWord(value, "rigctld")) {
    const std::string_view rest = value.substr(7);
    if (rest.empty()) return ParseDaemon(value, "localhost");
    if (rest.starts_with(':')) return ParseDaemon(value, rest.substr(1));
  } else if (StartsWithWord(value, "hamlib:")) {
    return ParseDirect(value, value.substr(7));
  }
  return CatValue{};
}

void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, Dialog& dialog,
                    const std::string& comportNumber, const std::string& settingsFile) {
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
    std::string why = serial.LastOpenError();
    if (serial.LastOpenNamesNoPort()) why += "\n" + HowToNameAPort(settingsFile);
    dialog.MessageBox(0, kFailureText, kCaption, MB_OK | MB_ICONHAND, why);
    return;
  }
  port.handle = handle;
  // The handle has to be stored first: SetKeyingLines returns early on an invalid one, and the
  // lines would stay as the open left them.
  SetKeyingLines(port, serial, false);
}

void OpenKeyingPort(KeyingPort& port, SerialDevice& serial, PttDevice& radio, Dialog& dialog, HWND window,
                    const std::string& comportNumber, const std::string& settingsFile) {
  const CatValue value = ParseCatValue(comportNumber);
  switch (value.kind) {
    case CatValue::Kind::SerialPort:
      OpenKeyingPort(port, serial, dialog, comportNumber, settingsFile);
      return;
    case CatValue::Kind::Malformed:
      dialog.MessageBox(0, kFailureText, kCaption, MB_OK | MB_ICONHAND, value.problem);
      return;
    case CatValue::Kind::Radio:
      // The radio may take seconds to answer: the window goes on meanwhile,
      // and a failure comes back as a report.
      port.radio = &radio;
      port.radioTarget = value.target;
      radio.Open(value.target, window);
      // Comes after the radio is stored and its open requested, so this off goes to the radio, as
      // request 1 on a fresh port.
      SetKeyingLines(port, serial, false);
      return;
  }
}

void OnRadioReport(KeyingPort& port, Dialog& dialog, WPARAM report, LPARAM lParam) {
  // A report may arrive after a failed open or the release has cleared the radio; it is dropped.
  if (port.radio == nullptr) return;
  if (report == PTT_OPEN_FAILED) {
    const std::string why = port.radio->LastError();
    // The reason is copied out before the pointer goes, and the pointer goes before the box, so
    // code run while the box is up finds no radio to key.
    port.radio = nullptr;
    dialog.MessageBox(0, kFailureText, kCaption, MB_OK | MB_ICONHAND, why);
  } else if (report == PTT_LOST && !port.radioLostShown) {
    port.radioLostShown = true;
    dialog.MessageBox(0, "The radio stopped answering", kCaption, MB_OK | MB_ICONEXCLAMATION,
                      port.radio->LastError());
  } else if (report == PTT_UNCONFIRMED) {
    dialog.MessageBox(0, "The radio may still be transmitting", kCaption, MB_OK | MB_ICONHAND,
                      port.radio->LastError());
  } else if (report == PTT_KEYED && port.radioOnRequest != 0 &&
             static_cast<std::uint64_t>(lParam) == port.radioOnRequest) {
    // `lParam` carries the number of the request acknowledged. With on 2, off 3 and on 4, a late
    // answer to 2 differs from 4 and leaves the new on pending.
    port.radioKeyed = true;
  }
}

bool RadioKeyPending(const KeyingPort& port) {
  return port.radio != nullptr && port.radioOnRequest != 0 && !port.radioKeyed;
}

void SetKeyingLines(KeyingPort& port, SerialDevice& serial, bool on) {
  if (port.radio != nullptr) {
    port.radio->SetPtt(on);
    // Offs are counted as well as ons, or the numbers would drift from the radio's and
    // acknowledgements would not match. Each request, a repeated on included, starts
    // unacknowledged.
    ++port.radioRequests;
    port.radioOnRequest = on ? port.radioRequests : 0;
    port.radioKeyed = false;
  }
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
  if (port.radio != nullptr) {
    if (!port.radio->Close(kRadioCloseLimit))
      port.releaseWarning = "sonvex: the radio may still be transmitting: " + DescribeCatTarget(port.radioTarget) +
                            " did not confirm push-to-talk off\n";
    // The radio is let go before the serial part, so the SetKeyingLines call below reaches the
    // handle only and makes no further request of a closed radio.
    port.radio = nullptr;
  }
  if (port.handle == INVALID_HANDLE_VALUE) return;
  SetKeyingLines(port, serial, false);
  serial.CloseHandle(port.handle);
  port.handle = INVALID_HANDLE_VALUE;
}

}  // namespace sonvex
