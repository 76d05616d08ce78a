// Sonvex: the program entry over the real Linux services.
#include <QApplication>
#include <QIcon>

#include <string>
#include <vector>

#include "platform/command_line.h"
#include "platform/portaudio_wave_out.h"
#include "platform/posix_files.h"
#include "platform/qt_dialog.h"
#include "platform/qt_end_signals.h"
#include "platform/qt_start.h"
#include "platform/termios_serial.h"
#include "window/control_window.h"

int main(int argc, char** argv) {
  // Help, version and start-up faults are answered before Qt starts.
  std::vector<std::string> qtArgs;
  bool useX11 = false;
  if (const std::optional<int> code =
          sonvex::PrepareStart(argc, argv, sonvex::QtPlatformPluginFound("wayland"), qtArgs, useX11))
    return *code;
  if (useX11) {
    std::fprintf(stderr, "sonvex: Qt's Wayland plugin is missing (package qt6-wayland): using X11\n");
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  // Before any thread starts, so that every thread inherits the blocked end signals.
  sonvex::BlockEndSignals();
  // Qt gets the program name and its own options.
  std::vector<char*> qtArgv{argv[0]};
  for (std::string& a : qtArgs) qtArgv.push_back(a.data());
  int qtArgc = static_cast<int>(qtArgv.size());
  qtArgv.push_back(nullptr);
  // The desktop entry's name: the Wayland app id, and how shells find the icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.sonvex.Sonvex"));
  sonvex::QtStartGuard guard;
  QApplication app(qtArgc, qtArgv.data());
  guard.Started();
  QApplication::setWindowIcon(
      QIcon::fromTheme(QStringLiteral("org.sonvex.Sonvex"), QIcon(QStringLiteral(":/icons/org.sonvex.Sonvex.svg"))));

  sonvex::QtDialog dialog;
  sonvex::PortAudioWaveOut waveOut(dialog);
  sonvex::TermiosSerial serial;
  sonvex::PosixFiles files;
  sonvex::Program program(dialog, waveOut, serial, files);
  sonvex::QtEndSignals endSignals(dialog, [&] { return program.controlWindow; },
                                  [&] { program.EndWithoutWindow(); });
  return program.Run();
}
