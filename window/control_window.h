// The control window: its template, the program entry, the one message
// handler and its branches.
#pragma once

#include "keyer/id_timers.h"
#include "platform/dialog.h"
#include "platform/files.h"
#include "platform/ptt_device.h"
#include "platform/serial_device.h"
#include "platform/wave_out.h"
#include "serial/keying_port.h"
#include "settings/settings_file.h"
#include "tone/audio_stream.h"
#include "tone/tone_synth.h"

namespace sonvex {

constexpr int IDC_STATIC = -1;
constexpr int IDC_FREQUENCY = 1000;
constexpr int IDC_FREQUENCY_LABEL = 1001;
constexpr int IDC_AMPLITUDE = 1003;
constexpr int IDC_AMPLITUDE_LABEL = 1004;
constexpr int IDC_CWID = 1005;
// The wait for a radio's acknowledged PTT on before the first sound, so a
// transmitter's switching time does not clip the start; bounded, so a
// radio that does not answer never holds the tone back for long.
constexpr std::uintptr_t ID_TIMER_PTT = 3;  // after the return watch's 2
constexpr UINT PTT_WAIT_MS = 100;

DialogTemplate ControlWindowTemplate();
HWND CreateControlWindow(Dialog& dialog);
void RunControlWindow(Dialog& dialog, HWND window, DialogHandler handler);
// Ends the window at once; its WM_DESTROY work runs inside this call.
void EndControlWindow(Dialog& dialog, HWND window);

// One run of the program: the records of every subsystem over the platform
// services it was built with. Nothing is static, so a test can build a fresh one.
class Program {
 public:
  Program(Dialog& dialog, WaveOut& waveOut, SerialDevice& serial, Files& files);
  // With a radio keyed by CAT where ComportNumber names one; without it, a
  // radio value gets the failure box.
  Program(Dialog& dialog, WaveOut& waveOut, SerialDevice& serial, PttDevice& radio, Files& files);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The program entry: load the settings, build and run the window, release
  // the port; returns the exit code.
  int Run();
  // The end of a run whose window cannot end on its own (the display is
  // gone, or a second signal forces it): the settings file as the window's
  // end would write it, unless it has, then the port released.
  void EndWithoutWindow();
  LRESULT ControlWindowHandler(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
  DialogHandler Handler();

  Dialog& dialog;
  WaveOut& waveOut;
  SerialDevice& serial;
  Files& files;
  NoPtt noRadio;
  PttDevice& radio;

  Settings settings;
  SettingsFileState settingsFile;
  ToneState tone;
  IdKeyer keyer;
  AudioStream audio;
  KeyingPort port;
  HWND controlWindow = 0;  // once created
  HWND frequencyBar = 0;
  HWND amplitudeBar = 0;

 private:
  void InitControlWindow(HWND window);
  void OnScroll(HWND window, WPARAM wParam, LPARAM lParam);
  void OnCommand(HWND window, WPARAM wParam);
  LRESULT OnCloseRequest(HWND window);
  void OnWindowDestroyed(HWND window);
  // Sends the first buffers of a stream held for the radio; nothing when none is held.
  void ReleaseHeldOpen(HWND window);
  void EndOfPort();

  AudioLinks links_;
  bool endedWithoutWindow_ = false;
  bool openHeld_ = false;  // MM_WOM_OPEN waits for the radio's PTT on
};

}  // namespace sonvex
