#include "platform/desktop/dialog_widget.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QPushButton>

namespace sonvex {

void DialogWidget::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape) {
    e->accept();
    dialog_.SendMessage(wnd_, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    return;
  }
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Buttons without a default role pass Enter up to here. A focused push
    // button is pressed, as Space presses it; anything else asks for the
    // default id, IDOK. Once per press: a held key must not toggle the tone
    // on and off.
    e->accept();
    if (e->isAutoRepeat()) return;
    auto* push = qobject_cast<QPushButton*>(focusWidget());
    if (push != nullptr && push->isEnabled()) {
      push->click();
    } else {
      dialog_.SendMessage(wnd_, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
    return;
  }
  QWidget::keyPressEvent(e);
}

void DialogWidget::closeEvent(QCloseEvent* e) {
  // The handler decides; its default processing ends the window.
  e->ignore();
  dialog_.SendMessage(wnd_, WM_SYSCOMMAND, SC_CLOSE, 0);
}

}  // namespace sonvex
