#include "app/qt_start.h"

#include <QDir>
#include <QLibraryInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"

namespace sonvex {
namespace {

QtStartGuard* current = nullptr;  // Qt's message hook takes a plain function

}  // namespace

bool QtPlatformPluginFound(std::string_view name) {
  // The folders Qt searches for platform plugins, in its own order.
  QStringList folders;
  const QString platformPath = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
  if (!platformPath.isEmpty()) folders << platformPath;
  for (const QString& p : qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
    folders << p + QStringLiteral("/platforms");
  folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
  const QString pattern = QStringLiteral("libq") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
                          QStringLiteral("*.so");
  for (const QString& f : folders)
    if (!QDir(f).entryList({pattern}, QDir::Files).isEmpty()) return true;
  return false;
}

QtStartGuard::QtStartGuard() {
  current = this;
  active_ = true;
  previous_ = qInstallMessageHandler(Handle);
}

QtStartGuard::~QtStartGuard() { Started(); }

void QtStartGuard::Started() {
  if (!active_) return;
  active_ = false;
  qInstallMessageHandler(previous_);
  current = nullptr;
  for (const std::string& m : held_) std::fprintf(stderr, "%s\n", m.c_str());
  held_.clear();
}

void QtStartGuard::Handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  QtStartGuard* self = current;
  if (self == nullptr) return;
  if (type != QtFatalMsg) {
    // Why the first platform could not start is what was said just before
    // the plugin loader gave it up; what follows are consequences.
    const std::string line = message.section(QLatin1Char('\n'), 0, 0).toStdString();
    if (QByteArray(context.category) == "qt.qpa.plugin") {
      if (self->reason_.empty()) self->reason_ = self->last_.empty() ? line : self->last_;
    } else {
      self->last_ = line;
    }
    self->held_.push_back(qFormatLogMessage(type, context, message).toStdString());
    return;
  }
  // Qt is about to abort: nothing has been loaded or written yet.
  const std::string why = self->reason_.empty() ? message.section(QLatin1Char('\n'), 0, 0).toStdString() : self->reason_;
  std::fprintf(stderr, "sonvex: cannot open the display: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(EXIT_CANNOT_START);
}

}  // namespace sonvex
