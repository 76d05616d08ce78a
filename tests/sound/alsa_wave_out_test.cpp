// The ALSA wave-out on ALSA devices of the test's own, never a sound card:
// ALSA_CONFIG_PATH points at tests/alsa_config.sh's copy of the stock
// configuration, which loads no other file (so no hook sends "default" to a
// sound server), with "default" a file plugin over a null device, and
// "paced" a test device that plays in real time into a file and can go away
// or stall on request. The caller's thread stands for the window's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "sound/audio_test_support.h"
#include "platform/sound/alsa_wave_out.h"
#include "platform/sound/sound_route.h"

namespace sonvex {
namespace {

using namespace audio_test;
using ::testing::HasSubstr;

constexpr HWND kWindow = 0x4321;
constexpr int kBuffers = 48;
constexpr std::uint32_t kSamples = 64;

// The configuration, in place before the first ALSA call of the process
// (ALSA reads it once). Each test runs in a process of its own.
struct AlsaSetup {
  AlsaSetup() : dir(MakeTempDir()) {
    const auto script = std::filesystem::path(PulseScript()).parent_path() / "alsa_config.sh";
    const pid_t pid = Spawn({"bash", script.string(), dir, SONVEX_PACED_SINK});
    ok = !dir.empty() && pid > 0 && WaitExit(pid) == 0;
    setenv("ALSA_CONFIG_PATH", (dir + "/alsa.conf").c_str(), 1);
  }
  ~AlsaSetup() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  bool ok = false;
};
const AlsaSetup& TheConfig() {
  static AlsaSetup setup;
  return setup;
}
const AlsaSetup& kEarly = TheConfig();

struct Post {
  UINT msg;
  WPARAM wParam;
  WAVEHDR* header;
  Nanoseconds dueAt;  // the moment asked for; 0 for a plain post
  Nanoseconds postedAt;
};

// Records every post with its moment, and each release of timed posts.
class MomentPoster : public MessagePoster {
 public:
  bool PostMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) override {
    return Add(wnd, msg, wParam, lParam, 0);
  }
  bool PostMessageAt(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) override {
    return Add(wnd, msg, wParam, lParam, dueAt);
  }
  void ReleaseTimed(HWND wnd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wnd == kWindow) ++releases_;
  }
  std::optional<Post> Next(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
    Post p = queue_.front();
    queue_.pop_front();
    return p;
  }
  int Releases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return releases_;
  }

 private:
  bool Add(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, Nanoseconds dueAt) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wnd == kWindow) queue_.push_back(Post{msg, wParam, reinterpret_cast<WAVEHDR*>(lParam), dueAt, MonotonicNow()});
    ready_.notify_all();
    return true;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Post> queue_;
  int releases_ = 0;
};

std::vector<std::int16_t> ReadSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), 2 * samples.size());
  return samples;
}

// CPU time of one thread of this process, from the kernel's scheduler count.
double ThreadCpuSeconds(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns / 1e9;
}

class AlsaFixture : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(TheConfig().ok) << "tests/alsa_config.sh did not write the configuration"; }
  void Make(const std::string& pcm) { out.emplace(poster, pcm); }

  std::string Paced(const std::string& name, const std::string& args = {}) {
    file = TheConfig().dir + "/" + name + ".raw";
    return "paced:FILE=\"" + file + "\"" + args;
  }

  MMRESULT Open() {
    const WAVEFORMATEX format = OurFormat();
    return out->waveOutOpen(&handle, WAVE_MAPPER, &format, kWindow, 0, CALLBACK_WINDOW);
  }

  void OpenAndPrepare() {
    ASSERT_EQ(Open(), MMSYSERR_NOERROR) << out->LastOpenError();
    auto open = poster.Next(1s);
    ASSERT_TRUE(open && open->msg == MM_WOM_OPEN && open->wParam == handle);
    for (int i = 0; i < kBuffers; ++i) {
      headers[i] = WAVEHDR{reinterpret_cast<std::uint8_t*>(&areas[std::size_t{kSamples} * i]), 2 * kSamples, 0, 0,
                           0, 1, nullptr, 0};
      ASSERT_EQ(out->waveOutPrepareHeader(handle, &headers[i], WAVEHDR_SIZE), MMSYSERR_NOERROR);
    }
  }

  // Fills a buffer with the next samples of a known tone, and queues it.
  void Write(WAVEHDR* h) {
    auto* s = reinterpret_cast<std::int16_t*>(h->lpData);
    for (std::uint32_t i = 0; i < kSamples; ++i, ++sent) {
      s[i] = static_cast<std::int16_t>(std::lround(12000.0 * std::sin(static_cast<double>(sent) * 2 * M_PI * 1000.0 / 22050.0))) ^
             static_cast<std::int16_t>(sent & 3);
      tone.push_back(s[i]);
    }
    ASSERT_EQ(out->waveOutWrite(handle, h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
    queued.push_back(h);
  }

  // Takes one return: it must be the oldest queued buffer, marked done.
  void TakeDone(const Post& p) {
    ASSERT_EQ(p.msg, static_cast<UINT>(MM_WOM_DONE));
    ASSERT_FALSE(queued.empty()) << "a buffer came back that was not queued";
    EXPECT_EQ(p.header, queued.front()) << "returned out of order";
    EXPECT_EQ(p.wParam, handle);
    EXPECT_TRUE(p.header->dwFlags & WHDR_DONE);
    EXPECT_FALSE(p.header->dwFlags & WHDR_INQUEUE);
    queued.pop_front();
    returns.push_back(p);
  }

  // Plays on for `forHowLong`, each return refilled and queued again, like the window.
  void Circulate(Clock::duration forHowLong, int limit = 1 << 30) {
    for (const auto until = Clock::now() + forHowLong; Clock::now() < until && limit > 0;) {
      auto p = poster.Next(20ms);
      if (!p) continue;
      if (p->msg != MM_WOM_DONE) {
        others.push_back(*p);
        return;
      }
      TakeDone(*p);
      // Returns due at once are the device's last (a loss): not played again.
      if (p->dueAt != 0) Write(p->header);
      --limit;
    }
  }

  // Waits for every queued buffer to come back.
  void TakeAllBack() {
    while (!queued.empty()) {
      auto p = poster.Next(2s);
      ASSERT_TRUE(p) << queued.size() << " buffers never came back";
      TakeDone(*p);
    }
  }

  // Waits until the last buffer returned has been heard to its end.
  void WaitHeard() const {
    while (MonotonicNow() < returns.back().dueAt + 30'000'000) std::this_thread::sleep_for(5ms);
  }

  void Close() {
    ASSERT_EQ(out->waveOutClose(handle), MMSYSERR_NOERROR);
    auto close = poster.Next(1s);
    ASSERT_TRUE(close && close->msg == MM_WOM_CLOSE && close->wParam == handle);
  }

  void DrainAndClose() {
    TakeAllBack();
    Close();
  }

  MomentPoster poster;
  std::optional<AlsaWaveOut> out;
  HWAVEOUT handle = 0;
  std::vector<std::int16_t> areas = std::vector<std::int16_t>(std::size_t{kBuffers} * kSamples);
  WAVEHDR headers[kBuffers]{};
  std::deque<WAVEHDR*> queued;
  std::vector<Post> returns;
  std::vector<Post> others;
  std::vector<std::int16_t> tone;
  long sent = 0;
  std::string file;
};

// Every return is due when its buffer's last sample is heard: never before
// it was posted, later for each later buffer.
void ExpectMomentsHeard(const std::vector<Post>& returns) {
  for (std::size_t i = 0; i < returns.size(); ++i) {
    ASSERT_NE(returns[i].dueAt, 0) << "return " << i << " carries no moment";
    EXPECT_GE(returns[i].dueAt, returns[i].postedAt) << "return " << i << " is due before it was posted";
    if (i > 0) {
      EXPECT_GT(returns[i].dueAt, returns[i - 1].dueAt) << "return " << i;
    }
  }
}

TEST_F(AlsaFixture, DefaultFileOverNullGetsTheToneBitExact) {
  Watchdog dog(20s, "the file-over-null tone");
  StderrCapture err;
  Make("default");
  OpenAndPrepare();
  for (auto& h : headers) Write(&h);
  Circulate(5s, 600);
  DrainAndClose();
  EXPECT_EQ(err.Stop(), "");
  EXPECT_EQ(returns.size(), 600u + kBuffers);
  ExpectMomentsHeard(returns);
  // The device holds nothing at the close, so the file has every sample.
  EXPECT_EQ(ReadSamples(TheConfig().dir + "/default.raw"), tone);
}

TEST_F(AlsaFixture, PacedDeviceHearsEachBufferInOrderAtItsMoment) {
  Watchdog dog(20s, "the paced tone");
  StderrCapture err;
  Make(Paced("tone"));
  OpenAndPrepare();
  EXPECT_EQ(out->BufferFrames(), AlsaWaveOut::kBufferFrames);
  EXPECT_EQ(out->PeriodFrames(), AlsaWaveOut::kPeriodFrames);
  for (auto& h : headers) Write(&h);
  Circulate(1500ms);
  const std::size_t played = returns.size();
  // A return posted at a write is due when the device has played up to its
  // end: no later than the device's buffer ahead of the post.
  constexpr Nanoseconds kFrame = 1'000'000'000LL / 22050;
  for (const Post& p : returns) EXPECT_LE(p.dueAt - p.postedAt, AlsaWaveOut::kBufferFrames * kFrame + 5'000'000);
  // Once it plays, the device is kept nearly full: returns are due what it
  // holds after the post, no sooner (the median, as a loaded machine may
  // let it run low now and then).
  std::vector<Nanoseconds> ahead;
  for (std::size_t i = kBuffers; i < returns.size(); ++i) ahead.push_back(returns[i].dueAt - returns[i].postedAt);
  ASSERT_FALSE(ahead.empty());
  std::nth_element(ahead.begin(), ahead.begin() + ahead.size() / 2, ahead.end());
  EXPECT_GE(ahead[ahead.size() / 2], (AlsaWaveOut::kBufferFrames - 2 * AlsaWaveOut::kPeriodFrames) * kFrame);
  // Real time: 1.5 s of sound, less what the device and queue still hold.
  EXPECT_GT(played, 1.2 * 22050 / kSamples - kBuffers);
  EXPECT_LT(played, 1.6 * 22050 / kSamples);
  // Heard through to the end before the close: the file has every sample.
  TakeAllBack();
  WaitHeard();
  Close();
  ExpectMomentsHeard(returns);
  const auto heard = ReadSamples(file);
  EXPECT_EQ(heard.size(), tone.size());
  const auto differ = std::mismatch(heard.begin(), heard.end(), tone.begin(), tone.end());
  EXPECT_TRUE(differ.first == heard.end() && differ.second == tone.end())
      << "the sound differs from sample " << differ.first - heard.begin() << " on";
  EXPECT_EQ(out->LostStreams(), 0u);
  EXPECT_EQ(err.Stop(), "");
}

TEST_F(AlsaFixture, ADeviceThatRanDryPlaysOnAtTheNextWrite) {
  Watchdog dog(20s, "the gap");
  Make(Paced("gap"));
  OpenAndPrepare();
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 8; ++i) Write(&headers[i]);
    TakeAllBack();
    // Heard to the end, then some silence.
    WaitHeard();
    std::this_thread::sleep_for(70ms);
  }
  EXPECT_EQ(out->Underruns(), 1u);
  Close();
  EXPECT_EQ(ReadSamples(file), tone);
}

TEST_F(AlsaFixture, ResetGivesEveryBufferBackAtOnceAndSilenceFollows) {
  Watchdog dog(20s, "the reset");
  Make(Paced("reset"));
  OpenAndPrepare();
  for (auto& h : headers) Write(&h);
  Circulate(300ms);
  const int releasesBefore = poster.Releases();
  const auto queuedAtReset = queued;
  ASSERT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
  EXPECT_EQ(poster.Releases(), releasesBefore + 1) << "returns due later were not released";
  // The ones the device held were returned (timed) before; the rest come now, in order, due at once.
  std::size_t now = 0;
  while (!queued.empty()) {
    auto p = poster.Next(100ms);
    ASSERT_TRUE(p) << queued.size() << " buffers not back after the reset";
    const bool wasQueued = std::find(queuedAtReset.begin(), queuedAtReset.end(), p->header) != queuedAtReset.end();
    TakeDone(*p);
    if (wasQueued && p->dueAt == 0) ++now;
  }
  EXPECT_GT(now, 0u);
  // Samples given to the device before the reset: those of the timed returns.
  std::size_t toDevice = 0;
  for (const Post& p : returns) toDevice += p.dueAt != 0 ? kSamples : 0;
  // The device plays again after a reset, at once: what it dropped is not
  // waited for.
  const std::size_t before = tone.size();
  const std::size_t returnsBefore = returns.size();
  for (int i = 0; i < 8; ++i) Write(&headers[i]);
  TakeAllBack();
  for (std::size_t i = returnsBefore; i < returns.size(); ++i)
    EXPECT_LE(returns[i].dueAt - returns[i].postedAt, 8 * kSamples * 1'000'000'000LL / 22050 + 10'000'000)
        << "return " << i - returnsBefore << " after the reset";
  WaitHeard();
  Close();
  // What the device held at the reset was dropped, not played: the sound
  // is the tone up to the reset, less at least a period, then the new buffers.
  const auto heard = ReadSamples(file);
  const std::size_t after = tone.size() - before;
  ASSERT_GT(heard.size(), after);
  const std::size_t upToReset = heard.size() - after;
  EXPECT_LE(upToReset + AlsaWaveOut::kPeriodFrames, toDevice) << "the device played on after the reset";
  EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(upToReset), tone.begin()));
  EXPECT_TRUE(std::equal(heard.end() - static_cast<std::ptrdiff_t>(after), heard.end(), tone.end() - static_cast<std::ptrdiff_t>(after)))
      << "the buffers written after the reset are not heard as written; device underruns: " << out->Underruns();
}

TEST_F(AlsaFixture, CloseIsRefusedWhileBuffersAreQueued) {
  Watchdog dog(20s, "the close");
  Make(Paced("close"));
  OpenAndPrepare();
  // More than the device holds: the last ones wait in the queue for some 60 ms.
  for (auto& h : headers) Write(&h);
  EXPECT_EQ(out->waveOutClose(handle), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  EXPECT_EQ(out->waveOutUnprepareHeader(handle, &headers[kBuffers - 1], WAVEHDR_SIZE),
            static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  const HWAVEOUT closed = handle;
  DrainAndClose();
  EXPECT_EQ(out->waveOutClose(closed), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(out->waveOutWrite(closed, &headers[0], WAVEHDR_SIZE), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  for (auto& h : headers) EXPECT_EQ(out->waveOutUnprepareHeader(closed, &h, WAVEHDR_SIZE), MMSYSERR_NOERROR);
  EXPECT_FALSE(headers[0].dwFlags & WHDR_PREPARED);
  // It opens again, with a new handle.
  OpenAndPrepare();
  EXPECT_NE(handle, closed);
}

TEST_F(AlsaFixture, AnOpenThatFailsSaysWhy) {
  StderrCapture err;
  const struct {
    std::string pcm;
    std::string words;
  } cases[] = {
      {"sonvex_no_such_device", OpenFailureText(OpenFailure::NoDevice)},
      {"hw:7", OpenFailureText(OpenFailure::NoDevice)},
      {"busy", OpenFailureText(OpenFailure::DeviceBusy)},
      {"miswritten", OpenFailureText(OpenFailure::Other, "Invalid argument on ALSA device \"miswritten\"")},
  };
  for (const auto& c : cases) {
    Make(c.pcm);
    CallTimer open;
    EXPECT_EQ(Open(), static_cast<MMRESULT>(MMSYSERR_ERROR)) << c.pcm;
    open.Stop();
    ExpectInTime(open, AlsaWaveOut::kOpenWait + 50ms, "a failing waveOutOpen on " + c.pcm, true);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(out->LastOpenError(), c.words) << c.pcm;
    EXPECT_FALSE(poster.Next(50ms)) << "an open that failed posted something, " << c.pcm;
  }
  // A device that takes longer than the open's bound to get ready.
  Make("slow");
  CallTimer open;
  EXPECT_EQ(Open(), static_cast<MMRESULT>(MMSYSERR_ERROR));
  open.Stop();
  ExpectInTime(open, AlsaWaveOut::kOpenWait + 50ms, "an open of a device slower than the bound", true);
  EXPECT_EQ(out->LastOpenError(),
            OpenFailureText(OpenFailure::Other, "the ALSA device \"slow\" did not get ready within 250 ms"));
  EXPECT_FALSE(poster.Next(700ms)) << "the open that came late posted something";
  // And what the device does not offer.
  Make("default");
  WAVEFORMATEX stereo = OurFormat();
  stereo.nChannels = 2;
  EXPECT_EQ(out->waveOutOpen(&handle, WAVE_MAPPER, &stereo, kWindow, 0, CALLBACK_WINDOW),
            static_cast<MMRESULT>(WAVERR_BADFORMAT));
  const WAVEFORMATEX format = OurFormat();
  EXPECT_EQ(out->waveOutOpen(&handle, 0, &format, kWindow, 0, CALLBACK_WINDOW),
            static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
  EXPECT_EQ(err.Stop(), "");
}

// The device fails while the tone plays: it goes away (its state becomes
// disconnected), or its clock stops and it takes nothing more.
class LostFixture : public AlsaFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(LostFixture, ALostDeviceGivesEverythingBackOnceAndRestsAfterwards) {
  Watchdog dog(20s, "the lost device");
  StderrCapture err;
  Make(Paced("lost", std::string(",") + GetParam() + "=11025"));  // half a second in
  OpenAndPrepare();
  const double cpuAtOpen = ThreadCpuSeconds(out->ThreadId());
  for (auto& h : headers) Write(&h);
  Circulate(5s);
  ASSERT_EQ(others.size(), 1u) << "the loss was never told";
  // Half a second of tone and the loss cost the thread next to nothing:
  // a device that stalls with its descriptor ready does not make it spin.
  EXPECT_LT(ThreadCpuSeconds(out->ThreadId()) - cpuAtOpen, 0.1);
  EXPECT_EQ(others[0].msg, static_cast<UINT>(MM_WOM_LOST));
  EXPECT_EQ(others[0].wParam, handle);
  EXPECT_EQ(out->LostStreams(), 1u);
  EXPECT_THAT(out->LastLostError(), HasSubstr("The sound device went away"));
  // Every buffer came back before the loss was told.
  EXPECT_TRUE(queued.empty()) << queued.size() << " buffers were kept";
  // A write now stays queued until the reset; the close is refused meanwhile.
  Write(&headers[0]);
  EXPECT_FALSE(poster.Next(300ms)) << "something was posted after the loss";
  EXPECT_EQ(out->waveOutClose(handle), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  // The thread rests.
  const double cpu = ThreadCpuSeconds(out->ThreadId());
  const auto wakeups = out->Wakeups();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(ThreadCpuSeconds(out->ThreadId()) - cpu, 0.01);
  EXPECT_LE(out->Wakeups() - wakeups, 1u);
  ASSERT_EQ(out->waveOutReset(handle), MMSYSERR_NOERROR);
  auto back = poster.Next(100ms);
  ASSERT_TRUE(back);
  TakeDone(*back);
  Close();
  EXPECT_FALSE(poster.Next(100ms)) << "a second loss or close";
  EXPECT_EQ(err.Stop(), "");
}

INSTANTIATE_TEST_SUITE_P(Ways, LostFixture, ::testing::Values("FAIL", "STALL"));

}  // namespace
}  // namespace sonvex
