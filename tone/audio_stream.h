// The audio output stream: 48 buffers circulating through the wave-out
// device, refilled as they come back; start, stop and stop-for-exit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/dialog.h"
#include "platform/serial_device.h"
#include "platform/wave_out.h"
#include "serial/keying_port.h"
#include "tone/tone_synth.h"

namespace sonvex {

constexpr int IDC_ONOFF = 1002;
constexpr int SAMPLE_AREA_STRIDE = BUFFER_BYTES + 1;  // the 129th byte of an area is never used

// The window timer that watches for returned buffers while the tone is on:
// whatever holds them (the device, the server, the window's own queue), a
// stream that gives nothing back must not leave a transmitter keyed.
constexpr std::uintptr_t ID_TIMER_RETURN_WATCH = 2;
constexpr UINT kReturnWatchMs = 250;
// Quiet watch ticks that make a lost stream: about a second once a whole
// queue has come back, longer before (an idle server may take its first fill
// and start playing it seconds late; the device's own watch covers the start).
constexpr int kQuietTicksPlaying = 4;
constexpr int kQuietTicksStarting = 16;

struct AudioStream {
  HWAVEOUT deviceHandle = 0;
  std::int32_t stopRequested = 0;
  std::int32_t exitRequested = 0;
  // The device lost its stream while open: the tone was stopped as by Turn
  // Off, and the box saying so comes once the device has closed.
  bool lostPending = false;
  // The detail of the box for a loss the window found itself (empty: the device's).
  std::string lostDetail;
  // Since Turn On: buffers handled back, and quiet watch ticks in a row.
  std::uint64_t returnsSinceOn = 0;
  std::uint64_t returnsAtLastWatch = 0;
  int quietWatchTicks = 0;
  WAVEFORMATEX waveFormat{};
  std::unique_ptr<std::uint8_t[]> sampleBlock;  // 48 areas of 129 bytes
  std::unique_ptr<WAVEHDR[]> waveHeaders;       // header i describes area i
};

// What the stream works with; all owned elsewhere and living for the whole run.
struct AudioLinks {
  WaveOut& waveOut;
  Dialog& dialog;
  SerialDevice& serial;
  KeyingPort& port;
  ToneState& tone;
  const std::string& elementState;
};

// Allocates the areas and headers, zero-filled, once.
void EnsureAudioBuffers(AudioStream& stream);
void InitWaveFormat(WAVEFORMATEX& format, std::int16_t channels, std::int32_t samplesPerSec,
                    std::uint16_t bitsPerSample);
void InitWaveHeader(WAVEHDR& header, std::uint8_t* data, std::uint32_t length, std::uint32_t loops);

void ToggleTone(AudioStream& stream, AudioLinks& links, HWND window);
void StopForExit(AudioStream& stream, AudioLinks& links);
void OnWaveOpen(AudioStream& stream, AudioLinks& links, HWND window);
void OnWaveDone(AudioStream& stream, AudioLinks& links, WAVEHDR* header);
void OnWaveClose(AudioStream& stream, AudioLinks& links, HWND window);
// MM_WOM_LOST: the sound stream went away while the device was open. A
// transmitter must not stay keyed on a dead carrier: Turn Off, then the box.
void OnWaveLost(AudioStream& stream, AudioLinks& links, HWND window);
// A tick of ID_TIMER_RETURN_WATCH.
void OnReturnWatch(AudioStream& stream, AudioLinks& links, HWND window);

}  // namespace sonvex
