// The read-out texts of the control window.
#pragma once

#include <string>

namespace sonvex {

// Seven significant digits, plain or exponent form ("1000", "-.1", "1E+7").
std::string FormatNumber(long double x);
// The mask "#.#": always a point, the tenths digit only when not 0 ("1000.", "-0.1").
std::string FormatOneDecimal(long double x);

}  // namespace sonvex
