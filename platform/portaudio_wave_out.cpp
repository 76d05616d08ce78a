#include "platform/portaudio_wave_out.h"

#include <pa_linux_alsa.h>
#include <portaudio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/sound_route.h"
#include "platform/portaudio_threads.h"
#include "platform/portaudio_worker.h"

namespace sonvex {
namespace {

constexpr double kSampleRate = 22050.0;
constexpr Nanoseconds kSampleRateHz = 22050;
// With two periods and the high default latency (below): keying does not
// hang on the period (each return carries its moment), and larger callbacks
// or periods cut the wake-ups but add to the delay from a control to the
// sound, most of which the 139 ms queue already takes. At 256 frames a bar
// move is heard some 20 ms later, past 200 ms, for a third less CPU time.
constexpr unsigned long kFramesPerCallback = 64;
// How often the watch looks at a stream that plays or is being released.
constexpr auto kWatchTick = std::chrono::milliseconds(125);
// How long the watch tries to end a runaway callback thread, each time.
constexpr auto kRunawayStop = std::chrono::milliseconds(300);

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

bool IsOurFormat(const WAVEFORMATEX& f) {
  return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == 22050 &&
         f.wBitsPerSample == 16 && f.nBlockAlign == 2 && f.nAvgBytesPerSec == 44100;
}

// PortAudio as the worker holds it: whether it is started and which device
// the tone goes to. Touched only on the worker thread.
struct Engine {
  bool initialized = false;
  PaDeviceIndex device = paNoDevice;
  std::string name;
};

Engine& TheEngine() {
  static Engine engine;  // one per process, like PortAudio itself
  return engine;
}

void ChooseDevice(Engine& e) {
  e.device = Pa_GetDefaultOutputDevice();
  PaDeviceIndex pulse = paNoDevice;
  for (PaDeviceIndex i = 0, n = Pa_GetDeviceCount(); i < n; ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info != nullptr && info->maxOutputChannels > 0 && info->name != nullptr &&
        std::strcmp(info->name, "pulse") == 0)
      pulse = i;
  }
  if (PreferPulseDevice(AlsaDefaultType(), pulse != paNoDevice)) e.device = pulse;
  const PaDeviceInfo* info = e.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(e.device);
  if (info == nullptr || info->maxOutputChannels <= 0) e.device = paNoDevice;
  e.name = e.device != paNoDevice && info->name != nullptr ? info->name : "";
}

bool Initialize(Engine& e) {
  if (e.initialized) return true;
  if (Pa_Initialize() != paNoError) return false;  // PortAudio has undone its own start
  e.initialized = true;
  ChooseDevice(e);
  return true;
}

// Forgets the probe, so that the next look finds the devices afresh (a sound
// server that has come back, or one that has gone).
void Terminate(Engine& e) {
  if (e.initialized) Pa_Terminate();
  e = Engine{};
}

}  // namespace

// What one stream shares with its callback, the worker and the watch. It
// lives while any of them holds it, so a stream left to a stuck worker never
// reaches a device object that is gone.
struct StreamLink {
  std::mutex lock;                     // held while the callback renders
  PortAudioWaveOut* target = nullptr;  // whom the callback renders for; none: silence
  std::atomic<std::uint64_t> frames{0};
  std::atomic<pid_t> thread{0};        // the callback's thread, once it has run
  std::atomic<bool> ended{false};      // PortAudio ended the stream
  std::atomic<bool> released{false};   // closed on the worker
  std::uint64_t startFrames = 0;       // what the device takes in before it plays
  PaStream* stream = nullptr;          // worker only
  std::string name;
};

// Posts on behalf of work that may finish after the device object is gone.
struct Outbox {
  explicit Outbox(MessagePoster* p) : poster(p) {}
  std::mutex lock;
  MessagePoster* poster;
  bool Post(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(lock);
    return poster != nullptr && poster->PostMessage(window, msg, wParam, lParam);
  }
};

// One MM_WOM_CLOSE, posted once: by the worker when the stream is released,
// or by the watch when that takes longer than kReleaseWait.
struct PendingClose {
  PendingClose(std::shared_ptr<Outbox> o, HWND w, HWAVEOUT h) : outbox(std::move(o)), window(w), handle(h) {}
  std::shared_ptr<Outbox> outbox;
  HWND window;
  HWAVEOUT handle;
  std::atomic<bool> posted{false};
  void Post() {
    if (!posted.exchange(true)) outbox->Post(window, MM_WOM_CLOSE, handle, 0);
  }
};

struct PortAudioCallback {
  static int Run(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                 PaStreamCallbackFlags flags, void* user) {
    auto* self = static_cast<PortAudioWaveOut*>(user);
    const Nanoseconds reported = time == nullptr ? kNoMoment
                                                 : PortAudioWaveOut::MonotonicFromStreamTime(
                                                       time->outputBufferDacTime, time->currentTime);
    const bool underflow = (flags & paOutputUnderflow) != 0;
    const Nanoseconds dac = self->dacClock_.Next(reported, frames, underflow, (flags & paPrimingOutput) == 0);
    self->RenderFrom(static_cast<std::int16_t*>(output), frames, dac, underflow);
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

namespace {

struct OpenRequest {
  explicit OpenRequest(std::chrono::steady_clock::time_point d) : deadline(d) {}
  const std::chrono::steady_clock::time_point deadline;  // when the window stops waiting
  std::mutex lock;
  bool done = false;
  bool abandoned = false;  // the window stopped waiting
  bool ok = false;
  MMRESULT code = MMSYSERR_ERROR;
  std::string words;
};

void ReleaseOnWorker(StreamLink& link) {
  if (link.stream != nullptr) {
    // Abort, not stop: nothing queued is left to drain.
    Pa_AbortStream(link.stream);
    Pa_CloseStream(link.stream);
    link.stream = nullptr;
  }
  link.released.store(true);
}

}  // namespace

// The stream's first callback waits a moment for the window's first buffers:
// the open returns on this very callback, and the window writes them within
// a millisecond or two. So the tone starts in the device's first cycle, not
// a cycle of silence later (some 23 ms under PipeWire).
struct StreamStart {
  static void AwaitFirstBuffers(StreamLink& link) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    bool queued = false;
    while (!queued && std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard<std::mutex> guard(link.lock);
        if (PortAudioWaveOut* device = link.target) {
          std::lock_guard<std::mutex> lock(device->queueLock_);
          queued = device->head_ != nullptr;
        }
      }
      if (!queued) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the rest of that first batch
  }
};

namespace {

int StreamCallback(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                   PaStreamCallbackFlags flags, void* user) {
  auto* link = static_cast<StreamLink*>(user);
  MarkSoundThread();
  if (link->thread.load(std::memory_order_relaxed) == 0)
    link->thread.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  if (link->frames.fetch_add(frames, std::memory_order_relaxed) == 0) StreamStart::AwaitFirstBuffers(*link);
  std::lock_guard<std::mutex> guard(link->lock);
  if (link->target != nullptr) return PortAudioCallback::Run(input, output, frames, time, flags, link->target);
  std::memset(output, 0, 2 * frames);
  return paContinue;
}

void StreamEnded(void* user) { static_cast<StreamLink*>(user)->ended.store(true); }

PaError OpenStream(const Engine& e, StreamLink& link) {
  const PaDeviceInfo* info = Pa_GetDeviceInfo(e.device);
  if (info == nullptr) return paInvalidDevice;
  PaStreamParameters params{};
  params.device = e.device;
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
      Pa_OpenStream(&stream, nullptr, &params, kSampleRate, kFramesPerCallback, paNoFlag, &StreamCallback, &link);
  if (error != paNoError) return error;
  Pa_SetStreamFinishedCallback(stream, &StreamEnded);
  if (const PaStreamInfo* si = Pa_GetStreamInfo(stream))
    link.startFrames = static_cast<std::uint64_t>(si->outputLatency * kSampleRate) + 4 * kFramesPerCallback;
  error = Pa_StartStream(stream);
  if (error != paNoError) {
    Pa_CloseStream(stream);
    return error;
  }
  link.stream = stream;
  link.name = e.name;
  return paNoError;
}

// The words for a failed open, from what PortAudio said and whether a sound
// server listens at all.
void Explain(OpenRequest& r, bool noDevice, PaError error, const std::string& words) {
  const bool serverRoute = AlsaDefines("pulse") || AlsaDefines("pipewire");
  const bool noServer = serverRoute && ProbeServerSockets() == ServerSocket::NoneListening;
  if (error == paTimedOut) {
    r.words = OpenFailureText(OpenFailure::ServerNotAnswering);
  } else if (error == paDeviceUnavailable) {
    r.code = MMSYSERR_ERROR;
    r.words = OpenFailureText(OpenFailure::DeviceBusy);
  } else if (noServer) {
    r.code = MMSYSERR_NODRIVER;
    r.words = OpenFailureText(OpenFailure::NoServer);
  } else if (noDevice || error == paInvalidDevice || error == paBadIODeviceCombination) {
    r.code = MMSYSERR_NODRIVER;
    r.words = OpenFailureText(OpenFailure::NoDevice);
  } else {
    r.code = error == paInsufficientMemory ? MMSYSERR_NOMEM : MMSYSERR_ERROR;
    r.words = OpenFailureText(OpenFailure::Other, words);
  }
}

void OpenOnWorker(StreamLink& link, OpenRequest& r) {
  Engine& e = TheEngine();
  bool noDevice = false;
  PaError error = paNoError;
  std::string words;
  // A probe from earlier (a server since gone or come back) gets one fresh look.
  for (int look = 0; look < 2 && !r.ok; ++look) {
    const bool fresh = !e.initialized;
    if (!Initialize(e)) {
      error = paNotInitialized;
      words = "PortAudio could not start";
      break;
    }
    noDevice = e.device == paNoDevice;
    error = noDevice ? paNoError : OpenStream(e, link);
    if (!noDevice && error == paNoError) {
      // A stream that never calls back is not open: a stopped server under
      // PipeWire's ALSA plugin accepts the stream and then plays nothing.
      while (link.frames.load() == 0 && !link.ended.load() && std::chrono::steady_clock::now() < r.deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (link.frames.load() > 0) {
        r.ok = true;
        break;
      }
      ReleaseOnWorker(link);
      error = paTimedOut;
      words = "no sound was asked for";
      break;
    }
    words = noDevice ? std::string() : ErrorText(error) + " on output device \"" + e.name + "\"";
    Terminate(e);
    if (fresh) break;
  }
  if (!r.ok) Explain(r, noDevice, error, words);

  bool abandoned = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.done = true;
    abandoned = r.abandoned;
  }
  if (abandoned) ReleaseOnWorker(link);
}

}  // namespace

PortAudioWaveOut::PortAudioWaveOut(MessagePoster& poster)
    : poster_(poster), outbox_(std::make_shared<Outbox>(&poster)) {
  QuietSoundStack();
  // PortAudio's start and device probe (some 60 ms, or for ever against a
  // server that does not answer) happen now, not at the first press.
  PortAudioWorker::Get().Post([] { Initialize(TheEngine()); });
  watch_ = std::thread([this] { Watch(); });
}

PortAudioWaveOut::~PortAudioWaveOut() {
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    watchStop_ = true;
  }
  watchWake_.notify_all();
  watch_.join();
  {
    std::lock_guard<std::mutex> guard(outbox_->lock);
    outbox_->poster = nullptr;
  }
  if (link_) {
    {
      std::lock_guard<std::mutex> guard(link_->lock);
      link_->target = nullptr;
    }
    PortAudioWorker& worker = PortAudioWorker::Get();
    const auto now = Clock::now();
    auto deadline = now + 2 * kReleaseWait;
    if (auto busy = worker.BusySince(); busy && *busy + kOpenWait < deadline) deadline = *busy + kOpenWait;
    std::shared_ptr<StreamLink> link = std::move(link_);
    const auto job = worker.Post([link] { ReleaseOnWorker(*link); });
    if (deadline > now) worker.WaitFor(job, deadline);
  }
}

std::string PortAudioWaveOut::OutputName() const { return outputName_; }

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

  // A worker stuck in a call for kOpenWait already is not waited for again.
  PortAudioWorker& worker = PortAudioWorker::Get();
  const auto now = Clock::now();
  auto deadline = now + kOpenWait;
  if (auto busy = worker.BusySince(); busy && *busy + kOpenWait < deadline) deadline = *busy + kOpenWait;
  if (deadline <= now) return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));

  auto link = std::make_shared<StreamLink>();
  auto request = std::make_shared<OpenRequest>(deadline);
  worker.WaitFor(worker.Post([link, request] { OpenOnWorker(*link, *request); }), deadline);
  {
    std::lock_guard<std::mutex> guard(request->lock);
    if (!request->done) {
      request->abandoned = true;  // the worker releases what it opens late
      return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));
    }
  }
  if (!request->ok) return FailOpen(device, request->code, request->words);

  link_ = link;
  outputName_ = link->name;
  Opened(device, callbackWindow);
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->target = this;
  }
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    watched_ = std::make_unique<Watched>();
    watched_->link = link;
    watched_->lastProgress = Clock::now();
  }
  watchWake_.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveOut::OpenWithoutStream(HWAVEOUT* device, HWND callbackWindow) {
  if (device == nullptr) return FailOpen(device, MMSYSERR_INVALPARAM, "no place for the device handle");
  if (open_ != 0) return FailOpen(device, MMSYSERR_ERROR, "the device is already open");
  Opened(device, callbackWindow);
  return MMSYSERR_NOERROR;
}

void PortAudioWaveOut::Watch() {
  std::unique_lock<std::mutex> guard(watchLock_);
  while (!watchStop_) {
    auto wake = Clock::time_point::max();
    for (const auto& close : closes_) wake = std::min(wake, close.first);
    if (watched_ || !releasing_.empty()) wake = std::min(wake, Clock::now() + kWatchTick);
    if (wake == Clock::time_point::max())
      watchWake_.wait(guard);
    else
      watchWake_.wait_until(guard, wake);
    if (watchStop_) break;
    const auto now = Clock::now();
    std::erase_if(closes_, [&](const auto& close) {
      if (now >= close.first) close.second->Post();
      return close.second->posted.load();
    });
    if (watched_) CheckStream(now);
    const std::vector<pid_t> runaways = CheckRunaways(now);
    if (!runaways.empty()) {
      guard.unlock();  // the window may take this lock meanwhile
      for (const pid_t tid : runaways) StopRunawayThread(tid, kRunawayStop);
      guard.lock();
    }
  }
}

// Takes a sample of the stream's progress and of its callback thread's CPU time.
void PortAudioWaveOut::Sample(Watched& w, Clock::time_point now) {
  const std::uint64_t frames = w.link->frames.load(std::memory_order_relaxed);
  const bool progressed = frames != w.frames;
  if (progressed) {
    w.frames = frames;
    w.lastProgress = now;
  }
  const pid_t tid = w.link->thread.load(std::memory_order_relaxed);
  const auto cpu = tid != 0 ? ThreadCpuTime(tid) : std::nullopt;
  if (!cpu) return;
  if (w.cpuAt != Clock::time_point{} && now > w.cpuAt)
    w.spinning = !progressed && 2 * (*cpu - w.threadCpu) > now - w.cpuAt;
  w.threadCpu = *cpu;
  w.cpuAt = now;
}

void PortAudioWaveOut::CheckStream(Clock::time_point now) {
  Watched& w = *watched_;
  Sample(w, now);
  const bool playing = w.frames >= w.link->startFrames + static_cast<std::uint64_t>(kSampleRate / 4);
  const auto limit = playing ? kStallLimit : kStartLimit;
  if (!w.link->ended.load() && !w.spinning && now - w.lastProgress < limit) return;
  StreamLost();
  releasing_.push_back(std::move(w));
  watched_.reset();
}

// The stream is gone for good: the callback plays silence if it comes back,
// every queued buffer returns once, and the worker releases the stream.
// Buffers written afterwards stay queued until the reset or close.
void PortAudioWaveOut::StreamLost() {
  lostStreams_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<StreamLink> link = watched_->link;
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->target = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(queueLock_);
    ReturnQueued();
  }
  PortAudioWorker::Get().Post([link] { ReleaseOnWorker(*link); });
}

// Streams being released whose callback thread burns a CPU without calling
// back: PortAudio's thread has run away, and no abort will end it.
std::vector<pid_t> PortAudioWaveOut::CheckRunaways(Clock::time_point now) {
  std::vector<pid_t> runaways;
  std::erase_if(releasing_, [&](Watched& w) {
    if (w.link->released.load()) return true;
    const bool spun = w.spinning;
    Sample(w, now);
    const pid_t tid = w.link->thread.load(std::memory_order_relaxed);
    if (tid == 0 || !ThreadCpuTime(tid)) return false;  // not started, or gone: the worker finishes
    if (spun || w.spinning) runaways.push_back(tid);
    return false;
  });
  return runaways;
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

void PortAudioWaveOut::ReturnQueued() {
  while (head_ != nullptr) {
    WAVEHDR* header = head_;
    head_ = header->lpNext;
    Return(header);
  }
  tail_ = nullptr;
  headSample_ = 0;
  playing_ = false;
}

MMRESULT PortAudioWaveOut::waveOutReset(HWAVEOUT device) {
  if (device == 0 || device != open_) return MMSYSERR_INVALHANDLE;
  // Posting under the lock keeps queue order against a buffer the callback
  // finishes at this very moment.
  std::lock_guard<std::mutex> lock(queueLock_);
  ReturnQueued();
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
  open_ = 0;
  auto close = std::make_shared<PendingClose>(outbox_, window, device);
  std::shared_ptr<StreamLink> link = std::move(link_);
  if (!link) {  // opened without a stream: nothing to release
    close->Post();
    return MMSYSERR_NOERROR;
  }
  {
    std::lock_guard<std::mutex> guard(link->lock);
    link->target = nullptr;  // from here the callback plays silence and returns nothing
  }
  {
    std::lock_guard<std::mutex> guard(watchLock_);
    if (watched_ && watched_->link == link) {
      releasing_.push_back(std::move(*watched_));
      watched_.reset();
    } else if (std::none_of(releasing_.begin(), releasing_.end(), [&](const Watched& w) { return w.link == link; })) {
      releasing_.push_back(Watched{link});
    }
    closes_.emplace_back(Clock::now() + kReleaseWait, close);
  }
  watchWake_.notify_all();
  PortAudioWorker::Get().Post([link, close] {
    ReleaseOnWorker(*link);
    close->Post();
  });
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
