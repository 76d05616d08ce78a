#include "keyer/morse.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace sonvex {
namespace {

// The 38 bytes that have a pattern of their own, written as Morse dots and
// dashes; the expected unit pattern is derived from them independently.
const std::map<unsigned char, std::string>& InternationalMorse() {
  static const std::map<unsigned char, std::string> code = {
      {'/', "-..-."}, {'0', "-----"}, {'1', ".----"}, {'2', "..---"}, {'3', "...--"},
      {'4', "....-"}, {'5', "....."}, {'6', "-...."}, {'7', "--..."}, {'8', "---.."},
      {'9', "----."}, {'A', ".-"},    {'B', "-..."},  {'C', "-.-."},  {'D', "-.."},
      {'E', "."},     {'F', "..-."},  {'G', "--."},   {'H', "...."},  {'I', ".."},
      {'J', ".---"},  {'K', "-.-"},   {'L', ".-.."},  {'M', "--"},    {'N', "-."},
      {'O', "---"},   {'P', ".--."},  {'Q', "--.-"},  {'R', ".-."},   {'S', "..."},
      {'T', "-"},     {'U', "..-"},   {'V', "...-"},  {'W', ".--"},   {'X', "-..-"},
      {'Y', "-.--"},  {'Z', "--.."}};
  return code;
}

std::string UnitsOf(const std::string& morse) {
  std::string units = "-";
  for (char element : morse) units += element == '.' ? "1-" : "111-";
  return units;
}

TEST(MorseTable, EveryByteHasItsPattern) {
  const auto& table = MorseTable();
  const auto& code = InternationalMorse();
  ASSERT_EQ(code.size(), 37u);  // plus the space: 38 entries of their own
  for (int byte = 0; byte < 256; ++byte) {
    auto c = static_cast<unsigned char>(byte);
    std::string expected = " ";
    if (c == ' ') expected = "---";
    if (auto it = code.find(c); it != code.end()) expected = UnitsOf(it->second);
    EXPECT_EQ(table[c], expected) << "byte " << byte;
  }
}

TEST(MorseTable, SpotChecksAgainstTheWrittenPatterns) {
  const auto& table = MorseTable();
  EXPECT_EQ(table['/'], "-111-1-1-111-1-");
  EXPECT_EQ(table['0'], "-111-111-111-111-111-");
  EXPECT_EQ(table['Q'], "-111-111-1-111-");
  EXPECT_EQ(table['a'], " ");  // lower case is upper-cased before the lookup
  EXPECT_EQ(table[200], " ");
}

TEST(MorseTable, BuildLeavesTheTableAsItIs) {
  BuildMorseTable();
  BuildMorseTable();
  EXPECT_EQ(MorseTable()['E'], "-1-");
  EXPECT_EQ(MorseTable()[0], " ");
}

TEST(BuildIdMessage, DefaultCallsignExpandsToSixtyTwoUnits) {
  std::string message = BuildIdMessage("nocall");
  EXPECT_EQ(message, "-111-1--111-111-111--111-1-111-1--1-111--1-111-1-1--1-111-1-1-");
  EXPECT_EQ(message.size(), 62u);
  EXPECT_EQ(BuildIdMessage("NOCALL"), message);
  EXPECT_EQ(BuildIdMessage("NoCaLl"), message);
}

struct Expansion {
  std::string callsign;
  std::string message;
  friend void PrintTo(const Expansion& c, std::ostream* out) {
    *out << testing::PrintToString(c.callsign);
  }
};

class BuildIdMessageCases : public testing::TestWithParam<Expansion> {};

TEST_P(BuildIdMessageCases, Expands) {
  const Expansion& c = GetParam();
  EXPECT_EQ(BuildIdMessage(c.callsign), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, BuildIdMessageCases,
    testing::Values(
        // A byte without a pattern is one carrier unit: marks three units apart.
        Expansion{"a?b", "-1-111- -111-1-1-1-"},
        // Five carrier units between the marks of two words.
        Expansion{"e e", "-1-----1-"},
        // Spaces at either end are kept.
        Expansion{" e ", "----1----"},
        Expansion{"", ""},
        Expansion{"k1/p", "-111-1-111--1-111-111-111-111--111-1-1-111-1--1-111-111-1-"},
        Expansion{"z9", "-111-111-1-1--111-111-111-111-1-"},
        Expansion{".-", "  "},
        // Byte 0 inside the text counts as a character like any other.
        Expansion{std::string("e\0e", 3), "-1- -1-"},
        Expansion{"\t\x7f", "  "},
        // Bytes of 128 and more (Latin-1 letters included) stay as they are.
        Expansion{"\xe9\xc9\xff\x80", "    "},
        // Only a..z are moved: the bytes next to them are not letters.
        Expansion{"`{@[", "    "}));

TEST(BuildIdMessage, AllBytesInOneCallsign) {
  std::string callsign;
  for (int byte = 0; byte < 256; ++byte) callsign += static_cast<char>(byte);
  // Letters twice (upper and lower case) 2 x 266, digits 160, "/" 15,
  // space 3, and one unit for each of the 192 other bytes.
  EXPECT_EQ(BuildIdMessage(callsign).size(), 902u);
}

}  // namespace
}  // namespace sonvex
