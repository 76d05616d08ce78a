// The identification keyer's two window timers: the interval timer restarts
// the message, the element timer publishes one Morse unit per tick.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dialog.h"
#include "settings/settings_file.h"

namespace sonvex {

constexpr std::uintptr_t ID_TIMER_INTERVAL = 0;
constexpr std::uintptr_t ID_TIMER_ELEMENT = 1;

struct IdKeyer {
  std::int32_t IdEnabled = 0;     // +1 on, -1 off
  std::int32_t IdIntervalMs = 0;
  std::int32_t DotLengthMs = 0;
  std::int32_t ElementIndex = 0;  // 1-based position of the next unit
  std::string ElementState;       // the unit in effect: "1" is mark, anything else carrier
  std::string IdMessage;
};

void InitIdKeyer(IdKeyer& keyer, const Settings& settings);
void OnIdTimer(IdKeyer& keyer, Dialog& dialog, HWND window, std::int32_t timerId);
void ToggleIdentification(IdKeyer& keyer, Dialog& dialog, HWND window);
void StopIdTimers(Dialog& dialog, HWND window);

}  // namespace sonvex
