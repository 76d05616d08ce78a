/*
 * Sends a Morse message one character at a time from two window timers. Switching on starts both,
 * so the first message does not wait for an interval; each interval tick then sets the position
 * back to 1 and starts the element timer again. Each element tick copies the next character into
 * ElementState, and past the end leaves it empty, which counts as carrier.
 */
#include "keyer/id_timers.h"

#include <limits>

#include "tone/extended.h"

namespace sonvex {

void InitIdKeyer(IdKeyer& keyer, const Settings& settings) {
  // Has to be -1 or 1 before the first toggle: negating the default 0 gives 0, which never
  // switches on.
  keyer.IdEnabled = -1;
  keyer.IdIntervalMs = RoundToInt32(NumberFromText(settings.IdInterval));
  keyer.DotLengthMs = RoundToInt32(NumberFromText(settings.DotLength));
}

void OnIdTimer(IdKeyer& keyer, Dialog& dialog, HWND window, std::int32_t timerId) {
  if (timerId == static_cast<std::int32_t>(ID_TIMER_ELEMENT)) {
    // For the message "-1-", ticks at index 1, 2 and 3 publish "-", "1" and "-"; the fourth clears
    // the state.
    const std::int32_t i = keyer.ElementIndex;
    if (i >= 1 && static_cast<std::size_t>(i) <= keyer.IdMessage.size())
      keyer.ElementState.assign(1, keyer.IdMessage[static_cast<std::size_t>(i) - 1]);
    else
      keyer.ElementState.clear();
    // Past the end it only has to stay past the end; saturate rather than overflow.
    if (keyer.ElementIndex < std::numeric_limits<std::int32_t>::max()) ++keyer.ElementIndex;
  } else if (timerId == static_cast<std::int32_t>(ID_TIMER_INTERVAL)) {
    dialog.SetTimer(window, ID_TIMER_ELEMENT, static_cast<UINT>(keyer.DotLengthMs));
    keyer.ElementIndex = 1;
  }
}

void ToggleIdentification(IdKeyer& keyer, Dialog& dialog, HWND window) {
  keyer.IdEnabled = -keyer.IdEnabled;
  if (keyer.IdEnabled == 1) {
    dialog.SetTimer(window, ID_TIMER_INTERVAL, static_cast<UINT>(keyer.IdIntervalMs));
  } else {
    dialog.KillTimer(window, ID_TIMER_INTERVAL);
    keyer.ElementState = "-";
  }
  if (keyer.IdEnabled == 1) {
    dialog.SetTimer(window, ID_TIMER_ELEMENT, static_cast<UINT>(keyer.DotLengthMs));
    keyer.ElementIndex = 1;
  } else {
    dialog.KillTimer(window, ID_TIMER_ELEMENT);
    keyer.ElementState = "-";
  }
}

void StopIdTimers(Dialog& dialog, HWND window) {
  dialog.KillTimer(window, ID_TIMER_INTERVAL);
  dialog.KillTimer(window, ID_TIMER_ELEMENT);
}

}  // namespace sonvex
