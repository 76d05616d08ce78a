// Whether a sound server listens, and the words for why the sound could not start.
#pragma once

#include <string>

namespace sonvex {

// Whether a sound server listens on its socket: PipeWire's ($PIPEWIRE_REMOTE
// under $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR) or PulseAudio's
// ($PULSE_SERVER, or pulse/native under $PULSE_RUNTIME_PATH or
// $XDG_RUNTIME_DIR). Never waits: a socket connect is answered by the kernel.
enum class ServerSocket { Listening, NoneListening, Unknown };
ServerSocket ProbeServerSockets();
// The same for the pulse protocol alone (PulseAudio, or PipeWire's pulse server).
ServerSocket ProbePulseSockets();
// The same for PipeWire's own socket alone.
ServerSocket ProbePipeWireSocket();

// The detail of the "Error opening waveform audio device!" box, by case,
// and of the box for a stream lost while playing (ServerGone).
enum class OpenFailure { NoServer, ServerNotAnswering, NoDevice, DeviceBusy, ServerGone, Other };
std::string OpenFailureText(OpenFailure failure, const std::string& soundSystemWords = {});

}  // namespace sonvex
