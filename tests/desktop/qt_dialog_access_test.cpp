// The control window for the keyboard and for assistive technology: the
// program's own handler over the real Qt window, with in-memory sound,
// serial port and files. What a screen reader is told, what a value set
// through it does, and the bars' focus and keys. (The value-changed events
// need Qt's AT-SPI bridge: tests/e2e/test_accessibility.sh.)
#include "platform/desktop/qt_dialog.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

#include <vector>

#include "platform/memory/memory_files.h"
#include "platform/memory/memory_serial.h"
#include "platform/memory/memory_wave_out.h"
#include "window/control_window.h"

namespace sonvex {
namespace {

class QtDialogAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program.settings = Settings{"nocall", "1000", "1100", "1000", "100", "3"};
    serial.AddPort("COM3");
    program.controlWindow = window = CreateControlWindow(dialog);
    DialogHandler handler = program.Handler();
    // The modal run's steps up to its loop, which the test's own waits replace.
    handler(window, WM_INITDIALOG, static_cast<WPARAM>(window), 0);
    dialog.AttachHandler(window, [this, handler](HWND h, UINT m, WPARAM w, LPARAM l) {
      if (m == WM_HSCROLL) codes.push_back(LOWORD(w));
      return handler(h, m, w, l);
    });
    dialog.ShowWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(Top(), 2000));
  }
  void TearDown() override {
    if (dialog.IsWindow(window)) dialog.DestroyWindow(window);
  }

  QWidget* Top() { return dialog.Widget(window); }
  QWidget* Control(int id) { return dialog.Widget(dialog.GetDlgItem(window, id)); }
  std::string Text(int id) { return dialog.GetWindowText(dialog.GetDlgItem(window, id)); }
  QAccessibleInterface* Access(int id) { return QAccessible::queryAccessibleInterface(Control(id)); }
  static bool Related(QAccessibleInterface* from, QAccessible::Relation rel, QObject* to) {
    for (const auto& [other, r] : from->relations(rel))
      if (other != nullptr && other->object() == to) return true;
    return false;
  }

  QtDialog dialog;
  MemoryWaveOut waveOut{dialog};
  MemorySerial serial;
  MemoryFiles files;
  Program program{dialog, waveOut, serial, files};
  HWND window = 0;
  std::vector<int> codes;  // the scroll codes the handler received
};

TEST_F(QtDialogAccessTest, TheWindowIsADialogNamedSonvexAndEachBarIsNamedAndLabelledByItsReadOut) {
  QAccessibleInterface* top = QAccessible::queryAccessibleInterface(Top());
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->role(), QAccessible::Dialog);
  EXPECT_EQ(top->text(QAccessible::Name), QStringLiteral("Sonvex"));
  EXPECT_EQ(Access(IDC_ONOFF)->text(QAccessible::Name), QStringLiteral("Turn On"));
  EXPECT_EQ(Access(IDC_CWID)->text(QAccessible::Name), QStringLiteral("cwid"));

  struct Case {
    int bar, readOut;
    const char *name, *valueText;
    double value, min, max;
  } cases[] = {
      {IDC_FREQUENCY, IDC_FREQUENCY_LABEL, "Frequency", "1000 Hz", 1000, 500, 1500},
      {IDC_AMPLITUDE, IDC_AMPLITUDE_LABEL, "Amplitude", "-10 dB", -10, -100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QAccessibleInterface* bar = Access(c.bar);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->role(), QAccessible::ScrollBar);
    EXPECT_EQ(bar->text(QAccessible::Name), QString::fromLatin1(c.name));
    EXPECT_EQ(bar->text(QAccessible::Value), QString::fromLatin1(c.valueText));
    EXPECT_TRUE(Related(bar, QAccessible::Label, Control(c.readOut)));  // labelled by
    EXPECT_TRUE(Related(Access(c.readOut), QAccessible::Labelled, Control(c.bar)));  // label for
    QAccessibleValueInterface* value = bar->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_DOUBLE_EQ(value->currentValue().toDouble(), c.value);
    EXPECT_DOUBLE_EQ(value->minimumValue().toDouble(), c.min);
    EXPECT_DOUBLE_EQ(value->maximumValue().toDouble(), c.max);
    EXPECT_DOUBLE_EQ(value->minimumStepSize().toDouble(), 0.1);
    EXPECT_TRUE(bar->state().focusable);
  }
}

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
    codes.clear();
    Access(c.bar)->valueInterface()->setCurrentValue(c.target);
    EXPECT_EQ(Text(c.readOut), c.shown);
    EXPECT_EQ(codes, c.codes);
  }
  // The program's own values moved with the read-outs.
  EXPECT_FLOAT_EQ(program.tone.baseFrequency, 500.0f);
  EXPECT_FLOAT_EQ(program.tone.amplitudePosition, 100.0f);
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
  for (const Case& c : cases) {
    codes.clear();
    QTest::keyClick(QApplication::focusWidget(), c.key);
    EXPECT_EQ(codes, (std::vector<int>{c.code, SB_ENDSCROLL})) << c.shown;
    EXPECT_EQ(Text(IDC_FREQUENCY_LABEL), c.shown);
  }
  QTest::keyClick(top, Qt::Key_A, Qt::AltModifier);
  ASSERT_EQ(QApplication::focusWidget(), Control(IDC_AMPLITUDE));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left);
  EXPECT_EQ(Text(IDC_AMPLITUDE_LABEL), "-10.1dB");
  EXPECT_EQ(Text(IDC_FREQUENCY_LABEL), "1000.Hz");
}

TEST_F(QtDialogAccessTest, TabFromABarGoesToTurnOnShiftTabToCwidAndTheButtonsStillCycleAlone) {
  for (int bar : {IDC_FREQUENCY, IDC_AMPLITUDE}) {
    // A click gives a bar the focus, as its letter does.
    QTest::mouseClick(Control(bar), Qt::LeftButton, Qt::NoModifier, Control(bar)->rect().center());
    ASSERT_EQ(QApplication::focusWidget(), Control(bar));
    QTest::keyClick(Control(bar), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control(IDC_ONOFF)) << bar;
    Control(bar)->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(Control(bar), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), Control(IDC_CWID)) << bar;
  }
  for (int next : {IDC_ONOFF, IDC_CWID, IDC_ONOFF}) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Control(next));
  }
}

TEST_F(QtDialogAccessTest, AFocusedBarShowsAFrameAndEscapeFromItStillEndsTheProgram) {
  QWidget* bar = Control(IDC_AMPLITUDE);
  const QImage before = bar->grab().toImage();
  QTest::keyClick(Top(), Qt::Key_A, Qt::AltModifier);
  ASSERT_TRUE(bar->hasFocus());
  EXPECT_NE(bar->grab().toImage(), before) << "no focus frame";
  QTest::keyClick(bar, Qt::Key_Escape);
  EXPECT_FALSE(dialog.IsWindow(window));
  EXPECT_NE(files.files.find("sonvex_prefs.set"), files.files.end()) << "the settings file was not written";
}

}  // namespace
}  // namespace sonvex
