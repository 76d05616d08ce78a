// The opens the wave-out refuses by itself, before any sound server is
// asked: none is running here, and none is needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "sound/audio_test_support.h"
#include "platform/sound/pulse_wave_out.h"

namespace sonvex {
namespace {

using audio_test::QueuePoster;

// Each case asks a fresh device for one unacceptable open and checks the result code, the zeroed
// handle, the error words and that nothing was posted. PULSE_SERVER points into an empty
// directory, so a request that slipped past the argument checks would fail with words about the
// sound server instead. That difference in words shows where the refusal came from.
constexpr HWND kWindow = 0x1234;

// Opens refused for what is asked, whatever the server.
struct OpenCase {
  const char* name;
  UINT deviceId;
  WAVEFORMATEX format;
  // Passes a null pointer in place of the format, whose fields are then not looked at.
  bool nullFormat;
  std::uint32_t flags;
  MMRESULT result;
};

// Found by gtest through argument lookup; without it a failing case would be printed as raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenRefusedTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRefusedTest, FailsCleanly) {
  const OpenCase& c = GetParam();
  // Nobody listens here: an open that got as far as the server would say so.
  const std::string dir = audio_test::MakeTempDir();
  // Must come before the device is made, because it connects on construction.
  setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
  QueuePoster poster;
  PulseWaveOut out(poster);
  HWAVEOUT handle = 0xDEAD;
  EXPECT_EQ(out.waveOutOpen(&handle, c.deviceId, c.nullFormat ? nullptr : &c.format, kWindow, 0, c.flags), c.result);
  EXPECT_EQ(handle, 0u);
  EXPECT_FALSE(out.LastOpenError().empty());
  // The result code alone would not tell an early refusal from a failed connection.
  EXPECT_THAT(out.LastOpenError(), ::testing::Not(::testing::HasSubstr("sound server")));
  EXPECT_TRUE(poster.TakeAll().empty());
  // Nothing is open: every other call is refused.
  EXPECT_EQ(out.waveOutReset(0), MMSYSERR_INVALHANDLE);
  EXPECT_EQ(out.waveOutClose(0), MMSYSERR_INVALHANDLE);
  // Removes only an empty directory, which it is as long as nothing created a socket there.
  rmdir(dir.c_str());
}

// Takes the fields in the order of WAVEFORMATEX, with the extra size fixed at 0. The accepted
// format is F(1, 1, 22050, 44100, 2, 16): 16 bits mono make 2 bytes a frame, and 22050 * 2 = 44100
// bytes a second.
constexpr WAVEFORMATEX F(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint32_t avg,
                         std::uint16_t align, std::uint16_t bits) {
  return WAVEFORMATEX{tag, channels, rate, avg, align, bits, 0};
}

// Each row breaks one thing. EightBit keeps 1 byte a frame and 22050 bytes a second, so only the
// sample size is at fault, while WrongBlockAlign claims 4 bytes where the other fields give 2.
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
