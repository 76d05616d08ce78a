#include "window/formats.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sonvex {
namespace {

// The exact decimal value of a finite, non-zero magnitude:
// 0.digits x 10^pointPos, digits without leading or trailing zeros.
struct ExactDecimal {
  std::string digits;
  int pointPos = 0;
};

// Little-endian limbs of base 10^9; small enough to multiply by a 32-bit factor.
class BigDecimalInt {
 public:
  explicit BigDecimalInt(std::uint64_t value) {
    do {
      limbs_.push_back(static_cast<std::uint32_t>(value % kBase));
      value /= kBase;
    } while (value != 0);
  }

  void Multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (auto& limb : limbs_) {
      std::uint64_t product = static_cast<std::uint64_t>(limb) * factor + carry;
      limb = static_cast<std::uint32_t>(product % kBase);
      carry = product / kBase;
    }
    while (carry != 0) {
      limbs_.push_back(static_cast<std::uint32_t>(carry % kBase));
      carry /= kBase;
    }
  }

  // Multiplies by base^count in steps that keep every product below 2^64.
  void MultiplyByPower(std::uint32_t base, int count, std::uint32_t stepFactor, int stepCount) {
    while (count >= stepCount) {
      Multiply(stepFactor);
      count -= stepCount;
    }
    std::uint32_t rest = 1;
    for (int i = 0; i < count; ++i) rest *= base;
    if (rest != 1) Multiply(rest);
  }

  std::string Digits() const {
    std::string text = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) {
      std::string limb = std::to_string(limbs_[i]);
      text.append(9 - limb.size(), '0');
      text += limb;
    }
    return text;
  }

 private:
  static constexpr std::uint64_t kBase = 1000000000;
  std::vector<std::uint32_t> limbs_;
};

// x = m * 2^e with a 64-bit integer m; for e < 0 that is m * 5^-e / 10^-e,
// so the digits come from integer arithmetic alone and are exact.
ExactDecimal ExactDigits(long double magnitude) {
  int exponent = 0;
  long double fraction = std::frexp(magnitude, &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 64));
  int binaryExponent = exponent - 64;

  BigDecimalInt value(mantissa);
  int decimalShift = 0;
  if (binaryExponent >= 0) {
    value.MultiplyByPower(2, binaryExponent, 1u << 29, 29);
  } else {
    value.MultiplyByPower(5, -binaryExponent, 1220703125u, 13);  // 5^13
    decimalShift = binaryExponent;
  }
  ExactDecimal result;
  result.digits = value.Digits();
  result.pointPos = static_cast<int>(result.digits.size()) + decimalShift;
  while (!result.digits.empty() && result.digits.back() == '0') result.digits.pop_back();
  return result;
}

// Adds one unit in the last place of a digit string; "" counts as 0.
// Returns true when the carry made the string one digit longer.
bool IncrementDigits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return false;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
  return true;
}

// Infinities and NaN cannot come from the scroll bars, only from absurd
// settings; they get a short text rather than digits.
bool NonFiniteText(long double x, std::string& text) {
  if (std::isnan(x)) {
    text = "NaN";
    return true;
  }
  if (std::isinf(x)) {
    text = x < 0 ? "-Inf" : "Inf";
    return true;
  }
  return false;
}

}  // namespace

std::string FormatNumber(long double x) {
  std::string text;
  if (NonFiniteText(x, text)) return text;
  if (x == 0) return "0";
  if (x < 0) text = "-";

  constexpr std::size_t kSignificant = 7;
  ExactDecimal exact = ExactDigits(std::fabs(x));
  std::string digits = exact.digits;
  int pointPos = exact.pointPos;
  if (digits.size() > kSignificant) {
    // Only the eighth digit decides; a 5 there is a tie whatever follows.
    char eighth = digits[kSignificant];
    bool seventhOdd = (digits[kSignificant - 1] - '0') % 2 != 0;
    digits.resize(kSignificant);
    if (eighth > '5' || (eighth == '5' && seventhOdd)) {
      if (IncrementDigits(digits)) {
        digits.pop_back();
        ++pointPos;
      }
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
  }

  const int count = static_cast<int>(digits.size());
  const int decimalExponent = pointPos - 1;
  if (decimalExponent >= static_cast<int>(kSignificant) ||
      count - pointPos > static_cast<int>(kSignificant)) {
    text += digits[0];
    if (count > 1) {
      text += '.';
      text.append(digits, 1, std::string::npos);
    }
    text += 'E';
    text += decimalExponent < 0 ? '-' : '+';
    text += std::to_string(decimalExponent < 0 ? -decimalExponent : decimalExponent);
    return text;
  }

  if (pointPos > 0) {
    if (count <= pointPos) {
      text += digits;
      text.append(static_cast<std::size_t>(pointPos - count), '0');
    } else {
      text.append(digits, 0, static_cast<std::size_t>(pointPos));
      text += '.';
      text.append(digits, static_cast<std::size_t>(pointPos), std::string::npos);
    }
  } else {
    text += '.';
    text.append(static_cast<std::size_t>(-pointPos), '0');
    text += digits;
  }
  return text;
}

std::string FormatOneDecimal(long double x) {
  std::string text;
  if (NonFiniteText(x, text)) return text;
  if (x < 0) text = "-";  // kept even when the value rounds to zero

  // The value as a whole number of tenths, rounded from the exact digits,
  // an exact half going to the even tenth.
  std::string tenths;
  if (x != 0 && std::fabs(x) >= 0.01L) {
    ExactDecimal exact = ExactDigits(std::fabs(x));
    const auto keep = static_cast<std::size_t>(exact.pointPos + 1);
    const std::string& digits = exact.digits;
    if (digits.size() <= keep) {
      tenths = digits;
      tenths.append(keep - digits.size(), '0');
    } else {
      tenths.assign(digits, 0, keep);
      char next = digits[keep];
      bool moreAfter = digits.size() > keep + 1;  // digits end in a non-zero digit
      bool lastOdd = !tenths.empty() && (tenths.back() - '0') % 2 != 0;
      if (next > '5' || (next == '5' && (moreAfter || lastOdd))) IncrementDigits(tenths);
    }
  }
  // Below 0.01 the value rounds to zero tenths.

  if (tenths.size() <= 1) {
    text += '0';
  } else {
    text.append(tenths, 0, tenths.size() - 1);
  }
  text += '.';
  char tenth = tenths.empty() ? '0' : tenths.back();
  if (tenth != '0') text += tenth;
  return text;
}

}  // namespace sonvex
