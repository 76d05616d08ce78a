#include "platform/sound/alsa_wave_out.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>

#include "platform/posix/process_signals.h"
#include "platform/sound/sound_route.h"
#include "platform/sound/wave_checks.h"

namespace sonvex {
namespace {

constexpr unsigned kRate = kDeviceRate;
// Writes per wake-up at most, so that a device that takes everything at once
// still lets a reset or close through.
constexpr int kRounds = 8;
// Nanoseconds per second, less a margin of 0.1 %.
constexpr Nanoseconds kChainNumerator = 999000000;

void DropAlsaWords(const char*, int, const char*, int, const char*, ...) {}

// ALSA prints its errors on standard error unless told otherwise; its result
// codes say the same to us.
void QuietAlsa() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&DropAlsaWords); });
}

std::string Words(int error, const std::string& pcmName) {
  return std::string(snd_strerror(error)) + " on ALSA device \"" + pcmName + "\"";
}

OpenFailure FailureOf(int error) {
  switch (-error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return OpenFailure::NoDevice;
    case EBUSY:
      return OpenFailure::DeviceBusy;
    default:
      return OpenFailure::Other;
  }
}

// Errors after which the same device may play on.
bool Recoverable(int error) { return error == -EPIPE || error == -ESTRPIPE || error == -EINTR; }

}  // namespace

struct AlsaWaveOut::OpenRequest {
  std::mutex lock;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;  // the window gave up waiting: the thread closes what it opened
  MMRESULT code = MMSYSERR_NOERROR;
  std::string words;
};

AlsaWaveOut::AlsaWaveOut(MessagePoster& poster, std::string pcmName, Sizes sizes)
    : poster_(poster), pcmName_(std::move(pcmName)), sizes_(sizes) {
  QuietAlsa();
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
}

AlsaWaveOut::~AlsaWaveOut() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stop_ = true;
  }
  Wake();
  thread_.join();
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string AlsaWaveOut::LastLostError() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lostError_;
}

void AlsaWaveOut::Wake() {
  const std::uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is already far from zero: the thread wakes anyway.
  }
}

void AlsaWaveOut::Post(UINT msg, WAVEHDR* header) {
  poster_.PostMessage(window_, msg, handle_, reinterpret_cast<LPARAM>(header));
}

void AlsaWaveOut::ReturnQueued() {
  queue_.TakeAll([&](WAVEHDR* header) { Post(MM_WOM_DONE, header); });
  // Returns already posted for moments still to come are due now: silence
  // follows at once, and they must not wait behind it.
  poster_.ReleaseTimed(window_);
}

MMRESULT AlsaWaveOut::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                  HWND callbackWindow, std::uintptr_t, std::uint32_t flags) {
  if (const MMRESULT refused = handles_.CheckOpen(device, deviceId, format, flags); refused != MMSYSERR_NOERROR)
    return refused;

  auto request = std::make_shared<OpenRequest>();
  const HWAVEOUT handle = handles_.Upcoming();
  {
    std::lock_guard<std::mutex> guard(lock_);
    commands_.push_back(Command{Command::Open, request, callbackWindow, handle});
  }
  Wake();
  {
    std::unique_lock<std::mutex> guard(request->lock);
    if (!request->done.wait_for(guard, kOpenWait, [&] { return request->finished; })) {
      request->abandoned = true;
      return handles_.Refuse(device, MMSYSERR_ERROR,
                             OpenFailureText(OpenFailure::Other, "the ALSA device \"" + pcmName_ +
                                                                     "\" did not get ready within 250 ms"));
    }
    if (request->code != MMSYSERR_NOERROR) return handles_.Refuse(device, request->code, request->words);
  }
  handles_.Issue(device);
  poster_.PostMessage(callbackWindow, MM_WOM_OPEN, handle, 0);
  return MMSYSERR_NOERROR;
}

MMRESULT AlsaWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(lock_);
  return PrepareWaveHeader(header, size);
}

MMRESULT AlsaWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT size) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  if (header == nullptr || size != WAVEHDR_SIZE) return MMSYSERR_INVALPARAM;
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const MMRESULT result = queue_.Append(header);
    if (result != MMSYSERR_NOERROR) return result;
    // While the device takes more, the thread comes for it on its own.
    wake = starving_ && !lost_;
    if (wake) starving_ = false;
  }
  if (wake) Wake();
  return MMSYSERR_NOERROR;
}

MMRESULT AlsaWaveOut::waveOutReset(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ReturnQueued();
    if (!lost_) commands_.push_back(Command{Command::Drop, nullptr, 0, device});
  }
  Wake();
  return MMSYSERR_NOERROR;
}

MMRESULT AlsaWaveOut::waveOutClose(HWAVEOUT device) {
  if (!handles_.IsOpen(device)) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!queue_.Empty()) return WAVERR_STILLPLAYING;
    commands_.push_back(Command{Command::Close, nullptr, window_, device});
  }
  handles_.Close();
  Wake();
  return MMSYSERR_NOERROR;
}

MMRESULT AlsaWaveOut::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // Any handle this device gave out will do, closed ones included: nothing
  // but the header's own flag is released.
  if (!handles_.IsIssued(device)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> guard(lock_);
  return UnprepareWaveHeader(header, size);
}

// The thread.

void AlsaWaveOut::Run() {
  KeepSignalsOffThisThread();
  threadId_.store(static_cast<pid_t>(syscall(SYS_gettid)), std::memory_order_relaxed);
  for (;;) {
    std::deque<Command> commands;
    bool stop = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      commands.swap(commands_);
      stop = stop_;
    }
    for (const Command& command : commands) {
      switch (command.kind) {
        case Command::Open:
          OpenOnThread(command);
          break;
        case Command::Drop:
          Drop();
          break;
        case Command::Close:
          CloseDevice();
          poster_.PostMessage(command.window, MM_WOM_CLOSE, command.handle, 0);
          break;
      }
    }
    if (stop) break;
    Pump();
    Wait();
  }
  CloseDevice();
}

void AlsaWaveOut::OpenOnThread(const Command& command) {
  CloseDevice();  // a device left by an abandoned open
  const int error = SetUp();
  std::lock_guard<std::mutex> request(command.open->lock);
  if (command.open->abandoned) {
    CloseDevice();
    return;
  }
  if (error < 0) {
    CloseDevice();
    command.open->code = MMSYSERR_ERROR;
    command.open->words = OpenFailureText(FailureOf(error), Words(error, pcmName_));
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    window_ = command.window;
    handle_ = command.handle;
    lost_ = false;
    lostError_.clear();
    starving_ = false;
  }
  command.open->finished = true;
  command.open->done.notify_all();
}

// Opens and sets up the device; negative: ALSA's error.
int AlsaWaveOut::SetUp() {
  snd_pcm_t* pcm = nullptr;
  int error = snd_pcm_open(&pcm, pcmName_.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
  if (error < 0) return error;
  pcm_ = pcm;
  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  snd_pcm_uframes_t buffer = sizes_.bufferFrames;
  snd_pcm_uframes_t period = sizes_.periodFrames;
  if ((error = snd_pcm_hw_params_any(pcm, hw)) < 0 ||
      (error = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (error = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0 ||
      (error = snd_pcm_hw_params_set_channels(pcm, hw, 1)) < 0 ||
      (error = snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0)) < 0 ||
      (error = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
      (error = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0 ||
      (error = snd_pcm_hw_params(pcm, hw)) < 0)
    return error;
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  // The thread starts the device itself once it has written what there is,
  // or the device starts on its own when full.
  if ((error = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (error = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer)) < 0 ||
      (error = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 || (error = snd_pcm_sw_params(pcm, sw)) < 0 ||
      (error = snd_pcm_prepare(pcm)) < 0)
    return error;
  const int descriptors = snd_pcm_poll_descriptors_count(pcm);
  if (descriptors < 0) return descriptors;
  pollFds_.assign(static_cast<std::size_t>(descriptors) + 1, pollfd{});
  staged_.assign(buffer, 0);
  stagedFrom_ = stagedTo_ = 0;
  lastMoment_ = 0;
  lastMomentFrame_ = writtenFrames_ = 0;
  waitingOnDevice_ = false;
  idleRounds_ = 0;
  bufferFrames_.store(static_cast<unsigned>(buffer), std::memory_order_relaxed);
  periodFrames_.store(static_cast<unsigned>(period), std::memory_order_relaxed);
  return 0;
}

void AlsaWaveOut::CloseDevice() {
  if (pcm_ == nullptr) return;
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
  stagedFrom_ = stagedTo_ = 0;
  waitingOnDevice_ = false;
}

// Silence at once: what the device holds goes, and it is ready for the next write.
void AlsaWaveOut::Drop() {
  stagedFrom_ = stagedTo_ = 0;
  waitingOnDevice_ = false;
  lastMoment_ = 0;  // what comes next follows silence, not the sound dropped
  lastMomentFrame_ = writtenFrames_;
  if (pcm_ == nullptr) return;
  int error = snd_pcm_drop(pcm_);
  if (error >= 0) error = snd_pcm_prepare(pcm_);
  if (error < 0) Lose(Words(error, pcmName_));
}

// After an underrun or a suspend: playable again, or the error that it is not.
bool AlsaWaveOut::Recover(int error) {
  if (error == -EPIPE) underruns_.fetch_add(1, std::memory_order_relaxed);
  if (error == -ESTRPIPE) {
    for (int i = 0; i < 10 && (error = snd_pcm_resume(pcm_)) == -EAGAIN; ++i) usleep(1000);
    if (error >= 0) return true;
  }
  error = snd_pcm_prepare(pcm_);
  if (error >= 0) return true;
  Lose(Words(error, pcmName_));
  return false;
}

void AlsaWaveOut::Pump() {
  const bool wasWaiting = waitingOnDevice_;
  waitingOnDevice_ = false;
  more_ = false;
  if (pcm_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (lost_) return;
  }
  bool progressed = false;
  int round = 0;
  for (; round < kRounds; ++round) {
    if (stagedFrom_ == stagedTo_) {
      snd_pcm_sframes_t avail = 0;
      snd_pcm_sframes_t delay = 0;
      const int error = snd_pcm_avail_delay(pcm_, &avail, &delay);
      if (error < 0) {
        if (Recoverable(error) && Recover(error)) continue;
        if (!Recoverable(error)) Lose(Words(error, pcmName_));
        return;
      }
      if (avail <= 0) {
        std::lock_guard<std::mutex> guard(lock_);
        waitingOnDevice_ = !queue_.Empty();
        starving_ = !waitingOnDevice_;
        break;
      }
      // Frame k of this write is heard (delay + k) frames from now.
      const Nanoseconds now = MonotonicNow();
      const auto room = static_cast<std::uint32_t>(std::min<snd_pcm_sframes_t>(avail, staged_.size()));
      std::uint32_t taken = 0;
      bool commanded = false;
      {
        std::lock_guard<std::mutex> guard(lock_);
        // A reset or close waits for no more rounds: what the window writes
        // after a reset must not be taken before the drop, which would lose it.
        commanded = !commands_.empty();
        if (!commanded) {
          taken = queue_.Take(staged_.data(), room, [&](WAVEHDR* header, std::uint32_t end) {
            Nanoseconds moment = now + (static_cast<Nanoseconds>(std::max<snd_pcm_sframes_t>(delay, 0)) + end) *
                                           1000000000 / kRate;
            // A sample is not heard before the one ahead of it: a device that
            // takes everything at once (ALSA's null) still gives moments that
            // follow the sound. The margin keeps a device whose clock runs a
            // little fast from being held back.
            const std::uint64_t frame = writtenFrames_ + end;
            if (lastMoment_ != 0)
              moment = std::max(moment, lastMoment_ + static_cast<Nanoseconds>(frame - lastMomentFrame_) *
                                                          kChainNumerator / kRate);
            lastMoment_ = moment;
            lastMomentFrame_ = frame;
            const LPARAM lParam = reinterpret_cast<LPARAM>(header);
            poster_.PostMessageAt(window_, MM_WOM_DONE, handle_, lParam, moment);
          });
          if (taken == 0) starving_ = true;
        }
      }
      if (commanded) {
        more_ = true;
        return;
      }
      if (taken == 0) {
        // All there is has been written: play it, though the device is not full.
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && delay > 0) {
          const int started = snd_pcm_start(pcm_);
          if (started < 0 && !(Recoverable(started) && Recover(started))) {
            if (!Recoverable(started)) Lose(Words(started, pcmName_));
            return;
          }
        }
        break;
      }
      stagedFrom_ = 0;
      stagedTo_ = taken;
      writtenFrames_ += taken;
    }
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm_, staged_.data() + stagedFrom_, stagedTo_ - stagedFrom_);
    if (written == -EAGAIN) {
      waitingOnDevice_ = true;
      break;
    }
    if (written < 0) {
      const int error = static_cast<int>(written);
      if (Recoverable(error) && Recover(error)) continue;
      if (!Recoverable(error)) Lose(Words(error, pcmName_));
      return;
    }
    stagedFrom_ += static_cast<std::size_t>(written);
    if (written > 0) progressed = true;
  }
  // Rounds used up with the device still taking: look again straight after the commands.
  more_ = round == kRounds && progressed;
  if (progressed) {
    lastProgress_ = Clock::now();
    idleRounds_ = 0;
  } else if (stagedFrom_ != stagedTo_) {
    waitingOnDevice_ = true;
  }
  // The stall is counted from when the device first kept the thread waiting.
  if (waitingOnDevice_ && !progressed && !wasWaiting) lastProgress_ = Clock::now();
}

void AlsaWaveOut::Wait() {
  pollFds_[0] = pollfd{wakeFd_, POLLIN, 0};
  nfds_t count = 1;
  int timeoutMs = more_ ? 0 : -1;
  const bool onDevice = pcm_ != nullptr && waitingOnDevice_ && !more_;
  if (onDevice) {
    const int more = snd_pcm_poll_descriptors(pcm_, pollFds_.data() + 1, static_cast<unsigned>(pollFds_.size() - 1));
    if (more < 0) {
      Lose(Words(more, pcmName_));
      return;
    }
    count += static_cast<nfds_t>(more);
    const auto left = lastProgress_ + kStallLimit - Clock::now();
    timeoutMs = static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
  }
  const Clock::time_point before = Clock::now();
  const int ready = poll(pollFds_.data(), count, timeoutMs);
  wakeups_.fetch_add(1, std::memory_order_relaxed);
  if (ready < 0 && errno != EINTR) {
    const int error = errno;
    if (onDevice) {
      Lose(std::string("waiting for it failed: ") + std::strerror(error) + " on ALSA device \"" + pcmName_ + "\"");
      return;
    }
    const timespec nap{0, 20000000L};  // not in a tight loop, whatever poll's trouble
    nanosleep(&nap, nullptr);
    return;
  }
  if (ready > 0 && (pollFds_[0].revents & POLLIN)) {
    std::uint64_t value = 0;
    if (read(wakeFd_, &value, sizeof value) < 0) {
      // Another read took it: nothing to clear.
    }
    idleRounds_ = 0;
    return;
  }
  if (!onDevice) return;
  if (Clock::now() - lastProgress_ >= kStallLimit) {
    Lose("it took no sound for " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kStallLimit).count()) +
         " ms on ALSA device \"" + pcmName_ + "\"");
    return;
  }
  if (ready <= 0) return;
  unsigned short revents = 0;
  const int error =
      snd_pcm_poll_descriptors_revents(pcm_, pollFds_.data() + 1, static_cast<unsigned>(count - 1), &revents);
  if (error < 0) {
    Lose(Words(error, pcmName_));
    return;
  }
  // A descriptor that is ready at once while the device takes nothing would
  // bring the thread straight back: it waits a period before looking again.
  if (Clock::now() - before < std::chrono::milliseconds(1) && ++idleRounds_ >= 2) {
    const long ns = static_cast<long>(PeriodFrames()) * 1000000000L / kRate;
    const timespec nap{0, std::min(ns, 20000000L)};
    nanosleep(&nap, nullptr);
  }
}

// The device is gone for good: every queued buffer returns once, then
// MM_WOM_LOST; later writes stay queued until the reset or close.
void AlsaWaveOut::Lose(const std::string& words) {
  lostStreams_.fetch_add(1, std::memory_order_relaxed);
  if (pcm_ != nullptr) {
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
  }
  stagedFrom_ = stagedTo_ = 0;
  waitingOnDevice_ = false;
  std::lock_guard<std::mutex> guard(lock_);
  lost_ = true;
  starving_ = false;
  lostError_ = "The sound device went away (" + words +
               "). Check that it is connected and switched on, or choose another output in the sound "
               "settings, then press Turn On again.";
  ReturnQueued();
  poster_.PostMessage(window_, MM_WOM_LOST, handle_, 0);
}

}  // namespace sonvex
