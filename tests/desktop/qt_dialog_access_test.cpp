// The control window for the keyboard and for assistive technology: the
// program's own handler over the real Qt window, with in-memory sound,
// serial port and files. What a screen reader is told, what a value set
// through it does, and the bars' focus and keys. (What reaches a screen
// reader over AT-SPI: tests/e2e/test_accessibility.sh and test_orca.sh.)
#include "platform/desktop/qt_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <vector>

#include "platform/memory/memory_files.h"
#include "platform/memory/memory_serial.h"
#include "platform/memory/memory_wave_out.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

// Each test gets a fresh window with the program behind it. SetUp must run in this order: settings
// and port first, then the window, its initialisation message, the recording handler, and last the
// showing and activation. Tests drive the window by keys, clicks or the accessible interface and
// check the read-outs, the accessible state and the recorded scroll codes.
class QtDialogAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program.settings = Settings{"nocall", "1000", "1100", "1000", "100", "3"};
    serial.AddPort("COM3");
    program.controlWindow = window = CreateControlWindow(dialog);
    // A local copy is enough: the lambda below captures the handler by value, so it outlives
    // SetUp. The initialisation message goes straight to it and so bypasses the recording.
    DialogHandler handler = program.Handler();
    // The modal run's steps up to its loop, which the test's own waits replace.
    handler(window, WM_INITDIALOG, static_cast<WPARAM>(window), 0);
    dialog.AttachHandler(window, [this, handler](HWND h, UINT m, WPARAM w, LPARAM l) {
      // Recorded before the program handles the message, so the list keeps the order of arrival.
      // The low word of wParam is the scroll code; the high word, a thumb position, is dropped.
      if (m == WM_HSCROLL) codes.push_back(LOWORD(w));
      return handler(h, m, w, l);
    });
    dialog.ShowWindow(window);
    // Key and focus tests need an active window. A fatal failure here keeps the test body from
    // running.
    ASSERT_TRUE(QTest::qWaitForWindowActive(Top(), 2000));
  }
  void TearDown() override {
    // The Escape test ends with the window already gone, so it is destroyed here only if it still
    // exists.
    if (dialog.IsWindow(window)) dialog.DestroyWindow(window);
  }

  QWidget* Top() { return dialog.Widget(window); }
  QWidget* Control(int id) { return dialog.Widget(dialog.GetDlgItem(window, id)); }
  std::string Text(int id) { return dialog.GetWindowText(dialog.GetDlgItem(window, id)); }
  // Qt keeps ownership of the returned interface, so callers must not delete it.
  QAccessibleInterface* Access(int id) { return QAccessible::queryAccessibleInterface(Control(id)); }
  // The static that shows `caption`: the captions share an id.
  QWidget* Caption(const char* caption) {
    // The whole text must match, colon included. Null comes back when no label shows it, so
    // callers check before use.
    for (QLabel* l : Top()->findChildren<QLabel*>())
      if (l->text() == QLatin1String(caption)) return l;
    return nullptr;
  }
  // True if `from` reports `to` as a partner in relation `rel`. Partners are compared by their
  // QObject, not by interface pointer.
  static bool Related(QAccessibleInterface* from, QAccessible::Relation rel, QObject* to) {
    for (const auto& [other, r] : from->relations(rel))
      if (other != nullptr && other->object() == to) return true;
    return false;
  }

  // Declared before the members built on it: `waveOut` and `program` take it in their
  // initialisers, and members are destroyed in reverse order.
  QtDialog dialog;
  MemoryWaveOut waveOut{dialog};
  MemorySerial serial;
  MemoryFiles files;
  Program program{dialog, waveOut, serial, files};
  HWND window = 0;
  std::vector<int> codes;  // the scroll codes the handler received
};

TEST_F(QtDialogAccessTest, TheWindowIsADialogNamedSonvexAndEachBarIsLabelledByItsCaptionAndDescribedByItsReadOut) {
  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(Top());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->role(), QAccessible::Dialog);
  EXPECT_EQ(top->text(QAccessible::Name), QStringLiteral("Sonvex"));
  EXPECT_EQ(Access(IDC_ONOFF)->text(QAccessible::Name), QStringLiteral("Turn On"));
  EXPECT_EQ(Access(IDC_CWID)->text(QAccessible::Name), QStringLiteral("cwid"));

  // The name is the caption without its colon, the value text carries the short unit, and the
  // description spells the unit out.
  struct Case {
    int bar, readOut;
    const char *name, *caption, *valueText, *description, *keys;
    double value, min, max;
  } cases[] = {
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, "Frequency", "Frequency:", "1000 Hz", "1000 hertz", "Alt+F", 1000, 500,
       1500},
      {IDC_AMPLITUDE, IDC_AMPLITUDE_LABEL, "Amplitude", "Amplitude:", "-10 dB", "-10 decibels", "Alt+A", -10, -100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QAccessibleInterface* bar = Access(c.bar);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ScrollBar);
    EXPECT_EQ(bar->text(QAccessible::Name), QString::fromLatin1(c.name));
    EXPECT_EQ(bar->text(QAccessible::Value), QString::fromLatin1(c.valueText));
    EXPECT_EQ(bar->text(QAccessible::Description), QString::fromLatin1(c.description));
    QWidget* caption = Caption(c.caption);
    ASSERT_NE(caption, nullptr);
    EXPECT_TRUE(Related(bar, QAccessible::Label, caption));  // labelled by
    // The same link seen from the other end: the caption must report the bar as what it labels, so
    // a reader can follow it either way.
    EXPECT_TRUE(Related(QAccessible::queryAccessibleInterface(caption), QAccessible::Labelled, Control(c.bar)));
    EXPECT_FALSE(Related(bar, QAccessible::Label, Control(c.readOut))) << "the read-out would be said as the name";
    QAccessibleActionInterface* actions = bar->actionInterface();
    ASSERT_NE(actions, nullptr);
    // Guards the front() below, which is undefined on an empty list.
    ASSERT_FALSE(actions->actionNames().isEmpty());
    EXPECT_EQ(actions->actionNames().front(), QAccessibleActionInterface::setFocusAction());
    EXPECT_EQ(actions->keyBindingsForAction(QAccessibleActionInterface::setFocusAction()),
              QStringList{QString::fromLatin1(c.keys)});
    QAccessibleValueInterface* value = bar->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), c.value);
    EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), c.min);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), c.max);
    // A tenth of a hertz or decibel, the same amount one arrow key moves the bar.
    EXPECT_DOUBLE_EQ(value->minimumStepSize().toDouble(), 0.1);
    EXPECT_TRUE(bar->state().focusable);
  }
}

// A step changes the value and the description with the read-out. (The
// change events go out only over a bridge: test_accessibility.sh.)
TEST_F(QtDialogAccessTest, AStepChangesTheBarsValueAndDescriptionWithTheReadOut) {
  // The letter goes to the top window, which moves the focus; the next key is then sent to
  // whatever holds it, so a dead shortcut shows up as a wrong value.
  QTest::keyClick(Top(), Qt::Key_F, Qt::AltModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
  EXPECT_EQ(Access(IDC_FREQUENCY)->text(QAccessible::Description), QStringLiteral("1000.1 hertz"));
  EXPECT_DOUBLE_EQ(Access(IDC_FREQUENCY)->valueInterface()->currentValue().toDouble(), 1000.1);
  QTest::keyClick(Top(), Qt::Key_A, Qt::AltModifier);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_PageUp);
  // Page Up lowers the value: from -10 by a page of 1 dB to -11.
  EXPECT_EQ(Access(IDC_AMPLITUDE)->text(QAccessible::Description), QStringLiteral("-11 decibels"));
}

// The on/off button reads as a check box that is checked while the tone
// plays: after Turn On and Turn Off, and when the sound output goes away by
// itself. (That the change is said: test_accessibility.sh, test_orca.sh.)
TEST_F(QtDialogAccessTest, TheOnOffButtonIsCheckedWhileTheTonePlaysAndSaysEachChange) {
  QAccessibleInterface* button = Access(IDC_ONOFF);
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->role(), QAccessible::CheckBox);
  EXPECT_TRUE(button->state().checkable);
  EXPECT_FALSE(button->state().checked);
  ASSERT_NE(button->actionInterface(), nullptr);
  EXPECT_EQ(button->actionInterface()->actionNames().front(), QAccessibleActionInterface::pressAction());
  QPushButton* push = qobject_cast<QPushButton*>(Control(IDC_ONOFF));
  ASSERT_NE(push, nullptr);
  // Qt's own checked flag is therefore of no use here: the checked state read above and below has
  // to come from the accessible interface alone.
  EXPECT_FALSE(push->isCheckable()) << "drawn as the push button it is";

  // Runs the event loop until the button shows the text, for at most 2 seconds, and returns false
  // on timeout so that the ASSERT around it fails.
  auto caption = [&](const char* c) {
    return QTest::qWaitFor([&] { return Text(IDC_ONOFF) == c; }, 2000);
  };
  // Turn On through the screen reader's own action, Turn Off by Space.
  button->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  ASSERT_TRUE(caption("Turn Off"));
  EXPECT_TRUE(button->state().checked);
  EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("Turn Off"));
  QTest::keyClick(push, Qt::Key_Space);
  ASSERT_TRUE(caption("Turn On"));
  EXPECT_FALSE(button->state().checked);

  // The stream lost: the tone goes off by itself, and a box says why.
  QTest::keyClick(push, Qt::Key_Space);
  ASSERT_TRUE(caption("Turn Off"));
  QTimer closer;
  bool boxShown = false;
  // A timer does the closing because a message box can run its own event loop, which would keep
  // the test's next lines from running until someone presses OK.
  QObject::connect(&closer, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
        boxShown = true;
        EXPECT_FALSE(button->state().checked) << "still checked while the box says the tone stopped";
        box->button(QMessageBox::Ok)->click();
      }
  });
  // Must be running before the stream is lost, or nothing would be there to close the box.
  closer.start(20);
  waveOut.LoseStream("the server went away");
  ASSERT_TRUE(caption("Turn On"));
  // Waited for separately, since the caption can change before the box has been seen.
  ASSERT_TRUE(QTest::qWaitFor([&] { return boxShown; }, 2000));
  EXPECT_FALSE(button->state().checked);
}

// The check box stays Qt's own: only a button the template marks switches.
TEST_F(QtDialogAccessTest, TheCheckBoxAndAPlainPushButtonKeepTheirOwnRoles) {
  EXPECT_EQ(Access(IDC_CWID)->role(), QAccessible::CheckBox);
  QtDialog other;
  DialogTemplate t = ControlWindowTemplate();
  // Same controls and captions, but without the access entries, so any difference in role comes
  // from those entries.
  t.access.clear();
  const HWND w = other.CreateDialogWindow(t);
  QAccessibleInterface* plain = QAccessible::queryAccessibleInterface(other.Widget(other.GetDlgItem(w, IDC_ONOFF)));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->role(), QAccessible::Button);
  EXPECT_FALSE(plain->state().checkable);
  // The caption alone must not make a plain button read as checked.
  other.SetWindowText(other.GetDlgItem(w, IDC_ONOFF), "Turn Off");
  EXPECT_FALSE(plain->state().checked);
  other.DestroyWindow(w);
}

// The thumb lands on a whole unit and line steps add the tenths: 1000.2 is thumb to 1000 plus two
// steps, and -20.5 is thumb to -21 plus five steps of 0.1. Targets beyond an end stop there, so
// 3000 gives 1500. Rows run in order on one window: 1234.04 sends nothing only because the bar
// already stands at 1234.
TEST_F(QtDialogAccessTest, AValueSetFromOutsideGoesThroughTheScrollHandlerToTheNearestStep) {
  struct Case {
    int bar, readOut;
    double target;
    const char* shown;
    std::vector<int> codes;
  } cases[] = {
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, 1000.2, "1000.2Hz",
       {SB_THUMBTRACK, SB_THUMBPOSITION, SB_LINERIGHT, SB_LINERIGHT, SB_ENDSCROLL}},
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, 1234, "1234.Hz", {SB_THUMBTRACK, SB_THUMBPOSITION, SB_ENDSCROLL}},
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, 1234.04, "1234.Hz", {}},  // nearer than half a step: stays
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, 3000, "1500.Hz", {SB_THUMBTRACK, SB_THUMBPOSITION, SB_ENDSCROLL}},
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, 499.96, "500.Hz", {SB_THUMBTRACK, SB_THUMBPOSITION, SB_ENDSCROLL}},
      {IDC_AMPLITUDE, IDC_AMPLITUDE_LABEL, -20.5, "-20.5dB",
       {SB_THUMBTRACK, SB_THUMBPOSITION, SB_LINERIGHT, SB_LINERIGHT, SB_LINERIGHT, SB_LINERIGHT, SB_LINERIGHT,
        SB_ENDSCROLL}},
      {IDC_AMPLITUDE, IDC_AMPLITUDE_LABEL, 7, "0.dB", {SB_THUMBTRACK, SB_THUMBPOSITION, SB_ENDSCROLL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Leaves only this row's codes to compare; an empty expected list means the handler got no
    // scroll message at all.
    codes.clear();
    Access(c.bar)->valueInterface()->setCurrentValue(c.target);
    EXPECT_EQ(Text(c.readOut), c.shown);
    EXPECT_EQ(codes, c.codes);
  }
  // The program's own values moved with the read-outs.
  EXPECT_FLOAT_EQ(program.tone.baseFrequency, 500.0f);
  // Positions count up from the -100 dB end, so 0 dB is position 100.
  EXPECT_FLOAT_EQ(program.tone.amplitudePosition, 100.0f);
  // The largest signed 16-bit value: full scale at 0 dB.
  EXPECT_EQ(program.tone.amplitudePeak, 32767);
}

TEST_F(QtDialogAccessTest, AltLettersFocusTheBarsWhoseArrowAndPageKeysGiveLineAndPageSteps) {
  QWidget* top = Top();
  QTest::keyClick(top, Qt::Key_F, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), Control(IDC_FREQUENCY));
  struct Case {
    Qt::Key key;
    int code;
    const char* shown;
  } cases[] = {
      {Qt::Key_Right, SB_LINERIGHT, "1000.1Hz"}, {Qt::Key_Left, SB_LINELEFT, "1000.Hz"},
      {Qt::Key_PageDown, SB_PAGERIGHT, "1001.Hz"}, {Qt::Key_PageUp, SB_PAGELEFT, "1000.Hz"},
  };
  // Each row starts where the last one ended: 1000, 1000.1, 1000, 1001, 1000. Reordering the rows
  // changes the expected texts.
  for (const Case& c : cases) {
    codes.clear();
    QTest::keyClick(QApplication::focusWidget(), c.key);
    // One key press gives exactly its step and then the end of the scroll.
    EXPECT_EQ(codes, (std::vector<int>{c.code, SB_ENDSCROLL})) << c.shown;
    EXPECT_EQ(Text(IDC_FREQUENCY_LABEL), c.shown);
  }
  QTest::keyClick(top, Qt::Key_A, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), Control(IDC_AMPLITUDE));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
  EXPECT_EQ(Text(IDC_AMPLITUDE_LABEL), "-10.1dB");
  // The amplitude bar's key must leave the frequency where the loop left it.
  EXPECT_EQ(Text(IDC_FREQUENCY_LABEL), "1000.Hz");
}

TEST_F(QtDialogAccessTest, TabFromABarGoesToTurnOnShiftTabToCwidAndTheButtonsStillCycleAlone) {
  for (int bar : {IDC_FREQUENCY, IDC_AMPLITUDE}) {
    // A click gives a bar the focus, as its letter does.
    QTest::mouseClick(Control(bar), Qt::LeftButton, Qt::NoModifier, Control(bar)->rect().center());
    ASSERT_EQ(QApplication::focusWidget(), Control(bar));
    QTest::keyClick(Control(bar), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control(IDC_ONOFF)) << bar;
    // Tab has just moved the focus to the button, so the bar needs it back before the other
    // direction is tried.
    Control(bar)->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(Control(bar), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), Control(IDC_CWID)) << bar;
  }
  // Starts from cwid, where the loop above left the focus. Three Tabs visit only the two buttons,
  // so the bars are not stops in the cycle.
  for (int next : {IDC_ONOFF, IDC_CWID, IDC_ONOFF}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control(next));
  }
}

TEST_F(QtDialogAccessTest, AFocusedBarShowsAFrameAndEscapeFromItStillEndsTheProgram) {
  QWidget* bar = Control(IDC_AMPLITUDE);
  // Taken before the bar gets the focus, so that the frame is what should differ in the second
  // picture.
  const QImage before = bar->grab().toImage();
  QTest::keyClick(Top(), Qt::Key_A, Qt::AltModifier);
  ASSERT_TRUE(bar->hasFocus());
  EXPECT_NE(bar->grab().toImage(), before) << "no focus frame";
  // This closes the window, so `bar` must not be used from here on.
  QTest::keyClick(bar, Qt::Key_Escape);
  EXPECT_FALSE(dialog.IsWindow(window));
  // `files` belongs to the fixture and outlives the window, so it can still be searched. Only the
  // file's presence is checked, not its contents.
  EXPECT_NE(files.files.find("sonvex_prefs.set"), files.files.end()) << "the settings file was not written";
}

}  // namespace
}  // namespace sonvex
