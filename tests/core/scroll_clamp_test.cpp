// One rule for the scroll position every Dialog holds, also for a range whose
// maximum lies below its minimum.
#include <gtest/gtest.h>

#include "platform/memory/memory_dialog.h"
#include "platform/virtual/virtual_dialog.h"
#include "support/scroll_cases.h"

namespace sonvex {
namespace {

TEST(ClampScrollPos, HoldsThePositionWithinTheRangeOrAtAReversedRangesMinimum) {
  for (const ScrollCase& c : kScrollCases)
    EXPECT_EQ(ClampScrollPos(c.set, c.minPos, c.maxPos), c.held) << c.minPos << ".." << c.maxPos << " set " << c.set;
}

DialogTemplate OneBar() {
  return DialogTemplate{0, 0, 0, 100, 40, "", "MS Sans Serif", 8,
                        {{1000, ControlClass::ScrollBar, "", 0, 0, 50, 10, 0}}};
}

TEST(ScrollClamp, MemoryDialogHoldsPositionsByTheRule) {
  MemoryDialog d;
  const HWND w = d.CreateDialogWindow(OneBar());
  ExpectScrollClamps(d, d.GetDlgItem(w, 1000));
}

TEST(ScrollClamp, VirtualDialogHoldsPositionsByTheRule) {
  VirtualDialog d;
  const HWND w = d.CreateDialogWindow(OneBar());
  ExpectScrollClamps(d, d.GetDlgItem(w, 1000));
}

}  // namespace
}  // namespace sonvex
