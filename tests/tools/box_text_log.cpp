// LD_PRELOAD stand-in that writes the text of every message box the program
// shows to the file named by SONVEX_BOX_LOG, one line per text, so that an
// end-to-end test can read what the user reads. The calls then go on to Qt.
#include <dlfcn.h>

#include <QMessageBox>
#include <cstdio>
#include <cstdlib>

namespace {

void Log(const char* what, const QString& text) {
  const char* path = std::getenv("SONVEX_BOX_LOG");
  if (path == nullptr) return;
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s: %s\n", what, text.toUtf8().constData());
    std::fclose(f);
  }
}

template <typename Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

void QMessageBox::setText(const QString& text) {
  static const auto next = Next<void (*)(QMessageBox*, const QString&)>("_ZN11QMessageBox7setTextERK7QString");
  Log("text", text);
  next(this, text);
}

void QMessageBox::setInformativeText(const QString& text) {
  static const auto next =
      Next<void (*)(QMessageBox*, const QString&)>("_ZN11QMessageBox18setInformativeTextERK7QString");
  Log("detail", text);
  next(this, text);
}
