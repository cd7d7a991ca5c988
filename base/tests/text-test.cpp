#include "base/text.h"

#include <gtest/gtest.h>

using namespace tavrine;

namespace {
const std::string PAIR = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string EURO = "\xE2\x82\xAC";      // U+20AC, three bytes, one unit
}  // namespace

TEST(Utf16, CountsUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {{"", 0},         {"abc", 3},  {EURO, 1},      {PAIR, 2}, {"a" + PAIR + "b", 4},
               {"\xC3\xA9", 1}, {"\xFF", 1}, {"\xF0\x9F", 2} /* truncated: two invalid bytes */};
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(Utf16, CutNeverSplitsSurrogatePair) {
  std::string s = "ab" + PAIR + "c";
  EXPECT_EQ(cutUtf16(s, 0), "");
  EXPECT_EQ(cutUtf16(s, 2), "ab");
  EXPECT_EQ(cutUtf16(s, 3), "ab");  // only half the pair would fit
  EXPECT_EQ(cutUtf16(s, 4), "ab" + PAIR);
  EXPECT_EQ(cutUtf16(s, 5), s);
  EXPECT_EQ(cutUtf16(s, 99), s);
  EXPECT_EQ(cutUtf16(EURO + EURO, 1), EURO);
}

TEST(Utf8, CutNeverSplitsCharacter) {
  std::string s = "a" + EURO + PAIR;  // 1 + 3 + 4 bytes
  struct Case {
    std::size_t bytes;
    std::string expected;
  } cases[] = {{0, ""},         {1, "a"},        {2, "a"}, {3, "a"}, {4, "a" + EURO},
               {5, "a" + EURO}, {7, "a" + EURO}, {8, s},   {100, s}};
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(s, c.bytes), c.expected) << c.bytes;
}

TEST(Utf8, CutKeepsInvalidBytesAsTheyAre) {
  // Invalid bytes stand for one character each (as toValidUtf8 and
  // utf16Length count them): a cut may fall after any of them, and a run of
  // stray continuation bytes is not walked back over.
  struct Case {
    std::string text;
    std::size_t bytes;
    std::string expected;
  } cases[] = {
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},
      {"a\x80\x80\x80\x80\x80\x80", 6, "a\x80\x80\x80\x80\x80"},
      {"\xE2\x82"
       "b",
       2, "\xE2\x82"},                                               // a truncated sequence is two invalid bytes
      {"a" + EURO.substr(0, 2) + EURO, 5, "a" + EURO.substr(0, 2)},  // the cut lands inside the real one
      {"\xFF" + EURO, 2, "\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(c.text, c.bytes), c.expected) << c.bytes;
}

TEST(Utf8, ValidationAndRepair) {
  EXPECT_TRUE(isValidUtf8("plain " + EURO + PAIR));
  // Each bad sequence also after and before ASCII runs longer than a word.
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    for (std::size_t before : {0, 7, 8, 9, 16})
      for (std::size_t after : {0, 8, 11}) {
        EXPECT_FALSE(isValidUtf8(std::string(before, 'a') + bad + std::string(after, 'z'))) << before << " " << after;
        EXPECT_TRUE(isValidUtf8(std::string(before, 'a') + EURO + std::string(after, 'z')));
      }
  EXPECT_EQ(toValidUtf8("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(Text, TrimsAsciiAndUnicodeSpace) {
  EXPECT_EQ(trimAscii(" \t x y \r\n"), "x y");
  EXPECT_EQ(trimAscii("\xC2\xA0x"), "\xC2\xA0x");
  const std::string nbsp = "\xC2\xA0", bom = "\xEF\xBB\xBF", ideographic = "\xE3\x80\x80", lineSep = "\xE2\x80\xA8";
  EXPECT_EQ(trimText(nbsp + bom + " x" + EURO + " " + ideographic + lineSep), "x" + EURO);
  // U+2020 starts like the spaces U+2000 to U+200A but is not one.
  EXPECT_EQ(trimText("x\xE2\x80\xA0"), "x\xE2\x80\xA0");  // U+2020
  EXPECT_FALSE(hasVisibleText(" \n" + nbsp + ideographic));
  EXPECT_TRUE(hasVisibleText(" . "));
  EXPECT_FALSE(hasVisibleText(""));
}
