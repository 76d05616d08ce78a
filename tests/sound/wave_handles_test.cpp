// The handles a wave-out device gives out, shared by the server and ALSA
// devices: only an open that succeeds issues one, and a closed one stays
// known for releasing headers.
#include <gtest/gtest.h>

#include "platform/sound/wave_checks.h"

namespace sonvex {
namespace {

// Runs the handle bookkeeping by hand, with no device behind it. An open goes through CheckOpen,
// then Issue if it passed; Refuse stands for a failure found later, such as a missing driver. Both
// refusals zero the caller's handle and leave words in LastOpenError, which a successful Issue
// clears. Close ends the open state but not the issued one.
constexpr WAVEFORMATEX kFormat{WAVE_FORMAT_PCM, 1, kDeviceRate, 2 * kDeviceRate, 2, 16, 0};

TEST(WaveHandles, OnlySuccessfulOpensIssueHandlesAndClosedOnesStayIssued) {
  WaveHandles handles(0x100);
  // Starts at a value no call here hands out, so that a zero afterwards proves the refusal wrote
  // it.
  HWAVEOUT device = 0x999;
  EXPECT_FALSE(handles.IsIssued(0x100));
  EXPECT_EQ(handles.Refuse(&device, MMSYSERR_NODRIVER, "no device"), static_cast<MMRESULT>(MMSYSERR_NODRIVER));
  EXPECT_EQ(device, 0u);
  EXPECT_EQ(handles.LastOpenError(), "no device");
  EXPECT_EQ(handles.Upcoming(), 0x100u) << "a refused open used up a handle";

  ASSERT_EQ(handles.CheckOpen(&device, WAVE_MAPPER, &kFormat, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  EXPECT_EQ(handles.Issue(&device), 0x100u);
  EXPECT_EQ(device, 0x100u);
  EXPECT_EQ(handles.LastOpenError(), "");
  EXPECT_TRUE(handles.IsOpen(0x100));
  EXPECT_FALSE(handles.IsOpen(0));

  HWAVEOUT second = 0x999;
  EXPECT_EQ(handles.CheckOpen(&second, WAVE_MAPPER, &kFormat, CALLBACK_WINDOW), MMSYSERR_ERROR);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(handles.LastOpenError(), "the device is already open");
  EXPECT_TRUE(handles.IsOpen(0x100)) << "a refused second open closed the first";

  handles.Close();
  EXPECT_FALSE(handles.IsOpen(0x100));
  EXPECT_TRUE(handles.IsIssued(0x100));
  // The next handle counts as issued only after Issue: Upcoming alone does not make 0x101 known.
  EXPECT_FALSE(handles.IsIssued(0x101));
  ASSERT_EQ(handles.CheckOpen(&second, WAVE_MAPPER, &kFormat, CALLBACK_WINDOW), MMSYSERR_NOERROR);
  EXPECT_EQ(handles.Issue(&second), 0x101u);
  EXPECT_FALSE(handles.IsOpen(0x100));
  EXPECT_TRUE(handles.IsIssued(0x100));
  // 0xFF lies just below the first handle, 0x100, so a check with only an upper bound would fail
  // here.
  EXPECT_FALSE(handles.IsIssued(0xFF));
}

TEST(WaveHandles, AnOpenWithWrongArgumentsIsRefusedWithWordsAndNoHandle) {
  // Rows with a bad format stay consistent in themselves: 44100 Hz has 2 * 44100 = 88200 bytes a
  // second, and stereo has 4 bytes a frame. Only the rate or the channel count can be the reason
  // for refusal.
  struct Case {
    UINT deviceId;
    WAVEFORMATEX format;
    std::uint32_t flags;
    MMRESULT result;
  } cases[] = {
      {1, kFormat, CALLBACK_WINDOW, MMSYSERR_BADDEVICEID},
      {WAVE_MAPPER, kFormat, 0, MMSYSERR_INVALPARAM},
      {WAVE_MAPPER, {WAVE_FORMAT_PCM, 1, 44100, 88200, 2, 16, 0}, CALLBACK_WINDOW, WAVERR_BADFORMAT},
      {WAVE_MAPPER, {WAVE_FORMAT_PCM, 2, kDeviceRate, 4 * kDeviceRate, 4, 16, 0}, CALLBACK_WINDOW, WAVERR_BADFORMAT},
  };
  for (const Case& c : cases) {
    WaveHandles handles(0x100);
    HWAVEOUT device = 0x999;
    EXPECT_EQ(handles.CheckOpen(&device, c.deviceId, &c.format, c.flags), c.result) << c.deviceId << " " << c.flags;
    EXPECT_EQ(device, 0u);
    EXPECT_NE(handles.LastOpenError(), "");
    EXPECT_EQ(handles.Upcoming(), 0x100u);
  }
}

}  // namespace
}  // namespace sonvex
