// What every wave-out device checks alike: the arguments of an open, and a
// header's preparation. Devices call these under their queue's lock where
// the header may be in the queue.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace sonvex {

// The one rate every wave-out device plays, in frames per second.
inline constexpr std::uint32_t kDeviceRate = 22050;

// MMSYSERR_NOERROR when a device can serve an open with these arguments (the
// default device, window notification, 16-bit PCM, one channel, 22050
// samples per second); otherwise the code, with `words` saying why.
MMRESULT CheckOpenArguments(const HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format, std::uint32_t flags,
                            std::string& words);

// A refused open: no handle, and the words kept for LastOpenError.
MMRESULT RefuseOpen(HWAVEOUT* device, MMRESULT result, std::string words, std::string& lastOpenError);

// Marks a header prepared, or says why it cannot be.
MMRESULT PrepareWaveHeader(WAVEHDR* header, UINT size);
// Releases a header's preparation, unless it is still queued.
MMRESULT UnprepareWaveHeader(WAVEHDR* header, UINT size);

}  // namespace sonvex
