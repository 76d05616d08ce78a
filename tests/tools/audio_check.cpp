// Checks a capture of the program's sound (raw s16le, mono, 22050 Hz) against
// the samples the program must have produced, exactly.
//
//   audio_check steady CAPTURE [min_seconds]
//     The tone from phase 0 at 1000 Hz, peak 10362, must be found sample for
//     sample with no gap from 300 ms after its start to its end.
//   audio_check keyed CAPTURE
//     As steady while on the carrier; then every 64-sample buffer must be
//     either the carrier (1000 Hz) or the mark (1100 Hz), phase continuous.
//     Prints the runs as "M<ms>" and "C<ms>", one per line.
//   audio_check keying CAPTURE CALLSIGN INTERVAL_MS DOTLENGTH_MS [LAST_SECONDS]
//     As keyed, then every whole mark and gap must be within the keying
//     tolerance of its nominal length under the identification timer rules.
//     With LAST_SECONDS, runs that start in the last seconds of the tone are
//     reported apart from those before (e.g. idle, then loaded), and each
//     part must hold two whole messages. Prints each run and the worst errors.
//   In keyed, keying and clicked, a stretch of silence after which the tone
//   goes on from the very sample it stopped at is listed as "silence INDEX
//   LENGTH: ..." and the walk goes on; with nothing else wrong the exit
//   status is then 3.
//   audio_check departs CAPTURE
//     As steady, but prints the capture index of the first sample that is
//     not the tone (a change, or the silence after it).
//   audio_check clicked CAPTURE CALLSIGN INTERVAL_MS DOTLENGTH_MS
//     As keyed, then where the program's click on "cwid" must have been for
//     its edges. Prints "zero I": the capture index of the program's sample 0
//     (the first heard after Turn On); "edge S mark|carrier" per change, S
//     the program's sample; "click LO HI K N": the click moments, ns after
//     sample 0 (from LO to before HI), that put K of the N edges on the
//     buffer the rules give (each buffer filled when the one 48 before it
//     comes back, and seeing the ticks due before that).
//   audio_check silences CAPTURE
//     Prints "silence INDEX LENGTH" for each stretch of zeros between the
//     first and the last sample that is not, then "other COUNT": the samples
//     that are neither zero nor the first sound's value. For a control
//     stream of a constant, never zero.
//   audio_check prefs CALLSIGN INTERVAL_MS DOTLENGTH_MS
//     Prints a settings file with those values (others at their defaults).
//   audio_check synth OUT CALLSIGN INTERVAL_MS DOTLENGTH_MS SECONDS [late:K | gap:S | silence:S]
//     Writes the capture a perfect program would give: 1 s of carrier, then
//     the keying, each edge on the buffer after its nominal moment. late:K
//     moves the K-th edge two buffers later; gap:S drops 64 samples at S s;
//     silence:S inserts 256 zeros at S s.
//     For checking this checker.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keyer/morse.h"
#include "settings/settings_file.h"
#include "tone/tone_synth.h"
#include "raw_capture.h"

using namespace sonvex;

namespace {

ToneState StartState() {
  ToneState t;
  InitToneState(t);
  t.baseFrequency = 1000;
  t.shift = 100;
  return t;
}

void Fill(ToneState& t, bool mark, std::int16_t* out) {
  std::uint8_t b[BUFFER_BYTES];
  FillToneBuffer(t, mark ? "1" : "", b, t.baseFrequency);
  for (int i = 0; i < BUFFER_BYTES / 2; ++i) out[i] = static_cast<std::int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
}

std::vector<std::int16_t> Carrier(std::size_t samples) {
  ToneState t = StartState();
  std::vector<std::int16_t> ref((samples / 64 + 1) * 64);
  for (std::size_t k = 0; k < ref.size(); k += 64) Fill(t, false, &ref[k]);
  return ref;
}

std::size_t FirstSound(const std::vector<std::int16_t>& cap) {
  std::size_t i = 0;
  while (i < cap.size() && cap[i] == 0) ++i;
  return i;
}

// The candidates for the program's sample index of capture index 0, found
// from a probe 300 ms after the sound starts. The program played at least as
// many samples before the probe as the capture holds from its first sound;
// the server may have dropped up to a few seconds of the stream's start. The
// steady carrier repeats every 441 samples, so several candidates match.
std::vector<long long> Align(const std::vector<std::int16_t>& cap, const std::vector<std::int16_t>& ref,
                             std::size_t& probe) {
  std::vector<long long> offsets;
  const std::size_t first = FirstSound(cap);
  probe = first + SAMPLE_RATE * 3 / 10;
  const std::size_t n = 256;
  if (probe + n > cap.size()) return offsets;
  for (std::size_t j = probe - first; j + n <= ref.size() && j < probe + 3 * SAMPLE_RATE; ++j)
    if (std::memcmp(&cap[probe], &ref[j], n * 2) == 0)
      offsets.push_back(static_cast<long long>(j) - static_cast<long long>(probe));
  return offsets;
}

// A stretch of silence in the capture after which the tone goes on from the
// very sample it stopped at: nothing of the program's sound was lost, it was
// heard late (a server that stalled, or a stream that ran dry).
struct Silence {
  long long captureIndex;  // of its first zero
  long long length;        // samples
  long long sample;        // the program's sample it came before
};

// Walks the capture buffer by buffer from the first buffer boundary after the
// probe, each buffer the carrier or the mark continuing the phase, across any
// silences inserted into it (listed in `silences`). Returns '0'/'1' per
// buffer, or false at a buffer that is neither.
bool Decode(const std::vector<std::int16_t>& cap, std::size_t probe, long long offset, std::string& marks,
            long long& badSample, long long& badIndex, long long& firstIndex, std::vector<Silence>& silences) {
  ToneState t = StartState();
  std::vector<std::int16_t> buf(64), alt(64), got(64);
  const long long startSample = ((static_cast<long long>(probe) + offset) / 64 + 1) * 64;
  firstIndex = startSample - offset;
  for (long long k = 0; k < startSample; k += 64) Fill(t, false, buf.data());
  marks.clear();
  silences.clear();
  for (long long s = startSample; s - offset + 64 <= static_cast<long long>(cap.size()); s += 64) {
    const std::size_t at = static_cast<std::size_t>(s - offset);
    std::memcpy(got.data(), &cap[at], 128);
    ToneState carrier = t, mark = t;
    Fill(carrier, false, buf.data());
    Fill(mark, true, alt.data());
    auto is = [&](const std::vector<std::int16_t>& want) { return std::memcmp(got.data(), want.data(), 128) == 0; };
    if (!is(buf) && !is(alt)) {
      std::size_t m = 0;
      while (m < 64 && (got[m] == buf[m] || got[m] == alt[m])) ++m;
      // The tone may end inside a buffer: a played prefix, then silence to the end.
      std::size_t z = at + m;
      while (z < cap.size() && cap[z] == 0) ++z;
      if (z == cap.size()) return true;
      // Or silence came between two of its samples, and it goes on after it.
      const std::size_t zeros = z - (at + m);
      if (zeros > 0 && z + (64 - m) <= cap.size()) {
        std::memcpy(&got[m], &cap[z], (64 - m) * 2);
        if (is(buf) || is(alt)) {
          silences.push_back({static_cast<long long>(at + m), static_cast<long long>(zeros), s + static_cast<long long>(m)});
          offset -= static_cast<long long>(zeros);
        }
      }
    }
    if (is(buf)) {
      t = carrier;
      marks += '0';
    } else if (is(alt)) {
      t = mark;
      marks += '1';
    } else {
      badSample = s;
      badIndex = s - offset;
      return false;
    }
  }
  return true;
}

int Fail(const char* what) {
  std::fflush(stdout);  // the runs printed so far come before the reason
  std::fprintf(stderr, "audio_check: %s\n", what);
  return 1;
}

// Every keying edge falls on a buffer boundary, one buffer (2.9 ms) after the
// tick at most, and the timers may add up to 1 ms: each whole mark and gap is
// within 4 ms of its nominal length.
constexpr double KEYING_TOLERANCE_MS = 4.0;

struct Run {
  bool mark;
  double start;   // ms from the click (nominal) or from the capture's start
  double length;  // ms
};

// Runs of equal buffers in a decoded capture; firstIndex is the capture index
// of the first buffer.
std::vector<Run> CapturedRuns(const std::string& marks, long long firstIndex) {
  std::vector<Run> runs;
  const double msPerSample = 1000.0 / SAMPLE_RATE;
  for (std::size_t i = 0; i < marks.size();) {
    std::size_t j = i;
    while (j < marks.size() && marks[j] == marks[i]) ++j;
    runs.push_back({marks[i] == '1', static_cast<double>(firstIndex + 64 * static_cast<long long>(i)) * msPerSample,
                    static_cast<double>((j - i) * 64) * msPerSample});
    i = j;
  }
  return runs;
}

// The runs the timers key from the click at 0 for `total` ms. A repetition
// starts at the click and at every interval tick, which sets the element
// timer again; unit k is in effect from T + k*D, the unit in effect at a
// restart lasting until the first element tick after it. An element tick due
// at the very moment of a restart is not sent: the interval tick is handled
// first and sets the element timer again.
std::vector<Run> NominalRuns(const std::string& message, long long interval, long long dot, long long total) {
  std::vector<Run> runs;
  bool mark = false;
  long long since = 0;
  auto set = [&](long long at, bool m) {
    if (m == mark) return;
    if (at > since) runs.push_back({mark, static_cast<double>(since), static_cast<double>(at - since)});
    mark = m;
    since = at;
  };
  for (long long restart = 0; restart < total; restart += interval)
    for (long long k = 1; restart + k * dot < restart + interval; ++k)
      set(restart + k * dot, k <= static_cast<long long>(message.size()) && message[k - 1] == '1');
  set(total, !mark);
  return runs;
}

struct Worst {
  double mark = 0, gap = 0;
  int marks = 0, gaps = 0;
};

int Keying(const std::string& marks, long long firstIndex, const std::string& callsign, long long interval,
           long long dot, double lastMs) {
  const double msPerSample = 1000.0 / SAMPLE_RATE;
  const double endMs = static_cast<double>(firstIndex + 64 * static_cast<long long>(marks.size())) * msPerSample;
  const double splitMs = lastMs > 0 ? endMs - lastMs : 0;
  if (interval <= 0 || dot <= 0) return Fail("the interval and the dot length must be positive");
  const std::string message = BuildIdMessage(callsign);
  const std::vector<Run> got = CapturedRuns(marks, firstIndex);
  // The first run (the carrier before the first mark) and the last are partial.
  if (got.size() < 4) return Fail("fewer than two whole keying runs in the capture");
  const std::vector<Run> want =
      NominalRuns(message, interval, dot, static_cast<long long>(endMs) + 4 * interval);
  const std::size_t n = got.size() - 2;
  std::size_t best = 0;
  double bestError = INFINITY;
  for (std::size_t j = 0; j + n <= want.size(); ++j) {
    if (!want[j].mark) continue;
    double e = 0;
    for (std::size_t i = 0; i < n && e < bestError; ++i) e = std::max(e, std::fabs(got[i + 1].length - want[j + i].length));
    if (e < bestError) bestError = e, best = j;
  }
  if (bestError == INFINITY) return Fail("the capture holds more runs than the timers key");

  // One repetition's marks: two whole messages are asked of each part.
  int perMessage = 0;
  const double first = static_cast<double>(interval), second = 2 * first;
  for (const Run& r : want) perMessage += r.mark && r.start >= first && r.start < second;
  Worst parts[2];
  bool ok = true;
  for (std::size_t i = 0; i < n; ++i) {
    const Run& g = got[i + 1];
    const Run& w = want[best + i];
    const double error = g.length - w.length;
    const bool late = splitMs > 0 && g.start >= splitMs;
    Worst& part = parts[late];
    (g.mark ? part.mark : part.gap) = std::max(g.mark ? part.mark : part.gap, std::fabs(error));
    ++(g.mark ? part.marks : part.gaps);
    const bool bad = std::fabs(error) > KEYING_TOLERANCE_MS;
    ok = ok && !bad;
    std::printf("%c %6.1f ms, nominal %4.0f, error %+5.1f at %6.3f s%s\n", g.mark ? 'M' : 'C', g.length, w.length,
                error, g.start / 1000, bad ? "  <-- beyond the tolerance" : "");
  }
  const char* names[2] = {splitMs > 0 ? "before" : "all", "last"};
  for (int p = 0; p < (splitMs > 0 ? 2 : 1); ++p) {
    std::printf("%s: worst mark error %.1f ms, worst gap error %.1f ms (%d marks, %d gaps; tolerance %.1f ms)\n",
                names[p], parts[p].mark, parts[p].gap, parts[p].marks, parts[p].gaps, KEYING_TOLERANCE_MS);
    if (parts[p].marks < 2 * perMessage) {
      std::fflush(stdout);
      std::fprintf(stderr, "audio_check: %s: %d whole marks, fewer than two messages (%d)\n", names[p],
                   parts[p].marks, 2 * perMessage);
      ok = false;
    }
  }
  std::fflush(stdout);
  if (!ok) std::fprintf(stderr, "audio_check: keying runs beyond the tolerance, or too few\n");
  return ok ? 0 : 1;
}

// Exact time for the click's bounds: 1/441e9 s is a whole number of both
// frames and nanoseconds, so bounds that meet are equal, not an ulp apart.
constexpr long long UNITS_PER_FRAME = 20000000, UNITS_PER_NS = 441, UNITS_PER_MS = UNITS_PER_NS * 1000000;

// The moment buffer `b` is filled, after sample 0: at the return of buffer
// b - 48, when its last frame has played.
long long FillMoment(long long b) { return std::max(0LL, b - 47) * 64 * UNITS_PER_FRAME; }

// The first whole nanosecond at or after `units`.
long long CeilNs(long long units) {
  return units >= 0 ? (units + UNITS_PER_NS - 1) / UNITS_PER_NS : -((-units) / UNITS_PER_NS);
}

int Clicked(const std::string& marks, long long firstSample, long long offset, const std::string& callsign,
            long long interval, long long dot) {
  if (interval <= 0 || dot <= 0) return Fail("the interval and the dot length must be positive");
  std::printf("zero %lld\n", -offset);
  struct Edge {
    long long buffer;
    bool mark;
  };
  std::vector<Edge> edges;
  for (std::size_t i = 1; i < marks.size(); ++i)
    if (marks[i] != marks[i - 1]) edges.push_back({firstSample / 64 + static_cast<long long>(i), marks[i] == '1'});
  for (const Edge& e : edges) std::printf("edge %lld %s\n", e.buffer * 64, e.mark ? "mark" : "carrier");
  if (edges.empty() || !edges.front().mark) return Fail("no mark after the carrier in the capture");
  const double lastMs = static_cast<double>(edges.back().buffer) * 64 * 1000 / SAMPLE_RATE;
  const std::vector<Run> want = NominalRuns(BuildIdMessage(callsign), interval, dot, static_cast<long long>(lastMs));
  // Edge i is change i + 1 of the nominal runs, at its moment after the
  // click: the tick came after the fill of the buffer before the edge's and
  // before its own, which bounds the click.
  std::vector<std::pair<long long, int>> bounds;
  for (std::size_t i = 0; i < edges.size() && i + 1 < want.size(); ++i) {
    if (want[i + 1].mark != edges[i].mark) break;
    const long long tick = std::llround(want[i + 1].start) * UNITS_PER_MS;
    bounds.emplace_back(FillMoment(edges[i].buffer - 1) - tick, +1);
    bounds.emplace_back(FillMoment(edges[i].buffer) - tick, -1);
  }
  // Ends before starts at one moment: each range is open at its end.
  std::sort(bounds.begin(), bounds.end());
  int count = 0, best = 0;
  long long lo = 0, hi = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    count += bounds[i].second;
    if (count > best && i + 1 < bounds.size()) best = count, lo = bounds[i].first, hi = bounds[i + 1].first;
  }
  // In whole nanoseconds: a click at n is in [lo, hi) when n is in [ceil lo, ceil hi).
  std::printf("click %lld %lld %d %zu\n", CeilNs(lo), CeilNs(hi), best, edges.size());
  return 0;
}

}  // namespace

int Synth(const char* out, const std::string& callsign, long long interval, long long dot, double seconds,
          const std::string& fault) {
  const std::vector<Run> runs = NominalRuns(BuildIdMessage(callsign), interval, dot,
                                            static_cast<long long>(seconds * 1000));
  const long long lead = SAMPLE_RATE;  // samples of carrier before the click
  std::vector<long long> edges;        // buffer index of each change
  for (std::size_t i = 1; i < runs.size(); ++i)
    edges.push_back((lead + static_cast<long long>(std::ceil(runs[i].start * SAMPLE_RATE / 1000)) + 63) / 64);
  if (fault.starts_with("late:")) {
    const std::size_t k = std::strtoul(fault.c_str() + 5, nullptr, 10);
    if (k < edges.size()) edges[k] += 2;
  }
  ToneState t = StartState();
  std::vector<std::int16_t> cap(2205, 0), buf(64);
  bool mark = false;
  std::size_t next = 0;
  const long long buffers = (lead + static_cast<long long>(seconds * SAMPLE_RATE)) / 64;
  for (long long b = 0; b < buffers; ++b) {
    while (next < edges.size() && edges[next] <= b) mark = runs[++next].mark;
    Fill(t, mark, buf.data());
    cap.insert(cap.end(), buf.begin(), buf.end());
  }
  if (fault.starts_with("silence:")) {
    const auto at = static_cast<std::size_t>(std::atof(fault.c_str() + 8) * SAMPLE_RATE);
    if (at < cap.size()) cap.insert(cap.begin() + static_cast<long>(at), 256, 0);
  }
  if (fault.starts_with("gap:")) {
    const auto at = static_cast<std::size_t>(std::atof(fault.c_str() + 4) * SAMPLE_RATE);
    if (at + 64 < cap.size()) cap.erase(cap.begin() + static_cast<long>(at), cap.begin() + static_cast<long>(at) + 64);
  }
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(cap.data()),
                                             static_cast<std::streamsize>(cap.size() * 2));
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 3)
    return Fail("usage: audio_check steady|keyed CAPTURE [min_seconds] | keying CAPTURE CALLSIGN INTERVAL DOT "
                "[LAST] | prefs CALLSIGN INTERVAL DOT");
  const std::string mode = argv[1];
  if (mode == "synth") {
    if (argc < 7) return Fail("usage: audio_check synth OUT CALLSIGN INTERVAL_MS DOTLENGTH_MS SECONDS [FAULT]");
    return Synth(argv[2], argv[3], std::atoll(argv[4]), std::atoll(argv[5]), std::atof(argv[6]),
                 argc > 7 ? argv[7] : "");
  }
  if (mode == "prefs") {
    if (argc < 5) return Fail("usage: audio_check prefs CALLSIGN INTERVAL_MS DOTLENGTH_MS");
    const Settings settings{argv[2], "1000", "1100", argv[3], argv[4], "0"};
    const std::string content = SettingsFileContent(settings);
    std::fwrite(content.data(), 1, content.size(), stdout);
    return 0;
  }
  const std::vector<std::int16_t> cap = ReadRaw(argv[2]);
  if (mode == "silences") {
    std::size_t end = cap.size(), other = 0;
    while (end > 0 && cap[end - 1] == 0) --end;
    const std::size_t first = FirstSound(cap);
    for (std::size_t i = first; i < end;) {
      std::size_t j = i;
      while (j < end && cap[j] == 0) ++j;
      if (j > i) std::printf("silence %zu %zu\n", i, j - i);
      if (j < end && cap[j] != cap[first]) ++other;
      i = j + 1;
    }
    std::printf("other %zu\n", other);
    return 0;
  }
  const std::vector<std::int16_t> ref = Carrier(cap.size() + 2 * SAMPLE_RATE);
  std::size_t probe = 0;
  const std::vector<long long> offsets = Align(cap, ref, probe);
  if (offsets.empty()) return Fail("the expected tone from phase 0 was not found 300 ms after the sound started");
  const long long offset = offsets.front();

  if (mode == "steady") {
    const double minSeconds = argc > 3 ? std::atof(argv[3]) : 1.0;
    std::size_t i = probe;
    while (i < cap.size() && cap[i] == ref[static_cast<std::size_t>(static_cast<long long>(i) + offset)]) ++i;
    // What follows the match must be the end of the tone: silence to the end of the capture.
    std::size_t j = i;
    while (j < cap.size() && cap[j] == 0) ++j;
    const double seconds = static_cast<double>(i - probe) / SAMPLE_RATE;
    std::printf("matched %.3f s exactly from %.3f s into the tone\n", seconds,
                static_cast<double>(probe + offset) / SAMPLE_RATE);
    if (j != cap.size()) {
      std::fprintf(stderr, "audio_check: sample %zu differs (got %d, expected %d) before the tone ended\n", i,
                   cap[i], ref[static_cast<std::size_t>(static_cast<long long>(i) + offset)]);
      return 1;
    }
    return seconds >= minSeconds ? 0 : Fail("the exact match is shorter than asked");
  }
  if (mode == "departs") {
    std::size_t i = probe;
    while (i < cap.size() && cap[i] == ref[static_cast<std::size_t>(static_cast<long long>(i) + offset)]) ++i;
    if (i == cap.size()) return Fail("the capture is the tone to its end");
    std::printf("%zu\n", i);
    return 0;
  }
  if (mode != "keyed" && mode != "keying" && mode != "clicked") return Fail("unknown mode");
  if (mode == "clicked" && argc < 6) return Fail("usage: audio_check clicked CAPTURE CALLSIGN INTERVAL DOT");
  if (mode == "keying" && argc < 6) return Fail("usage: audio_check keying CAPTURE CALLSIGN INTERVAL DOT [LAST]");

  std::string marks;
  long long firstBad = -1, firstBadIndex = -1, firstIndex = 0;
  bool decoded = false;
  long long used = 0;
  std::vector<Silence> silences;
  for (long long candidate : offsets) {
    long long bad = -1, badIndex = -1;
    if ((decoded = Decode(cap, probe, used = candidate, marks, bad, badIndex, firstIndex, silences))) break;
    // The first candidate is the likeliest (the server kept the stream's start).
    if (firstBad < 0) firstBad = bad, firstBadIndex = badIndex;
  }
  if (!decoded) {
    std::printf("bad %lld\n", firstBadIndex);
    std::fflush(stdout);
    std::fprintf(stderr, "audio_check: buffer at sample %lld (capture sample %lld) is neither carrier nor mark\n",
                 firstBad, firstBadIndex);
    return 1;
  }
  if (marks.empty()) return Fail("no buffer after the probe");
  for (const Silence& g : silences)
    std::printf("silence %lld %lld: %.1f ms inserted at capture sample %lld, before the program's sample %lld"
                " (%.3f s into its stream)\n",
                g.captureIndex, g.length, static_cast<double>(g.length) * 1000 / SAMPLE_RATE, g.captureIndex,
                g.sample, static_cast<double>(g.sample) / SAMPLE_RATE);
  int status = 0;
  if (mode == "clicked")
    status = Clicked(marks, firstIndex + used, used, argv[3], std::atoll(argv[4]), std::atoll(argv[5]));
  else if (mode == "keying")
    status = Keying(marks, firstIndex, argv[3], std::atoll(argv[4]), std::atoll(argv[5]),
                    argc > 6 ? std::atof(argv[6]) * 1000 : 0);
  else
    for (std::size_t i = 0; i < marks.size();) {
      std::size_t j = i;
      while (j < marks.size() && marks[j] == marks[i]) ++j;
      std::printf("%c%.0f\n", marks[i] == '1' ? 'M' : 'C', static_cast<double>(j - i) * 64 * 1000 / SAMPLE_RATE);
      i = j;
    }
  if (status == 0 && !silences.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "audio_check: %zu silence(s) in the tone, each followed by the tone from where it stopped "
                 "(listed above): heard as gaps\n", silences.size());
    return 3;
  }
  return status;
}
