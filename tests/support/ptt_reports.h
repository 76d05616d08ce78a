// The reports a radio's thread posts, for the push-to-talk tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ptt_device.h"

namespace sonvex {

// Records the reports the radio's thread posts, and lets a test wait for
// one; the acknowledged ons are kept apart, by their request numbers.
class Reports : public MessagePoster {
 public:
  bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (wnd == kWindow && msg == WM_PTT_REPORT) {
      if (wParam == PTT_KEYED) {
        keyed_.push_back(static_cast<std::uint64_t>(lParam));
      } else {
        posted_.push_back(wParam);
      }
    }
    arrived_.notify_all();
    return true;
  }
  std::vector<std::uint64_t> Keyed() {
    std::lock_guard<std::mutex> hold(lock_);
    return keyed_;
  }
  std::vector<WPARAM> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, limit, [&] { return posted_.size() >= count; });
    return posted_;
  }
  static constexpr HWND kWindow = 0x42;

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<WPARAM> posted_;
  std::vector<std::uint64_t> keyed_;
};

}  // namespace sonvex
