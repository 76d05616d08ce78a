// A fresh program over the in-memory platform, driven message by message.
#pragma once

#include <functional>
#include <string>

#include "platform/memory/memory_dialog.h"
#include "platform/memory/memory_files.h"
#include "platform/memory/memory_serial.h"
#include "platform/memory/memory_wave_out.h"
#include "window/control_window.h"

namespace sonvex::testing {

// The in-memory files, with a look at the moment of each replacement.
struct ObservedFiles : MemoryFiles {
  std::function<void(const std::string&)> onReplace;
  WriteResult WriteBack(const std::string& name, const std::optional<FileIdentity>& readBefore,
                        std::string_view content) override {
    if (onReplace) onReplace(name);
    return MemoryFiles::WriteBack(name, readBefore, content);
  }
  const std::string* Content(const std::string& name) const {
    auto it = files.find(name);
    return it == files.end() ? nullptr : &it->second;
  }
};

struct TestProgram {
  MemoryDialog dialog;
  MemoryWaveOut waveOut{dialog};
  MemorySerial serial;
  ObservedFiles files;
  Program program{dialog, waveOut, serial, files};
  HWND window = 0;

  // Entry up to the message loop: settings, window, initialisation, show.
  void Start() {
    LoadSettings(program.settings, program.settingsFile, files);
    StartWindow();
  }
  // The same with settings as given, with a free port "COM" + ComportNumber.
  void StartWith(const Settings& settings) {
    program.settings = settings;
    serial.AddPort("COM" + settings.ComportNumber);
    StartWindow();
  }
  static Settings Defaults(std::string comport = "3") {
    return Settings{"nocall", "1000", "1100", "1000", "100", comport};
  }
  void StartWindow() {
    window = CreateControlWindow(dialog);
    RunControlWindow(dialog, window, program.Handler());
  }
  LRESULT Send(UINT msg, WPARAM wParam = 0, LPARAM lParam = 0) {
    return dialog.SendMessage(window, msg, wParam, lParam);
  }
  HWND Control(int id) { return dialog.GetDlgItem(window, id); }
  std::string Text(int id) { return dialog.GetWindowText(Control(id)); }
  int ScrollPos(int id) {
    const MemoryDialog::Window* w = dialog.Find(Control(id));
    return w ? w->pos : -1;
  }
  void Click(int id) { Send(WM_COMMAND, MAKEWPARAM(static_cast<std::uint16_t>(id), 0), Control(id)); }
  void Scroll(int bar, int code, int pos = 0) {
    Send(WM_HSCROLL, MAKEWPARAM(static_cast<std::uint16_t>(code), static_cast<std::uint16_t>(pos)), Control(bar));
  }
  bool WindowAlive() { return dialog.IsWindow(window); }
};

}  // namespace sonvex::testing
