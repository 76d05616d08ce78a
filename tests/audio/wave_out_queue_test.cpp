// The play queue of the PortAudio wave-out, driven through Render on the test
// thread (a device opened without a stream), and the open checks that refuse
// before any sound server is asked. No sound server is needed here.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "audio/audio_test_support.h"
#include "platform/portaudio_wave_out.h"

namespace sonvex {
namespace {

using audio_test::Posted;
using audio_test::QueuePoster;

// Feeds headers to the wave-out and calls Render directly in place of the sound callback, so the
// queue can be checked after every step. Buffer prepares a header, Write queues it, Render
// consumes samples, and Returned empties the poster to see which headers came back. The poster is
// shared by a whole test, so a message left undrained shows up in the next check. The second half
// runs a table of open requests that must fail without leaving a trace.
constexpr HWND kWindow = 0x1234;

// A device with no stream behind it and a few buffers of known samples:
// buffer b holds 1000*(b+1) + i at sample i.
class QueueFixture : public ::testing::Test {
 protected:
  // Takes the open message out of the poster, because Returned accepts nothing but MM_WOM_DONE. A
  // fatal failure here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_EQ(out.OpenWithoutStream(&handle, kWindow), MMSYSERR_NOERROR);
    auto open = poster.TakeAll();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].msg, MM_WOM_OPEN);
    EXPECT_EQ(open[0].wnd, kWindow);
    EXPECT_EQ(open[0].wParam, handle);
    EXPECT_EQ(open[0].lParam, 0);
  }

  // Prepares header b over `samples` samples.
  WAVEHDR* Buffer(int b, std::uint32_t samples) {
    // The header made below holds a raw pointer into data[b]. Resizing that vector again may move
    // its samples, so a buffer number must not be reused while its header is queued.
    data[b].resize(samples);
    // Buffer 0 holds 1000, 1001 and so on, buffer 1 starts at 2000. With fewer than 1000 samples
    // each, the ranges don't overlap, so a wrong sample shows which buffer and position it came
    // from.
    for (std::uint32_t i = 0; i < samples; ++i) data[b][i] = static_cast<std::int16_t>(1000 * (b + 1) + i);
    headers[b] = WAVEHDR{reinterpret_cast<std::uint8_t*>(data[b].data()), 2 * samples, 0, 0, 0, 1, nullptr, 0};
    EXPECT_EQ(out.waveOutPrepareHeader(handle, &headers[b], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    return &headers[b];
  }
  void Write(WAVEHDR* h) { ASSERT_EQ(out.waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR); }
  std::vector<std::int16_t> Render(unsigned long frames) {
    // Prefilled with a value that is neither silence nor in any test buffer, so a frame Render
    // fails to write can't pass for either.
    std::vector<std::int16_t> pcm(frames, 0x5555);
    out.Render(pcm.data(), frames);
    return pcm;
  }
  std::vector<WAVEHDR*> Returned() {
    std::vector<WAVEHDR*> done;
    for (const Posted& p : poster.TakeAll()) {
      EXPECT_EQ(p.msg, MM_WOM_DONE);
      EXPECT_EQ(p.wnd, kWindow);
      EXPECT_EQ(p.wParam, handle);
      done.push_back(p.header());
    }
    return done;
  }

  QueuePoster poster;
  PortAudioWaveOut out{poster};
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> data[4];
  WAVEHDR headers[4]{};
};

// Callback sizes that do and do not line up with the buffer boundaries.
struct SplitCase {
  const char* name;
  std::vector<unsigned long> calls;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class RenderSplitTest : public QueueFixture, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(RenderSplitTest, PlaysBuffersBackToBackAndReturnsEachWhenFinished) {
  // 64, 3 and 70 samples: 137 in all.
  const std::uint32_t lengths[] = {64, 3, 70};
  std::vector<std::int16_t> expected;
  for (int b = 0; b < 3; ++b) {
    Write(Buffer(b, lengths[b]));
    expected.insert(expected.end(), data[b].begin(), data[b].end());
  }
  const std::size_t ends[] = {64, 67, 137};  // sample count at which each buffer is finished

  std::vector<std::int16_t> played;
  std::vector<WAVEHDR*> done;
  // Case Odd reaches 1, 63, 65, 66, 99 and 149 samples. Measured against ends, that gives 0, 0, 1,
  // 1, 2 and 3 finished buffers, so a buffer may come back neither early at 63 nor late at 65.
  for (unsigned long frames : GetParam().calls) {
    auto pcm = Render(frames);
    played.insert(played.end(), pcm.begin(), pcm.end());
    for (WAVEHDR* h : Returned()) done.push_back(h);
    // Exactly the buffers whose last sample has been rendered are back, in order.
    std::size_t finished = 0;
    while (finished < 3 && ends[finished] <= played.size()) ++finished;
    ASSERT_EQ(done.size(), finished) << "after " << played.size() << " samples";
    for (std::size_t b = 0; b < finished; ++b) {
      EXPECT_EQ(done[b], &headers[b]);
      EXPECT_EQ(headers[b].dwFlags & (WHDR_DONE | WHDR_INQUEUE | WHDR_PREPARED), WHDR_DONE | WHDR_PREPARED);
    }
    for (std::size_t b = finished; b < 3; ++b) EXPECT_TRUE(headers[b].dwFlags & WHDR_INQUEUE);
  }
  // Guards begin() + 137 on the next line. The shortest case, EndsExactly, renders just 137
  // frames; Aligned64 renders 192 and so leaves 55 frames that must be silent.
  ASSERT_GE(played.size(), expected.size());
  EXPECT_EQ(std::vector<std::int16_t>(played.begin(), played.begin() + 137), expected);
  for (std::size_t i = 137; i < played.size(); ++i) ASSERT_EQ(played[i], 0) << "silence after the queue, at " << i;
}

// EndsExactly finishes two buffers in its first call of 67 frames. SingleFrames needs the
// parenthesised constructor to get 140 calls of one frame; braces would make it two calls. The
// lambda puts the name into the test name, so names must be unique.
INSTANTIATE_TEST_SUITE_P(Splits, RenderSplitTest,
                         ::testing::Values(SplitCase{"Aligned64", {64, 64, 64}},
                                           SplitCase{"OneCallForAll", {256}},
                                           SplitCase{"Odd", {1, 62, 2, 1, 33, 50}},
                                           SplitCase{"EndsExactly", {67, 70}},
                                           SplitCase{"SingleFrames", std::vector<unsigned long>(140, 1)}),
                         [](const auto& p) { return std::string(p.param.name); });

// Counting runs from a write until a reset. Silent frames in between add to UnderrunFrames, and a
// callback with any shortfall adds one to UnderrunCallbacks, however many frames it lacked.
TEST_F(QueueFixture, CountsUnderrunOnlyWhilePlaying) {
  Render(64);  // before the first write: waiting, not a gap
  EXPECT_EQ(out.UnderrunFrames(), 0u);
  EXPECT_EQ(out.UnderrunCallbacks(), 0u);

  Write(Buffer(0, 64));
  Render(100);  // 36 frames short
  EXPECT_EQ(out.UnderrunFrames(), 36u);
  EXPECT_EQ(out.UnderrunCallbacks(), 1u);
  // The queue is empty for the whole call, so all 64 frames count: 36 + 64 = 100.
  Render(64);
  EXPECT_EQ(out.UnderrunFrames(), 100u);
  EXPECT_EQ(out.UnderrunCallbacks(), 2u);

  Write(Buffer(1, 64));
  Render(64);  // fed in time again
  EXPECT_EQ(out.UnderrunFrames(), 100u);

  Write(Buffer(2, 64));
  ASSERT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
  Render(64);  // stopped: silence is wanted
  EXPECT_EQ(out.UnderrunFrames(), 100u);
  EXPECT_EQ(out.UnderrunCallbacks(), 2u);
}

TEST_F(QueueFixture, ResetMidBufferReturnsAllInQueueOrderAndNextWriteStartsAtItsBeginning) {
  for (int b = 0; b < 3; ++b) Write(Buffer(b, 64));
  Render(10);  // buffer 0 partly played
  EXPECT_TRUE(Returned().empty());

  // Buffer 0 has 54 samples left unplayed, yet it comes back marked done, the same as the two that
  // never started.
  ASSERT_EQ(out.waveOutReset(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(Returned(), (std::vector<WAVEHDR*>{&headers[0], &headers[1], &headers[2]}));
  for (int b = 0; b < 3; ++b) EXPECT_EQ(headers[b].dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
  EXPECT_EQ(Render(64), std::vector<std::int16_t>(64, 0));

  // Written without preparing again, since reset leaves WHDR_PREPARED set. The play position of 10
  // in buffer 0 must not carry over: playback has to begin at 2000, not at 2010.
  Write(&headers[1]);
  EXPECT_EQ(headers[1].dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_INQUEUE);
  EXPECT_EQ(Render(64), data[1]);
  EXPECT_EQ(Returned(), std::vector<WAVEHDR*>{&headers[1]});
}

TEST_F(QueueFixture, CloseIsRefusedWhileQueuedAndOnceClosed) {
  WAVEHDR* h = Buffer(0, 64);
  Write(h);
  EXPECT_EQ(out.waveOutClose(handle), WAVERR_STILLPLAYING);
  EXPECT_TRUE(poster.TakeAll().empty());
  // The refused close changed nothing: the buffer still plays and comes back.
  EXPECT_EQ(Render(64), data[0]);
  EXPECT_EQ(Returned(), std::vector<WAVEHDR*>{h});

  ASSERT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
  auto closed = poster.TakeAll();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].msg, MM_WOM_CLOSE);
  EXPECT_EQ(closed[0].wnd, kWindow);
  EXPECT_EQ(closed[0].wParam, handle);

  EXPECT_EQ(out.waveOutClose(handle), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutReset(handle), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutPrepareHeader(handle, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_TRUE(poster.TakeAll().empty());

  // Unprepare with the closed device's handle only drops the flag.
  EXPECT_EQ(out.waveOutUnprepareHeader(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  // Callers may release their headers after closing, as Player in the server test does, so the
  // handle just closed is still accepted here.
  EXPECT_EQ(h->dwFlags & WHDR_PREPARED, 0u);
  EXPECT_TRUE(poster.TakeAll().empty());
}

TEST_F(QueueFixture, WriteAndPrepareRefuseBadRequests) {
  WAVEHDR* h = Buffer(0, 64);
  WAVEHDR unprepared = *h;
  unprepared.dwFlags = 0;
  EXPECT_EQ(out.waveOutWrite(handle, &unprepared, WAVEHDR_SIZE), WAVERR_UNPREPARED);
  EXPECT_EQ(out.waveOutWrite(handle + 1, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutWrite(0, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutWrite(handle, h, 31), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out.waveOutWrite(handle, nullptr, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);

  // The two bad headers fail in one way each: a length of 128 bytes with no data, then real data
  // with a length of 0.
  WAVEHDR noData{nullptr, 128, 0, 0, 0, 1, nullptr, 0};
  EXPECT_EQ(out.waveOutPrepareHeader(handle, &noData, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);
  WAVEHDR empty{reinterpret_cast<std::uint8_t*>(data[0].data()), 0, 0, 0, 0, 1, nullptr, 0};
  EXPECT_EQ(out.waveOutPrepareHeader(handle, &empty, WAVEHDR_SIZE), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out.waveOutPrepareHeader(handle, h, 16), MMSYSERR_INVALPARAM);
  EXPECT_EQ(out.waveOutPrepareHeader(handle + 1, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);

  // A buffer already queued is neither queued twice nor unprepared.
  Write(h);
  EXPECT_EQ(out.waveOutWrite(handle, h, WAVEHDR_SIZE), WAVERR_STILLPLAYING);
  EXPECT_EQ(out.waveOutUnprepareHeader(handle, h, WAVEHDR_SIZE), WAVERR_STILLPLAYING);
  EXPECT_TRUE(h->dwFlags & WHDR_PREPARED);
  // Twice the buffer's length: had the refused second write queued it anyway, samples 64 to 127
  // would repeat 1000 onwards instead of being zero.
  EXPECT_EQ(Render(128), [&] {
    auto once = data[0];
    once.resize(128, 0);
    return once;
  }());
  EXPECT_EQ(Returned(), std::vector<WAVEHDR*>{h});
  EXPECT_EQ(out.waveOutUnprepareHeader(0x7777, h, WAVEHDR_SIZE), MMSYSERR_INVALHANDLE);
}

TEST_F(QueueFixture, EveryOpenGetsAFreshHandle) {
  HWAVEOUT second = 1;
  EXPECT_NE(out.OpenWithoutStream(&second, kWindow), MMSYSERR_NOERROR);  // already open
  EXPECT_EQ(second, 0u);
  ASSERT_EQ(out.waveOutClose(handle), MMSYSERR_NOERROR);
  std::vector<HWAVEOUT> seen{handle};
  for (int i = 0; i < 3; ++i) {
    HWAVEOUT next = 0;
    ASSERT_EQ(out.OpenWithoutStream(&next, kWindow), MMSYSERR_NOERROR);
    EXPECT_NE(next, 0u);
    // Old handles are tried while a newer device is open, so a stale handle can't reset its
    // successor. The list grows with each pass: one, two, then three handles.
    for (HWAVEOUT old : seen) {
      EXPECT_NE(next, old);
      EXPECT_EQ(out.waveOutReset(old), MMSYSERR_INVALHANDLE);
    }
    seen.push_back(next);
    ASSERT_EQ(out.waveOutClose(next), MMSYSERR_NOERROR);
  }
}

// Opens the layer refuses by itself, before any sound server is asked.
struct OpenCase {
  const char* name;
  UINT deviceId;
  WAVEFORMATEX format;
  bool nullFormat;
  std::uint32_t flags;
  MMRESULT result;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenRefusedTest : public ::testing::TestWithParam<OpenCase> {};

// A failed open must clear the handle, which starts non-zero to make that visible, leave a reason
// in LastOpenError and post nothing.
TEST_P(OpenRefusedTest, FailsCleanly) {
  const OpenCase& c = GetParam();
  QueuePoster poster;
  PortAudioWaveOut out(poster);
  HWAVEOUT handle = 0xDEAD;
  EXPECT_EQ(out.waveOutOpen(&handle, c.deviceId, c.nullFormat ? nullptr : &c.format, kWindow, 0, c.flags), c.result);
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(out.LastOpenError().empty());
  EXPECT_TRUE(poster.TakeAll().empty());
}

constexpr WAVEFORMATEX F(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint32_t avg,
                         std::uint16_t align, std::uint16_t bits) {
  return WAVEFORMATEX{tag, channels, rate, avg, align, bits, 0};
}

// The stereo, 44100 Hz and 8-bit formats keep their derived fields consistent, as in 22050 * 4 =
// 88200 for stereo, so a wrong byte rate or block size can't be the cause of the refusal. The last
// two cases use a good format and spoil only the device number or the callback flag.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRefusedTest,
    ::testing::Values(OpenCase{"FloatTag", WAVE_MAPPER, F(3, 1, 22050, 44100, 2, 16), false, CALLBACK_WINDOW,
                               WAVERR_BADFORMAT},
                      OpenCase{"Stereo", WAVE_MAPPER, F(1, 2, 22050, 88200, 4, 16), false, CALLBACK_WINDOW,
                               WAVERR_BADFORMAT},
                      OpenCase{"Rate44100", WAVE_MAPPER, F(1, 1, 44100, 88200, 2, 16), false, CALLBACK_WINDOW,
                               WAVERR_BADFORMAT},
                      OpenCase{"EightBit", WAVE_MAPPER, F(1, 1, 22050, 22050, 1, 8), false, CALLBACK_WINDOW,
                               WAVERR_BADFORMAT},
                      OpenCase{"WrongBlockAlign", WAVE_MAPPER, F(1, 1, 22050, 44100, 4, 16), false,
                               CALLBACK_WINDOW, WAVERR_BADFORMAT},
                      OpenCase{"WrongByteRate", WAVE_MAPPER, F(1, 1, 22050, 0, 2, 16), false, CALLBACK_WINDOW,
                               WAVERR_BADFORMAT},
                      OpenCase{"NoFormat", WAVE_MAPPER, {}, true, CALLBACK_WINDOW, MMSYSERR_INVALPARAM},
                      OpenCase{"DeviceZero", 0, F(1, 1, 22050, 44100, 2, 16), false, CALLBACK_WINDOW,
                               MMSYSERR_BADDEVICEID},
                      OpenCase{"NoCallback", WAVE_MAPPER, F(1, 1, 22050, 44100, 2, 16), false, 0,
                               MMSYSERR_INVALPARAM}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace sonvex
