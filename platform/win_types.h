// Our own small definitions of the desktop-platform names the program is
// written against: handles, message numbers, wave-out records, the two
// serial control fields. Values are the ones the program relies on.
#pragma once

#include <cstdint>

namespace sonvex {

using HWND = std::intptr_t;      // 0 is "no window"
using HWAVEOUT = std::uintptr_t; // 0 is "no device"
using HANDLE = std::intptr_t;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using MMRESULT = std::uint32_t;

constexpr HANDLE INVALID_HANDLE_VALUE = -1;

constexpr std::uint16_t LOWORD(WPARAM w) { return static_cast<std::uint16_t>(w & 0xFFFF); }
constexpr std::uint16_t HIWORD(WPARAM w) { return static_cast<std::uint16_t>((w >> 16) & 0xFFFF); }
constexpr WPARAM MAKEWPARAM(std::uint16_t lo, std::uint16_t hi) {
  return static_cast<WPARAM>(lo) | (static_cast<WPARAM>(hi) << 16);
}
constexpr LPARAM MAKELPARAM(std::uint16_t lo, std::uint16_t hi) {
  return static_cast<LPARAM>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
}

// Window messages.
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SIZE = 0x0005;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_SYSCOMMAND = 0x0112;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_HSCROLL = 0x0114;
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
// Ours, not the platform's: the open device's sound stream went away (the
// server died or failed); its queued buffers have already come back.
constexpr UINT MM_WOM_LOST = 0x8000 + 0x3BD;

constexpr WPARAM SIZE_RESTORED = 0;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr int IDCANCEL = 2;

// Scroll codes and bars.
constexpr int SB_LINELEFT = 0;
constexpr int SB_LINERIGHT = 1;
constexpr int SB_PAGELEFT = 2;
constexpr int SB_PAGERIGHT = 3;
constexpr int SB_THUMBPOSITION = 4;
constexpr int SB_THUMBTRACK = 5;
constexpr int SB_LEFT = 6;
constexpr int SB_RIGHT = 7;
constexpr int SB_ENDSCROLL = 8;
constexpr int SB_CTL = 2;  // the bar is the scroll bar control itself

// Message boxes and beeps.
constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONHAND = 0x10;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr int IDOK = 1;
constexpr UINT MB_ICONMASK = 0xF0;

// Button notifications and window timer limits.
constexpr WPARAM BN_CLICKED = 0;
constexpr UINT USER_TIMER_MINIMUM = 10;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Window and control styles.
constexpr std::uint32_t WS_POPUP = 0x80000000u;
constexpr std::uint32_t WS_CHILD = 0x40000000u;
constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
constexpr std::uint32_t WS_CAPTION = 0x00C00000u;
constexpr std::uint32_t WS_SYSMENU = 0x00080000u;
constexpr std::uint32_t WS_TABSTOP = 0x00010000u;
constexpr std::uint32_t DS_MODALFRAME = 0x80;
constexpr std::uint32_t DS_NOFAILCREATE = 0x10;
constexpr std::uint32_t DS_SETFONT = 0x40;
constexpr std::uint32_t DS_3DLOOK = 0x04;
constexpr std::uint32_t DS_CENTER = 0x0800;
constexpr std::uint32_t BS_PUSHBUTTON = 0x0;
constexpr std::uint32_t BS_AUTOCHECKBOX = 0x3;
constexpr std::uint32_t BS_TYPEMASK = 0x0F;
constexpr std::uint32_t SBS_HORZ = 0x0;
constexpr std::uint32_t SS_LEFT = 0x0;
constexpr std::uint32_t SS_CENTERIMAGE = 0x200;
constexpr std::uint32_t SS_SUNKEN = 0x1000;

// Wave-out.
constexpr UINT WAVE_MAPPER = static_cast<UINT>(-1);
constexpr std::uint32_t CALLBACK_WINDOW = 0x10000;
constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT WAVERR_BADFORMAT = 32;
constexpr MMRESULT WAVERR_STILLPLAYING = 33;
constexpr MMRESULT WAVERR_UNPREPARED = 34;

constexpr std::uint32_t WHDR_DONE = 0x01;
constexpr std::uint32_t WHDR_PREPARED = 0x02;
constexpr std::uint32_t WHDR_INQUEUE = 0x10;

struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};

struct WAVEHDR {
  std::uint8_t* lpData;
  std::uint32_t dwBufferLength;
  std::uint32_t dwBytesRecorded;
  std::uintptr_t dwUser;
  std::uint32_t dwFlags;
  std::uint32_t dwLoops;
  WAVEHDR* lpNext;
  std::uintptr_t reserved;
};
constexpr UINT WAVEHDR_SIZE = 32;  // what callers pass as the header size

// Serial.
constexpr std::uint32_t FILE_TYPE_UNKNOWN = 0;
constexpr std::uint32_t FILE_TYPE_DISK = 1;
constexpr std::uint32_t FILE_TYPE_CHAR = 2;
constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
constexpr std::uint32_t DTR_CONTROL_ENABLE = 1;
constexpr std::uint32_t DTR_CONTROL_HANDSHAKE = 2;
constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
constexpr std::uint32_t RTS_CONTROL_ENABLE = 1;

// The part of the device control block this program touches; a device keeps
// everything else (speed, framing) to itself and never changes it.
struct DCB {
  std::uint32_t fDtrControl;
  std::uint32_t fRtsControl;
};

}  // namespace sonvex
