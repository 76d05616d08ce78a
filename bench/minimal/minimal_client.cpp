// The floor of the pulse protocol at the program's latency: one stream fed
// a 1 kHz sine from libpulse's threaded main loop, with the same buffer
// (100 ms) and requests (25 ms) and flags as the program's own stream, and
// nothing else. bench/compare.sh plays it beside the program.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int kRate = 22050;
// 2205 frames are the 100 ms; the request size below is 551, as the division drops the quarter
// frame.
constexpr std::uint32_t kTargetFrames = kRate / 10;
constexpr std::uint32_t kRequestFrames = kRate / 40;

// main fills this before the loop's thread starts, and afterwards only the callbacks on that
// thread use it, so no lock is taken.
struct Player {
  pa_threaded_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  std::vector<std::int16_t> cycle;  // 20 whole periods of 1 kHz
  std::size_t at = 0;
};

void Write(pa_stream* s, std::size_t bytes, void* user) {
  auto* p = static_cast<Player*>(user);
  void* data = nullptr;
  // bytes goes in as the wish and comes back as the room given, so the loop and the write below
  // must use the new value.
  if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
  auto* out = static_cast<std::int16_t*>(data);
  for (std::size_t i = 0; i < bytes / 2; ++i) {
    out[i] = p->cycle[p->at];
    p->at = (p->at + 1) % p->cycle.size();
  }
  // Rounds down to whole 16-bit samples: 1103 bytes would send 1102.
  pa_stream_write(s, data, bytes / 2 * 2, nullptr, 0, PA_SEEK_RELATIVE);
}

void ContextState(pa_context* c, void* user) {
  auto* p = static_cast<Player*>(user);
  const pa_context_state_t state = pa_context_get_state(c);
  if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    std::fprintf(stderr, "minimal_client: %s\n", pa_strerror(pa_context_errno(c)));
    _exit(1);
  }
  // The callback runs at each change of state, and a stream can be connected only once the context
  // is ready.
  if (state != PA_CONTEXT_READY) return;
  const pa_sample_spec format{PA_SAMPLE_S16LE, kRate, 1};
  p->stream = pa_stream_new(c, "Tone", &format, nullptr);
  pa_stream_set_write_callback(p->stream, Write, p);
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kTargetFrames * 2;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = kRequestFrames * 2;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  pa_stream_connect_playback(p->stream, nullptr, &attr,
                             static_cast<pa_stream_flags_t>(PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_ADJUST_LATENCY),
                             nullptr, nullptr);
}

}  // namespace

int main() {
  Player p;
  // 441 samples are 20 ms. One period is 22.05 samples, so 20 periods are the fewest that fill a
  // whole number and wrap without a jump.
  const std::size_t length = kRate / 50;
  for (std::size_t i = 0; i < length; ++i)
    p.cycle.push_back(static_cast<std::int16_t>(std::lround(10362.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / kRate))));
  p.loop = pa_threaded_mainloop_new();
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "minimal_client");
  // Set before connecting, so that no change of state is missed.
  pa_context_set_state_callback(context, ContextState, &p);
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  // Blocked before the loop's thread starts, which inherits the mask; the signals then wait for
  // sigwait instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  pa_threaded_mainloop_start(p.loop);
  int signal = 0;
  sigwait(&ends, &signal);
  pa_threaded_mainloop_stop(p.loop);
  return 0;
}
