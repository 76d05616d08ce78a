#include "platform/portaudio_wave_out.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sonvex {
namespace {

constexpr double kSampleRate = 22050.0;
constexpr Nanoseconds kSampleRateHz = 22050;
constexpr unsigned long kFramesPerCallback = 64;

// PortAudio's probe (ALSA, JACK) prints pages of chatter on standard error.
// Point fd 2 at /dev/null for the duration of a PortAudio call; the error
// that matters comes back as a PaError and goes into LastOpenError.
class QuietStderr {
 public:
  QuietStderr() {
    std::fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0) return;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDERR_FILENO) < 0) {
      close(saved_);
      saved_ = -1;
    }
    if (null >= 0) close(null);
  }
  ~QuietStderr() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

std::string ErrorText(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error != paUnanticipatedHostError) return text;
  const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
  if (host == nullptr) return text;
  const PaHostApiIndex api = Pa_HostApiTypeIdToHostApiIndex(host->hostApiType);
  const PaHostApiInfo* apiInfo = api >= 0 ? Pa_GetHostApiInfo(api) : nullptr;
  text += " (";
  text += apiInfo != nullptr && apiInfo->name != nullptr ? apiInfo->name : "host";
  text += " error " + std::to_string(host->errorCode);
  if (host->errorText != nullptr && host->errorText[0] != '\0') {
    text += ": ";
    text += host->errorText;
  }
  text += ")";
  return text;
}

MMRESULT ResultFor(PaError error) {
  switch (error) {
    case paInsufficientMemory:
      return MMSYSERR_NOMEM;
    case paInvalidDevice:
    case paDeviceUnavailable:
      return MMSYSERR_NODRIVER;
    default:
      return MMSYSERR_ERROR;
  }
}

bool IsOurFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == 22050 &&
         f.wBitsPerSample == 16 && f.nBlockAlign == 2 && f.nAvgBytesPerSec == 44100;
}

// ALSA also reports from the stream's own thread (an underrun it recovered
// from, a server gone away), outside any call we could quiet. Its printer is
// swapped for one that drops the words; PortAudio's result codes still say
// what went wrong. Looked up at run time: libasound comes with PortAudio.
void DropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

void QuietAlsa() {
  using Printer = void (*)(const char*, int, const char*, int, const char*, ...);
  using SetPrinter = int (*)(Printer);
  if (void* set = dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))
    reinterpret_cast<SetPrinter>(set)(&DropAlsaMessage);
}

}  // namespace

struct PortAudioCallback {
  static int Run(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                 PaStreamCallbackFlags flags, void* user) {
    const Nanoseconds dac = time == nullptr ? PortAudioWaveOut::kNoMoment
                                            : PortAudioWaveOut::MonotonicFromStreamTime(
                                                  time->outputBufferDacTime, time->currentTime);
    static_cast<PortAudioWaveOut*>(user)->RenderFrom(static_cast<std::int16_t*>(output), frames, dac,
                                                     (flags & paOutputUnderflow) != 0);
    return paContinue;
  }
};

Nanoseconds PortAudioWaveOut::MonotonicFromStreamTime(double streamTime, double streamNow) {
  if (!(streamTime > 0.0) || !(streamNow > 0.0)) return kNoMoment;
  // ALSA stamps its status with the time of day unless told otherwise; the
  // timers run on the monotonic clock. Read both, take the nearer.
  timespec mono{}, real{};
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  const double monoNow = static_cast<double>(mono.tv_sec) + 1e-9 * static_cast<double>(mono.tv_nsec);
  const double realNow = static_cast<double>(real.tv_sec) + 1e-9 * static_cast<double>(real.tv_nsec);
  const double offset = std::fabs(streamNow - realNow) < std::fabs(streamNow - monoNow) ? monoNow - realNow : 0.0;
  return static_cast<Nanoseconds>(std::llround((streamTime + offset) * 1e9));
}

PortAudioWaveOut::PortAudioWaveOut(MessagePoster& poster) : poster_(poster) {}

PortAudioWaveOut::~PortAudioWaveOut() {
  StopStream();
  if (paInitialized_) {
    QuietStderr quiet;
    Pa_Terminate();
  }
}

MMRESULT PortAudioWaveOut::FailOpen(HWAVEOUT* device, MMRESULT result, std::string reason) {
  if (device != nullptr) *device = 0;
  lastOpenError_ = std::move(reason);
  return result;
}

HWAVEOUT PortAudioWaveOut::Opened(HWAVEOUT* device, HWND callbackWindow) {
  const HWAVEOUT handle = nextHandle_++;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    renderHandle_ = handle;
    window_ = callbackWindow;
    head_ = tail_ = nullptr;
    headSample_ = 0;
    playing_ = false;
  }
  underrunFrames_.store(0, std::memory_order_relaxed);
  underrunCallbacks_.store(0, std::memory_order_relaxed);
  deviceUnderflows_.store(0, std::memory_order_relaxed);
  open_ = handle;
  *device = handle;
  lastOpenError_.clear();
  if (!poster_.PostMessage(callbackWindow, MM_WOM_OPEN, handle, 0))
    lostNotifications_.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

MMRESULT PortAudioWaveOut::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                       HWND callbackWindow, std::uintptr_t, std::uint32_t flags) {
  if (device == nullptr) return FailOpen(device, MMSYSERR_INVALPARAM, "no place for the device handle");
  if (deviceId != WAVE_MAPPER)
    return FailOpen(device, MMSYSERR_BADDEVICEID, "only the default output device (WAVE_MAPPER) is offered");
  if (flags != CALLBACK_WINDOW)
    return FailOpen(device, MMSYSERR_INVALPARAM, "only window notification (CALLBACK_WINDOW) is offered");
  if (format == nullptr) return FailOpen(device, MMSYSERR_INVALPARAM, "no sound format given");
  if (!IsOurFormat(*format))
    return FailOpen(device, WAVERR_BADFORMAT, "only 16-bit PCM, one channel, 22050 samples per second is offered");
  if (open_ != 0) return FailOpen(device, MMSYSERR_ERROR, "the device is already open");

  std::string reason;
  MMRESULT result = MMSYSERR_ERROR;
  if (!StartStream(reason, result)) return FailOpen(device, result, std::move(reason));
  Opened(device, callbackWindow);
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveOut::OpenWithoutStream(HWAVEOUT* device, HWND callbackWindow) {
  if (device == nullptr) return FailOpen(device, MMSYSERR_INVALPARAM, "no place for the device handle");
  if (open_ != 0) return FailOpen(device, MMSYSERR_ERROR, "the device is already open");
  Opened(device, callbackWindow);
  return MMSYSERR_NOERROR;
}

bool PortAudioWaveOut::StartStream(std::string& reason, MMRESULT& result) {
  QuietStderr quiet;
  if (!paInitialized_) {
    QuietAlsa();
    const PaError error = Pa_Initialize();
    if (error != paNoError) {  // PortAudio has undone its own start; no Pa_Terminate owed
      reason = ErrorText(error);
      result = ResultFor(error);
      return false;
    }
    paInitialized_ = true;
  }
  // After a failure, forget the probe so that the next open looks at the
  // devices afresh (a sound server that has come back is found again).
  auto fail = [&](std::string why, MMRESULT code) {
    reason = std::move(why);
    result = code;
    Pa_Terminate();
    paInitialized_ = false;
    return false;
  };

  const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
  const PaDeviceInfo* info = out == paNoDevice ? nullptr : Pa_GetDeviceInfo(out);
  if (info == nullptr)
    return fail(std::string(Pa_GetErrorText(paDeviceUnavailable)) + ": there is no default output device",
                MMSYSERR_NODRIVER);
  const std::string onDevice = std::string(" on output device \"") + (info->name ? info->name : "") + "\"";

  PaStreamParameters params{};
  params.device = out;
  params.channelCount = 1;
  params.sampleFormat = paInt16;
  // The high default (some 35 ms through a sound server) rather than the low
  // one (some 9 ms): at the low one the server runs dry every few seconds
  // under load, a click in the tone. Small beside the 139 ms the queue holds.
  params.suggestedLatency = info->defaultHighOutputLatency;
  params.hostApiSpecificStreamInfo = nullptr;
  // Two periods rather than ALSA's usual four: half the wake-ups of this
  // thread and of the sound server's client for the same latency, with the
  // buffers still returned within about one period of being played.
  PaAlsa_SetNumPeriods(2);
  PaStream* stream = nullptr;
  PaError error =
      Pa_OpenStream(&stream, nullptr, &params, kSampleRate, kFramesPerCallback, paNoFlag, &PortAudioCallback::Run, this);
  if (error != paNoError) return fail(ErrorText(error) + onDevice, ResultFor(error));
  error = Pa_StartStream(stream);
  if (error != paNoError) {
    std::string why = ErrorText(error) + onDevice;
    Pa_CloseStream(stream);
    return fail(std::move(why), ResultFor(error));
  }
  stream_ = stream;
  return true;
}

void PortAudioWaveOut::StopStream() {
  if (stream_ == nullptr) return;
  QuietStderr quiet;
  // Abort, not stop: nothing queued is left to drain, and a dead server must not be waited for.
  Pa_AbortStream(stream_);
  Pa_CloseStream(stream_);
  stream_ = nullptr;
}

MMRESULT PortAudioWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (device == 0 || device != open_) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(queueLock_);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (header->lpData == nullptr || header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
  header->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (device == 0 || device != open_) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(queueLock_);
  if (!(header->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;  // linking it twice would break the queue
  if (header->lpData == nullptr) return MMSYSERR_INVALPARAM;
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  header->lpNext = nullptr;
  if (tail_ != nullptr)
    tail_->lpNext = header;
  else
    head_ = header;
  tail_ = header;
  playing_ = true;
  return MMSYSERR_NOERROR;
}

void PortAudioWaveOut::Return(WAVEHDR* header, Nanoseconds finishedAt) {
  header->lpNext = nullptr;
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  const LPARAM lParam = reinterpret_cast<LPARAM>(header);
  const bool posted = finishedAt == kNoMoment
                          ? poster_.PostMessage(window_, MM_WOM_DONE, renderHandle_, lParam)
                          : poster_.PostMessageAt(window_, MM_WOM_DONE, renderHandle_, lParam, finishedAt);
  if (!posted) lostNotifications_.fetch_add(1, std::memory_order_relaxed);
}

void PortAudioWaveOut::Render(std::int16_t* out, unsigned long frames) { RenderFrom(out, frames, kNoMoment, false); }

void PortAudioWaveOut::Render(std::int16_t* out, unsigned long frames, Nanoseconds dacTime) {
  RenderFrom(out, frames, dacTime, false);
}

void PortAudioWaveOut::RenderFrom(std::int16_t* out, unsigned long frames, Nanoseconds dacTime,
                                  bool deviceUnderflowed) {
  unsigned long filled = 0;
  std::lock_guard<std::mutex> lock(queueLock_);
  if (deviceUnderflowed && playing_) deviceUnderflows_.fetch_add(1, std::memory_order_relaxed);
  while (filled < frames && head_ != nullptr) {
    WAVEHDR* header = head_;
    const std::uint32_t total = header->dwBufferLength / 2;
    const unsigned long take = std::min<unsigned long>(total - headSample_, frames - filled);
    std::memcpy(out + filled, header->lpData + 2 * std::size_t{headSample_}, 2 * take);
    filled += take;
    headSample_ += static_cast<std::uint32_t>(take);
    if (headSample_ >= total) {
      head_ = header->lpNext;
      if (head_ == nullptr) tail_ = nullptr;
      headSample_ = 0;
      // Its last frame is the one before frame `filled` of this callback.
      Return(header, dacTime == kNoMoment
                         ? kNoMoment
                         : dacTime + static_cast<Nanoseconds>(filled) * 1000000000 / kSampleRateHz);
    }
  }
  if (filled < frames) {
    std::memset(out + filled, 0, 2 * (frames - filled));
    if (playing_) {
      underrunFrames_.fetch_add(frames - filled, std::memory_order_relaxed);
      underrunCallbacks_.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

MMRESULT PortAudioWaveOut::waveOutReset(HWAVEOUT device) {
  if (device == 0 || device != open_) return MMSYSERR_INVALHANDLE;
  // Posting under the lock keeps queue order against a buffer the callback
  // finishes at this very moment.
  std::lock_guard<std::mutex> lock(queueLock_);
  while (head_ != nullptr) {
    WAVEHDR* header = head_;
    head_ = header->lpNext;
    Return(header);
  }
  tail_ = nullptr;
  headSample_ = 0;
  playing_ = false;
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveOut::waveOutClose(HWAVEOUT device) {
  if (device == 0 || device != open_) return MMSYSERR_INVALHANDLE;
  HWND window = 0;
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    if (head_ != nullptr) return WAVERR_STILLPLAYING;
    playing_ = false;
    window = window_;
  }
  // Outside the lock: aborting waits for the callback, which takes the lock.
  StopStream();
  open_ = 0;
  if (!poster_.PostMessage(window, MM_WOM_CLOSE, device, 0))
    lostNotifications_.fetch_add(1, std::memory_order_relaxed);
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveOut::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // Any handle this device gave out will do, closed ones included: nothing
  // but the header's own flag is released.
  if (!IsIssued(device)) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(queueLock_);
  if (header->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  header->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

}  // namespace sonvex
