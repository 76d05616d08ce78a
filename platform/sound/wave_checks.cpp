/*
 * Vets an open of a wave-out device, hands out its handle and sets or clears a header's prepared
 * flag. CheckOpen tests the arguments first and the one-open rule second; either failure goes
 * through Refuse, which keeps the words. Passing changes nothing by itself: the device becomes
 * open only when Issue is called.
 */
#include "platform/sound/wave_checks.h"

namespace sonvex {

// The first failing check wins, so a null `device` is reported even if the id is wrong too.
// `words` stays untouched on success.
MMRESULT CheckOpenArguments(const HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, std::uint32_t flags,
                            std::string& words) {
  MMRESULT result = MMSYSERR_NOERROR;
  if (device == nullptr) {
    result = MMSYSERR_INVALPARAM;
    words = "no place for the device handle";
  } else if (deviceId != WAVE_MAPPER) {
    result = MMSYSERR_BADDEVICEID;
    words = "only the default output device (WAVE_MAPPER) is offered";
  } else if (flags != CALLBACK_WINDOW) {
    result = MMSYSERR_INVALPARAM;
    words = "only window notification (CALLBACK_WINDOW) is offered";
  } else if (format == nullptr) {
    result = MMSYSERR_INVALPARAM;
    words = "no sound format given";
  } else if (format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels != 1 || format->nSamplesPerSec != kDeviceRate ||
             format->wBitsPerSample != 16 || format->nBlockAlign != 2 || format->nAvgBytesPerSec != 2 * kDeviceRate) {
    // The derived fields must agree as well: 2 bytes a frame, and 2 * 22050 = 44100 bytes a
    // second.
    result = WAVERR_BADFORMAT;
    words = "only 16-bit PCM, one channel, 22050 samples per second is offered";
  }
  return result;
}

MMRESULT WaveHandles::CheckOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, std::uint32_t flags) {
  std::string words;
  if (const MMRESULT refused = CheckOpenArguments(device, deviceId, format, flags, words); refused != MMSYSERR_NOERROR)
    return Refuse(device, refused, std::move(words));
  if (open_ != 0) return Refuse(device, MMSYSERR_ERROR, "the device is already open");
  return MMSYSERR_NOERROR;
}

MMRESULT WaveHandles::Refuse(HWAVEOUT* device, MMRESULT result, std::string words) {
  // A null `device` is itself one of the refused cases, hence the test before writing.
  if (device != nullptr) *device = 0;
  lastOpenError_ = std::move(words);
  return result;
}

HWAVEOUT WaveHandles::Issue(HWAVEOUT* device) {
  // Numbers only go up, so closed handles are not reissued and IsIssued can test a plain range.
  open_ = next_++;
  *device = open_;
  lastOpenError_.clear();
  return open_;
}

MMRESULT PrepareWaveHeader(WAVEHDR* header, UINT size) {
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (header->lpData == nullptr || header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT UnprepareWaveHeader(WAVEHDR* header, UINT size) {
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // Clearing a flag that is not set still succeeds.
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

}  // namespace sonvex
