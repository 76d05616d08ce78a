// A dialog's check box: it toggles on a click anywhere in its rectangle, not
// only on its mark and text.
#pragma once

#include <QCheckBox>
#include <QPoint>

namespace sonvex {

class DialogCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

}  // namespace sonvex
