// The threads of the sound stack: keeping their words off standard error, and
// ending a PortAudio stream thread that runs away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace sonvex {

// Marks the calling thread as one of the sound stack's (the PortAudio worker,
// a stream's callback thread): what it writes to stderr through stdio is dropped.
void MarkSoundThread();

// Once per process: ALSA's error printer is replaced by one that drops the
// words, and stderr becomes a stream that drops what marked threads write.
// PortAudio prints its internal failures there, and its own printer cannot be
// replaced from outside the library as Debian builds it. PortAudio's result
// codes still say what went wrong; other threads' output passes unchanged.
void QuietSoundStack();

// CPU time the kernel thread `tid` of this process has used; empty once it is gone.
std::optional<std::chrono::nanoseconds> ThreadCpuTime(pid_t tid);

// Ends PortAudio's stream thread `tid`, which spins in a loop of its own that
// no abort reaches (PortAudio 19.6 on ALSA, after a sound server died under
// PipeWire's ALSA plugin). It is ended only at a moment it runs PortAudio's
// own code, where it holds no lock, as if cancelled there; PortAudio's exit
// handler then stops its ALSA handles and an abort of the stream can finish.
// True once the thread is gone, false if that moment did not come in `within`.
bool StopRunawayThread(pid_t tid, std::chrono::milliseconds within);

}  // namespace sonvex
