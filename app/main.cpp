// Sonvex: the program entry over the real Linux services.
#include <QApplication>

#include "platform/command_line.h"
#include "platform/hamlib_ptt.h"
#include "platform/posix_files.h"
#include "platform/qt_dialog.h"
#include "platform/qt_end_signals.h"
#include "platform/sound_wave_out.h"
#include "platform/termios_serial.h"
#include "window/control_window.h"

int main(int argc, char** argv) {
  // First of all: a signal from now on waits for the orderly end, and every
  // thread started later inherits the block.
  sonvex::BlockEndSignals();
  // Help, version and start-up faults are answered before Qt starts.
  if (const std::optional<int> code = sonvex::PrepareStart(argc, argv)) return *code;
  // Qt gets the program name only.
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);

  sonvex::QtDialog dialog;
  sonvex::PulseWaveOut server(dialog);
  sonvex::SoundWaveOut waveOut(server, nullptr);
  sonvex::TermiosSerial serial;
  sonvex::PosixFiles files;
  // A radio's CAT port gets the checks a keying port gets before it is opened.
  sonvex::HamlibPtt radio(dialog, [&](const std::string& path) { return serial.CheckPortPath(path); });
  sonvex::Program program(dialog, waveOut, serial, radio, files);
  sonvex::QtEndSignals endSignals(dialog, [&] { return program.controlWindow; },
                                  [&] { program.EndWithoutWindow(); });
  return program.Run();
}
