// Lays out the control window with the real dialog layer on this display,
// without showing it, and prints what the end-to-end tests hold the running
// program to, in pixels:
//   base BX BY
//   client WIDTH HEIGHT
//   control INDEX ID X Y WIDTH HEIGHT     (creation order, relative to the client)
#include <QApplication>
#include <QWidget>

#include <cstdio>

#include "platform/desktop/qt_dialog.h"
#include "window/control_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  sonvex::QtDialog dialog;
  const sonvex::HWND window = sonvex::CreateControlWindow(dialog);
  int bx = 0, by = 0, width = 0, height = 0;
  dialog.BaseUnits(window, bx, by);
  dialog.ClientSize(window, width, height);
  std::printf("base %d %d\nclient %d %d\n", bx, by, width, height);
  const sonvex::DialogTemplate t = sonvex::ControlWindowTemplate();
  const QList<QWidget*> children =
      dialog.Widget(window)->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  for (qsizetype i = 0; i < children.size() && i < static_cast<qsizetype>(t.controls.size()); ++i) {
    const QRect r = children[i]->geometry();
    std::printf("control %lld %d %d %d %d %d\n", static_cast<long long>(i),
                t.controls[static_cast<std::size_t>(i)].id, r.x(), r.y(), r.width(), r.height());
  }
  return 0;
}
