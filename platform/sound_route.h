// Which ALSA device the tone goes to, and the words for why it could not start.
#pragma once

#include <string>

namespace sonvex {

// The ALSA `type` of the device "default" ("pulse", "pipewire", "hw", ...),
// empty if ALSA's configuration does not say. May wait on a sound server
// (ALSA's pulse hook asks whether one runs): call it off the window's thread.
std::string AlsaDefaultType();

// Whether ALSA defines a device of this name at all (installed plugins).
bool AlsaDefines(const std::string& pcmName);

// Whether a sound server listens on its socket: PipeWire's ($PIPEWIRE_REMOTE
// under $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR) or PulseAudio's
// ($PULSE_SERVER, or pulse/native under $PULSE_RUNTIME_PATH or
// $XDG_RUNTIME_DIR). Never waits: a socket connect is answered by the kernel.
enum class ServerSocket { Listening, NoneListening, Unknown };
ServerSocket ProbeServerSockets();
// The same for the pulse protocol alone (PulseAudio, or PipeWire's pulse server).
ServerSocket ProbePulseSockets();

// The detail of the "Error opening waveform audio device!" box, by case,
// and of the box for a stream lost while playing (ServerGone).
enum class OpenFailure { NoServer, ServerNotAnswering, NoDevice, DeviceBusy, ServerGone, Other };
std::string OpenFailureText(OpenFailure failure, const std::string& soundSystemWords = {});

}  // namespace sonvex
