// A dialog's scroll bar control on Qt: the thumb shows only what the program
// set; every user action (keys, mouse, wheel, the context menu) is reported
// to the dialog as a scroll code and Qt's own step is undone before the
// handler sees it.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QScrollBar>
#include <QColor>
#include <QString>

#include <optional>

#include "platform/dialog.h"

namespace sonvex {

class DialogScrollBar : public QScrollBar {
 public:
  DialogScrollBar(QWidget* parent, Dialog& dialog, HWND dlg, HWND self);

  void SetHeldRange(int minPos, int maxPos);
  // Returns the previous position.
  int SetHeld(int pos);

  // The static that reads out this bar's value: what assistive technology
  // is told the value is.
  void SetReadOut(QLabel* readOut, int offset, double step) {
    readOut_ = readOut;
    offset_ = offset;
    step_ = step;
  }
  // The unit the read-out's value is said in ("hertz"), and the letter
  // that with Alt focuses the bar.
  void SetSpoken(const QString& unit, char mnemonic) {
    unit_ = unit;
    mnemonic_ = mnemonic;
  }
  char Mnemonic() const { return mnemonic_; }
  QLabel* ReadOut() const { return readOut_; }
  int Offset() const { return offset_; }
  double Step() const { return step_; }
  // The read-out's number ("1000.2Hz" is 1000.2), else the thumb's.
  double Value() const;
  // The read-out as said aloud: "1000.2 Hz".
  QString ValueText() const;
  // The read-out's number with the unit's name: "1000.2 hertz", "1001 hertz".
  QString Description() const;
  // Moves the bar to the value nearest `target` that its steps reach, by
  // the codes a user's drag and arrow clicks give: the thumb to the whole
  // position below, then line steps while they bring it nearer.
  void MoveTo(double target);

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  bool focusNextPrevChild(bool next) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void OnAction(int action);
  void Report(int code, int pos);
  int ValueAt(QPoint p);
  // Drawn right to left, the bar's left end is its maximum: the keys and
  // menu entries named for a side follow the thumb.
  bool Mirrored() const;
  QColor FrameColour();

  Dialog& dialog_;
  HWND dlg_, self_;
  QPointer<QLabel> readOut_;
  QString unit_;
  char mnemonic_ = 0;
  std::optional<QColor> frameColour_;  // for the palette, style and size at hand
  int offset_ = 0;
  double step_ = 1;
  int held_ = 0;
  bool programmatic_ = false;
  int actions_ = 0;
  bool pressed_ = false, thumbDown_ = false;
  int lastTrack_ = 0;
  int wheel_ = 0;
};

}  // namespace sonvex
