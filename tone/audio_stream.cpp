/*
 * Runs the tone as a chain of window messages. ToggleTone opens the device, the open message fills
 * and queues the buffers, each done message refills and requeues its own, and the close message
 * releases the headers and clears the handle. Stopping just sets stopRequested and resets the
 * device; the close follows from the buffers coming back. A lost stream takes the same path, its
 * message box held until the close. EnsureAudioBuffers must have run before the first ToggleTone.
 */
#include "tone/audio_stream.h"

#include <cstring>

#include "tone/extended.h"
#include "window/control_window.h"

namespace sonvex {

// A repeated call keeps the existing blocks, so addresses the device already holds stay valid.
void EnsureAudioBuffers(AudioStream& stream) {
  if (!stream.sampleBlock)
    stream.sampleBlock = std::make_unique<std::uint8_t[]>(BUFFER_COUNT * SAMPLE_AREA_STRIDE);
  if (!stream.waveHeaders) stream.waveHeaders = std::make_unique<WAVEHDR[]>(BUFFER_COUNT);
}

void InitWaveFormat(WAVEFORMATEX& format, std::int16_t channels, std::int32_t samplesPerSec,
                    std::uint16_t bitsPerSample) {
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<std::uint16_t>(channels);
  format.nSamplesPerSec = static_cast<std::uint32_t>(samplesPerSec);
  // One channel at 22050 samples per second and 16 bits gives 44100 bytes per second and a block
  // of 2. Multiplying in long double avoids integer overflow.
  const long double bytesPerSec =
      static_cast<long double>(channels) * samplesPerSec * bitsPerSample / 8;
  const long double blockAlign = static_cast<long double>(bitsPerSample) * channels / 8;
  format.nAvgBytesPerSec = static_cast<std::uint32_t>(RoundToInt32(bytesPerSec));
  format.nBlockAlign = static_cast<std::uint16_t>(RoundToInt32(blockAlign));
  format.wBitsPerSample = bitsPerSample;
  format.cbSize = 0;
}

void InitWaveHeader(WAVEHDR& header, std::uint8_t* data, std::uint32_t length, std::uint32_t loops) {
  header.lpData = data;
  header.dwBufferLength = length;
  header.dwBytesRecorded = 0;
  header.dwUser = 0;
  header.dwFlags = 0;
  header.dwLoops = loops;
  header.lpNext = nullptr;
  header.reserved = 0;
}

// Area 1 starts at byte 129, so an area can begin at an odd address; samples must be stored byte
// by byte, as FillToneBuffer does.
static std::uint8_t* Area(AudioStream& stream, int i) {
  return stream.sampleBlock.get() + static_cast<std::ptrdiff_t>(i) * SAMPLE_AREA_STRIDE;
}

static void SetButtonCaption(AudioLinks& links, HWND window, const char* caption) {
  links.dialog.SetWindowText(links.dialog.GetDlgItem(window, IDC_ONOFF), caption);
}

// A nonzero handle means on, and it stays so until OnWaveClose; a call while the device is still
// closing takes the off branch again.
void ToggleTone(AudioStream& stream, AudioLinks& links, HWND window) {
  if (stream.deviceHandle == 0) {
    stream.stopRequested = 0;
    stream.lostPending = false;
    InitWaveFormat(stream.waveFormat, 1, SAMPLE_RATE, 16);
    MMRESULT r = links.waveOut.waveOutOpen(&stream.deviceHandle, WAVE_MAPPER, &stream.waveFormat, window, 0,
                                           CALLBACK_WINDOW);
    if (r != MMSYSERR_NOERROR) {
      stream.deviceHandle = 0;
      links.dialog.MessageBeep(MB_ICONEXCLAMATION);
      links.dialog.MessageBox(0, "Error opening waveform audio device!", "Sonvex", MB_OK | MB_ICONEXCLAMATION,
                              links.waveOut.LastOpenError());
      return;
    }
    for (int i = 0; i < BUFFER_COUNT; ++i) {
      InitWaveHeader(stream.waveHeaders[i], Area(stream, i), BUFFER_BYTES, 1);
      links.waveOut.waveOutPrepareHeader(stream.deviceHandle, &stream.waveHeaders[i], WAVEHDR_SIZE);
    }
    // Reached only after a successful open, so a failed one never keys the transmitter.
    SetKeyingLines(links.port, links.serial, true);
    stream.lostDetail.clear();
    stream.returnsSinceOn = 0;
    stream.returnsAtLastWatch = 0;
    stream.quietWatchTicks = 0;
    links.dialog.SetTimer(window, ID_TIMER_RETURN_WATCH, kReturnWatchMs);
  } else {
    // Must be set before the reset, or OnWaveDone would refill and requeue the buffers the reset
    // returns.
    stream.stopRequested = 1;
    links.waveOut.waveOutReset(stream.deviceHandle);
    SetKeyingLines(links.port, links.serial, false);
  }
}

// Needs an open device, because the window is ended by OnWaveClose.
void StopForExit(AudioStream& stream, AudioLinks& links) {
  stream.stopRequested = 1;
  stream.exitRequested = 1;
  links.waveOut.waveOutReset(stream.deviceHandle);
}

void OnWaveOpen(AudioStream& stream, AudioLinks& links, HWND window) {
  SetButtonCaption(links, window, "Turn Off");
  // Each fill continues the phase the last one left in the tone state, so buffers must be queued
  // in the order they are filled.
  for (int i = 0; i < BUFFER_COUNT; ++i) {
    FillToneBuffer(links.tone, links.elementState, Area(stream, i), links.tone.baseFrequency);
    links.waveOut.waveOutWrite(stream.deviceHandle, &stream.waveHeaders[i], WAVEHDR_SIZE);
  }
}

void OnWaveDone(AudioStream& stream, AudioLinks& links, WAVEHDR* header) {
  // Only our own headers come back; anything else is not a buffer of ours.
  const WAVEHDR* first = stream.waveHeaders.get();
  if (header == nullptr || first == nullptr || header < first || header >= first + BUFFER_COUNT) return;
  ++stream.returnsSinceOn;
  if (stream.stopRequested != 0) {
    // The result is ignored on purpose: each returned buffer tries, a try is refused while others
    // are queued, and tries after the successful one fail harmlessly.
    links.waveOut.waveOutClose(stream.deviceHandle);
    return;
  }
  FillToneBuffer(links.tone, links.elementState, header->lpData, links.tone.baseFrequency);
  links.waveOut.waveOutWrite(stream.deviceHandle, header, WAVEHDR_SIZE);
}

void OnWaveClose(AudioStream& stream, AudioLinks& links, HWND window) {
  links.dialog.KillTimer(window, ID_TIMER_RETURN_WATCH);
  // Unpreparing needs the handle, so it comes before the handle is cleared.
  for (int i = 0; i < BUFFER_COUNT; ++i)
    links.waveOut.waveOutUnprepareHeader(stream.deviceHandle, &stream.waveHeaders[i], WAVEHDR_SIZE);
  stream.deviceHandle = 0;
  SetButtonCaption(links, window, "Turn On");
  if (stream.exitRequested != 0) {
    EndControlWindow(links.dialog, window);
    return;
  }
  if (stream.lostPending) {
    // Cleared before the box, so a close handled while the box is up cannot show it twice.
    stream.lostPending = false;
    links.dialog.MessageBeep(MB_ICONEXCLAMATION);
    links.dialog.MessageBox(0, "The sound output stopped!", "Sonvex", MB_OK | MB_ICONEXCLAMATION,
                            stream.lostDetail.empty() ? links.waveOut.LastLostError() : stream.lostDetail);
  }
}

void OnWaveLost(AudioStream& stream, AudioLinks& links, HWND window) {
  // A loss reported for a device already closed, or already stopping, needs nothing more.
  if (stream.deviceHandle == 0 || stream.stopRequested != 0) return;
  stream.lostPending = true;
  // The check above leaves just the running state, so this toggle can only turn the tone off.
  ToggleTone(stream, links, window);
}

void OnReturnWatch(AudioStream& stream, AudioLinks& links, HWND window) {
  if (stream.deviceHandle == 0 || stream.stopRequested != 0) return;
  if (stream.returnsSinceOn != stream.returnsAtLastWatch) {
    stream.returnsAtLastWatch = stream.returnsSinceOn;
    stream.quietWatchTicks = 0;
    return;
  }
  const bool started = stream.returnsSinceOn >= static_cast<std::uint64_t>(BUFFER_COUNT);
  // At 250 ms a tick, the fourth quiet tick ends a playing stream after 1 s and the sixteenth a
  // starting one after 4 s. Any return seen in between starts the count again.
  if (++stream.quietWatchTicks < (started ? kQuietTicksPlaying : kQuietTicksStarting)) return;
  stream.lostDetail = !started
      ? "The sound output took no sound after the tone was turned on. The tone and the keying lines are "
        "off. Check that the sound server is running, then turn the tone on again."
      : "The sound output gave no sound back for a second. The tone and the keying lines are off. Check "
        "the sound server, then turn the tone on again.";
  OnWaveLost(stream, links, window);
}

}  // namespace sonvex
