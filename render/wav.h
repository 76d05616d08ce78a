// The canonical 44-byte header of a PCM WAV file: RIFF/WAVE, a 16-byte fmt
// chunk, then the data chunk, all sizes little-endian.
#pragma once

#include <array>
#include <cstdint>

namespace sonvex {

constexpr std::size_t WAV_HEADER_BYTES = 44;
// The most data bytes whose RIFF size (36 + data) still fits 32 bits.
constexpr std::uint64_t WAV_MAX_DATA_BYTES = 0xFFFFFFFFull - 36;

inline std::array<std::uint8_t, WAV_HEADER_BYTES> WavHeader(std::uint32_t frames, std::uint32_t rate,
                                                            std::uint16_t channels, std::uint16_t bits) {
  std::array<std::uint8_t, WAV_HEADER_BYTES> h{};
  std::size_t at = 0;
  auto text = [&](const char (&four)[5]) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(four[i]);
  };
  auto u16 = [&](std::uint32_t v) {
    h[at++] = static_cast<std::uint8_t>(v & 0xFF);
    h[at++] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const std::uint32_t blockAlign = channels * bits / 8u;
  const std::uint32_t dataBytes = frames * blockAlign;
  text("RIFF");
  u32(36 + dataBytes);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);  // PCM
  u16(channels);
  u32(rate);
  u32(rate * blockAlign);
  u16(blockAlign);
  u16(bits);
  text("data");
  u32(dataBytes);
  return h;
}

}  // namespace sonvex
