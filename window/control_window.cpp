/*
 * Builds the control dialog, runs it, and turns its messages into calls on the tone, keyer, audio
 * stream and keying port records held by Program. Run loads the settings, creates the window and
 * enters the message loop; ControlWindowHandler then sends each message to its branch. Audio work
 * goes through links_, which ties the stream to the same tone, port and keyer state that the
 * controls change. When the radio has yet to confirm PTT, the opened stream is held back, and
 * openHeld_ marks this until ReleaseHeldOpen starts it. Settings are saved while the window is
 * destroyed, and the port is released after that.
 */
#include "window/control_window.h"

#include <algorithm>
#include <cstdio>

#include "keyer/morse.h"
#include "tone/extended.h"
#include "window/formats.h"

namespace sonvex {

DialogTemplate ControlWindowTemplate() {
  constexpr std::uint32_t child = WS_CHILD | WS_VISIBLE;
  return DialogTemplate{
      WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_3DLOOK | DS_NOFAILCREATE,
      -1, -1, 278, 88, "", "MS Sans Serif", 8,
      {
          {IDC_ONOFF, ControlClass::Button, "Turn On", 221, 64, 50, 14, child | WS_TABSTOP | BS_PUSHBUTTON},
          {IDC_FREQUENCY, ControlClass::ScrollBar, "", 7, 7, 262, 11, child | SBS_HORZ},
          {IDC_STATIC, ControlClass::Static, "Frequency:", 7, 26, 36, 8, child | SS_LEFT},
          {IDC_FREQUENCY_LABEL, ControlClass::Static, "", 47, 24, 37, 12,
           child | SS_LEFT | SS_SUNKEN | SS_CENTERIMAGE},
          {IDC_AMPLITUDE, ControlClass::ScrollBar, "", 7, 47, 262, 11, child | SBS_HORZ},
          {IDC_STATIC, ControlClass::Static, "Amplitude:", 7, 66, 36, 8, child | SS_LEFT},
          {IDC_AMPLITUDE_LABEL, ControlClass::Static, "", 47, 64, 37, 12,
           child | SS_LEFT | SS_SUNKEN | SS_CENTERIMAGE},
          {IDC_CWID, ControlClass::Button, "cwid", 150, 64, 50, 14, child | WS_TABSTOP | BS_AUTOCHECKBOX},
      },
      {
          {IDC_FREQUENCY, "Frequency", 'F', IDC_FREQUENCY_LABEL, 0, 0.1, "Frequency:", "hertz"},
          {IDC_AMPLITUDE, "Amplitude", 'A', IDC_AMPLITUDE_LABEL, -100, 0.1, "Amplitude:", "decibels"},
          // On while the tone plays, and with it the transmitter.
          {IDC_ONOFF, "", 0, 0, 0, 0, "", "", "Turn Off"},
      }};
}

HWND CreateControlWindow(Dialog& dialog) { return dialog.CreateDialogWindow(ControlWindowTemplate()); }

void RunControlWindow(Dialog& dialog, HWND window, DialogHandler handler) {
  // The handler is called directly here because it is attached only below. The controls are
  // therefore filled in before the window is shown.
  handler(window, WM_INITDIALOG, static_cast<WPARAM>(window), 0);
  int width = 0, height = 0;
  dialog.ClientSize(window, width, height);
  handler(window, WM_SIZE, SIZE_RESTORED,
          MAKELPARAM(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)));
  dialog.AttachHandler(window, handler);
  dialog.ShowWindow(window);
  dialog.RunMessageLoop(window);
}

void EndControlWindow(Dialog& dialog, HWND window) {
  dialog.SendMessage(window, WM_CLOSE, 0, 0);
  dialog.DestroyWindow(window);
}

// Here radio refers to this object's own noRadio, so a member-wise copy would still point into the
// object it was copied from. links_ is declared after port, tone and keyer, so those exist by the
// time it is built.
Program::Program(Dialog& d, WaveOut& w, SerialDevice& s, Files& f)
    : dialog(d), waveOut(w), serial(s), files(f), noRadio(d), radio(noRadio),
      links_{w, d, s, port, tone, keyer.ElementState} {}

Program::Program(Dialog& d, WaveOut& w, SerialDevice& s, PttDevice& r, Files& f)
    : dialog(d), waveOut(w), serial(s), files(f), noRadio(d), radio(r),
      links_{w, d, s, port, tone, keyer.ElementState} {}

int Program::Run() {
  // Must come before the window is created: WM_INITDIALOG takes the keyer setup, tone frequencies,
  // callsign and port number from settings.
  LoadSettings(settings, settingsFile, files);
  controlWindow = CreateControlWindow(dialog);
  RunControlWindow(dialog, controlWindow, Handler());
  // The lines (or the radio's PTT) stay as the tone left them until the
  // window has ended and the file is written; then they go down, last of all.
  EndOfPort();
  return 0;
}

void Program::EndOfPort() {
  ReleaseKeyingPort(port, serial);
  // No window is left to show it in: a radio that may still be on the air
  // is said on standard error, once.
  if (!port.releaseWarning.empty()) {
    std::fputs(port.releaseWarning.c_str(), stderr);
    // Clearing the text keeps a later call from printing the same warning again.
    port.releaseWarning.clear();
  }
}

void Program::EndWithoutWindow() {
  if (endedWithoutWindow_) return;
  endedWithoutWindow_ = true;
  // A live window means WM_DESTROY has not yet saved the settings. A zero handle means no window
  // was created, and then the file is left alone.
  if (controlWindow != 0 && dialog.IsWindow(controlWindow)) SaveSettings(settings, settingsFile, files);
  EndOfPort();
}

DialogHandler Program::Handler() {
  // The handler keeps a bare this, so the Program must outlive the window it is attached to.
  return [this](HWND w, UINT m, WPARAM wp, LPARAM lp) { return ControlWindowHandler(w, m, wp, lp); };
}

LRESULT Program::ControlWindowHandler(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  // These two calls run ahead of every message, so whichever comes first finds the table and
  // buffers ready. Both must therefore tolerate being repeated.
  BuildMorseTable();
  EnsureAudioBuffers(audio);
  switch (msg) {
    case WM_INITDIALOG:
      InitControlWindow(window);
      return 0;
    case WM_TIMER:
      if (wParam == ID_TIMER_PTT) {
        // The radio has not confirmed within PTT_WAIT_MS, so the sound starts regardless.
        ReleaseHeldOpen(window);
        return 0;
      }
      if (wParam == ID_TIMER_RETURN_WATCH)
        OnReturnWatch(audio, links_, window);
      else
        OnIdTimer(keyer, dialog, window, static_cast<std::int32_t>(wParam));
      return 0;
    case WM_HSCROLL:
      OnScroll(window, wParam, lParam);
      return 0;
    case WM_COMMAND:
      OnCommand(window, wParam);
      return 0;
    case MM_WOM_OPEN:
      // The first buffers go out once the radio has taken PTT on.
      if (RadioKeyPending(port)) {
        openHeld_ = true;
        dialog.SetTimer(window, ID_TIMER_PTT, PTT_WAIT_MS);
        return 0;
      }
      OnWaveOpen(audio, links_, window);
      return 0;
    case MM_WOM_DONE:
      OnWaveDone(audio, links_, reinterpret_cast<WAVEHDR*>(lParam));
      return 0;
    case MM_WOM_CLOSE:
      // A held open is delivered first, so the stream code sees the open before the close even
      // when both arrive during the wait.
      ReleaseHeldOpen(window);
      OnWaveClose(audio, links_, window);
      return 0;
    case MM_WOM_LOST:
      ReleaseHeldOpen(window);
      OnWaveLost(audio, links_, window);
      return 0;
    case WM_SYSCOMMAND:
      return wParam == SC_CLOSE ? OnCloseRequest(window) : 0;
    case WM_DESTROY:
      OnWindowDestroyed(window);
      return 0;
    case WM_PTT_REPORT:
      OnRadioReport(port, dialog, wParam, lParam);
      if (!RadioKeyPending(port)) ReleaseHeldOpen(window);
      return 0;
    default:
      return 0;
  }
}

void Program::InitControlWindow(HWND window) {
  dialog.SetWindowText(window, "Sonvex");
  // Comes first because the amplitude bar and label below read the tone. Likewise,
  // LoadToneFrequencies must precede the frequency bar.
  InitToneState(tone);
  amplitudeBar = dialog.GetDlgItem(window, IDC_AMPLITUDE);
  dialog.SetScrollRange(amplitudeBar, SB_CTL, 0, 100, false);
  dialog.SetScrollPos(amplitudeBar, SB_CTL, RoundToInt32(tone.amplitudePosition), true);
  // Position 0 to 100 is shown as -100 to 0 dB, so 75 reads "-25dB" here. After a scroll the
  // one-decimal format gives "-25.dB" for the same position.
  dialog.SetWindowText(dialog.GetDlgItem(window, IDC_AMPLITUDE_LABEL),
                       FormatNumber(static_cast<long double>(tone.amplitudePosition) - 100) + "dB");
  InitIdKeyer(keyer, settings);
  LoadToneFrequencies(tone, settings);
  keyer.IdMessage = BuildIdMessage(settings.Callsign);
  frequencyBar = dialog.GetDlgItem(window, IDC_FREQUENCY);
  dialog.SetScrollRange(frequencyBar, SB_CTL, 500, 1500, false);
  dialog.SetScrollPos(frequencyBar, SB_CTL, RoundToInt32(tone.baseFrequency), true);
  dialog.SetWindowText(dialog.GetDlgItem(window, IDC_FREQUENCY_LABEL), FormatNumber(tone.baseFrequency) + "Hz");
  OpenKeyingPort(port, serial, radio, dialog, window, settings.ComportNumber, files.WhereIs(SETTINGS_FILE_NAME));
}

// The new value of a scroll bar for a scroll code, at extended precision.
static long double ScrolledValue(float value, WPARAM wParam) {
  constexpr float lineStep = 0.1f;
  const long double v = value;
  switch (LOWORD(wParam)) {
    case SB_LINELEFT: return v - lineStep;
    case SB_LINERIGHT: return v + lineStep;
    case SB_PAGELEFT: return v - 1;
    case SB_PAGERIGHT: return v + 1;
    // The thumb position is a whole number, so dragging drops any tenths reached with the line
    // steps.
    case SB_THUMBTRACK: return HIWORD(wParam);
    default: return v;
  }
}

void Program::OnScroll(HWND window, WPARAM wParam, LPARAM lParam) {
  const int id = dialog.GetDlgCtrlID(static_cast<HWND>(lParam));
  if (id == IDC_FREQUENCY) {
    long double v = ScrolledValue(tone.baseFrequency, wParam);
    // Clamped before narrowing to float: a page right from 1499.5 gives 1500.5 and is stored as
    // 1500. The limits match the range set on the bar.
    tone.baseFrequency = StoreFloat(std::max(std::min(v, 1500.0L), 500.0L));
    // The bar takes whole positions while tone keeps the fraction: 700.3 puts the thumb at 700 and
    // the label at "700.3Hz". Reading the value back from the bar would lose the small steps.
    dialog.SetScrollPos(frequencyBar, SB_CTL, RoundToInt32(tone.baseFrequency), true);
    dialog.SetWindowText(dialog.GetDlgItem(window, IDC_FREQUENCY_LABEL),
                         FormatOneDecimal(tone.baseFrequency) + "Hz");
  } else if (id == IDC_AMPLITUDE) {
    long double v = ScrolledValue(tone.amplitudePosition, wParam);
    tone.amplitudePosition = StoreFloat(std::max(std::min(v, 100.0L), 0.0L));
    // The peak is derived from the position, so it must be recomputed whenever the position
    // changes.
    tone.amplitudePeak = AmplitudePeakFromPosition(tone.amplitudePosition);
    dialog.SetScrollPos(amplitudeBar, SB_CTL, RoundToInt32(tone.amplitudePosition), true);
    dialog.SetWindowText(dialog.GetDlgItem(window, IDC_AMPLITUDE_LABEL),
                         FormatOneDecimal(static_cast<long double>(tone.amplitudePosition) - 100) + "dB");
  }
}

void Program::OnCommand(HWND window, WPARAM wParam) {
  switch (LOWORD(wParam)) {
    case IDC_CWID:
      ToggleIdentification(keyer, dialog, window);
      break;
    case IDC_ONOFF:
      // A stream still waiting for the radio starts first, so the click
      // finds it as it would without a radio.
      ReleaseHeldOpen(window);
      ToggleTone(audio, links_, window);
      break;
    case IDCANCEL:
      // Takes the same route as the window's close command, so a playing stream is stopped before
      // the window goes.
      dialog.SendMessage(window, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    default:
      break;
  }
}

void Program::ReleaseHeldOpen(HWND window) {
  if (!openHeld_) return;
  // Cleared before OnWaveOpen, so a nested or later call returns early and the stream is not
  // started twice.
  openHeld_ = false;
  dialog.KillTimer(window, ID_TIMER_PTT);
  OnWaveOpen(audio, links_, window);
}

LRESULT Program::OnCloseRequest(HWND window) {
  ReleaseHeldOpen(window);
  // With the device still open, the stream is told to stop and the window stays; 1 reports that
  // the close was not carried out here. Otherwise the window ends within this call and the result
  // is 0.
  if (audio.deviceHandle != 0) {
    StopForExit(audio, links_);
    return 1;
  }
  EndControlWindow(dialog, window);
  return 0;
}

void Program::OnWindowDestroyed(HWND window) {
  StopIdTimers(dialog, window);
  // Unlike the other paths, a held stream is dropped here rather than started, because its window
  // is going away.
  if (openHeld_) dialog.KillTimer(window, ID_TIMER_PTT);
  openHeld_ = false;
  SaveSettings(settings, settingsFile, files);
}

}  // namespace sonvex
