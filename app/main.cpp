// Sonvex: the program entry over the real Linux services.
#include <QApplication>
#include <QIcon>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/alsa_wave_out.h"
#include "app/command_line.h"
#include "platform/hamlib/hamlib_on_demand.h"
#include "platform/posix/posix_files.h"
#include "platform/posix/process_signals.h"
#include "platform/desktop/qt_dialog.h"
#include "platform/desktop/qt_end_signals.h"
#include "app/qt_start.h"
#include "platform/sound/sound_wave_out.h"
#include "platform/posix/termios_serial.h"
#include "window/control_window.h"

int main(int argc, char** argv) {
  // First of all: an end signal from now on waits for the orderly end, and a
  // process started from here begins with the signal state this one had.
  sonvex::PrepareProcessSignals();
  sonvex::CatchEndSignals();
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
  // Qt gets the program name and its own options.
  std::vector<char*> qtArgv{argv[0]};
  for (std::string& a : qtArgs) qtArgv.push_back(a.data());
  int qtArgc = static_cast<int>(qtArgv.size());
  qtArgv.push_back(nullptr);
  // The desktop entry's name: the Wayland app id, and how shells find the icon.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.sonvex.Sonvex"));
  // Qt looks for a screen reader once, here; always on, a screen reader
  // started later finds the window too. The user's own setting stands.
  if (!qEnvironmentVariableIsSet("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")) qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
  sonvex::QtStartGuard guard;
  QApplication app(qtArgc, qtArgv.data());
  guard.Started();
  // Qt has set the user's locale. Hamlib switches LC_NUMERIC to "C" and back
  // around its calls on the radio's thread, which under any other numeric
  // locale frees the name it restores from, and races with every other
  // thread: with "C" already in place those switches change nothing. No
  // text of ours is formatted by the C library's locale-dependent number
  // formatting (the read-outs are written digit by digit), so nothing the
  // user sees changes.
  std::setlocale(LC_NUMERIC, "C");
  QApplication::setWindowIcon(
      QIcon::fromTheme(QStringLiteral("org.sonvex.Sonvex"), QIcon(QStringLiteral(":/icons/org.sonvex.Sonvex.svg"))));

  sonvex::QtDialog dialog;
  sonvex::PulseWaveOut server(dialog);
  // PipeWire's own stream where PipeWire runs, at half the pulse route's
  // cost; SONVEX_PIPEWIRE_NATIVE=0 keeps to the pulse route there.
  std::optional<sonvex::PipeWireWaveOut> native;
  if (const char* want = std::getenv("SONVEX_PIPEWIRE_NATIVE"); want == nullptr || std::string(want) != "0")
    native.emplace(dialog);
  sonvex::AlsaWaveOut plain(dialog);
  sonvex::SoundWaveOut waveOut(server, native ? &*native : nullptr, &plain);
  sonvex::TermiosSerial serial;
  sonvex::PosixFiles files;
  // A radio's CAT port gets the checks a keying port gets before it is opened.
  // Hamlib is loaded only when a radio is opened.
  sonvex::HamlibOnDemand radio(dialog, [&](const std::string& path) { return serial.CheckPortPath(path); });
  sonvex::Program program(dialog, waveOut, serial, radio, files);
  sonvex::QtEndSignals endSignals(dialog, [&] { return program.controlWindow; },
                                  [&] { program.EndWithoutWindow(); });
  return program.Run();
}
