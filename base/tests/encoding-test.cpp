#include "base/encoding.h"

#include <gtest/gtest.h>

using namespace tavrine;

TEST(Base64, RoundTrips) {
  struct Case {
    std::string raw, std, url;
  } cases[] = {
      {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xFB\xFF", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.std);
    EXPECT_EQ(base64UrlEncode(c.raw), c.url);
    EXPECT_EQ(base64Decode(c.std), c.raw);
    EXPECT_EQ(base64UrlDecode(c.url), c.raw);
  }
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      // Padding optional, and exactly what the length needs when present.
      {"Zg", "f"},
      {"Zg==", "f"},
      {"Zm8", "fo"},
      {"Zm8=", "fo"},
      {"Zm9vYg==", "foob"},
      {"Zg=", std::nullopt},
      {"Zg===", std::nullopt},
      {"Zm8==", std::nullopt},
      {"Zm9v=", std::nullopt},
      {"Zm9v====", std::nullopt},
      // Padding alone, or where no character can be.
      {"=", std::nullopt},
      {"==", std::nullopt},
      {"====", std::nullopt},
      {"A===", std::nullopt},
      {"Zg==Zg==", std::nullopt},
      {"Z=g=", std::nullopt},
      // A lone final character carries too few bits for a byte.
      {"Z", std::nullopt},
      {"Zm9vY", std::nullopt},
      {"Zm9v!", std::nullopt},
      {"Zm 9v", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.decoded) << c.text;
  // Each alphabet keeps to its own two extra characters.
  EXPECT_EQ(base64UrlDecode("-_8="), "\xFB\xFF");
  EXPECT_FALSE(base64UrlDecode("+/8="));
  EXPECT_FALSE(base64Decode("-_8="));
  EXPECT_FALSE(base64UrlDecode("===="));
}

TEST(Hex, DigitValues) {
  EXPECT_EQ(hexDigitValue('0'), 0);
  EXPECT_EQ(hexDigitValue('9'), 9);
  EXPECT_EQ(hexDigitValue('a'), 10);
  EXPECT_EQ(hexDigitValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(hexDigitValue(c), -1) << c;
}
