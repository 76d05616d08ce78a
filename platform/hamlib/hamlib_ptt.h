// Push-to-talk through Hamlib: a rigctld on the network (Hamlib's network
// radio) or a radio opened by its model number. Every Hamlib call runs on
// one worker thread of this object's own; the window's thread only says
// which state it wants. The worker sends the last state asked for, one
// short command at a time, so an off goes out next even while an on is
// still being retried. An off is read back where the radio can tell, and
// sent again until it reads off. A radio that stops answering is tried
// again with growing pauses, and reopened (the device path or the daemon's
// address again) after an I/O error. Hamlib's debug output is switched off
// so the user's terminal stays quiet.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/ptt_device.h"

namespace sonvex {

class HamlibPtt : public PttDevice {
 public:
  // `checkPort` looks at a radio's device path before Hamlib opens it:
  // empty when it may be opened, else why not (it is then not opened).
  explicit HamlibPtt(MessagePoster& poster, std::function<std::string(const std::string&)> checkPort = {});
  // Closes the radio as Close does, if that has not happened yet.
  ~HamlibPtt() override;
  HamlibPtt(const HamlibPtt&) = delete;
  HamlibPtt& operator=(const HamlibPtt&) = delete;

  void Open(const CatTarget& target, HWND window) override;
  void SetPtt(bool on) override;
  bool Close(std::chrono::milliseconds limit) override;
  std::string LastError() const override;

  // The PTT as the radio reports it now; none when the radio does not tell
  // within `limit`.
  std::optional<bool> ReadPtt(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread worker_;
  bool closed_ = false;
};

}  // namespace sonvex
