// Scroll ranges and positions every Dialog holds alike, with a check that
// runs them on one scroll bar of any Dialog.
#pragma once

#include <gtest/gtest.h>

#include "platform/dialog.h"

namespace sonvex {

struct ScrollCase {
  int minPos, maxPos, set, held;
};

inline constexpr ScrollCase kScrollCases[] = {
    {500, 1500, 1000, 1000}, {500, 1500, 2000, 1500}, {500, 1500, -7, 500},
    {0, 0, 3, 0},            {-20, -10, 0, -10},      {-20, -10, -30, -20},
    // A maximum below the minimum leaves the minimum only.
    {5, 1, 0, 5},            {5, 1, 3, 5},            {5, 1, 9, 5},
};

// Runs each case on `bar` twice: the position set inside the range, and the
// range set after the position (which pulls it in by the same rule). The
// position held comes back as the previous one of the next set.
inline void ExpectScrollClamps(Dialog& dialog, HWND bar) {
  for (const ScrollCase& c : kScrollCases) {
    SCOPED_TRACE(testing::Message() << c.minPos << ".." << c.maxPos << " set " << c.set);
    ASSERT_TRUE(dialog.SetScrollRange(bar, SB_CTL, c.minPos, c.maxPos, false));
    dialog.SetScrollPos(bar, SB_CTL, c.set, true);
    EXPECT_EQ(dialog.SetScrollPos(bar, SB_CTL, 0, true), c.held) << "position set in the range";
    ASSERT_TRUE(dialog.SetScrollRange(bar, SB_CTL, -5000, 5000, false));
    dialog.SetScrollPos(bar, SB_CTL, c.set, true);
    ASSERT_TRUE(dialog.SetScrollRange(bar, SB_CTL, c.minPos, c.maxPos, false));
    EXPECT_EQ(dialog.SetScrollPos(bar, SB_CTL, 0, true), c.held) << "range set after the position";
  }
}

}  // namespace sonvex
