// The tone's start, stop and stop-for-exit through the in-memory device.
#include <gtest/gtest.h>

#include <cstring>

#include "support/program_fixture.h"

namespace sonvex::testing {
namespace {

// Drives a whole program through its button, its system command and its device messages, with
// dialog, serial port and wave-out all held in memory. Device events such as an open or a returned
// buffer are posted and take effect only when DispatchAll runs them, which lets a test look at the
// state between two steps. The usual path is TurnOnAndOpen, ReturnBuffers, DispatchAll, then a
// second click, after which the recorded calls are compared. ReferenceFill supplies expected
// samples, continuing from the tone state the caller passes in.
std::vector<std::uint8_t> ReferenceFill(ToneState& tone, float frequency, const std::string& element = "") {
  std::vector<std::uint8_t> b(BUFFER_BYTES);
  FillToneBuffer(tone, element, b.data(), frequency);
  return b;
}

std::int16_t Sample(const std::vector<std::uint8_t>& b, int i) {
  // Low byte first: bytes 0x61 and 0x0B give 0x0B61 = 2913. The cast turns values above 0x7FFF
  // back into negative samples.
  return static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

class AudioStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { p.StartWith(TestProgram::Defaults()); }
  HWAVEOUT Handle() const { return p.program.audio.deviceHandle; }
  bool Dtr() { return p.serial.Dtr("COM3"); }
  bool Rts() { return p.serial.Rts("COM3"); }
  // The click opens the device, and the dispatched message makes the program write its buffers.
  // Exactly one message is expected, so none may be waiting when this is called.
  void TurnOnAndOpen() {
    p.Click(IDC_ONOFF);
    ASSERT_EQ(p.dialog.DispatchAll(), 1);  // MM_WOM_OPEN
  }
  TestProgram p;
};

// Looks at the state between the click and the open message: headers are prepared and the lines
// are up, but the writes and the new caption wait for MM_WOM_OPEN.
TEST_F(AudioStreamTest, StartOpensPreparesAndRaisesLinesButWritesOnlyOnOpen) {
  p.Click(IDC_ONOFF);
  ASSERT_NE(Handle(), 0u);
  const WAVEFORMATEX& f = p.waveOut.lastFormat;
  EXPECT_EQ(f.wFormatTag, 1);
  EXPECT_EQ(f.nChannels, 1);
  EXPECT_EQ(f.nSamplesPerSec, 22050u);
  EXPECT_EQ(f.nAvgBytesPerSec, 44100u);
  EXPECT_EQ(f.nBlockAlign, 2);
  EXPECT_EQ(f.wBitsPerSample, 16);
  EXPECT_EQ(f.cbSize, 0);
  EXPECT_EQ(p.waveOut.lastWindow, p.window);
  EXPECT_EQ(p.waveOut.CountCalls("prepare"), 48);
  EXPECT_EQ(p.waveOut.CountCalls("write"), 0);
  EXPECT_TRUE(Dtr());
  EXPECT_TRUE(Rts());
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");

  for (int i = 0; i < BUFFER_COUNT; ++i) {
    const WAVEHDR& h = p.program.audio.waveHeaders[i];
    // Buffers are 129 bytes apart but 128 long, so buffer 1 covers bytes 129 to 256 and one byte
    // separates it from each neighbour.
    EXPECT_EQ(h.lpData, p.program.audio.sampleBlock.get() + 129 * i);
    EXPECT_EQ(h.dwBufferLength, 128u);
    EXPECT_EQ(h.dwLoops, 1u);
    EXPECT_EQ(h.dwFlags, WHDR_PREPARED);
  }

  ASSERT_EQ(p.dialog.DispatchAll(), 1);
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn Off");
  EXPECT_EQ(p.waveOut.CountCalls("write"), 48);
  EXPECT_EQ(p.waveOut.Queued(), 48u);
  // The very first buffer of the run starts at phase 0.
  const std::vector<std::uint8_t>& first = p.waveOut.written.front();
  const int expected[8] = {0, 2913, 5591, 7818, 9414, 10252, 10262, 9445};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Sample(first, i), expected[i]) << i;
}

TEST_F(AudioStreamTest, ReturnedBuffersAreRefilledAndQueuedAgainInReturnOrder) {
  TurnOnAndOpen();
  ASSERT_EQ(p.waveOut.ReturnBuffers(3), 3);
  EXPECT_EQ(p.dialog.DispatchAll(), 3);
  std::vector<WAVEHDR*> rewritten;
  for (const auto& c : p.waveOut.calls)
    if (c.name == "write") rewritten.push_back(c.header);
  // 48 writes from the start plus 3 refills, so the refills sit at indices 48 to 50. Each return
  // is matched by one write, which keeps the queue at 48.
  ASSERT_EQ(rewritten.size(), 51u);
  EXPECT_EQ(rewritten[48], &p.program.audio.waveHeaders[0]);
  EXPECT_EQ(rewritten[49], &p.program.audio.waveHeaders[1]);
  EXPECT_EQ(rewritten[50], &p.program.audio.waveHeaders[2]);
  EXPECT_EQ(p.waveOut.Queued(), 48u);
}

TEST_F(AudioStreamTest, TurnOffResetsLowersLinesAndClosesAfterTheReturnedBuffers) {
  TurnOnAndOpen();
  p.Click(IDC_ONOFF);
  EXPECT_EQ(p.program.audio.stopRequested, 1);
  EXPECT_EQ(p.waveOut.CountCalls("reset"), 1);
  EXPECT_FALSE(Dtr());
  EXPECT_FALSE(Rts());
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn Off");  // unchanged until the device has closed
  // A second press while stopping resets and lowers the lines again, nothing else.
  const auto writes = p.waveOut.CountCalls("write");
  p.Click(IDC_ONOFF);
  EXPECT_EQ(p.waveOut.CountCalls("reset"), 2);
  EXPECT_EQ(p.waveOut.CountCalls("write"), writes);

  p.dialog.DispatchAll();
  // Each returned buffer asked for a close; the first succeeded, the rest were refused.
  EXPECT_EQ(p.waveOut.CountCalls("close"), 48);
  EXPECT_EQ(p.waveOut.calls.back().name, "unprepare");
  EXPECT_EQ(p.waveOut.CountCalls("unprepare"), 48);
  EXPECT_EQ(p.waveOut.CountCalls("write"), writes);
  EXPECT_EQ(Handle(), 0u);
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");
  EXPECT_TRUE(p.WindowAlive());
}

TEST_F(AudioStreamTest, StopBeforeOpenStillWritesAll48AndClosesAfterTheLast) {
  p.Click(IDC_ONOFF);
  p.Click(IDC_ONOFF);  // before MM_WOM_OPEN was handled
  // This reset finds an empty queue and returns nothing, so only the open message is waiting, and
  // its handler writes all 48 buffers although a stop was asked for.
  EXPECT_EQ(p.waveOut.CountCalls("reset"), 1);
  ASSERT_EQ(p.dialog.DispatchAll(), 1);
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn Off");
  EXPECT_EQ(p.waveOut.CountCalls("write"), 48);
  // Each return leads to a close attempt, refused while 47 down to 1 buffers remain. Only the 48th
  // return leaves the queue empty and lets the close through.
  for (int i = 0; i < 47; ++i) {
    p.waveOut.ReturnBuffers(1);
    p.dialog.DispatchAll();
    ASSERT_TRUE(p.waveOut.IsOpen()) << i;  // close refused while buffers are queued
  }
  p.waveOut.ReturnBuffers(1);
  p.dialog.DispatchAll();
  EXPECT_FALSE(p.waveOut.IsOpen());
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");
  EXPECT_EQ(Handle(), 0u);
}

TEST_F(AudioStreamTest, ResetReturningInBatchesStillEndsClosed) {
  TurnOnAndOpen();
  // The reset gives back 10 and leaves 38. Rounds of 7 then take it to 31, 24, 17, 10, 3 and 0;
  // the last asks for more than is queued. The loop ends only because a stopping program doesn't
  // refill what comes back.
  p.waveOut.resetReturnsAtMost = 10;
  p.Click(IDC_ONOFF);
  p.dialog.DispatchAll();
  EXPECT_TRUE(p.waveOut.IsOpen());
  while (p.waveOut.Queued() > 0) {
    p.waveOut.ReturnBuffers(7);
    p.dialog.DispatchAll();
  }
  EXPECT_FALSE(p.waveOut.IsOpen());
  EXPECT_EQ(Handle(), 0u);
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");
}

TEST_F(AudioStreamTest, CloseRequestWhilePlayingEndsTheWindowOnlyAfterTheDeviceClosed) {
  TurnOnAndOpen();
  // The command is answered as handled and the window stays alive for the messages still to come.
  // The settings file appears only once those have run.
  EXPECT_EQ(p.Send(WM_SYSCOMMAND, SC_CLOSE), 1);
  EXPECT_TRUE(p.WindowAlive());
  EXPECT_EQ(p.program.audio.exitRequested, 1);
  EXPECT_TRUE(Dtr());  // the lines are left as they are on this path
  EXPECT_TRUE(Rts());
  EXPECT_TRUE(p.files.Content(SETTINGS_FILE_NAME) == nullptr);
  p.dialog.DispatchAll();
  EXPECT_FALSE(p.WindowAlive());
  EXPECT_FALSE(p.waveOut.IsOpen());
  EXPECT_TRUE(Dtr());
  ASSERT_NE(p.files.Content(SETTINGS_FILE_NAME), nullptr);
  EXPECT_EQ(p.files.Content(SETTINGS_FILE_NAME)->size(), 352u);
}

TEST_F(AudioStreamTest, RepeatedCyclesContinueThePhase) {
  for (int cycle = 0; cycle < 3; ++cycle) {
    TurnOnAndOpen();
    p.waveOut.ReturnBuffers(5);
    p.dialog.DispatchAll();
    p.Click(IDC_ONOFF);
    p.dialog.DispatchAll();
    ASSERT_EQ(Handle(), 0u);
    ASSERT_EQ(p.Text(IDC_ONOFF), "Turn On");
  }
  // Every buffer ever filled continues where the one before it ended.
  ToneState ref;
  // One reference state runs through all three cycles, so a phase restarted by a Turn On would
  // fail here. Its shift of 100 and the 1000 below have to equal the program's settings. Each
  // cycle writes 48 + 5 = 53 buffers, 159 in all.
  InitToneState(ref);
  ref.shift = 100;
  ASSERT_EQ(p.waveOut.written.size(), 3u * 53u);
  for (std::size_t k = 0; k < p.waveOut.written.size(); ++k)
    ASSERT_EQ(p.waveOut.written[k], ReferenceFill(ref, 1000)) << k;
}

TEST_F(AudioStreamTest, FailedOpenBeepsShowsOneBoxAndChangesNothingElse) {
  p.waveOut.failOpen = MMSYSERR_NODRIVER;
  p.waveOut.failReason = "no default output device";
  const auto serialCalls = p.serial.calls.size();
  // The second press must fail just like the first, which shows that a failed open leaves no
  // handle or half-started state behind.
  for (int press = 1; press <= 2; ++press) {
    p.Click(IDC_ONOFF);
    EXPECT_EQ(Handle(), 0u);
    ASSERT_EQ(p.dialog.beeps.size(), static_cast<std::size_t>(press));
    EXPECT_EQ(p.dialog.beeps.back(), MB_ICONEXCLAMATION);
    ASSERT_EQ(p.dialog.boxes.size(), static_cast<std::size_t>(press));
    const MemoryDialog::Box& box = p.dialog.boxes.back();
    EXPECT_EQ(box.text, "Error opening waveform audio device!");
    EXPECT_EQ(box.caption, "Sonvex");
    EXPECT_EQ(box.style, 0x30u);
    EXPECT_EQ(box.detail, "no default output device");
    EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");
    EXPECT_EQ(p.waveOut.CountCalls("prepare"), 0);
    EXPECT_EQ(p.serial.calls.size(), serialCalls);  // lines untouched
    EXPECT_EQ(p.dialog.PostedCount(), 0u);
  }
  // The beep comes before the box.
  auto beep = std::find(p.dialog.log.begin(), p.dialog.log.end(), "MessageBeep 48");
  auto box = std::find(p.dialog.log.begin(), p.dialog.log.end(), "MessageBox Sonvex: Error opening waveform audio device!");
  EXPECT_LT(beep, box);
  EXPECT_EQ(p.dialog.GetWindowText(p.window), "Sonvex");
}

TEST_F(AudioStreamTest, ALostStreamIsATurnOffThenOneBox) {
  TurnOnAndOpen();
  ASSERT_TRUE(Dtr());
  p.waveOut.LoseStream("the sound server went away");
  p.dialog.DispatchAll();
  // Lines down, device closed, caption back, and only then the box.
  EXPECT_FALSE(Dtr());
  EXPECT_FALSE(Rts());
  EXPECT_EQ(Handle(), 0u);
  EXPECT_FALSE(p.waveOut.IsOpen());
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn On");
  ASSERT_EQ(p.dialog.boxes.size(), 1u);
  EXPECT_EQ(p.dialog.boxes[0].text, "The sound output stopped!");
  EXPECT_EQ(p.dialog.boxes[0].detail, "the sound server went away");
  EXPECT_EQ(p.dialog.beeps, std::vector<UINT>{MB_ICONEXCLAMATION});
  auto close = std::find(p.dialog.log.begin(), p.dialog.log.end(), "MessageBox Sonvex: The sound output stopped!");
  auto caption = std::find(p.dialog.log.begin(), p.dialog.log.end(), "SetWindowText 1002 Turn On");
  EXPECT_LT(caption, close);
  EXPECT_TRUE(p.WindowAlive());
  // The next Turn On starts afresh, with no box left over from the loss.
  TurnOnAndOpen();
  EXPECT_EQ(p.Text(IDC_ONOFF), "Turn Off");
  p.Click(IDC_ONOFF);
  p.dialog.DispatchAll();
  EXPECT_EQ(p.dialog.boxes.size(), 1u);
}

// Whatever holds the buffers, a tone that gets none back is turned off with
// the lines down: about a second once a whole queue has come back, longer
// before (a server may take its first fill and start playing seconds late).
TEST_F(AudioStreamTest, NoReturnedBufferForAboutASecondIsALostStream) {
  struct Case {
    const char* name;
    int returnedFirst;  // buffers back before the device goes quiet
    int quietTicks;     // watch ticks it takes
  };
  // 51 returns are more than one full queue of 48 and bring the playing limit into force. 25 and 0
  // fall short of that and get the starting limit.
  for (const Case c : {Case{"playing", BUFFER_COUNT + 3, kQuietTicksPlaying},
                       Case{"first fill only", 25, kQuietTicksStarting},
                       Case{"nothing back", 0, kQuietTicksStarting}}) {
    SCOPED_TRACE(c.name);
    TestProgram t;
    t.StartWith(TestProgram::Defaults());
    t.Click(IDC_ONOFF);
    t.dialog.DispatchAll();
    // 51 buffers can't come back in one go with 48 queued, so they return in steps of at most 24,
    // here 24, 24 and 3, with a dispatch after each to refill the queue.
    for (int back = 0; back < c.returnedFirst; back += 24) {
      const int n = std::min(24, c.returnedFirst - back);
      ASSERT_EQ(t.waveOut.ReturnBuffers(n), n);
      t.dialog.DispatchAll();
    }
    // The tick after a return sees it: the quiet ticks count from the next.
    if (c.returnedFirst > 0) {
      ASSERT_TRUE(t.dialog.FireTimer(t.window, ID_TIMER_RETURN_WATCH));
    }
    // Stops one tick short of the limit, where the lines must still be up; the single tick after
    // it must then turn everything off.
    for (int i = 0; i < c.quietTicks - 1; ++i) ASSERT_TRUE(t.dialog.FireTimer(t.window, ID_TIMER_RETURN_WATCH));
    t.dialog.DispatchAll();
    EXPECT_TRUE(t.serial.Dtr("COM3")) << "turned off one watch tick early";
    ASSERT_TRUE(t.dialog.FireTimer(t.window, ID_TIMER_RETURN_WATCH));
    t.dialog.DispatchAll();
    EXPECT_FALSE(t.serial.Dtr("COM3"));
    EXPECT_FALSE(t.serial.Rts("COM3"));
    EXPECT_EQ(t.waveOut.CountCalls("reset"), 1);
    EXPECT_EQ(t.Text(IDC_ONOFF), "Turn On");
    ASSERT_EQ(t.dialog.boxes.size(), 1u);
    EXPECT_EQ(t.dialog.boxes[0].text, "The sound output stopped!");
    EXPECT_NE(t.dialog.boxes[0].detail.find("keying lines are off"), std::string::npos);
    EXPECT_FALSE(t.dialog.FireTimer(t.window, ID_TIMER_RETURN_WATCH)) << "the watch outlived the stream";
  }
}

TEST_F(AudioStreamTest, ReturnsBetweenWatchTicksKeepTheToneOn) {
  TurnOnAndOpen();
  // Twice the starting limit in ticks, with one return before each. The tone can stay on only if a
  // return restarts the quiet count.
  for (int i = 0; i < 2 * kQuietTicksStarting; ++i) {
    ASSERT_EQ(p.waveOut.ReturnBuffers(1), 1);
    p.dialog.DispatchAll();
    ASSERT_TRUE(p.dialog.FireTimer(p.window, ID_TIMER_RETURN_WATCH));
    p.dialog.DispatchAll();
  }
  EXPECT_TRUE(Dtr());
  EXPECT_EQ(p.waveOut.CountCalls("reset"), 0);
  EXPECT_TRUE(p.dialog.boxes.empty());
  // Stopping: the watch no longer counts, whatever the device does.
  p.Click(IDC_ONOFF);
  // Results are ignored because the timer may already be gone. Nothing is dispatched in this loop,
  // so the program sees no returns, yet the one reset counted below is that of the click.
  for (int i = 0; i < 2 * kQuietTicksStarting; ++i) p.dialog.FireTimer(p.window, ID_TIMER_RETURN_WATCH);
  EXPECT_EQ(p.waveOut.CountCalls("reset"), 1);
  p.dialog.DispatchAll();
  EXPECT_TRUE(p.dialog.boxes.empty());
}

TEST_F(AudioStreamTest, ALossWhileStoppingOrClosingShowsNoBox) {
  TurnOnAndOpen();
  // The exit has already begun when the stream is lost, so the loss may neither show a box nor
  // keep the window from closing.
  p.Send(WM_SYSCOMMAND, SC_CLOSE);  // the tone is stopping for the exit
  p.waveOut.LoseStream("gone");
  p.dialog.DispatchAll();
  EXPECT_FALSE(p.WindowAlive());
  EXPECT_TRUE(p.dialog.boxes.empty());
}

TEST_F(AudioStreamTest, StrayDoneWithAForeignHeaderIsIgnored) {
  TurnOnAndOpen();
  WAVEHDR foreign{};
  const auto writes = p.waveOut.CountCalls("write");
  // First a null header, then one outside the program's own array. The second has no data behind
  // it, so refilling it would write through a null pointer.
  p.Send(MM_WOM_DONE, Handle(), 0);
  p.Send(MM_WOM_DONE, Handle(), reinterpret_cast<LPARAM>(&foreign));
  EXPECT_EQ(p.waveOut.CountCalls("write"), writes);
}

}  // namespace
}  // namespace sonvex::testing
