#include "platform/sound/pulse_wave_out.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

#include "platform/sound/sound_route.h"
#include "platform/sound/wave_checks.h"

namespace sonvex {
namespace {

constexpr pa_sample_spec kSpec{PA_SAMPLE_S16LE, kDeviceRate, 1};
// How often the watch looks at an open stream and asks the server for its timing.
constexpr pa_usec_t kWatchTick = 100 * PA_USEC_PER_MSEC;
constexpr double kFrameNs = 1e9 / kDeviceRate;

}  // namespace

// libpulse's callbacks, on its thread with its lock held.
struct PulseWaveOut::Callbacks {
  static void ConnectOnce(pa_mainloop_api*, void* self) { static_cast<PulseWaveOut*>(self)->Connect(); }

  static void ContextState(pa_context* c, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (c != self->context_) return;
    switch (pa_context_get_state(c)) {
      case PA_CONTEXT_READY:
        self->SetServer(Server::Ready, 0);
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        self->SetServer(Server::Failed, pa_context_errno(c));
        if (self->stream_ != nullptr) self->Lose(OpenFailureText(OpenFailure::ServerGone));
        break;
      default:
        break;
    }
  }

  static void StreamState(pa_stream* s, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (s != self->stream_) return;
    const pa_stream_state_t state = pa_stream_get_state(s);
    {
      std::lock_guard<std::mutex> guard(self->stateLock_);
      self->streamState_ = state;
    }
    self->stateWake_.notify_all();
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && self->handle_ != 0)
      self->Lose(OpenFailureText(OpenFailure::ServerGone));
  }

  static void Write(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (s != self->stream_) return;
    ++self->requests_;
    self->lastAsked_ = Clock::now();
    self->hungry_ = true;  // until a pump meets the request
    self->Pump();
  }

  static void Underflow(pa_stream* s, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (s != self->stream_) return;
    // The silence after a reset's flush is wanted, not a gap.
    if (!self->flushed_) self->underflows_.fetch_add(1, std::memory_order_relaxed);
    self->clock_.Restart();  // the server starts again from what comes next
  }

  static void PumpLater(pa_mainloop_api* api, pa_defer_event* e, void* user) {
    api->defer_enable(e, 0);
    static_cast<PulseWaveOut*>(user)->Pump();
  }

  static void Answered(pa_stream* s, int, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (s != self->stream_) return;
    self->lastAnswer_ = Clock::now();
    if (self->probe_ != nullptr) pa_operation_unref(self->probe_);
    self->probe_ = nullptr;
  }

  static void Watch(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* user) {
    auto* self = static_cast<PulseWaveOut*>(user);
    if (self->stream_ != nullptr && !self->lost_) {
      const auto now = Clock::now();
      // The server's answer to a request for its timing is a sign of life
      // that does not depend on its asking for sound: a stream that starts
      // late still gets one, a stopped or hung server does not.
      const auto answered = std::max(self->lastAnswer_, self->lastAsked_);
      if (self->probe_ != nullptr && now - answered > kStallLimit) {
        self->Lose(OpenFailureText(OpenFailure::ServerNotAnswering));
      } else if (!self->queue_.Empty()) {
        // Sound waits, and the server answers but asks for none: a new
        // stream may start playing some seconds late, so its first fill is
        // not yet a sign of trouble.
        const auto limit = self->requests_ >= 2 ? kStallLimit : kStartLimit;
        if (now - self->lastAsked_ > limit) self->Lose(OpenFailureText(OpenFailure::ServerNotAnswering));
      }
      if (!self->lost_ && self->probe_ == nullptr)
        self->probe_ = pa_stream_update_timing_info(self->stream_, &Callbacks::Answered, self);
    }
    if (self->stream_ != nullptr && !self->lost_)
      pa_context_rttime_restart(self->context_, e, pa_rtclock_now() + kWatchTick);
  }
};

PulseWaveOut::PulseWaveOut(MessagePoster& poster) : poster_(poster) {
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) {
    SetServer(Server::Failed, PA_ERR_INTERNAL);
    return;
  }
  pa_threaded_mainloop_set_name(loop_, "sonvex-sound");
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    SetServer(Server::Failed, PA_ERR_INTERNAL);
    return;
  }
  // The connection is made on libpulse's thread, so a slow server never
  // holds up the start.
  pa_threaded_mainloop_lock(loop_);
  pa_mainloop_api_once(pa_threaded_mainloop_get_api(loop_), &Callbacks::ConnectOnce, this);
  pa_threaded_mainloop_unlock(loop_);
}

PulseWaveOut::~PulseWaveOut() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  DropStream();
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseWaveOut::SetServer(Server s, int error) {
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    server_ = s;
    serverError_ = error;
  }
  stateWake_.notify_all();
}

PulseWaveOut::Server PulseWaveOut::ServerState() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return server_;
}

std::string PulseWaveOut::LastLostError() const {
  std::lock_guard<std::mutex> guard(stateLock_);
  return lostWords_;
}

void PulseWaveOut::Connect() {
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  SetServer(Server::Connecting, 0);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sonvex");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "org.sonvex.Sonvex");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "org.sonvex.Sonvex");
  context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Sonvex", props);
  pa_proplist_free(props);
  if (context_ == nullptr) {
    SetServer(Server::Failed, PA_ERR_INTERNAL);
    return;
  }
  pa_context_set_state_callback(context_, &Callbacks::ContextState, this);
  // Never start a server of our own: the desktop's is the one to use.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    SetServer(Server::Failed, pa_context_errno(context_));
}

MMRESULT PulseWaveOut::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                   HWND callbackWindow, std::uintptr_t, std::uint32_t flags) {
  if (const MMRESULT refused = handles_.CheckOpen(device, deviceId, format, flags); refused != MMSYSERR_NOERROR)
    return refused;
  if (loop_ == nullptr) return FailOpen(device, MMSYSERR_NOMEM, OpenFailureText(OpenFailure::Other, "no sound thread"));

  const auto deadline = Clock::now() + kOpenWait;
  pa_threaded_mainloop_lock(loop_);
  if (ServerState() == Server::Failed) Connect();  // a server since come back
  pa_threaded_mainloop_unlock(loop_);

  std::unique_lock<std::mutex> state(stateLock_);
  stateWake_.wait_until(state, deadline, [&] { return server_ != Server::Connecting; });
  if (server_ != Server::Ready) {
    const bool connecting = server_ == Server::Connecting;
    const int error = serverError_;
    state.unlock();
    if (connecting) return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));
    if (error == PA_ERR_CONNECTIONREFUSED || error == PA_ERR_INVALIDSERVER ||
        ProbeServerSockets() == ServerSocket::NoneListening)
      return FailOpen(device, MMSYSERR_NODRIVER, OpenFailureText(OpenFailure::NoServer));
    return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::Other, pa_strerror(error)));
  }
  streamState_ = PA_STREAM_UNCONNECTED;
  state.unlock();

  pa_threaded_mainloop_lock(loop_);
  stream_ = pa_stream_new(context_, "Tone", &kSpec, nullptr);
  int error = stream_ == nullptr ? pa_context_errno(context_) : 0;
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, &Callbacks::StreamState, this);
    pa_stream_set_write_callback(stream_, &Callbacks::Write, this);
    pa_stream_set_underflow_callback(stream_, &Callbacks::Underflow, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = kTargetFrames * 2;
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = kRequestFrames * 2;
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto streamFlags = static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY);
    // No sink named: the server's default, or PULSE_SINK where it is set.
    if (pa_stream_connect_playback(stream_, nullptr, &attr, streamFlags, nullptr, nullptr) < 0)
      error = pa_context_errno(context_);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    pump_ = api->defer_new(api, &Callbacks::PumpLater, this);
    api->defer_enable(pump_, 0);
    window_ = callbackWindow;
    handle_ = 0;  // not open until ready
    lost_ = false;
    requests_ = 0;
    hungry_ = false;
    flushed_ = false;
    clock_ = DacClock{};
  }
  pa_threaded_mainloop_unlock(loop_);

  if (error == 0) {
    state.lock();
    stateWake_.wait_until(state, deadline, [&] {
      return streamState_ == PA_STREAM_READY || streamState_ == PA_STREAM_FAILED ||
             streamState_ == PA_STREAM_TERMINATED;
    });
    const bool ready = streamState_ == PA_STREAM_READY;
    state.unlock();
    if (!ready) error = -1;
  }
  if (error != 0) {
    pa_threaded_mainloop_lock(loop_);
    if (error < 0 && context_ != nullptr && pa_context_errno(context_) != 0 && stream_ != nullptr &&
        pa_stream_get_state(stream_) == PA_STREAM_FAILED)
      error = pa_context_errno(context_);
    DropStream();
    pa_threaded_mainloop_unlock(loop_);
    if (error < 0) return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::ServerNotAnswering));
    if (error == PA_ERR_NOENTITY) return FailOpen(device, MMSYSERR_NODRIVER, OpenFailureText(OpenFailure::NoDevice));
    if (error == PA_ERR_BUSY) return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::DeviceBusy));
    return FailOpen(device, MMSYSERR_ERROR, OpenFailureText(OpenFailure::Other, pa_strerror(error)));
  }

  pa_threaded_mainloop_lock(loop_);
  handle_ = handles_.Upcoming();
  lastAsked_ = lastAnswer_ = Clock::now();
  watch_ = pa_context_rttime_new(context_, pa_rtclock_now() + kWatchTick, &Callbacks::Watch, this);
  pa_threaded_mainloop_unlock(loop_);
  const HWAVEOUT handle = handles_.Issue(device);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    lostWords_.clear();
  }
  poster_.PostMessage(callbackWindow, MM_WOM_OPEN, handle, 0);
  return MMSYSERR_NOERROR;
}

void PulseWaveOut::Post(UINT msg, WPARAM wParam, LPARAM lParam) {
  poster_.PostMessage(window_, msg, wParam, lParam);
}

// Gives the server what it asks for from the front of the queue; each buffer
// whose last sample goes out comes back due at the moment it will be heard.
void PulseWaveOut::Pump() {
  if (stream_ == nullptr || lost_ || handle_ == 0 || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
  std::size_t writable = pa_stream_writable_size(stream_);
  if (writable == static_cast<std::size_t>(-1)) return;
  while (writable >= 2 && !queue_.Empty()) {
    std::size_t bytes = std::min<std::size_t>(writable, queue_.QueuedFrames() * 2) & ~std::size_t{1};
    void* data = nullptr;
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || data == nullptr || bytes < 2) break;
    // The moment the first of these frames is heard, from the server's last
    // timing as it measured it: then the frame it read was heard after the
    // sink's latency, and the frames up to ours follow it. Never libpulse's
    // interpolation, which runs on through a stopped server and holds its
    // time there once it resumes, as if the sound had played meanwhile.
    const Nanoseconds now = MonotonicNow();
    Nanoseconds reported = now;
    DacClock::Report kind = DacClock::Report::None;
    const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
    if (timing != nullptr && timing->read_index_corrupt == 0 && timing->write_index_corrupt == 0) {
      const auto measured = now - static_cast<Nanoseconds>(pa_timeval_age(&timing->timestamp)) * 1000;
      const auto ahead = static_cast<Nanoseconds>(
          std::llround(static_cast<double>(std::max<std::int64_t>(timing->write_index - timing->read_index, 0) / 2) *
                       kFrameNs));
      const auto sink = static_cast<Nanoseconds>(timing->sink_usec) * 1000;
      const auto transport = static_cast<Nanoseconds>(timing->transport_usec) * 1000;
      if (timing->playing != 0) {
        kind = DacClock::Report::Playing;
        // What is written now is not heard before now, whatever the server said earlier.
        reported = std::max(now, measured + ahead + sink - transport);
      } else {
        kind = DacClock::Report::Waiting;
        reported = now + ahead + sink;
      }
    }
    const auto frames = static_cast<std::uint32_t>(bytes / 2);
    clock_.Begin(frames, reported, kind, now);
    const HWAVEOUT handle = handle_;
    const std::uint32_t taken = queue_.Take(static_cast<std::int16_t*>(data), frames, [&](WAVEHDR* h, std::uint32_t end) {
      const LPARAM l = reinterpret_cast<LPARAM>(h);
      // Sound written later is never heard sooner, the clock sees to it.
      poster_.PostMessageAt(window_, MM_WOM_DONE, handle, l, clock_.At(end));
    });
    if (pa_stream_write(stream_, data, std::size_t{taken} * 2, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
    flushed_ = false;
    writable -= std::size_t{taken} * 2;
  }
  // Asked for more than the queue holds: the next writes give the rest.
  hungry_ = queue_.Empty() && writable >= std::size_t{kRequestFrames} * 2;
}

void PulseWaveOut::ReturnAllNow() {
  const HWAVEOUT handle = handle_ != 0 ? handle_ : handles_.Open();
  queue_.TakeAll([&](WAVEHDR* h) { Post(MM_WOM_DONE, handle, reinterpret_cast<LPARAM>(h)); });
  // Those already handed to the server were returned due at their moments.
  poster_.ReleaseTimed(window_);
}

void PulseWaveOut::Lose(std::string words) {
  if (lost_ || handle_ == 0) return;
  lost_ = true;
  lostStreams_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    lostWords_ = std::move(words);
  }
  ReturnAllNow();
  Post(MM_WOM_LOST, handle_, 0);
}

void PulseWaveOut::DropStream() {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  if (watch_ != nullptr) api->time_free(watch_);
  watch_ = nullptr;
  if (pump_ != nullptr) api->defer_free(pump_);
  pump_ = nullptr;
  if (probe_ != nullptr) {
    pa_operation_cancel(probe_);
    pa_operation_unref(probe_);
    probe_ = nullptr;
  }
  if (stream_ == nullptr) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_set_underflow_callback(stream_, nullptr, nullptr);
  if (pa_stream_get_state(stream_) == PA_STREAM_READY || pa_stream_get_state(stream_) == PA_STREAM_CREATING)
    pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
  handle_ = 0;
}

MMRESULT PulseWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  pa_threaded_mainloop_lock(loop_);
  const MMRESULT r = PrepareWaveHeader(header, size);
  pa_threaded_mainloop_unlock(loop_);
  return r;
}

MMRESULT PulseWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  pa_threaded_mainloop_lock(loop_);
  const MMRESULT r = queue_.Append(header);
  // The server asked for more than the queue held: give it the rest on
  // libpulse's thread, once for the whole batch of writes. Known from its
  // requests, so a write makes no library call of its own.
  if (r == MMSYSERR_NOERROR && hungry_ && !lost_ && pump_ != nullptr) {
    hungry_ = false;
    pa_threaded_mainloop_get_api(loop_)->defer_enable(pump_, 1);
  }
  pa_threaded_mainloop_unlock(loop_);
  return r;
}

MMRESULT PulseWaveOut::waveOutReset(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  pa_threaded_mainloop_lock(loop_);
  ReturnAllNow();
  // What the server still holds is dropped: silence follows at once.
  if (stream_ != nullptr && !lost_ && pa_stream_get_state(stream_) == PA_STREAM_READY) {
    if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
    flushed_ = true;
    clock_.Dropped();  // what was dropped is not ahead of what comes next
  }
  pa_threaded_mainloop_unlock(loop_);
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutClose(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  pa_threaded_mainloop_lock(loop_);
  if (!queue_.Empty()) {
    pa_threaded_mainloop_unlock(loop_);
    return WAVERR_STILLPLAYING;
  }
  const HWND window = window_;
  DropStream();
  pa_threaded_mainloop_unlock(loop_);
  handles_.Close();
  poster_.PostMessage(window, MM_WOM_CLOSE, device, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT PulseWaveOut::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // Any handle this device gave out will do, closed ones included: nothing
  // but the header's own flag is released.
  if (!handles_.IsIssued(device)) return MMSYSERR_INVALHANDLE;
  pa_threaded_mainloop_lock(loop_);
  const MMRESULT r = UnprepareWaveHeader(header, size);
  pa_threaded_mainloop_unlock(loop_);
  return r;
}

}  // namespace sonvex
