/*
 * Turns a callsign into a string of Morse units by table lookup. The 256 patterns are built at
 * compile time and indexed by byte value, so no set-up call has to come first. Each byte is
 * upper-cased, looked up and its pattern appended, and since letter patterns begin and end with
 * "-", the gaps between letters come from plain joining.
 */
#include "keyer/morse.h"

#include <cstddef>

namespace sonvex {
namespace {

// Each pattern starts with the framing "-", then each element ("1" dot,
// "111" dash) followed by "-". Every other byte sends one carrier unit.
constexpr std::array<std::string_view, 256> MakeMorseTable() {
  std::array<std::string_view, 256> table{};
  for (auto& entry : table) entry = " ";
  // With its neighbours' framing a space becomes five carrier units: "E T" gives "-1-", "---" and
  // "-111-", while adjacent letters have two units between them.
  table[' '] = "---";
  table['/'] = "-111-1-1-111-1-";
  table['0'] = "-111-111-111-111-111-";
  table['1'] = "-1-111-111-111-111-";
  table['2'] = "-1-1-111-111-111-";
  table['3'] = "-1-1-1-111-111-";
  table['4'] = "-1-1-1-1-111-";
  table['5'] = "-1-1-1-1-1-";
  table['6'] = "-111-1-1-1-1-";
  table['7'] = "-111-111-1-1-1-";
  table['8'] = "-111-111-111-1-1-";
  table['9'] = "-111-111-111-111-1-";
  table['A'] = "-1-111-";
  table['B'] = "-111-1-1-1-";
  table['C'] = "-111-1-111-1-";
  table['D'] = "-111-1-1-";
  table['E'] = "-1-";
  table['F'] = "-1-1-111-1-";
  table['G'] = "-111-111-1-";
  table['H'] = "-1-1-1-1-";
  table['I'] = "-1-1-";
  table['J'] = "-1-111-111-111-";
  table['K'] = "-111-1-111-";
  table['L'] = "-1-111-1-1-";
  table['M'] = "-111-111-";
  table['N'] = "-111-1-";
  table['O'] = "-111-111-111-";
  table['P'] = "-1-111-111-1-";
  table['Q'] = "-111-111-1-111-";
  table['R'] = "-1-111-1-";
  table['S'] = "-1-1-1-";
  table['T'] = "-111-";
  table['U'] = "-1-1-111-";
  table['V'] = "-1-1-1-111-";
  table['W'] = "-1-111-111-";
  table['X'] = "-111-1-1-111-";
  table['Y'] = "-111-1-111-111-";
  table['Z'] = "-111-111-1-1-";
  return table;
}

constexpr std::array<std::string_view, 256> kMorseTable = MakeMorseTable();

// Only a..z change; every other byte, 128..255 included, stays as it is.
constexpr unsigned char UpperCase(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
}

}  // namespace

const std::array<std::string_view, 256>& MorseTable() { return kMorseTable; }

void BuildMorseTable() {}

std::string BuildIdMessage(std::string_view callsign) {
  // The first pass adds up the pattern lengths so that one reservation holds the whole message,
  // however long the callsign. Reading each byte as unsigned char keeps 128..255 inside the table,
  // where a negative char would index before its start.
  std::size_t units = 0;
  for (unsigned char c : callsign) units += kMorseTable[UpperCase(c)].size();
  std::string message;
  message.reserve(units);
  for (unsigned char c : callsign) message += kMorseTable[UpperCase(c)];
  return message;
}

}  // namespace sonvex
