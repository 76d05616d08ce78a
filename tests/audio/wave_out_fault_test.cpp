// The PortAudio wave-out when the sound server fails: stopped (SIGSTOP, a
// server that hangs) or killed mid-tone. Each test has a private PulseAudio
// daemon of its own. The caller's thread stands for the window's: no call
// may hold it on the server, the buffers must come back, nothing may spin and
// nothing may reach standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <deque>
#include <fstream>

#include "audio/audio_test_support.h"
#include "platform/portaudio_wave_out.h"

namespace sonvex {
namespace {

using namespace audio_test;
using ::testing::HasSubstr;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;
// "A few milliseconds": far above what a reset or close costs, far below any server wait.
constexpr auto kFewMs = 100ms;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ProcessCpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Resumes a stopped daemon whatever the test's outcome, so that it can be stopped.
struct Resume {
  pid_t pid;
  ~Resume() { kill(pid, SIGCONT); }
};

class FaultFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(daemon.Started()) << "could not start a private PulseAudio daemon with " << PulseScript();
    daemon.Use();
  }

  // The device layer, made once the server (and ALSA's configuration) is
  // set: PortAudio starts and probes the devices when it is made.
  void Make() { out.emplace(poster); }

  MMRESULT Open() {
    const WAVEFORMATEX format = OurFormat();
    return out->waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW);
  }

  // Opens, prepares and writes all buffers, and keeps them circulating until the sound runs.
  void StartPlaying() {
    Make();
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
    auto open = poster.Next(1s);
    ASSERT_TRUE(open && open->msg == MM_WOM_OPEN);
    for (auto& h : headers) {
      h = WAVEHDR{reinterpret_cast<std::uint8_t*>(areas.data() + (&h - headers) * kSamples), 2 * kSamples, 0, 0,
                  0, 1, nullptr, 0};
      ASSERT_EQ(out->waveOutPrepareHeader(handle, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
    for (auto& h : headers) Write(&h);
    // The first returns are the device's fill; a null sink may start playing
    // a new stream seconds later. Until well after that the stream is starting.
    int returns = 0;
    for (const auto until = Clock::now() + 10s; returns < 200 && Clock::now() < until;) returns += Pump(20ms);
    ASSERT_GE(returns, 200) << "the sound never ran";
  }

  void Write(WAVEHDR* h) {
    ASSERT_EQ(out->waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    queued.push_back(h);
  }
  void Returned(const Posted& p) {
    ASSERT_EQ(p.msg, MM_WOM_DONE);
    ASSERT_FALSE(queued.empty()) << "a buffer came back that was not queued";
    ASSERT_EQ(p.header(), queued.front()) << "buffers came back out of write order";
    queued.pop_front();
  }
  // Does what the window does for `span`: every returned buffer is written
  // again at once. Returns how many came back.
  int Pump(Clock::duration span) {
    int returns = 0;
    for (const auto until = Clock::now() + span; Clock::now() < until;) {
      if (auto p = poster.Next(5ms)) {
        Returned(*p);
        Write(p->header());
        ++returns;
      }
    }
    return returns;
  }

  // Reset and close from the caller's thread: both answer at once, every
  // buffer comes back in order, and MM_WOM_CLOSE follows within its bound.
  void ResetAndClose() {
    auto t = Clock::now();
    EXPECT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
    const auto reset = Clock::now() - t;
    for (const Posted& p : poster.TakeAll()) Returned(p);
    EXPECT_EQ(queued.size(), 0u) << "reset kept buffers back";
    t = Clock::now();
    EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
    const auto close = Clock::now() - t;
    auto closed = poster.Next(PortAudioWaveOut::kReleaseWait + 1s);
    const auto closedAfter = Clock::now() - t;
    std::printf("reset %.3f ms, close %.3f ms, MM_WOM_CLOSE after %.1f ms\n", Seconds(reset) * 1e3,
                Seconds(close) * 1e3, Seconds(closedAfter) * 1e3);
    EXPECT_LT(reset, kFewMs);
    EXPECT_LT(close, kFewMs);
    ASSERT_TRUE(closed) << "MM_WOM_CLOSE never came";
    EXPECT_EQ(closed->msg, MM_WOM_CLOSE);
    EXPECT_EQ(closed->wParam, handle);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(poster.TakeAll().empty()) << "something was posted after MM_WOM_CLOSE";
  }

  Watchdog watchdog{60s, ::testing::UnitTest::GetInstance()->current_test_info()->name()};
  PulseDaemon daemon;
  QueuePoster poster;
  std::optional<PortAudioWaveOut> out;
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> areas = std::vector<std::int16_t>(kBuffers * kSamples, 1000);
  WAVEHDR headers[kBuffers]{};
  std::deque<WAVEHDR*> queued;
};

TEST_F(FaultFixture, StoppedServerFailsTheFirstOpenWithinTheBoundAndLaterOnesAtOnce) {
  // Stopped before the device layer exists: PortAudio's start hangs on it.
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  Resume resume{daemon.Pid()};
  StderrCapture quiet;
  Make();

  auto t = Clock::now();
  EXPECT_NE(Open(), MMSYSERR_NOERROR);
  const auto first = Clock::now() - t;
  EXPECT_EQ(handle, 0u);
  EXPECT_THAT(out->LastOpenError(), HasSubstr("The sound server is not answering"));
  EXPECT_LE(first, PortAudioWaveOut::kOpenWait + 500ms) << "the open waited past its bound";

  t = Clock::now();
  EXPECT_NE(Open(), MMSYSERR_NOERROR);
  const auto second = Clock::now() - t;
  EXPECT_THAT(out->LastOpenError(), HasSubstr("The sound server is not answering"));
  EXPECT_LT(second, PortAudioWaveOut::kOpenWait / 2) << "the stuck worker was waited for again";
  std::printf("open against a stopped server: %.3f s, then %.3f s: \"%s\"\n", Seconds(first), Seconds(second),
              out->LastOpenError().c_str());
  EXPECT_TRUE(poster.TakeAll().empty());
  EXPECT_EQ(quiet.Stop(), "");
}

TEST_F(FaultFixture, ServerStoppedMidToneLosesTheStreamOnceAndClosesWithoutWaiting) {
  StartPlaying();
  if (HasFatalFailure()) return;
  StderrCapture quiet;
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  Resume resume{daemon.Pid()};
  const auto stopped = Clock::now();

  // The stream stops calling back: once lost, every queued buffer comes back
  // once, and the ones written again stay queued (no loop).
  int returns = 0;
  while (out->LostStreams() == 0 && Clock::now() - stopped < PortAudioWaveOut::kStallLimit + 2s)
    returns += Pump(20ms);
  const auto lostAfter = Clock::now() - stopped;
  ASSERT_EQ(out->LostStreams(), 1u) << "the stalled stream was never given up";
  returns += Pump(100ms);
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";
  EXPECT_EQ(Pump(600ms), 0) << "a lost stream handed rewritten buffers back";
  std::printf("stream lost %.3f s after the server stopped, %d buffers back\n", Seconds(lostAfter), returns);

  ResetAndClose();

  // The worker is still held by the stopped server: the next open gives up.
  const auto t = Clock::now();
  EXPECT_NE(Open(), MMSYSERR_NOERROR);
  EXPECT_LE(Clock::now() - t, PortAudioWaveOut::kOpenWait + 500ms);
  EXPECT_THAT(out->LastOpenError(), HasSubstr("The sound server is not answering"));
  EXPECT_EQ(quiet.Stop(), "");
}

TEST_F(FaultFixture, ServerKilledMidToneReturnsTheBuffersOnceWithoutSpinningOrWords) {
  StartPlaying();
  if (HasFatalFailure()) return;
  StderrCapture quiet;
  ASSERT_TRUE(daemon.Kill());
  const auto killed = Clock::now();
  int returns = 0;
  while (out->LostStreams() == 0 && Clock::now() - killed < PortAudioWaveOut::kStallLimit + 2s)
    returns += Pump(20ms);
  ASSERT_EQ(out->LostStreams(), 1u) << "the dead stream was never given up";
  const auto lostAfter = Clock::now() - killed;
  returns += Pump(200ms);
  EXPECT_GE(returns, 40) << "the queued buffers did not come back";

  // A second later, with the caller still writing back whatever returns:
  // nothing comes back and the process is idle.
  const double cpuBefore = ProcessCpuSeconds();
  const int later = Pump(1s);
  const double cpu = ProcessCpuSeconds() - cpuBefore;
  std::printf("after the kill: lost in %.3f s, then %d returns and %.3f s of CPU in a second\n",
              Seconds(lostAfter), later, cpu);
  EXPECT_EQ(later, 0) << "a lost stream handed rewritten buffers back";
  EXPECT_LT(cpu, 0.05) << "something spins after the server died";

  ResetAndClose();
  EXPECT_EQ(quiet.Stop(), "") << "the sound stack's words reached the terminal";
}

// An ALSA configuration like the stock one, but whose only conf.d holds `files`.
std::string AlsaConfig(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  std::filesystem::create_directories(dir + "/conf.d");
  for (const auto& [name, text] : files) std::ofstream(dir + "/conf.d/" + name) << text;
  std::ifstream stock("/usr/share/alsa/alsa.conf");
  std::ofstream conf(dir + "/alsa.conf");
  for (std::string line; std::getline(stock, line);) {
    if (line.find("\"/var/lib/alsa/conf.d\"") != std::string::npos)
      conf << "\t\t\t\"" << dir << "/conf.d\"\n";
    else if (line.find("/etc/alsa/conf.d\"") == std::string::npos)
      conf << line << "\n";
  }
  return dir + "/alsa.conf";
}

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A "default" of type pipewire. Here the pulse plugin serves that type, so
// that "default" plays like any device and only its type tells it apart.
constexpr const char* kPipeWireDefault =
    "pcm_type.pipewire { lib \"libasound_module_pcm_pulse.so\" open \"_snd_pcm_pulse_open\" }\n"
    "pcm.!default { type pipewire }\n";

// Where ALSA's default is PipeWire's own plugin and the pulse plugin is
// offered, the tone goes through pulse; where the default is the pulse
// plugin, it stays on default.
TEST_F(FaultFixture, PrefersThePulseDeviceToPipeWiresOwnDefault) {
  const std::string dir = MakeTempDir();
  const std::string pulse = FileText("/usr/share/alsa/alsa.conf.d/50-pulseaudio.conf");
  ASSERT_FALSE(pulse.empty());
  setenv("ALSA_CONFIG_PATH",
         AlsaConfig(dir, {{"50-pulseaudio.conf", pulse}, {"99-default.conf", kPipeWireDefault}}).c_str(),
         1);
  Make();
  ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
  EXPECT_EQ(out->OutputName(), "pulse");
  EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
  std::filesystem::remove_all(dir);
}

TEST_F(FaultFixture, KeepsDefaultWhenItIsThePulsePlugin) {
  const std::string dir = MakeTempDir();
  const std::string pulse = FileText("/usr/share/alsa/alsa.conf.d/50-pulseaudio.conf");
  ASSERT_FALSE(pulse.empty());
  setenv("ALSA_CONFIG_PATH",
         AlsaConfig(dir, {{"50-pulseaudio.conf", pulse}, {"99-default.conf", "pcm.!default { type pulse }\n"}}).c_str(),
         1);
  Make();
  ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
  EXPECT_EQ(out->OutputName(), "default");
  EXPECT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sonvex
