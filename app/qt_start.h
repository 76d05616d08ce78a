// What the program checks and sets around the start of Qt: whether a
// platform plugin is there, and a display that cannot be opened reported in
// one line with exit code 1 instead of Qt's abort.
#pragma once

#include <QtGlobal>

#include <string>
#include <string_view>
#include <vector>

namespace sonvex {

// True when a platform plugin whose name starts with `name` ("wayland",
// "xcb") is in one of the folders Qt looks in.
bool QtPlatformPluginFound(std::string_view name);

// From construction until Started(), Qt's messages are held back; a fatal
// one (no platform plugin could start) ends the process with one line and
// exit code 1. Started() lets the held messages out and Qt's own handling back in.
class QtStartGuard {
 public:
  QtStartGuard();
  ~QtStartGuard();
  QtStartGuard(const QtStartGuard&) = delete;
  QtStartGuard& operator=(const QtStartGuard&) = delete;
  void Started();

 private:
  static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& message);
  QtMessageHandler previous_ = nullptr;
  std::vector<std::string> held_;
  std::string reason_;  // why the first platform could not start
  std::string last_;    // the latest message not from the plugin loader
  bool active_ = false;
};

}  // namespace sonvex
