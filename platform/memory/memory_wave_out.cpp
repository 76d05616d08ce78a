/*
 * Simulates a wave-out device whose playback moves only when told to. Written headers wait in a
 * queue, oldest first, until a return, a reset or a lost stream takes them off and posts
 * MM_WOM_DONE to the window given at open. The queue holds the caller's own headers, so these must
 * live until they come back.
 */
#include "platform/memory/memory_wave_out.h"

#include <algorithm>

namespace sonvex {

MMRESULT MemoryWaveOut::Record(const char* name, HWAVEOUT device, WAVEHDR* header, MMRESULT result) {
  calls.push_back(Call{name, device, header, result});
  return result;
}

int MemoryWaveOut::CountCalls(const std::string& name) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; }));
}

MMRESULT MemoryWaveOut::waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX* format, HWND callbackWindow,
                                    std::uintptr_t, std::uint32_t flags) {
  // Kept for failed opens too, so a test can see what was asked for; format must not be null.
  lastFormat = *format;
  lastWindow = callbackWindow;
  if (failOpen != MMSYSERR_NOERROR || open_ != 0 || flags != CALLBACK_WINDOW) {
    lastOpenError_ = failReason;
    return Record("open", 0, nullptr, failOpen != MMSYSERR_NOERROR ? failOpen : MMSYSERR_ERROR);
  }
  lastOpenError_.clear();
  open_ = next_++;
  window_ = callbackWindow;
  *device = open_;
  poster_.PostMessage(window_, MM_WOM_OPEN, open_, 0);
  return Record("open", open_, nullptr, MMSYSERR_NOERROR);
}

MMRESULT MemoryWaveOut::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT size) {
  // While closed, open_ is 0, so the second test keeps a zero handle from matching.
  if (device != open_ || open_ == 0) return Record("prepare", device, header, MMSYSERR_INVALHANDLE);
  if (size != WAVEHDR_SIZE) return Record("prepare", device, header, MMSYSERR_INVALPARAM);
  header->dwFlags |= WHDR_PREPARED;
  return Record("prepare", device, header, MMSYSERR_NOERROR);
}

MMRESULT MemoryWaveOut::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT) {
  if (device != open_ || open_ == 0) return Record("write", device, header, MMSYSERR_INVALHANDLE);
  if (!(header->dwFlags & WHDR_PREPARED)) return Record("write", device, header, WAVERR_UNPREPARED);
  header->dwFlags = (header->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  queue_.push_back(header);
  // The samples are copied because the caller may refill the buffer once it comes back.
  written.emplace_back(header->lpData, header->lpData + header->dwBufferLength);
  return Record("write", device, header, MMSYSERR_NOERROR);
}

void MemoryWaveOut::Return(WAVEHDR* header, bool timed, Nanoseconds at) {
  // The flags change before the post, so whoever handles the message finds the header already
  // done.
  header->dwFlags = (header->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
  if (timed)
    poster_.PostMessageAt(window_, MM_WOM_DONE, open_, reinterpret_cast<LPARAM>(header), at);
  else
    poster_.PostMessage(window_, MM_WOM_DONE, open_, reinterpret_cast<LPARAM>(header));
}

int MemoryWaveOut::ReturnBuffersAt(int n, Nanoseconds firstFinished, Nanoseconds spacing) {
  int done = 0;
  while (done < n && !queue_.empty()) {
    // With firstFinished 1000 and spacing 500, the third buffer carries 2000.
    Return(queue_.front(), true, firstFinished + done * spacing);
    queue_.pop_front();
    ++done;
  }
  return done;
}

int MemoryWaveOut::ReturnBuffers(int n) {
  int done = 0;
  while (done < n && !queue_.empty()) {
    Return(queue_.front());
    queue_.pop_front();
    ++done;
  }
  return done;
}

void MemoryWaveOut::LoseStream(std::string reason) {
  if (open_ == 0) return;
  lastLostError_ = std::move(reason);
  // Buffers go back first, so MM_WOM_LOST is posted after their MM_WOM_DONE. The handle stays open
  // and still needs a close.
  ReturnBuffers(static_cast<int>(queue_.size()));
  poster_.PostMessage(window_, MM_WOM_LOST, open_, 0);
}

MMRESULT MemoryWaveOut::waveOutReset(HWAVEOUT device) {
  if (device != open_ || open_ == 0) return Record("reset", device, nullptr, MMSYSERR_INVALHANDLE);
  // With 3 buffers queued and a limit of 1, two stay behind, and a close then gets
  // WAVERR_STILLPLAYING.
  ReturnBuffers(resetReturnsAtMost < 0 ? static_cast<int>(queue_.size()) : resetReturnsAtMost);
  return Record("reset", device, nullptr, MMSYSERR_NOERROR);
}

MMRESULT MemoryWaveOut::waveOutClose(HWAVEOUT device) {
  if (device != open_ || open_ == 0) return Record("close", device, nullptr, MMSYSERR_INVALHANDLE);
  if (!queue_.empty()) return Record("close", device, nullptr, WAVERR_STILLPLAYING);
  open_ = 0;
  // open_ is already 0 here, so the message takes the handle from the argument.
  poster_.PostMessage(window_, MM_WOM_CLOSE, device, 0);
  return Record("close", device, nullptr, MMSYSERR_NOERROR);
}

MMRESULT MemoryWaveOut::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  // The handle is not checked, so headers can be unprepared after the close.
  if (header->dwFlags & WHDR_INQUEUE) return Record("unprepare", device, header, WAVERR_STILLPLAYING);
  header->dwFlags &= ~WHDR_PREPARED;
  return Record("unprepare", device, header, MMSYSERR_NOERROR);
}

}  // namespace sonvex
