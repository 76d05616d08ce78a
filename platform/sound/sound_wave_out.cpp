#include "platform/sound/sound_wave_out.h"

#include "platform/sound/sound_route.h"

namespace sonvex {

MMRESULT SoundWaveOut::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                   HWND callbackWindow, std::uintptr_t instance, std::uint32_t flags) {
  // PipeWire first where its socket listens. It answers in one round trip
  // whether it plays sound at all; only where it does not (another server
  // plays, or it is gone) is the pulse route tried, so the window waits for
  // one server's bound at most.
  if (native_ != nullptr && ProbePipeWireSocket() != ServerSocket::NoneListening) {
    chosen_ = native_;
    const MMRESULT r = native_->waveOutOpen(device, deviceId, format, callbackWindow, instance, flags);
    const PipeWireWaveOut::Server s = native_->ServerState();
    if (r == MMSYSERR_NOERROR || (s != PipeWireWaveOut::Server::NoSink && s != PipeWireWaveOut::Server::Failed)) {
      lastOpenError_ = r == MMSYSERR_NOERROR ? std::string() : native_->LastOpenError();
      return r;
    }
  }
  // A pulse server that is up, or whose socket is there (stopped, starting),
  // is the one to use and to report on; with none at all, ALSA itself.
  const bool serverThere =
      server_.ServerState() == PulseWaveOut::Server::Ready || ProbePulseSockets() != ServerSocket::NoneListening;
  chosen_ = serverThere || plain_ == nullptr ? static_cast<WaveOut*>(&server_) : plain_;
  const MMRESULT r = chosen_->waveOutOpen(device, deviceId, format, callbackWindow, instance, flags);
  lastOpenError_ = r == MMSYSERR_NOERROR ? std::string() : chosen_->LastOpenError();
  // No server, and ALSA has no output of its own: the server is what is missing.
  if (r != MMSYSERR_NOERROR && chosen_ == plain_ && lastOpenError_ == OpenFailureText(OpenFailure::NoDevice))
    lastOpenError_ = OpenFailureText(OpenFailure::NoServer) + " (ALSA itself found no output device either.)";
  return r;
}

}  // namespace sonvex
