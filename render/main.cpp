// sonvex-render: what the program plays, as a WAV file, in virtual time.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "platform/posix/process_signals.h"
#include "render/options.h"
#include "render/output_file.h"
#include "render/progress.h"
#include "render/read_only_files.h"
#include "render/renderer.h"
#include "render/wav.h"
#include "tone/tone_synth.h"
#include "sonvex_version.h"

namespace {

// The option names and the default of 10 seconds are also set by the parser's table and
// DEFAULT_RENDER_SECONDS; change them together.
constexpr const char* kUsage =
    "Usage: sonvex-render --out FILE.wav [--seconds S] [--cwid | --cwid-at MS] [--settings FILE]\n"
    "                     [--timeline]\n"
    "Writes the first S seconds (default 10) of what Sonvex plays after \"Turn On\",\n"
    "as 16-bit mono PCM at 22050 Hz, computed in virtual time: no window, no sound\n"
    "device, no serial port, and the settings file is never written.\n"
    "\n"
    "  --out FILE.wav   the file to write (replaced whole, or left as it was)\n"
    "  --seconds S      how much to render; rounded to the nearest whole sample\n"
    "  --cwid           tick \"cwid\" at 0 ms, right after \"Turn On\"\n"
    "  --cwid-at MS     tick \"cwid\" MS milliseconds after \"Turn On\" instead,\n"
    "                   to the nanosecond (e.g. 2503.75), before the render's end\n"
    "  --settings FILE  read the settings from FILE instead of sonvex_prefs.set\n"
    "                   in the working folder (defaults when that does not exist)\n"
    "  --timeline       print '<ms> mark' or '<ms> carrier' at every change of\n"
    "                   the played tone, in played time, three decimals\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 done, 1 the settings or output file failed, 2 bad arguments.\n";

// The one thing a signal handler may touch; the render polls it.
volatile sig_atomic_t gSignal = 0;

// Storing the number is all that is done here, as little else is allowed inside a handler. A later
// signal overwrites an earlier one.
extern "C" void OnSignal(int sig) { gSignal = sig; }

// Blocking and unblocking both use this set, so what is held back at the start is exactly what is
// let through later.
sigset_t EndSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// From the first line of main until they can be caught: one that comes in
// between waits and is caught then.
void BlockEndSignals() {
  const sigset_t set = EndSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void CatchSignals() {
  // The flags stay zero, so system calls are not restarted after a signal; OutputFile::Flush
  // retries an interrupted write itself.
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  // A closed reader of the timeline is an error to report, not a silent death.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = EndSignals();
  // This comes last: a signal that was waiting is delivered here and must find OnSignal in place,
  // not the default action.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int Fail(int code, const std::string& line) {
  std::fprintf(stderr, "sonvex-render: %s\n", line.c_str());
  return code;
}

// Passes rendered sound on to the file, the progress display and the timeline. It holds references
// only, so the file and the progress must outlive it.
class FileListener : public sonvex::RenderListener {
 public:
  FileListener(sonvex::OutputFile& out, bool timeline, sonvex::Progress& progress)
      : out_(out), timeline_(timeline), progress_(progress) {}
  bool Played(const std::uint8_t* bytes, std::size_t frames) override {
    // The total includes the frames about to be written, so progress runs slightly ahead of the
    // file.
    done_ += static_cast<std::int64_t>(frames);
    progress_.Update(done_);
    // The signal is looked at first, so nothing more is written once one has come. With 16 bits
    // and one channel, 100 frames are 200 bytes.
    return gSignal == 0 && out_.Write(bytes, frames * sonvex::RENDER_BITS / 8);
  }
  void ToneChanged(std::int64_t frame, bool mark) override {
    if (!timeline_) return;
    // The result is not checked here; Render finds a failed print when it flushes stdout.
    std::fprintf(stdout, "%s %s\n", sonvex::MillisecondsText(frame, sonvex::SAMPLE_RATE).c_str(),
                 mark ? "mark" : "carrier");
  }

 private:
  sonvex::OutputFile& out_;
  const bool timeline_;
  sonvex::Progress& progress_;
  std::int64_t done_ = 0;
};

// Reads the settings before it opens the output, so unreadable settings leave no temporary file.
// Up to Commit, every failure leaves the destination as it was.
int Render(const sonvex::RenderOptions& options) {
  using namespace sonvex;
  // Before the temporary file exists, so that no signal can leave it behind.
  CatchSignals();
  ReadOnlyFiles files(options.settingsGiven ? options.settings : SETTINGS_FILE_NAME);
  Settings settings;
  LoadSettings(settings, files);
  // Only a file named on the command line has to open; without the default one the render goes on.
  if (options.settingsGiven && !files.SettingsOpened())
    return Fail(1, "cannot read settings " + options.settings + ": " + files.WhyUnreadable());

  OutputFile out;
  std::string why;
  if (!out.Open(options.out, why)) return Fail(1, "cannot write " + options.out + ": " + why);

  // The header comes first and states the length, so the frame count must be settled before
  // rendering. The parser has already limited a given length to what a WAV file holds.
  const auto header = WavHeader(static_cast<std::uint32_t>(options.frames), SAMPLE_RATE, RENDER_CHANNELS,
                                RENDER_BITS);
  // A failure here is remembered by the file: later writes return false and Commit reports it.
  out.Write(header.data(), header.size());
  Progress progress(options.frames, SAMPLE_RATE, ::isatty(STDERR_FILENO) == 1 ? stderr : nullptr);
  FileListener listener(out, options.timeline, progress);
  const RenderResult result = RenderProgram(settings, files, options.frames, options.cwidAt, listener);
  progress.Clear();

  // The signal is examined before the result, since it may be what cut the render short. The
  // temporary file goes first, because raising the signal again with its default action normally
  // ends the process without running destructors. The parent then sees a death by signal.
  if (gSignal != 0) {
    out.Abandon();
    const int sig = gSignal;
    signal(sig, SIG_DFL);
    raise(sig);
    // Reached only if the raise did not end the process; SIGINT, number 2, gives 130.
    return 128 + sig;
  }
  if (result == RenderResult::NoSound) {
    out.Abandon();
    return Fail(1, "the program played no sound for " + options.out);
  }
  // Buffered lines may fail only now, so they are flushed before Commit, while the old output can
  // still be kept.
  if (options.timeline && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    const int error = errno;
    out.Abandon();
    return Fail(1, std::string("cannot write the timeline: ") + std::strerror(error));
  }
  // Write errors from the render also surface here, as NoSound is the only result tested above.
  if (!out.Commit(why)) return Fail(1, "cannot write " + options.out + ": " + why);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sonvex::PrepareProcessSignals();
  BlockEndSignals();
  sonvex::RenderOptions options;
  std::string error;
  if (!sonvex::ParseRenderOptions(argc, argv, options, error)) return Fail(2, error);
  if (options.help) {
    std::fputs(kUsage, stdout);
    // Help that could not be printed counts as a failure.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (options.version) {
    std::printf("sonvex-render %s\n", SONVEX_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // An exception nobody catches may end the process without unwinding, and the temporary file
  // would then stay behind.
  try {
    return Render(options);
  } catch (const std::exception& e) {
    // The output's temporary file went with the unwinding.
    return Fail(1, e.what());
  }
}
