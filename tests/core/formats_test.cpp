/*
 * Table tests for two formatters that turn a long double into text. FormatNumber keeps at most
 * seven significant digits and drops both the point of a whole number and the zero before a
 * fraction, while FormatOneDecimal keeps the point and rounds to a tenth. Each table row pairs a
 * value with its exact text and runs as a test of its own; the plain tests after the tables cover
 * a long sweep of frequencies and non-finite input.
 */
#include "window/formats.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <limits>
#include <ostream>
#include <string>

#include "tone/extended.h"

namespace sonvex {
namespace {

struct FormatCase {
  long double x;
  std::string text;
  // Used for failure output only: the cast to double may lose digits or range, but the comparison
  // still uses the long double in x.
  friend std::ostream& operator<<(std::ostream& out, const FormatCase& c) {
    return out << static_cast<double>(c.x) << " -> \"" << c.text << '"';
  }
};

// A value as the window holds it: a 32-bit float widened exactly.
long double AsFloat(long double x) { return StoreFloat(x); }

class FormatNumberTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatNumberTable, Text) { EXPECT_EQ(FormatNumber(GetParam().x), GetParam().text); }

// The exponent form appears when the plain form would need more than seven digits on either side
// of the point. So 1234567 stays plain and 10000000 becomes 1E+7, while 0.00000012 would need
// eight decimals and becomes 1.2E-7.
INSTANTIATE_TEST_SUITE_P(ReadOutRows, FormatNumberTable,
                         testing::Values(FormatCase{1000, "1000"},
                                         FormatCase{1100.5L, "1100.5"},
                                         FormatCase{AsFloat(999.95L), "999.95"},
                                         FormatCase{0, "0"},
                                         FormatCase{0.5L, ".5"},
                                         FormatCase{-10, "-10"},
                                         FormatCase{-0.1L, "-.1"},
                                         FormatCase{0.00001L, ".00001"},
                                         FormatCase{1234567, "1234567"},
                                         FormatCase{10000000, "1E+7"},
                                         FormatCase{12345678, "1.234568E+7"},
                                         FormatCase{0.00000012L, "1.2E-7"}));

// Digits after the eighth are dropped before rounding, so 1.0000025000001 counts as a tie although
// it lies above the half, and stays at 1.000002. 9999999.5 is a tie with an odd seventh digit,
// goes up to 10000000 and so takes the exponent form. The rows with E+4932 and E-4951 need the
// 80-bit extended long double, since a 64-bit one has no such exponents.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FormatNumberTable,
    testing::Values(
        // Only the eighth digit decides the rounding...
        FormatCase{1.0000004999L, "1"},
        FormatCase{1.0000006L, "1.000001"},
        // ...and a 5 there is a tie whatever follows, going to an even seventh.
        FormatCase{1.00000050001L, "1"},
        FormatCase{1.00000150001L, "1.000002"},
        FormatCase{1.0000025000001L, "1.000002"},
        FormatCase{1.0000035000001L, "1.000004"},
        // Rounding up can carry into an eighth integer digit.
        FormatCase{9999999.5L, "1E+7"},
        FormatCase{99999995, "1E+8"},
        FormatCase{9999999.4L, "9999999"},
        // Exactly seven digits after the point is still the plain form.
        FormatCase{0.0000001L, ".0000001"},
        FormatCase{0.12345678L, ".1234568"},
        FormatCase{0.012345678L, "1.234568E-2"},
        FormatCase{-12345678, "-1.234568E+7"},
        FormatCase{-0.00000012L, "-1.2E-7"},
        FormatCase{1e30L, "1E+30"},
        FormatCase{AsFloat(1500), "1500"},
        FormatCase{AsFloat(-0.1L), "-.1"},
        FormatCase{-100, "-100"},
        FormatCase{LDBL_MAX, "1.189731E+4932"},
        // The smallest subnormal is 3.6451995318...E-4951: eighth digit 5.
        FormatCase{std::numeric_limits<long double>::denorm_min(), "3.6452E-4951"},
        FormatCase{-0.0L, "0"}));

class FormatOneDecimalTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatOneDecimalTable, Text) { EXPECT_EQ(FormatOneDecimal(GetParam().x), GetParam().text); }

// AsFloat(999.95L) is about 999.950012, above the half, so it rounds to 1000 and the zero tenth is
// left out. AsFloat(99.9L) - 100 is about -0.0999985 and gives -0.1. A negative value that rounds
// to zero keeps its sign, as -0.00015 shows.
INSTANTIATE_TEST_SUITE_P(ReadOutRows, FormatOneDecimalTable,
                         testing::Values(FormatCase{1000, "1000."},
                                         FormatCase{AsFloat(1000.1L), "1000.1"},
                                         FormatCase{AsFloat(999.95L), "1000."},
                                         FormatCase{500, "500."},
                                         FormatCase{1500, "1500."},
                                         FormatCase{0, "0."},
                                         FormatCase{AsFloat(99.9L) - 100, "-0.1"},
                                         FormatCase{-0.00015L, "-0."},
                                         FormatCase{-10, "-10."},
                                         FormatCase{-10.1L, "-10.1"},
                                         FormatCase{-100, "-100."}));

// Here the whole value decides, not just its leading digits: 0.05 stored as a float lies slightly
// above 0.05 and rounds up to 0.1. Negative zero prints without a sign, unlike -1e-30.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, FormatOneDecimalTable,
    testing::Values(
        // Exact halves go to the even tenth.
        FormatCase{1000.25L, "1000.2"},
        FormatCase{1000.75L, "1000.8"},
        FormatCase{0.25L, "0.2"},
        FormatCase{-0.25L, "-0.2"},
        FormatCase{0.75L, "0.8"},
        // Just above a half rounds up, from the exact value.
        FormatCase{0.2500000000000000001L, "0.3"},
        FormatCase{AsFloat(0.05L), "0.1"},
        FormatCase{0.04L, "0."},
        FormatCase{0.96L, "1."},
        FormatCase{9.96L, "10."},
        FormatCase{-9.96L, "-10."},
        FormatCase{AsFloat(-99.9L), "-99.9"},
        FormatCase{-0.04L, "-0."},
        FormatCase{-1e-30L, "-0."},
        FormatCase{1e-4000L, "0."},
        // Whole numbers of any size in plain digits.
        FormatCase{1180591620717411303424.0L, "1180591620717411303424."},
        FormatCase{10000000, "10000000."},
        FormatCase{-0.0L, "0."}));

TEST(FormatNumber, NoLeadingBlankAndNoPointForWholeNumbers) {
  for (long double x : {1.0L, 500.0L, 1000.0L, 1500.0L, 0.0L}) {
    std::string text = FormatNumber(x);
    EXPECT_NE(text.front(), ' ') << text;
    EXPECT_EQ(text.find('.'), std::string::npos) << text;
  }
}

TEST(FormatOneDecimal, EveryFrequencyStepEndsInAPointOrATenth) {
  // Frequencies 500..1500 reached by float steps of 0.1: always a point,
  // never a zero tenth, never a blank.
  float frequency = 500;
  for (int step = 0; step < 10000; ++step) {
    std::string text = FormatOneDecimal(frequency);
    std::size_t point = text.find('.');
    // This must hold before the size checks, because npos + 2 wraps around to 1.
    ASSERT_NE(point, std::string::npos) << text;
    ASSERT_LE(text.size(), point + 2) << text;
    if (text.size() == point + 2) {
      ASSERT_NE(text.back(), '0') << text;
    }
    ASSERT_EQ(text.find(' '), std::string::npos) << text;
    // Storing a float after each step lets rounding errors build up, so the sweep also meets
    // values slightly off a tenth.
    frequency = StoreFloat(static_cast<long double>(frequency) + 0.1L);
  }
}

TEST(Formats, NonFiniteValuesGiveShortTexts) {
  const long double inf = std::numeric_limits<long double>::infinity();
  const long double nan = std::numeric_limits<long double>::quiet_NaN();
  EXPECT_EQ(FormatNumber(inf), "Inf");
  EXPECT_EQ(FormatNumber(-inf), "-Inf");
  EXPECT_EQ(FormatNumber(nan), "NaN");
  EXPECT_EQ(FormatOneDecimal(inf), "Inf");
  EXPECT_EQ(FormatOneDecimal(-inf), "-Inf");
  EXPECT_EQ(FormatOneDecimal(nan), "NaN");
}

}  // namespace
}  // namespace sonvex
