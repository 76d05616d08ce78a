// The Qt window layer, driven the way the window logic and a user drive it.
#include "platform/desktop/qt_dialog.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QWheelEvent>

#include <atomic>
#include <thread>
#include <vector>

#include "support/scroll_cases.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

// One message as the handler received it. The defaulted comparison covers all four fields, so a
// test can hold the whole log against an expected list and pin order, count and arguments in one
// check.
struct Msg {
  HWND wnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
  bool operator==(const Msg&) const = default;
};

// Lets a failed comparison print messages in readable form. The hex setting sticks to a stream, so
// it is switched back to decimal before the parameters are written.
std::ostream& operator<<(std::ostream& os, const Msg& m) {
  return os << "{wnd " << m.wnd << " msg 0x" << std::hex << m.msg << std::dec << " w " << m.wParam << " l "
            << m.lParam << "}";
}

// A window built from the control window's template with a handler that logs
// every message; `answer` decides the handler's result, `react` lets a test
// act inside the handler.
class QtDialogTest : public ::testing::Test {
 protected:
  // The handler is attached only after the window exists, so the log starts with what happens
  // after creation. A failed assertion here keeps the test body from running on a window that was
  // not made.
  void SetUp() override {
    wnd = dialog.CreateDialogWindow(ControlWindowTemplate());
    ASSERT_NE(wnd, 0);
    dialog.AttachHandler(wnd, [this](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      // Logged before `react` runs, so messages that `react` causes by nested calls come after the
      // message that caused them, and counts taken inside `react` already include the current one.
      log.push_back({h, m, w, l});
      if (react) react(h, m, w, l);
      // Without an `answer` the result is 0, which leaves the message to the dialog layer's
      // default work; a close request, for example, then really ends the window.
      return answer ? answer(h, m, w, l) : 0;
    });
  }

  // Waits until the window is both exposed and active. Focus checks need the second part, since
  // QApplication::focusWidget() reports a widget only in an active window.
  void Show() {
    dialog.ShowWindow(wnd);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(Widget(wnd), 2000));
    ASSERT_TRUE(QTest::qWaitForWindowActive(Widget(wnd), 2000));
  }

  QWidget* Widget(HWND h) { return dialog.Widget(h); }
  template <class T>
  T* Control(int id) {
    // Null both when the id names no control and when the control is of another widget type, so a
    // non-null check on the result covers both.
    return qobject_cast<T*>(dialog.Widget(dialog.GetDlgItem(wnd, id)));
  }
  HWND Item(int id) { return dialog.GetDlgItem(wnd, id); }

  // The modal run, ended by force after 5 s so a failing test cannot hang;
  // true when it had to be.
  bool RunLoopGuarded() {
    // The guard fires from inside the message loop it watches, and destroying the window is what
    // makes that loop return. As a local object it also stops by itself when the loop ends early.
    bool timedOut = false;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [&] {
      timedOut = true;
      dialog.DestroyWindow(wnd);
    });
    guard.start(5000);
    dialog.RunMessageLoop(wnd);
    return timedOut;
  }

  // Returns copies in log order, so the result stays usable while further messages are added to
  // the log.
  std::vector<Msg> Only(UINT msg) const {
    std::vector<Msg> out;
    for (const Msg& m : log)
      if (m.msg == msg) out.push_back(m);
    return out;
  }
  int Count(UINT msg) const { return static_cast<int>(Only(msg).size()); }

  // A frequency bar as the program sets it up, with a handler that leaves the
  // thumb alone unless a test says otherwise.
  QScrollBar* FrequencyBar() {
    // The range has to come first. A new bar spans 0 to 0 and positions are clamped to the range,
    // so a position of 1000 set earlier would end as 0 and then be pulled up to 500.
    dialog.SetScrollRange(Item(IDC_FREQUENCY), SB_CTL, 500, 1500, false);
    dialog.SetScrollPos(Item(IDC_FREQUENCY), SB_CTL, 1000, true);
    return Control<QScrollBar>(IDC_FREQUENCY);
  }

  // The low word of a WM_HSCROLL parameter holds the action code; the high word holds the thumb
  // position, which is dropped here.
  std::vector<int> ScrollCodes() const {
    std::vector<int> codes;
    for (const Msg& m : Only(WM_HSCROLL)) codes.push_back(LOWORD(m.wParam));
    return codes;
  }

  QtDialog dialog;
  HWND wnd = 0;
  std::vector<Msg> log;
  // Empty by default, meaning a result of 0 for every message. A nonzero result claims the message
  // and holds back the default processing.
  std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)> answer;
  // Empty by default. It runs inside the handler and may call back into the dialog, so it can be
  // re-entered: destroying the window from it delivers WM_DESTROY to it before that call returns.
  std::function<void(HWND, UINT, WPARAM, LPARAM)> react;
};

// Delivers the event straight to the widget before returning, with no window system between. `at`
// is in the widget's own coordinates; `button` is the one that changed and `buttons` are those
// held after the event, so a move passes no button but keeps the left one held.
void SendMouse(QWidget* w, QEvent::Type type, QPoint at, Qt::MouseButton button, Qt::MouseButtons buttons) {
  QMouseEvent e(type, QPointF(at), QPointF(w->mapToGlobal(at)), button, buttons, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

void Click(QWidget* w, QPoint at) {
  SendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton);
  SendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton);
}

// Sends a vertical turn at the middle of the widget with no pixel delta, so only the angle can be
// used. Qt counts 120 as one notch of an ordinary wheel, positive when turned away from the user.
void Wheel(QWidget* w, int angleY) {
  QPoint at(w->width() / 2, w->height() / 2);
  QWheelEvent e(QPointF(at), QPointF(w->mapToGlobal(at)), QPoint(), QPoint(0, angleY), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

// --- Layout -----------------------------------------------------------------

TEST(MulDivTest, RoundsToNearestWithHalvesAwayFromZero) {
  // Each case is a * b / c. 278 * 7 / 4 is 486.5 and gives 487, while -1.5 gives -2, so halves
  // leave zero in both directions whichever operand carries the sign. A zero divisor answers -1.
  // 2^30 * 8 / 4 is 2^31, one more than an int can hold, and stops at INT32_MAX.
  struct Case {
    int a, b, c, expected;
  } cases[] = {
      {278, 7, 4, 487},   // 486.5
      {278, 6, 4, 417},
      {88, 13, 8, 143},   // 143
      {7, 13, 8, 11},     // 11.375
      {11, 13, 8, 18},    // 17.875
      {3, 1, 2, 2},       // 1.5
      {-3, 1, 2, -2},     // -1.5
      {3, -1, 2, -2},
      {3, 1, -2, -2},
      {-3, -1, -2, -2},
      {5, 5, 0, -1},
      {1 << 30, 8, 4, INT32_MAX},  // saturates
  };
  for (const Case& k : cases) EXPECT_EQ(MulDiv(k.a, k.b, k.c), k.expected) << k.a << "*" << k.b << "/" << k.c;
}

TEST_F(QtDialogTest, BaseUnitsComeFromTheSansSerifSubstituteForTheDialogFont) {
  QWidget* w = Widget(wnd);
  QFontInfo info(w->font());
  // Both sides are resolved through QFontInfo, which reports the family really in use and not the
  // one asked for. The check therefore holds on any machine, whatever its substitute is called.
  EXPECT_EQ(info.family(), QFontInfo(QFont(QStringLiteral("Sans Serif"))).family());
  EXPECT_EQ(w->font().pointSize(), 8);

  QFontMetrics fm(w->font());
  int letters = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  int bx = 0, by = 0;
  dialog.BaseUnits(wnd, bx, by);
  // The average width of the 52 letters, rounded to nearest with whole-number division. A total of
  // 390 gives 390 / 26 = 15 and (15 + 1) / 2 = 8, the rounded form of 7.5; a total of 364 gives 14
  // and then 7.
  EXPECT_EQ(bx, (letters / 26 + 1) / 2);
  EXPECT_EQ(by, fm.height());
  EXPECT_GT(bx, 0);
  EXPECT_GT(by, 0);
}

TEST_F(QtDialogTest, WindowIsFixedCentredAndHiddenWithNoMinimiseOrMaximise) {
  int bx, by;
  dialog.BaseUnits(wnd, bx, by);
  QWidget* w = Widget(wnd);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(dialog.GetWindowText(wnd), "");

  int width = 0, height = 0;
  dialog.ClientSize(wnd, width, height);
  // Horizontal dialog units are quarters of the base width and vertical ones are eighths of the
  // base height. With a base width of 7, the 278 units come to 487 pixels.
  EXPECT_EQ(width, MulDiv(278, bx, 4));
  EXPECT_EQ(height, MulDiv(88, by, 8));
  // Equal minimum and maximum sizes are what keeps the user from resizing the window.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_EQ(w->minimumSize(), QSize(width, height));

  Qt::WindowFlags f = w->windowFlags();
  EXPECT_TRUE(f & Qt::WindowCloseButtonHint);
  EXPECT_FALSE(f & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(f & Qt::WindowMaximizeButtonHint);

  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // One pixel of slack is needed because QRect::center() works in whole pixels, so an odd and an
  // even extent cannot share an exact centre.
  EXPECT_LE(std::abs(w->geometry().center().x() - area.center().x()), 1);
  EXPECT_LE(std::abs(w->geometry().center().y() - area.center().y()), 1);

  Show();
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->size(), QSize(width, height));
}

TEST_F(QtDialogTest, ControlsAreCreatedInTemplateOrderWithPixelGeometry) {
  int bx, by;
  dialog.BaseUnits(wnd, bx, by);
  const DialogTemplate t = ControlWindowTemplate();
  // Captions share -1, so walk the children in creation order.
  QList<QWidget*> children = Widget(wnd)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), 8);
  for (int i = 0; i < 8; ++i) {
    const ControlTemplate& c = t.controls[static_cast<std::size_t>(i)];
    QWidget* child = children[i];
    SCOPED_TRACE(c.caption + " " + std::to_string(c.id));
    // Position and extent are converted and rounded separately, not edge by edge. With a base
    // width of 7, x 221 becomes 387 and width 50 becomes 88, so the right edge lies at 475,
    // although 271 units converted in one go would give 474.
    EXPECT_EQ(child->geometry(),
              QRect(MulDiv(c.x, bx, 4), MulDiv(c.y, by, 8), MulDiv(c.cx, bx, 4), MulDiv(c.cy, by, 8)));
    switch (c.cls) {
      case ControlClass::Button:
        ASSERT_NE(qobject_cast<QAbstractButton*>(child), nullptr);
        EXPECT_EQ(qobject_cast<QAbstractButton*>(child)->text().toStdString(), c.caption);
        // The template has one class for both kinds of button, so the id decides which of them
        // must be a check box.
        EXPECT_EQ(qobject_cast<QCheckBox*>(child) != nullptr, c.id == IDC_CWID);
        break;
      case ControlClass::ScrollBar:
        ASSERT_NE(qobject_cast<QScrollBar*>(child), nullptr);
        EXPECT_EQ(qobject_cast<QScrollBar*>(child)->orientation(), Qt::Horizontal);
        EXPECT_EQ(child->focusPolicy(), Qt::ClickFocus);  // a click or its Alt letter, never Tab
        break;
      case ControlClass::Static:
        ASSERT_NE(qobject_cast<QLabel*>(child), nullptr);
        EXPECT_EQ(qobject_cast<QLabel*>(child)->text().toStdString(), c.caption);
        EXPECT_EQ(child->focusPolicy(), Qt::NoFocus);
        break;
    }
  }
  // The two read-outs: sunken, left, vertically centred, plain text.
  for (int id : {IDC_FREQUENCY_LABEL, IDC_AMPLITUDE_LABEL}) {
    QLabel* l = Control<QLabel>(id);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->frameStyle(), QFrame::Panel | QFrame::Sunken);
    EXPECT_EQ(l->alignment(), Qt::AlignLeft | Qt::AlignVCenter);
    EXPECT_EQ(l->textFormat(), Qt::PlainText);
  }
  QPushButton* onoff = Control<QPushButton>(IDC_ONOFF);
  ASSERT_NE(onoff, nullptr);
  // Qt lets an auto-default or default button in a dialog take Enter while another control has the
  // focus. With both off, "Turn On" does not compete for the key, and Enter on cwid can go out as
  // IDOK.
  EXPECT_FALSE(onoff->autoDefault());
  EXPECT_FALSE(onoff->isDefault());
  EXPECT_FALSE(Control<QCheckBox>(IDC_CWID)->isChecked());
}

// The program's own template through the real dialog layer, held to the
// layout table written out here, not read back from the template.
TEST_F(QtDialogTest, ProductionWindowMatchesTheLayoutTableInPixels) {
  int bx = 0, by = 0;
  dialog.BaseUnits(wnd, bx, by);
  ASSERT_GT(bx, 0);
  ASSERT_GT(by, 0);
  // Converts a row of the table with the same unit rule the layer follows, so the numbers below
  // stay in dialog units and the test works for any font size.
  auto px = [&](int x, int y, int cx, int cy) {
    return QRect(MulDiv(x, bx, 4), MulDiv(y, by, 8), MulDiv(cx, bx, 4), MulDiv(cy, by, 8));
  };
  enum Kind { PushButton, CheckBox, HorizontalBar, Label, ReadOut };
  // The rows stand in creation order, because they are matched to the children by index. Looking
  // them up by id would not do, as both captions carry -1.
  const struct Row {
    int id;
    Kind kind;
    const char* caption;
    int x, y, cx, cy;
  } table[] = {
      {1002, PushButton, "Turn On", 221, 64, 50, 14},
      {1000, HorizontalBar, "", 7, 7, 262, 11},
      {-1, Label, "Frequency:", 7, 26, 36, 8},
      {1001, ReadOut, "", 47, 24, 37, 12},
      {1003, HorizontalBar, "", 7, 47, 262, 11},
      {-1, Label, "Amplitude:", 7, 66, 36, 8},
      {1004, ReadOut, "", 47, 64, 37, 12},
      {1005, CheckBox, "cwid", 150, 64, 50, 14},
  };

  int width = 0, height = 0;
  dialog.ClientSize(wnd, width, height);
  EXPECT_EQ(QSize(width, height), px(0, 0, 278, 88).size());
  EXPECT_EQ(Widget(wnd)->size(), QSize(width, height));

  // Children in creation order, with the handles that the ids map to.
  QList<QWidget*> children = Widget(wnd)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_EQ(children.size(), 8);
  for (int i = 0; i < 8; ++i) {
    const Row& r = table[i];
    QWidget* w = children[i];
    SCOPED_TRACE(std::string(r.caption) + " " + std::to_string(r.id));
    EXPECT_EQ(w->geometry(), px(r.x, r.y, r.cx, r.cy));
    // The window is still hidden here, so isVisible() would be false for every child.
    // isVisibleTo() asks whether the child will appear once the window does.
    EXPECT_TRUE(w->isVisibleTo(Widget(wnd)));
    if (r.id != -1) {
      // Ties the two ways of reaching a control together: the handle found by id must lead to the
      // same widget as the creation order. The captions are left out because -1 finds just the
      // first of them.
      EXPECT_EQ(dialog.Widget(Item(r.id)), w);
    }
    switch (r.kind) {
      case PushButton:
      case CheckBox: {
        auto* b = qobject_cast<QAbstractButton*>(w);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text().toStdString(), r.caption);
        EXPECT_EQ(qobject_cast<QCheckBox*>(w) != nullptr, r.kind == CheckBox);
        EXPECT_EQ(w->focusPolicy(), Qt::StrongFocus);
        break;
      }
      case HorizontalBar: {
        auto* bar = qobject_cast<QScrollBar*>(w);
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(bar->orientation(), Qt::Horizontal);
        EXPECT_EQ(w->focusPolicy(), Qt::ClickFocus);
        break;
      }
      case Label:
      case ReadOut: {
        auto* l = qobject_cast<QLabel*>(w);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->text().toStdString(), r.caption);
        EXPECT_EQ(l->frameShape(), r.kind == ReadOut ? QFrame::Panel : QFrame::NoFrame);
        if (r.kind == ReadOut) {
          EXPECT_EQ(l->frameShadow(), QFrame::Sunken);
        }
        // The mask picks out the vertical part of the alignment: read-outs are centred in their
        // sunken frame, while captions sit at the top of their rectangle.
        EXPECT_EQ(l->alignment() & Qt::AlignVertical_Mask, r.kind == ReadOut ? Qt::AlignVCenter : Qt::AlignTop);
        EXPECT_EQ(w->focusPolicy(), Qt::NoFocus);
        break;
      }
    }
  }
  EXPECT_EQ(dialog.GetWindowText(Item(IDC_STATIC)), "Frequency:");  // the first of the shared -1

  // Tab order: "Turn On" first, then "cwid", and round again.
  Show();
  // The window must be active before focus can be read, hence the Show() just above. The scroll
  // bars take focus by click only and the labels not at all, so Tab goes from the first child
  // straight to the last and then back.
  EXPECT_EQ(QApplication::focusWidget(), children[0]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), children[7]);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), children[0]);
}

TEST_F(QtDialogTest, ScrollBarsUseAStyleThatDrawsArrows) {
  QScrollBar* bar = Control<QScrollBar>(IDC_FREQUENCY);
  EXPECT_EQ(bar->style()->name().toLower(), QStringLiteral("fusion"));
  // Built by hand to describe a bar in use, with room to move on both sides of the thumb. The
  // style is then asked where it would put each arrow; a style without arrows gives them no width.
  QStyleOptionSlider opt;
  opt.initFrom(bar);
  opt.orientation = Qt::Horizontal;
  opt.minimum = 500;
  opt.maximum = 1500;
  opt.sliderPosition = opt.sliderValue = 1000;
  opt.pageStep = 1;
  opt.singleStep = 1;
  opt.subControls = QStyle::SC_All;
  QRect add = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarAddLine, bar);
  QRect sub = bar->style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSubLine, bar);
  EXPECT_GT(add.width(), 0);
  EXPECT_GT(sub.width(), 0);
}

// --- Handles, ids, texts ---------------------------------------------------

TEST_F(QtDialogTest, HandlesAreSmallDistinctAndMapToIds) {
  // Starts with the window's own handle, so a control that shared it would fail the check as
  // surely as two controls with the same handle.
  std::vector<HWND> seen{wnd};
  for (int id : {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, IDC_ONOFF, IDC_AMPLITUDE, IDC_AMPLITUDE_LABEL, IDC_CWID,
                 IDC_STATIC}) {
    HWND h = Item(id);
    EXPECT_GT(h, 0) << id;
    EXPECT_LT(h, 100) << id;
    EXPECT_EQ(dialog.GetDlgCtrlID(h), id);
    EXPECT_TRUE(dialog.IsWindow(h));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0) << id;
    seen.push_back(h);
  }
  // -1 is shared; the first of them is "Frequency:".
  EXPECT_EQ(dialog.GetWindowText(Item(IDC_STATIC)), "Frequency:");
  // The top window is no control and has no id. The 0 is also what an unknown handle gives, so 0
  // alone does not prove that a window exists.
  EXPECT_EQ(dialog.GetDlgCtrlID(wnd), 0);
}

TEST_F(QtDialogTest, UnknownHandlesDoNothing) {
  const HWND bogus = 9999;
  EXPECT_FALSE(dialog.IsWindow(bogus));
  EXPECT_FALSE(dialog.IsWindow(0));
  // A missing id, a bad parent and a zero parent all yield handle 0, which is itself no window. A
  // failed lookup can therefore be passed on to other calls and they do nothing.
  EXPECT_EQ(dialog.GetDlgItem(wnd, 4242), 0);
  EXPECT_EQ(dialog.GetDlgItem(bogus, IDC_ONOFF), 0);
  EXPECT_EQ(dialog.GetDlgItem(0, IDC_ONOFF), 0);
  EXPECT_EQ(dialog.GetDlgCtrlID(bogus), 0);
  EXPECT_FALSE(dialog.SetWindowText(bogus, "x"));
  EXPECT_EQ(dialog.GetWindowText(bogus), "");
  EXPECT_FALSE(dialog.SetScrollRange(bogus, SB_CTL, 0, 10, true));
  EXPECT_EQ(dialog.SetScrollPos(bogus, SB_CTL, 5, true), 0);
  EXPECT_EQ(dialog.SendMessage(bogus, WM_COMMAND, IDC_ONOFF, 0), 0);
  // Zero is how a timer call reports failure. That is why starting a timer with id 0 on a real
  // window has to return something else.
  EXPECT_EQ(dialog.SetTimer(bogus, 1, 100), 0u);
  EXPECT_FALSE(dialog.KillTimer(bogus, 1));
  EXPECT_FALSE(dialog.DestroyWindow(bogus));
  // Seeded with 7 so the checks can tell sizes that were set to zero from sizes that were left
  // untouched.
  int w = 7, h = 7;
  dialog.ClientSize(bogus, w, h);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  dialog.ShowWindow(bogus);
  // Scroll calls on what is not a scroll bar, or not on the bar itself.
  EXPECT_FALSE(dialog.SetScrollRange(Item(IDC_FREQUENCY_LABEL), SB_CTL, 0, 10, true));
  // Only SB_CTL, the bar as a control of its own, is accepted. Any other bar kind is refused even
  // though the handle does belong to a scroll bar.
  EXPECT_FALSE(dialog.SetScrollRange(Item(IDC_FREQUENCY), 0 /* SB_HORZ */, 0, 10, true));
  EXPECT_EQ(dialog.SetScrollPos(Item(IDC_FREQUENCY), 0, 5, true), 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(QtDialogTest, TextsReachTitleButtonsAndLabelsExactly) {
  EXPECT_TRUE(dialog.SetWindowText(wnd, "Sonvex"));
  EXPECT_EQ(Widget(wnd)->windowTitle(), QStringLiteral("Sonvex"));
  EXPECT_EQ(dialog.GetWindowText(wnd), "Sonvex");

  EXPECT_TRUE(dialog.SetWindowText(Item(IDC_ONOFF), "Turn Off"));
  EXPECT_EQ(Control<QPushButton>(IDC_ONOFF)->text(), QStringLiteral("Turn Off"));

  EXPECT_TRUE(dialog.SetWindowText(Item(IDC_FREQUENCY_LABEL), "1000.1Hz"));
  EXPECT_EQ(Control<QLabel>(IDC_FREQUENCY_LABEL)->text(), QStringLiteral("1000.1Hz"));

  // Markup is shown, not rendered; bytes read back as written.
  const std::string odd = "<b>-10dB</b> \xE9";
  EXPECT_TRUE(dialog.SetWindowText(Item(IDC_AMPLITUDE_LABEL), odd));
  // The last byte of the text is a lone 0xE9, which is not valid UTF-8. Reading it back unchanged
  // shows that the stored bytes are returned, since a decode and encode through QString as UTF-8
  // would have replaced it.
  EXPECT_EQ(dialog.GetWindowText(Item(IDC_AMPLITUDE_LABEL)), odd);
  // Only the start is compared, because how the odd final byte looks on the label is left open.
  // The tags must be there as plain characters.
  EXPECT_TRUE(Control<QLabel>(IDC_AMPLITUDE_LABEL)->text().startsWith(QStringLiteral("<b>-10dB</b>")));
  EXPECT_TRUE(log.empty());  // setting texts sends the handler nothing
}

TEST_F(QtDialogTest, ScrollRangeAndPositionClampAndReturnThePrevious) {
  HWND bar = Item(IDC_FREQUENCY);
  QScrollBar* qbar = Control<QScrollBar>(IDC_FREQUENCY);
  EXPECT_EQ(qbar->minimum(), 0);  // no range of its own
  EXPECT_EQ(qbar->maximum(), 0);
  EXPECT_TRUE(dialog.SetScrollRange(bar, SB_CTL, 500, 1500, false));
  // Setting the range is enough to move the thumb: its old value of 0 lies below the new minimum
  // and is raised to 500.
  EXPECT_EQ(qbar->value(), 500);
  // `previous` is the position shown before the call, not the one last asked for. Asking for 2000
  // shows 1500, so the next call returns 1500; asking for -7 shows 500, so the one after it
  // returns 500.
  struct Step {
    int set, previous, shown;
  } steps[] = {{1000, 500, 1000}, {2000, 1000, 1500}, {-7, 1500, 500}, {1234, 500, 1234}};
  for (const Step& s : steps) {
    EXPECT_EQ(dialog.SetScrollPos(bar, SB_CTL, s.set, true), s.previous) << s.set;
    EXPECT_EQ(qbar->value(), s.shown) << s.set;
    // Qt keeps the value and the slider position apart and they can differ during a drag, so both
    // must match for the thumb to be drawn where the value says.
    EXPECT_EQ(qbar->sliderPosition(), s.shown) << s.set;
  }
  // A narrower range pulls the thumb in.
  EXPECT_TRUE(dialog.SetScrollRange(bar, SB_CTL, 0, 100, false));
  EXPECT_EQ(qbar->value(), 100);
  EXPECT_EQ(dialog.SetScrollPos(bar, SB_CTL, 90, true), 100);
  EXPECT_TRUE(Only(WM_HSCROLL).empty());  // the program's own moves report nothing
}

TEST_F(QtDialogTest, ScrollPositionsFollowTheOneRuleOfEveryDialog) {
  ExpectScrollClamps(dialog, Item(IDC_FREQUENCY));
  EXPECT_TRUE(Only(WM_HSCROLL).empty());
}

// --- Scroll bar actions ----------------------------------------------------

TEST_F(QtDialogTest, EachBarActionReportsItsCodeAndLeavesTheThumbAlone) {
  QScrollBar* bar = FrequencyBar();
  // Triggering an action makes Qt move the slider by itself, which the layer has to undo. What
  // remains is a single message with a position of 0 in its high word, and a thumb that moves only
  // when the handler moves it.
  struct Case {
    QAbstractSlider::SliderAction action;
    int code;
  } cases[] = {
      {QAbstractSlider::SliderSingleStepSub, SB_LINELEFT}, {QAbstractSlider::SliderSingleStepAdd, SB_LINERIGHT},
      {QAbstractSlider::SliderPageStepSub, SB_PAGELEFT},   {QAbstractSlider::SliderPageStepAdd, SB_PAGERIGHT},
      {QAbstractSlider::SliderToMinimum, SB_LEFT},         {QAbstractSlider::SliderToMaximum, SB_RIGHT},
  };
  for (const Case& c : cases) {
    log.clear();
    bar->triggerAction(c.action);
    // Exactly one message: SB_ENDSCROLL belongs to the release of the mouse button and does not
    // follow an action triggered directly.
    ASSERT_EQ(log.size(), 1u) << c.code;
    EXPECT_EQ(log[0], (Msg{wnd, WM_HSCROLL, MAKEWPARAM(static_cast<std::uint16_t>(c.code), 0), Item(IDC_FREQUENCY)}));
    EXPECT_EQ(bar->value(), 1000) << c.code;
    EXPECT_EQ(bar->sliderPosition(), 1000) << c.code;
  }
}

TEST_F(QtDialogTest, ThumbShowsExactlyWhatTheHandlerSet) {
  QScrollBar* bar = FrequencyBar();
  HWND h = Item(IDC_FREQUENCY);
  react = [&](HWND, UINT m, WPARAM w, LPARAM l) {
    // The handler moves the thumb while the bar's own action is still in progress, using the
    // handle from lParam. 1234 is far from both the old 1000 and the 1001 of a plain step, so it
    // shows whether the handler's value survives the end of the action.
    if (m == WM_HSCROLL && LOWORD(w) == SB_LINERIGHT) dialog.SetScrollPos(l, SB_CTL, 1234, true);
  };
  bar->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(bar->value(), 1234);
  EXPECT_EQ(bar->sliderPosition(), 1234);
  EXPECT_EQ(dialog.SetScrollPos(h, SB_CTL, 1000, true), 1234);
  // A plain value change from Qt's side is undone.
  bar->setValue(600);
  // The bar returns to the last position set through SetScrollPos, which is the only one that
  // counts.
  EXPECT_EQ(bar->value(), 1000);
}

TEST_F(QtDialogTest, ArrowAndTroughClicksReportStepsThenEndScroll) {
  Show();
  QScrollBar* bar = FrequencyBar();
  const int y = bar->height() / 2;
  // With 500 to 1500 and the thumb at 1000, the thumb sits in the middle of the trough. Points a
  // few pixels from the ends hit the arrows, and points at one eighth and seven eighths of the
  // width hit the trough on either side of it.
  struct Case {
    QPoint at;
    int code;
  } cases[] = {
      {QPoint(bar->width() - 3, y), SB_LINERIGHT},
      {QPoint(2, y), SB_LINELEFT},
      {QPoint(bar->width() * 7 / 8, y), SB_PAGERIGHT},
      {QPoint(bar->width() / 8, y), SB_PAGELEFT},
  };
  for (const Case& c : cases) {
    log.clear();
    Click(bar, c.at);
    // The press gives the step and the release gives SB_ENDSCROLL. They follow each other at once,
    // so a held button's repeat cannot add more steps in between.
    EXPECT_EQ(ScrollCodes(), (std::vector<int>{c.code, SB_ENDSCROLL})) << c.code;
    for (const Msg& m : log) EXPECT_EQ(m.lParam, Item(IDC_FREQUENCY));
    EXPECT_EQ(bar->value(), 1000);
    EXPECT_EQ(bar->sliderPosition(), 1000);
  }
}

TEST_F(QtDialogTest, DraggingReportsTrackPositionsAndTheHandlerMovesTheThumb) {
  Show();
  QScrollBar* bar = FrequencyBar();
  // The same drag runs twice. With `follow` off the handler ignores the track messages and the
  // thumb must be back at 1000 afterwards; with it on, the handler copies each tracked position
  // and the thumb must stay where the drag ended.
  bool follow = false;
  react = [&](HWND, UINT m, WPARAM w, LPARAM l) {
    if (follow && m == WM_HSCROLL && LOWORD(w) == SB_THUMBTRACK) dialog.SetScrollPos(l, SB_CTL, HIWORD(w), true);
  };
  // The middle of the bar is the middle of the thumb, because 1000 lies halfway between 500 and
  // 1500. A press there starts a drag and not a page step.
  const QPoint thumb(bar->width() / 2, bar->height() / 2);
  for (bool f : {false, true}) {
    follow = f;
    log.clear();
    dialog.SetScrollPos(Item(IDC_FREQUENCY), SB_CTL, 1000, true);
    SendMouse(bar, QEvent::MouseButtonPress, thumb, Qt::LeftButton, Qt::LeftButton);
    SendMouse(bar, QEvent::MouseMove, thumb + QPoint(20, 0), Qt::NoButton, Qt::LeftButton);
    SendMouse(bar, QEvent::MouseMove, thumb + QPoint(40, 0), Qt::NoButton, Qt::LeftButton);
    SendMouse(bar, QEvent::MouseButtonRelease, thumb + QPoint(40, 0), Qt::LeftButton, Qt::NoButton);

    std::vector<int> codes = ScrollCodes();
    // Two moves give at least two track messages, and the release adds SB_THUMBPOSITION and
    // SB_ENDSCROLL. The minimum of four also makes the indexing from the end below valid.
    ASSERT_GE(codes.size(), 4u) << f;
    EXPECT_EQ(codes[0], SB_THUMBTRACK);
    EXPECT_EQ(codes[codes.size() - 2], SB_THUMBPOSITION);
    EXPECT_EQ(codes.back(), SB_ENDSCROLL);
    std::vector<Msg> msgs = Only(WM_HSCROLL);
    // The list ends with the last track message, the final position and the end of the scroll, so
    // the third from the end holds the last tracked value. Positions travel in the 16-bit high
    // word, where the range up to 1500 fits.
    int last = HIWORD(msgs[msgs.size() - 3].wParam);  // the final track position
    EXPECT_GT(HIWORD(msgs[0].wParam), 1000);
    EXPECT_GT(last, HIWORD(msgs[0].wParam));
    EXPECT_EQ(HIWORD(msgs[msgs.size() - 2].wParam), last);
    EXPECT_EQ(bar->value(), f ? last : 1000) << f;
    EXPECT_EQ(bar->sliderPosition(), f ? last : 1000) << f;
  }
}

TEST(QtDialogWheelTest, WheelGivesOneLineStepPerNotch) {
  // A notch of 120 is one step: 240 gives two, and 60 twice gives one because the remainder is
  // carried over. A single -60 gives nothing yet. Turning towards the user, which is negative,
  // steps to the right.
  struct Case {
    std::vector<int> deltas;
    std::vector<int> codes;
  } cases[] = {
      {{-120}, {SB_LINERIGHT}},
      {{120}, {SB_LINELEFT}},
      {{240}, {SB_LINELEFT, SB_LINELEFT}},
      {{60, 60}, {SB_LINELEFT}},  // fine-grained wheels add up to a notch
      {{-60}, {}},
  };
  for (const Case& c : cases) {
    QtDialog fresh;  // no carried-over partial notch
    HWND d = fresh.CreateDialogWindow(ControlWindowTemplate());
    std::vector<int> codes;
    fresh.AttachHandler(d, [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
      if (m == WM_HSCROLL) codes.push_back(LOWORD(w));
      return 0;
    });
    HWND h = fresh.GetDlgItem(d, IDC_FREQUENCY);
    fresh.SetScrollRange(h, SB_CTL, 500, 1500, false);
    fresh.SetScrollPos(h, SB_CTL, 1000, true);
    QScrollBar* b = qobject_cast<QScrollBar*>(fresh.Widget(h));
    for (int delta : c.deltas) Wheel(b, delta);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(b->value(), 1000);
  }
}

// --- Keyboard and buttons ----------------------------------------------------

TEST_F(QtDialogTest, FocusStartsOnTurnOnAndTabCyclesOnlyTheTwoButtons) {
  Show();
  QWidget* onoff = Control<QWidget>(IDC_ONOFF);
  QWidget* cwid = Control<QWidget>(IDC_CWID);
  EXPECT_EQ(QApplication::focusWidget(), onoff);
  // Three presses end on cwid, which is where the backward steps below begin.
  QWidget* expected[] = {cwid, onoff, cwid};
  for (QWidget* next : expected) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next);
  }
  // Stepping back can arrive as Tab with Shift or as the Backtab key, and both must work. The
  // first goes from cwid to "Turn On" and the second wraps round to cwid again.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), onoff);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_EQ(QApplication::focusWidget(), cwid);
  EXPECT_TRUE(log.empty());
}

TEST_F(QtDialogTest, SpaceAndClicksSendCommandsWithTheControlHandle) {
  Show();
  QCheckBox* cwid = Control<QCheckBox>(IDC_CWID);
  QTest::keyClick(Control<QWidget>(IDC_ONOFF), Qt::Key_Space);
  QTest::keyClick(cwid, Qt::Key_Space);
  EXPECT_TRUE(cwid->isChecked());
  QTest::mouseClick(cwid, Qt::LeftButton);
  EXPECT_FALSE(cwid->isChecked());
  QTest::mouseClick(Control<QWidget>(IDC_ONOFF), Qt::LeftButton);
  // Toggling cwid on and off sends the same command both times, so the message does not carry the
  // state of the check mark. The high word of 0 is the click notification, and lParam is the
  // handle of the control pressed.
  EXPECT_EQ(log, (std::vector<Msg>{
                     {wnd, WM_COMMAND, MAKEWPARAM(IDC_ONOFF, 0), Item(IDC_ONOFF)},
                     {wnd, WM_COMMAND, MAKEWPARAM(IDC_CWID, 0), Item(IDC_CWID)},
                     {wnd, WM_COMMAND, MAKEWPARAM(IDC_CWID, 0), Item(IDC_CWID)},
                     {wnd, WM_COMMAND, MAKEWPARAM(IDC_ONOFF, 0), Item(IDC_ONOFF)},
                 }));
}

// The cwid box spans 150..200 x 64..78 dialog units: a click anywhere inside
// toggles it and sends its command; one beside it does neither.
TEST_F(QtDialogTest, CwidTogglesOnAClickAnywhereInItsRectangle) {
  Show();
  QCheckBox* cwid = Control<QCheckBox>(IDC_CWID);
  QWidget* top = Widget(wnd);
  const QRect box = cwid->geometry();
  // Dialog units to the window's pixels, by the box's own scale.
  auto at = [&](int x, int y) {
    // Scales from the box's real pixel size, so rounding of the window's layout cannot push a
    // point over an edge. With a box 88 pixels wide, x 199 gives 49 * 88 / 50 = 86, still inside,
    // while x 202 gives 91, which is outside.
    return QPoint(box.x() + (x - 150) * box.width() / 50, box.y() + (y - 64) * box.height() / 14);
  };
  const struct {
    const char* where;
    int x, y;
    bool toggles;
  } cases[] = {
      {"on the mark", 152, 71, true},
      {"on the text", 165, 71, true},
      {"right of the text", 190, 71, true},
      {"bottom right corner", 199, 77, true},
      {"top left corner", 150, 64, true},
      {"beside it, right", 202, 71, false},
      {"below it", 170, 80, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    log.clear();
    const bool before = cwid->isChecked();
    const QPoint point = at(c.x, c.y);
    // childAt() returns null where no control lies, and the click then goes to the window itself,
    // as a real one would.
    QWidget* target = top->childAt(point);
    if (target == nullptr) target = top;
    // Checks the case before the click: if the layout changed and a point fell on something else,
    // the failure would name the point and not blame the toggling.
    ASSERT_EQ(target == cwid, c.toggles) << "the point is not where the case says";
    Click(target, target->mapFrom(top, point));
    EXPECT_EQ(cwid->isChecked(), c.toggles ? !before : before);
    EXPECT_EQ(Count(WM_COMMAND), c.toggles ? 1 : 0);
  }
}

TEST_F(QtDialogTest, EnterOnTurnOnPressesItAsSpaceDoes) {
  Show();
  QWidget* onoff = Control<QWidget>(IDC_ONOFF);
  onoff->setFocus();
  // The main Enter key and the one on the keypad are two different key codes in Qt, so each is
  // tried.
  QTest::keyClick(onoff, Qt::Key_Return);
  QTest::keyClick(onoff, Qt::Key_Enter, Qt::KeypadModifier);
  QTest::keyClick(onoff, Qt::Key_Space);
  const Msg press{wnd, WM_COMMAND, MAKEWPARAM(IDC_ONOFF, BN_CLICKED), Item(IDC_ONOFF)};
  EXPECT_EQ(log, (std::vector<Msg>{press, press, press}));
  // A held key presses once, as a held Space does.
  log.clear();
  QTest::keyPress(onoff, Qt::Key_Return);
  // The last argument marks the event as an automatic repeat, as the system sends for a held key.
  // Only the first press may count, so the log must hold one command after the release.
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QApplication::sendEvent(onoff, &repeat);
  QTest::keyRelease(onoff, Qt::Key_Return);
  EXPECT_EQ(log, (std::vector<Msg>{press}));
}

TEST_F(QtDialogTest, EnterOnCwidSendsIdokAndLeavesTheCheckMark) {
  Show();
  QCheckBox* cwid = Control<QCheckBox>(IDC_CWID);
  cwid->setFocus();
  QTest::keyClick(cwid, Qt::Key_Return);
  QTest::keyClick(cwid, Qt::Key_Enter, Qt::KeypadModifier);
  // The handle is 0 because no control was pressed; the command stands for the key itself. A
  // button's own command carries its handle instead.
  const Msg ok{wnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0};
  EXPECT_EQ(log, (std::vector<Msg>{ok, ok}));
  EXPECT_FALSE(cwid->isChecked());
  EXPECT_TRUE(dialog.IsWindow(wnd));  // IDOK has no default work either
}

TEST_F(QtDialogTest, EscapeSendsCancelCommandFromEitherButton) {
  Show();
  QTest::keyClick(Control<QWidget>(IDC_ONOFF), Qt::Key_Escape);
  QTest::keyClick(Control<QWidget>(IDC_CWID), Qt::Key_Escape);
  // Escape is reported in the same form from either button: IDCANCEL with no control handle.
  // Closing is left to the handler, which does nothing here.
  EXPECT_EQ(log, (std::vector<Msg>{{wnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0},
                                   {wnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0}}));
  EXPECT_TRUE(dialog.IsWindow(wnd));  // the handler answered 0 and WM_COMMAND has no default work
}

// --- Closing ---------------------------------------------------------------------

TEST_F(QtDialogTest, CloseBoxAsksTheHandlerAndAHandledRequestKeepsTheWindow) {
  Show();
  // The result 1 claims just the close request. The default work behind it is skipped, so neither
  // WM_CLOSE nor WM_DESTROY may appear in the log.
  answer = [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT { return m == WM_SYSCOMMAND && w == SC_CLOSE ? 1 : 0; };
  EXPECT_FALSE(Widget(wnd)->close());
  EXPECT_EQ(log, (std::vector<Msg>{{wnd, WM_SYSCOMMAND, SC_CLOSE, 0}}));
  EXPECT_TRUE(dialog.IsWindow(wnd));
  EXPECT_TRUE(Widget(wnd)->isVisible());
}

TEST_F(QtDialogTest, CloseBoxWithResultZeroEndsTheWindowThroughWmCloseAndWmDestroy) {
  Show();
  // A QPointer turns null when its widget is deleted, which lets the test tell a window that is
  // merely hidden from one that is gone.
  QPointer<QWidget> w = Widget(wnd);
  // False even though the window ends: Qt's own closing is always turned down, and the layer takes
  // the window away itself after asking the handler.
  EXPECT_FALSE(w->close());
  // All three arrive before close() returns, each because the one before was answered with 0. The
  // destruction belongs to the close request, as WM_CLOSE sent on its own only posts a cancel.
  EXPECT_EQ(log, (std::vector<Msg>{{wnd, WM_SYSCOMMAND, SC_CLOSE, 0}, {wnd, WM_CLOSE, 0, 0}, {wnd, WM_DESTROY, 0, 0}}));
  EXPECT_FALSE(dialog.IsWindow(wnd));
  EXPECT_FALSE(dialog.IsWindow(Item(IDC_ONOFF)));
  ASSERT_FALSE(w.isNull());
  EXPECT_FALSE(w->isVisible());
  // The IDCANCEL that WM_CLOSE posted is dropped with the window; the widget
  // goes once the loop runs.
  QTest::qWait(20);
  // Carries out pending deletions at once, so the null check does not depend on which level of
  // event loop would have come round to them.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_TRUE(w.isNull());
}

TEST_F(QtDialogTest, EscapeThroughTheCloseRequestEndsTheWindowInsideRunMessageLoop) {
  // The program's answer to IDCANCEL: a close request sent to itself.
  react = [&](HWND h, UINT m, WPARAM w, LPARAM) {
    // The close request is sent from inside the handling of IDCANCEL, so the window is destroyed
    // while the handler is still running for it.
    if (m == WM_COMMAND && LOWORD(w) == IDCANCEL) dialog.SendMessage(h, WM_SYSCOMMAND, SC_CLOSE, 0);
  };
  Show();
  // Queued before the loop starts, so the key press arrives once RunMessageLoop is running and the
  // window ends inside it.
  QTimer::singleShot(0, Widget(wnd), [&] { QTest::keyClick(Control<QWidget>(IDC_ONOFF), Qt::Key_Escape); });
  const bool timedOut = RunLoopGuarded();
  EXPECT_FALSE(timedOut);
  EXPECT_FALSE(dialog.IsWindow(wnd));
  EXPECT_EQ(Count(WM_DESTROY), 1);
  // WM_CLOSE posts another IDCANCEL on the way out. Had it still been delivered, `react` would
  // have sent a second close request and this count would be 2.
  EXPECT_EQ(Count(WM_SYSCOMMAND), 1);
}

TEST_F(QtDialogTest, WmCloseFromOutsideBecomesAPostedCancel) {
  dialog.SendMessage(wnd, WM_CLOSE, 0, 0);
  // Only WM_CLOSE itself is logged so far. The cancel is posted, not sent, so it arrives when the
  // event loop next runs, and the window is not destroyed.
  EXPECT_EQ(log.size(), 1u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == 2; }, 2000));
  EXPECT_EQ(log[1], (Msg{wnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0}));
}

TEST_F(QtDialogTest, DestroyWindowDeliversWmDestroyOnceAndEndsTheLoop) {
  Show();
  std::uintptr_t tick = 0;
  dialog.SetTimer(wnd, 7, 10);
  // Held through a QPointer because the timer may be deleted along with its window; the check at
  // the end accepts either a deleted or a stopped timer.
  QPointer<QTimer> timer = dialog.Timer(wnd, 7);
  react = [&](HWND h, UINT m, WPARAM, LPARAM) {
    // The count goes up on WM_TIMER alone, as the second condition is not evaluated for other
    // messages. On the third tick DestroyWindow calls this same function again with WM_DESTROY,
    // and only afterwards does the handle stop being a window.
    if (m == WM_TIMER && ++tick == 3) {
      EXPECT_TRUE(dialog.DestroyWindow(h));
      EXPECT_FALSE(dialog.IsWindow(h));
      EXPECT_FALSE(dialog.DestroyWindow(h));  // once only
      dialog.SetWindowText(h, "gone");         // harmless
    }
    if (m == WM_DESTROY) {
      EXPECT_TRUE(dialog.IsWindow(h));  // still there while it is told
    }
  };
  const bool timedOut = RunLoopGuarded();
  EXPECT_FALSE(timedOut);
  EXPECT_EQ(Count(WM_DESTROY), 1);
  // Still 3, so no tick reached the handler after the one that destroyed the window.
  EXPECT_EQ(Count(WM_TIMER), 3);
  EXPECT_EQ(log.back().msg, WM_DESTROY);
  EXPECT_TRUE(timer.isNull() || !timer->isActive());
  // Later messages for it are dropped.
  EXPECT_TRUE(dialog.PostMessage(wnd, WM_COMMAND, IDC_ONOFF, 0));
  QTest::qWait(30);
  EXPECT_EQ(log.back().msg, WM_DESTROY);
  EXPECT_EQ(dialog.SendMessage(wnd, WM_COMMAND, IDC_ONOFF, 0), 0);
  // A loop started on an ended window returns at once.
  dialog.RunMessageLoop(wnd);
}

// --- Timers -----------------------------------------------------------------------

TEST_F(QtDialogTest, TimerPeriodsAreClampedToWhatAWindowTimerCanDo) {
  // Periods below 10 ms are raised to 10, and those above the largest int are lowered to it. As an
  // unsigned number -5 is 4294967291, so it becomes the longest period and not a short one.
  struct Case {
    UINT period;
    int interval;
  } cases[] = {
      {0, 10}, {1, 10}, {9, 10}, {10, 10}, {11, 11}, {1000, 1000},
      {0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 0x7FFFFFFF}, {static_cast<UINT>(-5), 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dialog.SetTimer(wnd, 1, c.period), 1u);
    QTimer* t = dialog.Timer(wnd, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->interval(), c.interval) << c.period;
    EXPECT_TRUE(t->isActive());
    // Qt's default timer type may shift a tick by some per cent to group wake-ups; the precise
    // type keeps to the millisecond as far as the system can.
    EXPECT_EQ(t->timerType(), Qt::PreciseTimer);
  }
  EXPECT_EQ(dialog.SetTimer(wnd, 0, 100), 1u);  // id 0 still gives a nonzero result
}

TEST_F(QtDialogTest, SettingAnIdAgainRestartsAndKillStops) {
  dialog.SetTimer(wnd, 1, 1000);
  QTimer* t = dialog.Timer(wnd, 1);
  QTest::qWait(300);
  // After 300 ms of a 1000 ms period about 700 remain, and after the restart about 1000 again. The
  // limit of 900 lies between the two with room for a slow machine.
  EXPECT_LT(t->remainingTime(), 900);
  dialog.SetTimer(wnd, 1, 1000);
  EXPECT_EQ(dialog.Timer(wnd, 1), t);  // one timer per id
  EXPECT_GT(t->remainingTime(), 900);
  dialog.SetTimer(wnd, 0, 500);
  EXPECT_NE(dialog.Timer(wnd, 0), t);

  EXPECT_TRUE(dialog.KillTimer(wnd, 1));
  // Killing stops the timer but keeps the object, so `t` remains valid and setting the id once
  // more, at the end, starts the same one.
  EXPECT_FALSE(t->isActive());
  EXPECT_TRUE(dialog.Timer(wnd, 0)->isActive());
  EXPECT_FALSE(dialog.KillTimer(wnd, 1));   // not running: harmless
  EXPECT_FALSE(dialog.KillTimer(wnd, 77));  // never set
  dialog.SetTimer(wnd, 1, 20);
  EXPECT_TRUE(t->isActive());
}

TEST_F(QtDialogTest, TicksArriveAsWmTimerWithTheId) {
  dialog.SetTimer(wnd, 1, 10);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Count(WM_TIMER) >= 2; }, 2000));
  dialog.KillTimer(wnd, 1);
  for (const Msg& m : Only(WM_TIMER)) EXPECT_EQ(m, (Msg{wnd, WM_TIMER, 1, 0}));
  int seen = Count(WM_TIMER);
  QTest::qWait(50);
  // Events are processed for another 50 ms, five periods of the former timer, and no further tick
  // may come through.
  EXPECT_EQ(Count(WM_TIMER), seen);
}

// --- Posted messages ------------------------------------------------------------

TEST_F(QtDialogTest, PostsFromOtherThreadsArriveInOrderOnThisThread) {
  constexpr int kPerThread = 1000;
  std::atomic<bool> otherThread{false};
  const auto self = std::this_thread::get_id();
  // Compares the thread on every message, since handlers must run on the window's own thread
  // whoever posted. The flag is atomic because a failure would mean writing it from another
  // thread.
  react = [&](HWND, UINT, WPARAM, LPARAM) {
    if (std::this_thread::get_id() != self) otherThread = true;
  };
  std::thread poster([&] {
    for (int i = 0; i < kPerThread; ++i) {
      while (!dialog.PostMessage(wnd, MM_WOM_DONE, static_cast<WPARAM>(i), 1)) std::this_thread::yield();
    }
  });
  std::thread second([&] {
    for (int i = 0; i < kPerThread; ++i) {
      while (!dialog.PostMessage(wnd, MM_WOM_OPEN, static_cast<WPARAM>(i), 2)) std::this_thread::yield();
    }
  });
  // This wait has to come before the joins. The posters retry while the queue is full, and only
  // the event loop running here empties it.
  bool all = QTest::qWaitFor([&] { return log.size() == 2 * kPerThread; }, 10000);
  poster.join();
  second.join();
  ASSERT_TRUE(all) << log.size();
  EXPECT_FALSE(otherThread);
  // Holds the next number expected from each poster, told apart by lParam. The two streams may mix
  // in any way; only the order within each is promised.
  WPARAM next[2] = {0, 0};
  for (const Msg& m : log) {
    int k = m.lParam == 1 ? 0 : 1;
    EXPECT_EQ(m.wParam, next[k]) << "each thread's posts in its order";
    ++next[k];
  }
}

TEST_F(QtDialogTest, AFullQueueRefusesAndLosesNothingItTook) {
  std::size_t taken = 0;
  while (dialog.PostMessage(wnd, WM_COMMAND, taken, 0)) ++taken;
  // No events are processed while the loop posts, so nothing leaves the queue and the first
  // refusal comes exactly at its capacity. Each message carries its own index, which lets the
  // check below find a lost or reordered one.
  EXPECT_EQ(taken, QtDialog::kQueueCapacity);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.size() == taken; }, 5000));
  for (std::size_t i = 0; i < taken; ++i) EXPECT_EQ(log[i].wParam, i);
  EXPECT_TRUE(dialog.PostMessage(wnd, WM_COMMAND, 1, 0));  // room again
}

TEST_F(QtDialogTest, PostedMessagesGetDefaultProcessing) {
  // WM_SYSCOMMAND SC_CLOSE posted and answered 0 ends the window, as sent would.
  dialog.PostMessage(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog.IsWindow(wnd); }, 2000));
  EXPECT_EQ(Count(WM_DESTROY), 1);
}

// --- Message boxes ----------------------------------------------------------------

QMessageBox* OpenBox() {
  // Looks through the application's top-level windows, as the box is made inside the dialog layer
  // and no pointer to it comes out. The visibility test skips a box already dismissed but not yet
  // deleted.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) return box;
  return nullptr;
}

// Dismisses a box still open after 5 s, so a failing test cannot hang;
// still active afterwards means the test itself closed the box.
class BoxGuard : public QTimer {
 public:
  // Create one just before the call that opens the box. Its timeout is delivered by the loop the
  // box runs while it waits, so it works although that call has not returned.
  BoxGuard() {
    setSingleShot(true);
    QObject::connect(this, &QTimer::timeout, [] {
      if (QMessageBox* box = OpenBox()) box->button(QMessageBox::Ok)->click();
    });
    start(5000);
  }
};

TEST_F(QtDialogTest, MessageBoxShowsTextAndKeepsTheWindowWorkingUntilDismissed) {
  Show();
  // Filled in while the box is open and checked after it has closed, when the box may no longer be
  // looked at. The counts of -1 remain if the box was never seen.
  struct Seen {
    QString title, text, detailPlain;
    QMessageBox::Icon icon;
    Qt::WindowModality modality;
    int timersBefore = -1, postsBefore = -1;
  } seen;
  const std::string detail = "/dev/ttyUSB<0> & \"friends\"\nline two";
  dialog.SetTimer(wnd, 1, 10);
  for (WPARAM i = 0; i < 5; ++i) dialog.PostMessage(wnd, MM_WOM_DONE, i, 0);
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    // Close once the window has handled its posts and ticked a few times.
    QMessageBox* box = OpenBox();
    // Comes back every 20 ms until the five posts and three ticks have been handled, which can
    // only happen if the box keeps the window's messages flowing. If it does not, the guard ends
    // the wait.
    if (box == nullptr || Count(MM_WOM_DONE) < 5 || Count(WM_TIMER) < 3) return;
    closer.stop();
    seen.title = box->windowTitle();
    seen.text = box->text();
    // The detail is given to the box as rich text, so its angle brackets, ampersand and quotes
    // must be escaped. Turning it back into plain text has to yield the original, line break
    // included.
    QTextDocument doc;
    doc.setHtml(box->informativeText());
    seen.detailPlain = doc.toPlainText();
    seen.icon = box->icon();
    seen.modality = box->windowModality();
    seen.timersBefore = Count(WM_TIMER);
    seen.postsBefore = Count(MM_WOM_DONE);
    box->button(QMessageBox::Ok)->click();
  });
  closer.start(20);
  BoxGuard guard;

  int r = dialog.MessageBox(0, "Failure to open comport", "Comport", MB_OK | MB_ICONHAND, detail);
  dialog.KillTimer(wnd, 1);
  EXPECT_EQ(r, IDOK);
  EXPECT_TRUE(guard.isActive()) << "closed by the guard, not by the check";
  EXPECT_EQ(seen.title, QStringLiteral("Comport"));
  EXPECT_EQ(seen.text, QStringLiteral("Failure to open comport"));
  EXPECT_EQ(seen.detailPlain.toStdString(), detail);
  EXPECT_EQ(seen.icon, QMessageBox::Critical);
  // Not modal, so the main window stays usable while the caller of MessageBox waits.
  EXPECT_EQ(seen.modality, Qt::NonModal);
  EXPECT_EQ(seen.postsBefore, 5);
  EXPECT_GE(seen.timersBefore, 3);
  EXPECT_EQ(OpenBox(), nullptr);
  EXPECT_TRUE(dialog.IsWindow(wnd));
}

TEST(ShownInBoxTest, LongWordsLinesAndLineCountsAreCutWithAnEllipsis) {
  const QString e(QChar(0x2026));
  const std::string word60(60, 'w'), word61(61, 'w');
  const std::string thirteen = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n13";
  std::string prose;
  while (prose.size() < 420) prose += "word ";
  const std::string clef = "\xF0\x9D\x84\x9E";  // one character, two UTF-16 units
  // The cases fix three limits: 60 for a word, 400 for a line and 12 lines. An opening quote
  // counts towards its word, leaving 59 letters after it. The clef would take the word to 61
  // units, so it is dropped whole and not split. An overlong line is cut by itself and the line
  // after it is kept.
  struct Case {
    std::string in;
    QString out;
  } cases[] = {
      {"Failure to open comport", QStringLiteral("Failure to open comport")},
      {"a\nb & <c>", QStringLiteral("a\nb & <c>")},
      {word60, QString::fromStdString(word60)},
      {word61, QString::fromStdString(word60) + e},
      {"\"" + word61 + "\" names no port.", QString::fromStdString("\"" + std::string(59, 'w')) + e + " names no port."},
      {std::string(59, 'w') + clef, QString::fromStdString(std::string(59, 'w')) + e},
      {thirteen, QStringLiteral("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n") + e},
      {prose + "\nnext", QString::fromStdString(prose.substr(0, 400)) + e + "\nnext"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownInBox(c.in), c.out) << c.in.substr(0, 80);
}

TEST(WrappedForBoxTest, BreaksAtSpacesOutsideCommandsBracketsAndWords) {
  // With width 9, "one two" takes 7 and " three" would make 13, so a break comes there; "three
  // four" is 10 and breaks too. Quoted commands and bracketed parts stay whole: the quoted command
  // fills all 20, and its comma takes the line to 21 without being torn off. A word longer than
  // the width gets its own line uncut.
  struct Case {
    QString in;
    qsizetype width;
    QString out;
  } cases[] = {
      {QStringLiteral("short text"), 64, QStringLiteral("short text")},
      {QStringLiteral("one two three four"), 9, QStringLiteral("one two\nthree\nfour")},
      {QStringLiteral("for /dev/test(n-1) (1 is /dev/test0), or"), 20,
       QStringLiteral("for /dev/test(n-1)\n(1 is /dev/test0),\nor")},
      {QStringLiteral("example with \"pulseaudio --start\", then press"), 20,
       QStringLiteral("example with\n\"pulseaudio --start\",\nthen press")},
      {QStringLiteral("a\nb c d"), 3, QStringLiteral("a\nb c\nd")},
      // A stray quote, or one that closes beyond a line, holds nothing together.
      {QStringLiteral("\"COM a b c d e f g h"), 8, QStringLiteral("\"COM a b\nc d e f\ng h")},
      {QStringLiteral("\"a b c d e f\" g"), 8, QStringLiteral("\"a b c d\ne f\" g")},
      {QStringLiteral("x (a b) \"c d\" y"), 5, QStringLiteral("x\n(a b)\n\"c d\"\ny")},
      {QStringLiteral("averyveryverylongword x"), 5, QStringLiteral("averyveryverylongword\nx")},
  };
  for (const Case& c : cases) EXPECT_EQ(WrappedForBox(c.in, c.width), c.out) << c.in.toStdString();
}

// A megabyte of name in a box: what the box holds is short and ends with the
// ellipsis, so the box lays out at once.
TEST_F(QtDialogTest, MessageBoxShowsLongNamesCut) {
  // 1048576 letters without a space, so there is no place to wrap and only cutting keeps the box
  // small.
  const std::string name(1 << 20, 'A');
  QString text, detail;
  QTimer::singleShot(20, [&] {
    if (QMessageBox* box = OpenBox()) {
      text = box->text();
      QTextDocument doc;
      doc.setHtml(box->informativeText());
      detail = doc.toPlainText().replace(u'\n', u' ');  // as wrapped for the box
      box->button(QMessageBox::Ok)->click();
    }
  });
  BoxGuard guard;
  dialog.MessageBox(0, "COM" + name, "Comport", MB_OK | MB_ICONHAND, "\"" + name + "\" names no serial port.");
  // 60 characters and the ellipsis. The detail comes to 83: the quote with 59 letters, the
  // ellipsis, and the 22 characters that follow the name, whose closing quote is cut away with it.
  EXPECT_LE(text.size(), 61);
  EXPECT_TRUE(text.startsWith(QStringLiteral("COMAAA")));
  EXPECT_TRUE(text.endsWith(QChar(0x2026)));
  EXPECT_LE(detail.size(), 100);
  EXPECT_TRUE(detail.endsWith(QString(QChar(0x2026)) + QStringLiteral(" names no serial port."))) << detail.toStdString();
}

TEST_F(QtDialogTest, PostsQueuedBehindABoxOpeningMessageStillFlowWhileItIsOpen) {
  // The first posted message opens a box, as a failed "Turn On" does; the
  // ones behind it must not wait for the box.
  bool opened = false;
  int handledWhileOpen = -1;
  react = [&](HWND, UINT m, WPARAM w, LPARAM) {
    // Only the first post opens a box. Its handler stays on the stack until the box closes, and
    // the other three are handled by nested calls in the meantime.
    if (m == MM_WOM_DONE && w == 0 && !opened) {
      opened = true;
      BoxGuard guard;
      QTimer closer;
      QObject::connect(&closer, &QTimer::timeout, [&] {
        // Closes the box only once all four posts are in the log. If they waited for the box
        // instead, this would never happen and the guard would close it, failing the check on the
        // guard.
        if (Count(MM_WOM_DONE) < 4 || OpenBox() == nullptr) return;
        closer.stop();
        handledWhileOpen = Count(MM_WOM_DONE);
        OpenBox()->button(QMessageBox::Ok)->click();
      });
      closer.start(10);
      dialog.MessageBox(0, "Error opening waveform audio device!", "Sonvex", MB_OK | MB_ICONEXCLAMATION);
      EXPECT_TRUE(guard.isActive());
    }
  };
  for (WPARAM i = 0; i < 4; ++i) dialog.PostMessage(wnd, MM_WOM_DONE, i, 0);
  // The condition is tested between events of this outer loop, so it is met only after the box has
  // returned. The 8 s limit is longer than the guard's 5 s, which gives the guard time to act
  // first.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Count(MM_WOM_DONE) == 4 && handledWhileOpen >= 0; }, 8000));
  EXPECT_EQ(handledWhileOpen, 4);
  std::vector<Msg> done = Only(MM_WOM_DONE);
  // The order holds despite the nesting, because each message is logged before `react` gets to
  // open the box.
  for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i].wParam, i);
}

TEST_F(QtDialogTest, WarningBoxUsesTheWarningIcon) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  // Starts with a text of its own, so the empty string expected below proves that the box was read
  // and had no detail.
  QString detailText = QStringLiteral("unset");
  QTimer::singleShot(20, [&] {
    if (QMessageBox* box = OpenBox()) {
      icon = box->icon();
      detailText = box->informativeText();
      box->button(QMessageBox::Ok)->click();
    }
  });
  BoxGuard guard;
  EXPECT_EQ(dialog.MessageBox(0, "Error opening waveform audio device!", "Sonvex", 0x30), IDOK);
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_TRUE(detailText.isEmpty());
  EXPECT_TRUE(dialog.MessageBeep(MB_ICONEXCLAMATION));
}

}  // namespace
}  // namespace sonvex
