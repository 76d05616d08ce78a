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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tone/tone_synth.h"

using namespace sonvex;

namespace {

std::vector<std::int16_t> ReadRaw(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> s(bytes.size() / 2);
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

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

// Walks the capture buffer by buffer from the first buffer boundary after the
// probe, each buffer the carrier or the mark continuing the phase. Returns
// '0'/'1' per buffer, or false at a buffer that is neither.
bool Decode(const std::vector<std::int16_t>& cap, std::size_t probe, long long offset, std::string& marks,
            long long& badSample) {
  ToneState t = StartState();
  std::vector<std::int16_t> buf(64), alt(64);
  const long long startSample = ((static_cast<long long>(probe) + offset) / 64 + 1) * 64;
  for (long long k = 0; k < startSample; k += 64) Fill(t, false, buf.data());
  marks.clear();
  for (long long s = startSample; s - offset + 64 <= static_cast<long long>(cap.size()); s += 64) {
    const std::int16_t* got = &cap[static_cast<std::size_t>(s - offset)];
    ToneState carrier = t, mark = t;
    Fill(carrier, false, buf.data());
    Fill(mark, true, alt.data());
    if (std::memcmp(got, buf.data(), 128) == 0) {
      t = carrier;
      marks += '0';
    } else if (std::memcmp(got, alt.data(), 128) == 0) {
      t = mark;
      marks += '1';
    } else {
      // The tone may end inside a buffer: a played prefix, then silence to the end.
      const std::size_t at = static_cast<std::size_t>(s - offset);
      std::size_t m = 0;
      while (m < 64 && (got[m] == buf[m] || got[m] == alt[m])) ++m;
      bool silent = true;
      for (std::size_t i = at + m; i < cap.size(); ++i) silent = silent && cap[i] == 0;
      if (silent) return true;
      badSample = s;
      return false;
    }
  }
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "audio_check: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Fail("usage: audio_check steady|keyed CAPTURE [min_seconds]");
  const std::string mode = argv[1];
  const std::vector<std::int16_t> cap = ReadRaw(argv[2]);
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
  if (mode != "keyed") return Fail("unknown mode");

  std::string marks;
  long long badSample = -1;
  bool decoded = false;
  for (long long candidate : offsets)
    if ((decoded = Decode(cap, probe, candidate, marks, badSample))) break;
  if (!decoded) {
    std::fprintf(stderr, "audio_check: buffer at sample %lld is neither carrier nor mark\n", badSample);
    return 1;
  }
  if (marks.empty()) return Fail("no buffer after the probe");
  for (std::size_t i = 0; i < marks.size();) {
    std::size_t j = i;
    while (j < marks.size() && marks[j] == marks[i]) ++j;
    std::printf("%c%.0f\n", marks[i] == '1' ? 'M' : 'C', static_cast<double>(j - i) * 64 * 1000 / SAMPLE_RATE);
    i = j;
  }
  return 0;
}
