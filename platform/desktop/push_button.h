// A dialog's push button. One that switches something on and off keeps its
// look; only assistive technology is told it is checked while it shows the
// caption that means on ("Turn Off": the tone plays).
#pragma once

#include <QPushButton>
#include <QString>

namespace sonvex {

class DialogPushButton : public QPushButton {
 public:
  // Parent and caption are set once this is a DialogPushButton: setting
  // them may have Qt build and keep the button's accessible interface, and
  // the one built inside QPushButton's constructor would be Qt's own.
  DialogPushButton(const QString& caption, QWidget* parent) {
    setParent(parent);
    setText(caption);
  }

  void SetOnCaption(const QString& caption) { onCaption_ = caption; }
  bool Switches() const { return !onCaption_.isEmpty(); }
  bool ReadsOn() const { return Switches() && text() == onCaption_; }

 private:
  QString onCaption_;
};

}  // namespace sonvex
