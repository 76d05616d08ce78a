// An in-memory PttDevice for tests: every call logged as one readable line,
// the radio's PTT as the requests left it, and reports a test can make.
//
// Log lines look like:
//   Open(rigctld at localhost:4532)   SetPtt(1)   Close(2000ms)   LastError()
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ptt_device.h"

namespace sonvex {

class MemoryPtt : public PttDevice {
 public:
  explicit MemoryPtt(MessagePoster& poster) : poster_(poster) {}

  // Posts a report to the window the open named, as the radio's thread would.
  void Report(WPARAM report, LPARAM lParam = 0);

  mutable std::vector<std::string> calls;  // LastError, though const, included
  std::function<void(const std::string&)> onCall;
  CatTarget target;
  HWND window = 0;
  bool ptt = true;  // as a radio left keyed would be: the test sees it lowered
  bool closed = false;
  // A radio that answers at once: each on is acknowledged (PTT_KEYED with
  // its request number) as it is asked.
  bool acknowledge = true;
  std::uint64_t requests = 0;
  bool closeResult = true;  // what Close says: false for an off not confirmed
  std::string error = "rigctld at localhost:4532 does not answer.";

  void Open(const CatTarget& t, HWND w) override;
  void SetPtt(bool on) override;
  bool Close(std::chrono::milliseconds limit) override;
  std::string LastError() const override;

 private:
  void Log(std::string line) const;
  MessagePoster& poster_;
};

}  // namespace sonvex
