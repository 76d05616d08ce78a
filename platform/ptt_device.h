// Push-to-talk of a radio keyed by a CAT command, through a network daemon
// or opened directly. The radio's answers can take seconds (serial or TCP
// time-outs and retries), so every call here returns at once: the device
// works its requests off in order on a thread of its own and reports back
// to the window by posting WM_PTT_REPORT. Only Close waits, and for a
// bounded time.
#pragma once

#include <chrono>
#include <string>

#include "platform/dialog.h"
#include "platform/win_types.h"

namespace sonvex {

// Posted to the window; wParam tells what happened, LastError says why.
constexpr UINT WM_PTT_REPORT = 0x8000 + 16;  // in the application's own range
constexpr WPARAM PTT_OPEN_FAILED = 1;  // no keying for the rest of the run
constexpr WPARAM PTT_LOST = 2;         // the radio stopped answering; it is tried again
constexpr WPARAM PTT_KEYED = 3;        // the radio took PTT on; lParam is the request's number
constexpr WPARAM PTT_UNCONFIRMED = 4;  // an off was not confirmed: the radio may still transmit

// Which radio, as the settings value names it.
struct CatTarget {
  bool daemon = false;  // a rigctld on `device` ("HOST:PORT"), else the radio itself
  int model = 0;        // the radio's model number; unused for a daemon
  std::string device;   // the daemon's address, or the radio's port
  int baud = 0;         // 0: the model's own speed
  bool operator==(const CatTarget&) const = default;
};

// What a user reads to find the radio again: "rigctld at HOST:PORT", "radio model N at DEVICE".
std::string DescribeCatTarget(const CatTarget& target);

class PttDevice {
 public:
  virtual ~PttDevice() = default;
  // Starts opening the radio; reports a failure as PTT_OPEN_FAILED to
  // `window`. Called once.
  virtual void Open(const CatTarget& target, HWND window) = 0;
  // PTT on or off; only the last state counts, and an off never waits
  // behind an on still being sent. Requests are numbered from 1 in the
  // order of the calls (PTT_KEYED names one). An off goes to the radio only
  // if this program may have keyed it: a radio shared with other programs
  // is not unkeyed under them.
  virtual void SetPtt(bool on) = 0;
  // PTT off where this program may have keyed the radio, then the radio
  // closed, waiting at most `limit` for it. True unless the radio may still
  // be transmitting. Nothing is done after it.
  virtual bool Close(std::chrono::milliseconds limit) = 0;
  // Why the open failed or the radio was lost, and what usually mends it.
  virtual std::string LastError() const = 0;
};

// For a build or a run without a radio library: every open fails.
class NoPtt : public PttDevice {
 public:
  explicit NoPtt(MessagePoster& poster) : poster_(poster) {}
  void Open(const CatTarget&, HWND window) override { poster_.PostMessage(window, WM_PTT_REPORT, PTT_OPEN_FAILED, 0); }
  void SetPtt(bool) override {}
  bool Close(std::chrono::milliseconds) override { return true; }
  std::string LastError() const override { return "This run of Sonvex keys no radio by CAT command."; }

 private:
  MessagePoster& poster_;
};

}  // namespace sonvex
