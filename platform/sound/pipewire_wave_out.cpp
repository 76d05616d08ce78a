#include "platform/sound/pipewire_wave_out.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/sound/sound_route.h"

namespace sonvex {
namespace {

Nanoseconds TicksToNs(std::int64_t ticks, const spa_fraction& rate) {
  return static_cast<Nanoseconds>(static_cast<long double>(ticks) * 1000000000.0L * rate.num / rate.denom);
}

std::string QuantumText() { return std::to_string(PipeWireWaveOut::kQuantumFrames) + "/" + std::to_string(kDeviceRate); }

// How often the watch looks at an open stream.
constexpr std::uint64_t kWatchTickNs = 250'000'000;

}  // namespace

struct PipeWireWaveOut::Hooks {
  spa_hook core{};
  spa_hook registry{};
  spa_hook stream{};
  pw_core_events coreEvents{};
  pw_registry_events registryEvents{};
  pw_stream_events streamEvents{};
};

// libpipewire's callbacks: on the loop's thread with its lock held, except
// Process, on the data thread.
struct PipeWireWaveOut::Callbacks {
  static void CoreDone(void* user, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireWaveOut*>(user);
    if (id != PW_ID_CORE || seq != self->syncSeq_) return;
    self->synced_ = true;
    self->SetServer(self->sinks_.empty() ? Server::NoSink : Server::Ready);
  }

  static void CoreError(void* user, std::uint32_t id, int, int res, const char*) {
    auto* self = static_cast<PipeWireWaveOut*>(user);
    // Only the connection's own end is the server's loss; an error about one
    // object (a stream refused) reaches that object's listener.
    if (id != PW_ID_CORE || res != -EPIPE) return;
    self->SetServer(Server::Failed);
    self->Lose(OpenFailureText(OpenFailure::ServerGone));
  }

  static void Global(void* user, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                     const spa_dict* props) {
    if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0 || props == nullptr) return;
    const char* mediaClass = spa_dict_lookup(props, PW_KEY_MEDIA_CLASS);
    if (mediaClass != nullptr && std::strcmp(mediaClass, "Audio/Sink") == 0)
      static_cast<PipeWireWaveOut*>(user)->SinkAdded(id);
  }

  static void GlobalRemove(void* user, std::uint32_t id) { static_cast<PipeWireWaveOut*>(user)->SinkRemoved(id); }

  static void StreamState(void* user, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<PipeWireWaveOut*>(user);
    {
      std::lock_guard<std::mutex> guard(self->stateLock_);
      self->streamState_ = state;
      if (state == PW_STREAM_STATE_ERROR && error != nullptr) self->streamError_ = error;
    }
    self->stateWake_.notify_all();
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)
      self->Lose(OpenFailureText(OpenFailure::ServerGone));
  }

  static void Process(void* user) { static_cast<PipeWireWaveOut*>(user)->Process(); }

  static void Watch(void* user, std::uint64_t) {
    auto* self = static_cast<PipeWireWaveOut*>(user);
    bool stalled = false;
    {
      std::lock_guard<std::mutex> guard(self->queueLock_);
      if (self->stream_ == nullptr || self->lost_ || self->handle_ == 0 || self->queue_.Empty()) return;
      // Sound waits and the graph has run no cycle of ours: stopped or hung.
      const auto limit = self->cycles_ > 0 ? kStallLimit : kStartLimit;
      stalled = Clock::now() - self->lastCycle_ > limit;
    }
    if (stalled) self->Lose(OpenFailureText(OpenFailure::ServerNotAnswering));
  }
};

PipeWireWaveOut::PipeWireWaveOut(MessagePoster& poster) : poster_(poster) {
  pw_init(nullptr, nullptr);
  // Its words go to the terminal otherwise; the user gets ours.
  if (std::getenv("PIPEWIRE_DEBUG") == nullptr) pw_log_set_level(SPA_LOG_LEVEL_NONE);
  hooks_ = new Hooks;
  hooks_->coreEvents.version = PW_VERSION_CORE_EVENTS;
  hooks_->coreEvents.done = &Callbacks::CoreDone;
  hooks_->coreEvents.error = &Callbacks::CoreError;
  hooks_->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
  hooks_->registryEvents.global = &Callbacks::Global;
  hooks_->registryEvents.global_remove = &Callbacks::GlobalRemove;
  hooks_->streamEvents.version = PW_VERSION_STREAM_EVENTS;
  hooks_->streamEvents.state_changed = &Callbacks::StreamState;
  hooks_->streamEvents.process = &Callbacks::Process;
  loop_ = pw_thread_loop_new("sonvex-pipewire", nullptr);
  if (loop_ == nullptr) return;
  if (pw_thread_loop_start(loop_) < 0) {
    pw_thread_loop_destroy(loop_);
    loop_ = nullptr;
    return;
  }
  pw_thread_loop_lock(loop_);
  Connect();
  pw_thread_loop_unlock(loop_);
}

PipeWireWaveOut::~PipeWireWaveOut() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    DropStream();
    Disconnect();
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    if (context_ != nullptr) pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  delete hooks_;
}

void PipeWireWaveOut::SetServer(Server s) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    server_ = s;
  }
  stateWake_.notify_all();
}

PipeWireWaveOut::Server PipeWireWaveOut::ServerState() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return server_;
}

std::string PipeWireWaveOut::LastLostError() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return lostWords_;
}

void PipeWireWaveOut::Connect() {
  Disconnect();
  // No socket, no PipeWire: nothing is loaded or tried.
  if (ProbePipeWireSocket() == ServerSocket::NoneListening) {
    SetServer(Server::Failed);
    return;
  }
  if (context_ == nullptr) {
    // The real-time configuration: the data thread gets a real-time
    // priority where the system grants one, so a busy machine does not
    // starve the sound.
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                              pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (context_ == nullptr) {
      SetServer(Server::Failed);
      return;
    }
  }
  SetServer(Server::Connecting);
  pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, "Sonvex", PW_KEY_APP_ID, "org.sonvex.Sonvex",
                                           PW_KEY_APP_ICON_NAME, "org.sonvex.Sonvex", nullptr);
  core_ = pw_context_connect(context_, props, 0);
  if (core_ == nullptr) {
    SetServer(Server::Failed);
    return;
  }
  pw_core_add_listener(core_, &hooks_->core, &hooks_->coreEvents, this);
  registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
  if (registry_ != nullptr) pw_registry_add_listener(registry_, &hooks_->registry, &hooks_->registryEvents, this);
  // Answered once the registry has told every object there is.
  syncSeq_ = pw_core_sync(core_, PW_ID_CORE, 0);
}

void PipeWireWaveOut::Disconnect() {
  if (registry_ != nullptr) {
    spa_hook_remove(&hooks_->registry);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
  if (core_ != nullptr) {
    spa_hook_remove(&hooks_->core);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  sinks_.clear();
  synced_ = false;
  syncSeq_ = -1;
}

void PipeWireWaveOut::SinkAdded(std::uint32_t id) {
  sinks_.insert(id);
  if (synced_) SetServer(Server::Ready);
}

void PipeWireWaveOut::SinkRemoved(std::uint32_t id) {
  if (sinks_.erase(id) != 0 && synced_ && sinks_.empty()) SetServer(Server::NoSink);
}

PipeWireWaveOut::Server PipeWireWaveOut::WaitForServer(Clock::time_point deadline) {
  if (loop_ == nullptr) return Server::Failed;
  pw_thread_loop_lock(loop_);
  if (ServerState() == Server::Failed && stream_ == nullptr) Connect();  // a server since come back
  pw_thread_loop_unlock(loop_);
  std::unique_lock<std::mutex> state(stateLock_);
  stateWake_.wait_until(state, deadline, [&] { return server_ != Server::Connecting; });
  return server_;
}

MMRESULT PipeWireWaveOut::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                      HWND callbackWindow, std::uintptr_t, std::uint32_t flags) {
  if (const MMRESULT refused = handles_.CheckOpen(device, deviceId, format, flags); refused != MMSYSERR_NOERROR)
    return refused;
  if (loop_ == nullptr) return FailOpen(device, MMSYSERR_NOMEM, OpenFailureText(OpenFailure::Other, "no sound thread"));

  const auto deadline = Clock::now() + kOpenWait;
  switch (WaitForServer(deadline)) {
    case Server::Ready:
      break;
    case Server::Connecting:
      return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));
    case Server::NoSink:
      return FailOpen(device, MMSYSERR_NODRIVER, OpenFailureText(OpenFailure::NoDevice));
    case Server::Failed:
      return FailOpen(device, MMSYSERR_NODRIVER, OpenFailureText(OpenFailure::NoServer));
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    streamState_ = PW_STREAM_STATE_UNCONNECTED;
    streamError_.clear();
  }

  pw_thread_loop_lock(loop_);
  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback", PW_KEY_NODE_NAME, "Sonvex",
      PW_KEY_NODE_DESCRIPTION, "Sonvex", PW_KEY_MEDIA_NAME, "Tone", PW_KEY_APP_NAME, "Sonvex", PW_KEY_APP_ID,
      "org.sonvex.Sonvex", PW_KEY_APP_ICON_NAME, "org.sonvex.Sonvex", nullptr);
  pw_properties_set(props, PW_KEY_NODE_LATENCY, QuantumText().c_str());
  // The sink asked for by name, as on the pulse route; else the default.
  if (const char* sink = std::getenv("PULSE_SINK"); sink != nullptr && *sink != '\0')
    pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink);
  stream_ = pw_stream_new(core_, "Tone", props);
  int error = stream_ == nullptr ? -errno : 0;
  if (stream_ != nullptr) {
    {
      std::lock_guard<std::mutex> guard(queueLock_);
      window_ = callbackWindow;
      handle_ = 0;  // not open until the stream is
      lost_ = false;
      playing_ = false;
      lastDue_ = kNoMoment;
      cycles_ = 0;
    }
    pw_stream_add_listener(stream_, &hooks_->stream, &hooks_->streamEvents, this);
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = kDeviceRate;
    info.channels = 1;
    info.position[0] = SPA_AUDIO_CHANNEL_MONO;
    const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    // Played on the data thread itself: no hop to the loop's thread per cycle.
    const auto streamFlags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
    error = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, streamFlags, params, 1);
  }
  pw_thread_loop_unlock(loop_);

  std::string streamWords;
  if (error == 0) {
    std::unique_lock<std::mutex> state(stateLock_);
    stateWake_.wait_until(state, deadline, [&] {
      return streamState_ == PW_STREAM_STATE_PAUSED || streamState_ == PW_STREAM_STATE_STREAMING ||
             streamState_ == PW_STREAM_STATE_ERROR;
    });
    if (streamState_ == PW_STREAM_STATE_ERROR) {
      error = -EIO;
      streamWords = streamError_;
    } else if (streamState_ != PW_STREAM_STATE_PAUSED && streamState_ != PW_STREAM_STATE_STREAMING) {
      error = -ETIMEDOUT;
    }
  }
  if (error != 0) {
    pw_thread_loop_lock(loop_);
    DropStream();
    pw_thread_loop_unlock(loop_);
    if (error == -ETIMEDOUT) return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));
    if (streamWords.empty()) streamWords = spa_strerror(error);
    return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::Other, streamWords));
  }

  pw_thread_loop_lock(loop_);
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    handle_ = handles_.Upcoming();
    lastCycle_ = Clock::now();
  }
  pw_loop* loop = pw_thread_loop_get_loop(loop_);
  watch_ = pw_loop_add_timer(loop, &Callbacks::Watch, this);
  if (watch_ != nullptr) {
    timespec tick{0, static_cast<long>(kWatchTickNs)};
    pw_loop_update_timer(loop, watch_, &tick, &tick, false);
  }
  pw_thread_loop_unlock(loop_);
  const HWAVEOUT handle = handles_.Issue(device);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    lostWords_.clear();
  }
  poster_.PostMessage(callbackWindow, MM_WOM_OPEN, handle, 0);
  return MMSYSERR_NOERROR;
}

// One graph cycle: the quantum asked for from the front of the queue, and
// each buffer whose last sample goes out back due at the moment it is heard.
void PipeWireWaveOut::Process() {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (b == nullptr) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr || d.chunk == nullptr) {
    pw_stream_queue_buffer(stream_, b);
    return;
  }
  const auto room = static_cast<std::uint32_t>(d.maxsize / 2);
  const auto asked = static_cast<std::uint32_t>(b->requested != 0 ? std::min<std::uint64_t>(b->requested, room)
                                                                   : std::min(kQuantumFrames, room));
  auto* out = static_cast<std::int16_t*>(d.data);
  std::uint32_t taken = 0;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    lastCycle_ = Clock::now();
    ++cycles_;
    if (!lost_ && handle_ != 0 && !queue_.Empty()) {
      // The first of these frames is heard once the graph has played what is
      // ahead of it: its delay to the device and what the stream still holds.
      pw_time time{};
      const bool timed =
          pw_stream_get_time_n(stream_, &time, sizeof time) == 0 && time.rate.denom != 0 && time.now != 0;
      const Nanoseconds first =
          timed ? time.now + TicksToNs(time.delay + static_cast<std::int64_t>(time.buffered), time.rate) +
                      FramesToNs(time.queued / 2)
                : MonotonicNow();
      const HWAVEOUT handle = handle_;
      taken = queue_.Take(out, asked, [&](WAVEHDR* h, std::uint32_t end) {
        // Sound written later is never heard sooner: each moment is past the last.
        lastDue_ = std::max(lastDue_ + 1, first + FramesToNs(end));
        poster_.PostMessageAt(window_, MM_WOM_DONE, handle, reinterpret_cast<LPARAM>(h), lastDue_);
      });
    }
    // Running dry in the middle of the sound is a gap; after a reset or at
    // the end of what was written it is the silence asked for.
    if (taken < asked && playing_) underflows_.fetch_add(1, std::memory_order_relaxed);
    playing_ = taken == asked && !queue_.Empty();
  }
  std::fill(out + taken, out + asked, std::int16_t{0});
  d.chunk->offset = 0;
  d.chunk->stride = 2;
  d.chunk->size = asked * 2;
  pw_stream_queue_buffer(stream_, b);
}

void PipeWireWaveOut::ReturnAllNow() {
  queue_.TakeAll([&](WAVEHDR* h) { poster_.PostMessage(window_, MM_WOM_DONE, handle_, reinterpret_cast<LPARAM>(h)); });
  // Those already handed to the graph were returned due at their moments.
  poster_.ReleaseTimed(window_);
}

void PipeWireWaveOut::Lose(std::string words) {
  std::lock_guard<std::mutex> guard(queueLock_);
  if (lost_ || handle_ == 0) return;
  lost_ = true;
  playing_ = false;
  lostStreams_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> state(stateLock_);
    lostWords_ = std::move(words);
  }
  ReturnAllNow();
  poster_.PostMessage(window_, MM_WOM_LOST, handle_, 0);
}

void PipeWireWaveOut::DropStream() {
  if (watch_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), watch_);
  watch_ = nullptr;
  if (stream_ != nullptr) {
    spa_hook_remove(&hooks_->stream);
    // Disconnecting waits for the data thread to leave Process.
    pw_stream_disconnect(stream_);
    pw_stream_destroy(stream_);
    stream_ = nullptr;
  }
  std::lock_guard<std::mutex> guard(queueLock_);
  handle_ = 0;
}

MMRESULT PipeWireWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(queueLock_);
  return PrepareWaveHeader(header, size);
}

MMRESULT PipeWireWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  // The next cycle takes it: nothing to tell the server.
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_.Append(header);
}

MMRESULT PipeWireWaveOut::waveOutReset(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  pw_thread_loop_lock(loop_);
  bool flush = false;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    ReturnAllNow();
    flush = stream_ != nullptr && !lost_;
    playing_ = false;
    lastDue_ = kNoMoment;  // what was dropped is not ahead of what comes next
  }
  // What the graph still holds is dropped: silence follows at once. Not under
  // the queue's lock, which the data thread may be waiting for.
  if (flush) pw_stream_flush(stream_, false);
  pw_thread_loop_unlock(loop_);
  return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutClose(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  HWND window = 0;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    if (!queue_.Empty()) return WAVERR_STILLPLAYING;
    window = window_;
  }
  pw_thread_loop_lock(loop_);
  DropStream();
  pw_thread_loop_unlock(loop_);
  handles_.Close();
  poster_.PostMessage(window, MM_WOM_CLOSE, device, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT PipeWireWaveOut::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // Any handle this device gave out will do, closed ones included: nothing
  // but the header's own flag is released.
  if (!handles_.IsIssued(device)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(queueLock_);
  return UnprepareWaveHeader(header, size);
}

}  // namespace sonvex
