// The top-level widget of a dialog: the keys the dialog itself answers and
// the close box. Everything else goes through the handler.
#pragma once

#include <QWidget>

#include "platform/dialog.h"

namespace sonvex {

class DialogWidget : public QWidget {
 public:
  DialogWidget(Dialog& dialog, HWND wnd) : dialog_(dialog), wnd_(wnd) {}

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  Dialog& dialog_;
  HWND wnd_;
};

}  // namespace sonvex
