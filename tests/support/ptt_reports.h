// The reports a radio's thread posts, for the push-to-talk tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ptt_device.h"

namespace sonvex {

// Records the reports the radio's thread posts, and lets a test wait for
// them; the acknowledged ons are kept apart, by their request numbers.
class Reports : public MessagePoster {
 public:
  bool PostMessage(HWND, UINT msg, WPARAM wParam, LPARAM lParam) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (msg == WM_PTT_REPORT) {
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
  // The reports other than acknowledged ons, once there are `count` of them
  // or `limit` has passed.
  std::vector<WPARAM> WaitFor(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> hold(lock_);
    arrived_.wait_for(hold, limit, [&] { return posted_.size() >= count; });
    return posted_;
  }
  bool WaitForReport(WPARAM report, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, limit,
                             [&] { return std::find(posted_.begin(), posted_.end(), report) != posted_.end(); });
  }
  bool WaitKeyed(std::uint64_t id, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, limit, [&] { return std::find(keyed_.begin(), keyed_.end(), id) != keyed_.end(); });
  }
  int Count(WPARAM report) {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count(posted_.begin(), posted_.end(), report));
  }
  static constexpr HWND kWindow = 0x42;

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<WPARAM> posted_;
  std::vector<std::uint64_t> keyed_;
};

}  // namespace sonvex
