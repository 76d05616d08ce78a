// Extended-precision arithmetic helpers. All work happens in long double
// (64-bit significand); values are rounded to their field's width only when
// stored, through the helpers below, so each rounding point is visible.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

static_assert(LDBL_MANT_DIG == 64 && std::numeric_limits<long double>::digits == 64,
              "Sonvex needs long double to be the x87 80-bit extended format "
              "(64-bit significand); this compiler or target does not provide it.");

namespace sonvex {

// Round to the nearest 32-bit float (ties to even, the default mode).
inline float StoreFloat(long double x) { return static_cast<float>(x); }
// Round to the nearest 64-bit float.
inline double StoreDouble(long double x) { return static_cast<double>(x); }

// Nearest integer, ties to even; saturates outside the 32-bit range and
// gives 0 for NaN, so an absurd setting cannot cause undefined behaviour.
inline std::int32_t RoundToInt32(long double x) {
  if (std::isnan(x)) return 0;
  long double r = std::nearbyintl(x);
  if (r >= 2147483647.0L) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0L) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace sonvex
