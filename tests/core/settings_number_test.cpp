/*
 * Turns settings text into numbers and checks the results to the last bit. NumberFromText takes
 * the longest number that starts the text, after leading blanks, ignores what follows it and gives
 * 0 when there is none. Its long double result then goes through RoundToInt32 for milliseconds or
 * StoreFloat for frequencies, and the later tests follow those two paths. The expected values rely
 * on a long double with a 64-bit significand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "settings/settings_file.h"
#include "tone/extended.h"

namespace sonvex {
namespace {

constexpr long double INF = std::numeric_limits<long double>::infinity();

struct NumberCase {
  std::string text;
  long double expected;  // compared bit for bit (sign of zero included)
};

// Quotes make leading blanks and the empty text visible in a failure message. gtest finds this
// overload by argument type, so it has to stay in the namespace of NumberCase.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class NumberFromTextCases : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFromTextCases, GivesTheNumber) {
  const NumberCase& c = GetParam();
  long double got = NumberFromText(c.text);
  if (std::isinf(c.expected)) {
    EXPECT_EQ(got, c.expected);
  } else {
    // Exact comparison: literals are rounded correctly by the compiler.
    EXPECT_EQ(got, c.expected) << static_cast<double>(got);
    // -0.0 equals 0.0 under EXPECT_EQ, so only the sign bit tells rows such as "-0" and "-1e-5000"
    // from a plain zero.
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
  }
}

// No name generator is given, so cases are numbered by position and a row added in the middle
// renumbers those after it. An exponent mark counts only with digits behind it: "1e+" and "1e 3"
// both give 1, while "1d-2" gives 0.01.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFromTextCases,
    ::testing::Values(
        NumberCase{"1000", 1000.0L}, NumberCase{"1000.5", 1000.5L}, NumberCase{"1e3", 1000.0L},
        NumberCase{"250ms", 250.0L}, NumberCase{" 1000", 1000.0L}, NumberCase{"abc", 0.0L},
        NumberCase{"", 0.0L}, NumberCase{"-", 0.0L}, NumberCase{"+", 0.0L},
        NumberCase{".", 0.0L}, NumberCase{"+ 5", 0.0L}, NumberCase{"- 5", 0.0L},
        NumberCase{"e5", 0.0L}, NumberCase{"&H10", 0.0L}, NumberCase{"\r7", 0.0L},
        NumberCase{" \t\n 7", 7.0L}, NumberCase{"-5", -5.0L}, NumberCase{"+5", 5.0L},
        NumberCase{"-0", -0.0L}, NumberCase{"0", 0.0L}, NumberCase{"-.5", -0.5L},
        NumberCase{"5.", 5.0L}, NumberCase{".25", 0.25L}, NumberCase{"1.5.3", 1.5L},
        NumberCase{"1,5", 1.0L}, NumberCase{"1 5", 1.0L}, NumberCase{"0012", 12.0L},
        NumberCase{"1E", 1.0L}, NumberCase{"1e+", 1.0L}, NumberCase{"1e-x", 1.0L},
        NumberCase{"1d2", 100.0L}, NumberCase{"1D+2", 100.0L}, NumberCase{"25E-1", 2.5L},
        NumberCase{"1e 3", 1.0L}, NumberCase{"1e3.5", 1000.0L}, NumberCase{"1ee3", 1.0L},
        NumberCase{"0.1", 0.1L}, NumberCase{"1000.1", 1000.1L}, NumberCase{"1d-2", 0.01L},
        NumberCase{"3.14159265358979323846264338327950288",
                   3.14159265358979323846264338327950288L},
        // Whole numbers up to 64 significant bits are exact.
        NumberCase{"9223372036854775807", 9223372036854775807.0L},
        NumberCase{"18446744073709551615", 18446744073709551615.0L},
        NumberCase{"123456789012345678", 123456789012345678.0L},
        // 2^64 + 1 lies halfway between two neighbours: ties go to even.
        NumberCase{"18446744073709551617", 18446744073709551616.0L},
        NumberCase{"18446744073709551619", 18446744073709551620.0L},
        NumberCase{"1e4932", 1e4932L}, NumberCase{"1e5000", INF}, NumberCase{"-1e5000", -INF},
        NumberCase{"1e-5000", 0.0L}, NumberCase{"-1e-5000", -0.0L},
        NumberCase{"1e-4950", 1e-4950L},
        NumberCase{"1e99999999999999999999999999", INF},
        NumberCase{"1e-99999999999999999999999999", 0.0L},
        NumberCase{"0e99999999999999999999999999", 0.0L},
        NumberCase{"0.000e5000", 0.0L}));

// Long digit runs: the value, not the length, decides the result.
TEST(NumberFromText, LongDigitRunsScaleExactly) {
  // The 1 stands at decimal place 20001, so the exponent brings it back to exactly 1. Either
  // factor alone is outside the long double range, so digits and exponent must be combined before
  // scaling.
  EXPECT_EQ(NumberFromText("0." + std::string(20000, '0') + "1e20001"), 1.0L);
  EXPECT_EQ(NumberFromText("1" + std::string(20000, '0') + "e-20000"), 1.0L);
  EXPECT_EQ(NumberFromText(std::string(30000, '0') + "42"), 42.0L);
  // 10^6000 passes the largest long double, about 1.19e4932, without any exponent written.
  EXPECT_EQ(NumberFromText("1" + std::string(6000, '0')), INF);
}

// A digit far beyond the kept ones still moves a halfway value up.
TEST(NumberFromText, DistantDigitBreaksATie) {
  const std::string tie = "18446744073709551617";  // 2^64 + 1
  EXPECT_EQ(NumberFromText(tie + "." + std::string(30000, '0')), 18446744073709551616.0L);
  // The final 1 puts the value just above halfway between 2^64 and 2^64 + 2, so it rounds up;
  // digits dropped for length must still leave a trace.
  EXPECT_EQ(NumberFromText(tie + "." + std::string(30000, '0') + "1"), 18446744073709551618.0L);
}

TEST(NumberFromText, HugeExponentDigitCountEndsQuickly) {
  // A million-digit exponent fits no built-in integer type, so the result cannot depend on holding
  // its value.
  EXPECT_EQ(NumberFromText("1e" + std::string(1000000, '9')), INF);
  EXPECT_EQ(NumberFromText("1e-" + std::string(1000000, '9')), 0.0L);
}

TEST(NumberFromText, NeverNaN) {
  // In the last text reading stops at the second e, which leaves infinity; applying both exponents
  // could end in infinity times zero, a NaN.
  for (const char* text : {"nan", "NaN", "inf", "-inf", "infinity", "0x1p3", "1e5000e-5000"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(std::isnan(NumberFromText(text)));
  }
  // Unlike strtold, which would give 8 here and infinity below, only decimal digits count: the 0
  // is read and the x ends it.
  EXPECT_EQ(NumberFromText("0x1p3"), 0.0L);
  EXPECT_EQ(NumberFromText("inf"), 0.0L);
}

// The millisecond settings become integers by nearest, ties to even.
TEST(NumberFromText, MillisecondConversions) {
  struct Case {
    const char* text;
    std::int32_t ms;
  };
  // Ties go to the even neighbour, so 1000.5 gives 1000 but 1001.5 gives 1002. Values outside the
  // 32-bit range, infinity included, stop at its nearest end.
  const Case cases[] = {
      {"1000.5", 1000}, {"1001.5", 1002}, {"1e3", 1000},      {"250ms", 250},
      {" 1000", 1000},  {"abc", 0},       {"-2.5", -2},       {"0.5000000001", 1},
      {"1e30", 2147483647}, {"-1e30", -2147483647 - 1},       {"1e5000", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RoundToInt32(NumberFromText(c.text)), c.ms);
  }
}

// The tone's frequencies: the shift is taken at extended precision and
// rounded to a float once.
TEST(NumberFromText, FrequencyConversions) {
  EXPECT_EQ(StoreFloat(NumberFromText("1100") - NumberFromText("1000")), 100.0f);
  // A high frequency below the low one is valid and gives a negative shift.
  EXPECT_EQ(StoreFloat(NumberFromText("900") - NumberFromText("1000")), -100.0f);
  EXPECT_EQ(StoreFloat(NumberFromText("1000.1")), 1000.1f);
  // Rounding the operands to float first would give 0.10003662109375.
  EXPECT_EQ(StoreFloat(NumberFromText("1000.2") - NumberFromText("1000.1")),
            StoreFloat(1000.2L - 1000.1L));
  // Floats near 1000 are 2^-14 apart, so their difference is a whole number of such steps, here
  // 1639, and cannot come as close to 0.1 as the single rounding does.
  EXPECT_NE(StoreFloat(NumberFromText("1000.2") - NumberFromText("1000.1")),
            1000.2f - 1000.1f);
}

}  // namespace
}  // namespace sonvex
