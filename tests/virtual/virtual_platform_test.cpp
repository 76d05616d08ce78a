// The virtual-time binding: when the device's buffers come back, when timers
// tick, and the order of what falls due at one moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/virtual/virtual_dialog.h"
#include "platform/virtual/virtual_wave_out.h"

namespace sonvex {
namespace {

constexpr Nanoseconds ms = 1000000;

// Four buffers of 64 frames.
struct Buffers {
  // A frame of 16-bit mono is 2 bytes, so 128 bytes hold 64 frames. The headers point straight
  // into this array, so a Buffers must stay where it is while the device holds them.
  std::uint8_t data[4][128] = {};
  WAVEHDR headers[4] = {};
  void Prepare(WaveOut& w, HWAVEOUT h) {
    for (int i = 0; i < 4; ++i) {
      headers[i].lpData = data[i];
      headers[i].dwBufferLength = 128;
      w.waveOutPrepareHeader(h, &headers[i], WAVEHDR_SIZE);
    }
  }
};


// A window whose handler writes down what it is sent, and when, over a
// device whose writes are written down with the frame each starts at.
struct Recorder {
  VirtualDialog dialog;
  // Built from dialog, so dialog has to be declared before it.
  VirtualWaveOut waveOut{dialog};
  HWND window = 0;
  struct Seen {
    UINT msg;
    WPARAM wParam;
    Nanoseconds at;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Runs inside the handler, after the message is recorded, so whatever a test does here happens
  // at the very moment of that message.
  std::function<void(UINT, WPARAM, LPARAM)> also;
  Buffers b;
  std::vector<std::int64_t> firstFrames;

  // Both callbacks capture this, so a Recorder must not be copied or moved once built.
  Recorder() {
    window = dialog.CreateDialogWindow(DialogTemplate{0, 0, 0, 100, 50, "", "", 8, {}});
    dialog.AttachHandler(window, [this](HWND, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      seen.push_back({msg, wp, dialog.Now()});
      if (also) also(msg, wp, lp);
      return 0;
    });
    dialog.AttachDevice(&waveOut);
    waveOut.onWrite = [this](const WAVEHDR&, std::int64_t first) { firstFrames.push_back(first); };
  }
  // The open message is only posted here; it reaches the handler with DispatchPosted or the next
  // Step.
  HWAVEOUT Open() {
    WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOut.waveOutOpen(&h, WAVE_MAPPER, &f, window, 0, CALLBACK_WINDOW), MMSYSERR_NOERROR);
    return h;
  }
  HWAVEOUT OpenWithBuffers() {
    const HWAVEOUT h = Open();
    b.Prepare(waveOut, h);
    return h;
  }
};

TEST(VirtualWaveOut, TheKthBufferInPlayOrderComesBackAtKPlusOneTimes64Frames) {
  Recorder r;
  const HWAVEOUT h = r.OpenWithBuffers();
  r.dialog.DispatchPosted();  // MM_WOM_OPEN
  // Each returned buffer goes straight back in, as the stream does.
  r.also = [&](UINT msg, WPARAM, LPARAM lp) {
    if (msg == MM_WOM_DONE) r.waveOut.waveOutWrite(h, reinterpret_cast<WAVEHDR*>(lp), WAVEHDR_SIZE);
  };
  // All four are queued before time moves, so they play back to back from frame 0, and each
  // rewrite joins a queue that still holds three.
  for (WAVEHDR& hdr : r.b.headers) r.waveOut.waveOutWrite(h, &hdr, WAVEHDR_SIZE);
  std::vector<Nanoseconds> returns;
  // 441 is the first count of 64-frame buffers that ends on a whole nanosecond; all the earlier
  // ends are rounded up.
  for (int k = 0; k < 441; ++k) {
    ASSERT_TRUE(r.dialog.Step());
    ASSERT_EQ(r.seen.back().msg, MM_WOM_DONE);
    returns.push_back(r.seen.back().at);
  }
  // (k + 1) x 64 / 22050 s, up to the next whole nanosecond.
  EXPECT_EQ(returns[0], 2902495);
  // Twice the first value would be 5804990. One less shows that each moment is worked out from the
  // total frame count, so rounding does not add up.
  EXPECT_EQ(returns[1], 5804989);
  EXPECT_EQ(returns[440], 1280 * ms);  // exactly: 441 x 64 frames is 1.28 s
  for (std::size_t k = 0; k < r.firstFrames.size(); ++k) EXPECT_EQ(r.firstFrames[k], 64 * static_cast<std::int64_t>(k));
}

TEST(VirtualDialog, AtOneMomentTheDeviceComesFirstThenTimer0ThenTimer1) {
  Recorder r;
  const HWAVEOUT h = r.Open();
  r.dialog.DispatchPosted();
  // 441 buffers of 64 frames end at exactly 1280 ms, when both timers tick.
  std::vector<std::uint8_t> big(441 * 128);
  WAVEHDR hdr{big.data(), static_cast<std::uint32_t>(big.size()), 0, 0, 0, 1, nullptr, 0};
  r.waveOut.waveOutPrepareHeader(h, &hdr, WAVEHDR_SIZE);
  // Timer 1 is set before timer 0, so the order expected at 1280 ms cannot come from the order of
  // setting.
  r.dialog.SetTimer(r.window, 1, 640);
  r.dialog.SetTimer(r.window, 0, 1280);
  r.waveOut.waveOutWrite(h, &hdr, WAVEHDR_SIZE);
  // Drops the open message, leaving just what the four steps send: one message at 640 ms and three
  // at 1280 ms.
  r.seen.clear();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.dialog.Step());
  EXPECT_EQ(r.seen, (std::vector<Recorder::Seen>{{WM_TIMER, 1, 640 * ms},
                                                 {MM_WOM_DONE, h, 1280 * ms},
                                                 {WM_TIMER, 0, 1280 * ms},
                                                 {WM_TIMER, 1, 1280 * ms}}));
}

// At 1000 ms timer 0 and the tenth tick of timer 1 fall due together. Timer 0 is handled first,
// and its restart of timer 1 replaces the waiting tick with one 100 ms later.
TEST(VirtualDialog, SettingATimerAgainCancelsItsTickNotYetHandled) {
  Recorder r;
  r.dialog.SetTimer(r.window, 0, 1000);
  r.dialog.SetTimer(r.window, 1, 100);
  // Timer 0 restarts timer 1, as the interval tick does.
  r.also = [&](UINT msg, WPARAM wp, LPARAM) {
    if (msg == WM_TIMER && wp == 0) r.dialog.SetTimer(r.window, 1, 100);
  };
  std::vector<Nanoseconds> ticks1;
  while (r.dialog.Now() < 1300 * ms) {
    ASSERT_TRUE(r.dialog.Step());
    // No device is open here, so a wParam of 1 can only be timer 1.
    if (r.seen.back().wParam == 1) ticks1.push_back(r.seen.back().at / ms);
  }
  // The tick of timer 1 due at 1000 ms is never sent; the next is 1100.
  EXPECT_EQ(ticks1, (std::vector<Nanoseconds>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1100, 1200, 1300}));
}

TEST(VirtualDialog, PeriodsAreClampedAsTheWindowLayerClampsThem) {
  Recorder r;
  r.dialog.SetTimer(r.window, 1, 0);
  EXPECT_EQ(r.dialog.TimerPeriod(r.window, 1), 10u);
  ASSERT_TRUE(r.dialog.Step());
  ASSERT_TRUE(r.dialog.Step());
  EXPECT_EQ(r.seen.back().at, 20 * ms);
  // As an unsigned value -20 is far above the maximum, so it is clamped down to it rather than up
  // to 10. The same id replaces the 10 ms timer, which is why one KillTimer leaves nothing to wait
  // for.
  r.dialog.SetTimer(r.window, 1, static_cast<UINT>(-20));
  EXPECT_EQ(r.dialog.TimerPeriod(r.window, 1), USER_TIMER_MAXIMUM);
  EXPECT_TRUE(r.dialog.KillTimer(r.window, 1));
  EXPECT_FALSE(r.dialog.Step());  // nothing will fall due any more
}

TEST(VirtualWaveOut, ResetReturnsEveryQueuedBufferNowAndCloseWaitsForThem) {
  Recorder r;
  const HWAVEOUT h = r.OpenWithBuffers();
  for (WAVEHDR& hdr : r.b.headers) r.waveOut.waveOutWrite(h, &hdr, WAVEHDR_SIZE);
  ASSERT_TRUE(r.dialog.Step());  // MM_WOM_OPEN, then the first buffer back
  // Three buffers are still queued, and the refused close leaves the device open for the reset
  // below.
  EXPECT_EQ(r.waveOut.waveOutClose(h), WAVERR_STILLPLAYING);
  const Nanoseconds at = r.dialog.Now();
  r.seen.clear();
  EXPECT_EQ(r.waveOut.waveOutReset(h), MMSYSERR_NOERROR);
  // The queue is empty as soon as the reset returns, though the done messages are still waiting.
  // The close may therefore come before they are handled.
  EXPECT_EQ(r.waveOut.Queued(), 0u);
  EXPECT_EQ(r.waveOut.waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(r.waveOut.waveOutClose(h), MMSYSERR_INVALHANDLE);
  r.dialog.DispatchPosted();
  // Three done messages and one close message, in the order they were posted.
  ASSERT_EQ(r.seen.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.seen[i].msg, MM_WOM_DONE);
    EXPECT_EQ(r.seen[i].at, at);
  }
  EXPECT_EQ(r.seen[3].msg, MM_WOM_CLOSE);
  // Unpreparing still works with the handle of a closed device; OnWaveClose depends on this, as it
  // unprepares after the close.
  for (WAVEHDR& hdr : r.b.headers) EXPECT_EQ(r.waveOut.waveOutUnprepareHeader(h, &hdr, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_FALSE(r.dialog.Step());
}

TEST(VirtualWaveOut, AfterAGapPlayingStartsAgainAtTheMomentOfTheWrite) {
  Recorder r;
  const HWAVEOUT h = r.OpenWithBuffers();
  r.waveOut.waveOutWrite(h, &r.b.headers[0], WAVEHDR_SIZE);
  r.dialog.SetTimer(r.window, 0, 100);
  r.also = [&](UINT msg, WPARAM, LPARAM) {
    if (msg == WM_TIMER) r.waveOut.waveOutWrite(h, &r.b.headers[1], WAVEHDR_SIZE);
  };
  ASSERT_TRUE(r.dialog.Step());  // buffer 0 back at 2.9 ms
  ASSERT_TRUE(r.dialog.Step());  // the tick at 100 ms writes buffer 1
  // 100 ms x 22050 frames per second is frame 2205. Buffer 0 ended at frame 64, and the silence
  // between still counts as frames.
  EXPECT_EQ(r.firstFrames, (std::vector<std::int64_t>{0, 2205}));
  ASSERT_TRUE(r.dialog.Step());
  EXPECT_EQ(r.seen.back().msg, MM_WOM_DONE);
  // Frame 2269 falls at about 102.9 ms, well before the next timer tick at 200 ms, so this step
  // must be the buffer.
  EXPECT_EQ(r.seen.back().at, r.waveOut.MomentOfFrame(2205 + 64));
}

TEST(VirtualDialog, ControlsKeepTheirTextsAndPositionsAndBoxesPassSilently) {
  VirtualDialog d;
  const HWND w = d.CreateDialogWindow(DialogTemplate{
      0, 0, 0, 278, 88, "", "MS Sans Serif", 8,
      {{1000, ControlClass::ScrollBar, "", 0, 0, 10, 10, 0}, {1002, ControlClass::Button, "Turn On", 0, 0, 10, 10, 0}}});
  const HWND bar = d.GetDlgItem(w, 1000);
  EXPECT_EQ(d.GetDlgCtrlID(bar), 1000);
  EXPECT_EQ(d.GetWindowText(d.GetDlgItem(w, 1002)), "Turn On");
  d.SetScrollRange(bar, SB_CTL, 500, 1500, false);
  // SetScrollPos returns the position before the call: first 500, where setting the range had
  // moved it, then 1500, to which the 2000 asked for was clamped.
  EXPECT_EQ(d.SetScrollPos(bar, SB_CTL, 2000, true), 500);
  EXPECT_EQ(d.SetScrollPos(bar, SB_CTL, 1000, true), 1500);
  EXPECT_EQ(d.MessageBox(0, "Failure to open comport", "Comport", MB_ICONHAND), IDOK);
  int width = 0, height = 0;
  d.ClientSize(w, width, height);
  // Dialog units become pixels at 6/4 across and 13/8 down: 278 x 6 / 4 = 417 and 88 x 13 / 8 =
  // 143.
  EXPECT_EQ(width, 417);
  EXPECT_EQ(height, 143);
  std::vector<UINT> seen;
  d.AttachHandler(w, [&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT { seen.push_back(msg); return 0; });
  d.SetTimer(w, 0, 100);
  EXPECT_TRUE(d.DestroyWindow(w));
  // WM_DESTROY arrives during DestroyWindow itself, with no step needed, and the 100 ms timer
  // never gets to tick.
  EXPECT_EQ(seen, std::vector<UINT>{WM_DESTROY});
  EXPECT_FALSE(d.IsWindow(w));
  EXPECT_FALSE(d.IsWindow(bar));
  EXPECT_FALSE(d.Step());  // its timers went with it
}

}  // namespace
}  // namespace sonvex
