// The Morse table and the identification message, one character per unit:
// "1" mark, "-" and " " carrier.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace sonvex {

// 256 unit patterns indexed by byte value; " " where a byte has none.
const std::array<std::string_view, 256>& MorseTable();
// The table is constant; kept for the handler's entry step.
void BuildMorseTable();
// Upper-cases a..z only and joins the patterns of the bytes.
std::string BuildIdMessage(std::string_view callsign);

}  // namespace sonvex
