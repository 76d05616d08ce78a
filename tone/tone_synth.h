// The sine synthesizer: continuous-phase tone with the Morse frequency shift.
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings_file.h"

namespace sonvex {

constexpr int BUFFER_COUNT = 48;
constexpr int BUFFER_BYTES = 128;  // 64 samples of 16 bits
constexpr int SAMPLE_RATE = 22050;

struct ToneState {
  float baseFrequency = 0;
  float shift = 0;
  std::int32_t amplitudePeak = 0;
  float amplitudePosition = 0;
  double phase = 0;
  double pi = 0;
};

void InitToneState(ToneState& tone);
void LoadToneFrequencies(ToneState& tone, const Settings& settings);
std::int32_t AmplitudePeakFromPosition(float position);
// Fills 64 little-endian 16-bit samples and advances the phase. Only an
// elementState of exactly "1" shifts the buffer to the mark frequency.
void FillToneBuffer(ToneState& tone, const std::string& elementState, std::uint8_t* samples,
                    float frequency);

}  // namespace sonvex
