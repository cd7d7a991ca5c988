#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"

using namespace tavrine;

namespace {
const std::string kPair = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
const std::string kEuro = "\xE2\x82\xAC";      // U+20AC, three bytes, one unit
}  // namespace

TEST(Utf16, CountsUnits) {
  struct Case {
    std::string text;
    std::size_t units;
  } cases[] = {{"", 0},         {"abc", 3},  {kEuro, 1},     {kPair, 2}, {"a" + kPair + "b", 4},
               {"\xC3\xA9", 1}, {"\xFF", 1}, {"\xF0\x9F", 2} /* truncated: two invalid bytes */};
  for (const auto& c : cases) EXPECT_EQ(utf16Length(c.text), c.units) << c.text;
}

TEST(Utf16, CutNeverSplitsSurrogatePair) {
  std::string s = "ab" + kPair + "c";
  EXPECT_EQ(cutUtf16(s, 0), "");
  EXPECT_EQ(cutUtf16(s, 2), "ab");
  EXPECT_EQ(cutUtf16(s, 3), "ab");  // only half the pair would fit
  EXPECT_EQ(cutUtf16(s, 4), "ab" + kPair);
  EXPECT_EQ(cutUtf16(s, 5), s);
  EXPECT_EQ(cutUtf16(s, 99), s);
  EXPECT_EQ(cutUtf16(kEuro + kEuro, 1), kEuro);
}

TEST(Utf8, CutNeverSplitsCharacter) {
  std::string s = "a" + kEuro + kPair;  // 1 + 3 + 4 bytes
  struct Case {
    std::size_t bytes;
    std::string expected;
  } cases[] = {{0, ""},          {1, "a"},         {2, "a"}, {3, "a"}, {4, "a" + kEuro},
               {5, "a" + kEuro}, {7, "a" + kEuro}, {8, s},   {100, s}};
  for (const auto& c : cases) EXPECT_EQ(cutUtf8(s, c.bytes), c.expected) << c.bytes;
  // Stray continuation bytes are not characters to protect.
  EXPECT_EQ(cutUtf8("a\x80\x80\x80\x80", 3), "a\x80\x80");
}

TEST(Utf8, ValidationAndRepair) {
  EXPECT_TRUE(isValidUtf8("plain " + kEuro + kPair));
  for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(isValidUtf8(bad)) << bad.size();
  EXPECT_EQ(toValidUtf8("a\xFFz"), "a\xEF\xBF\xBDz");
}

TEST(Sha256, KnownVectorsInBothBackends) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
               {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
               {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
               {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}};
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.input), c.hex);
    PortableSha256 p;
    p.update(c.input);
    EXPECT_EQ(p.finishHex(), c.hex);
  }
}

TEST(Sha256, StreamingUpdatesMatchOneShot) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 31 + 7);
  auto expected = sha256Hex(data);
  // Chunk sizes around the 64-byte block and padding boundaries.
  for (std::size_t chunk : {1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
    PortableSha256 p;
    Sha256 o;
    for (std::size_t i = 0; i < data.size(); i += chunk) {
      p.update(std::string_view(data).substr(i, chunk));
      o.update(std::string_view(data).substr(i, chunk));
    }
    EXPECT_EQ(p.finishHex(), expected) << chunk;
    EXPECT_EQ(o.finishHex(), expected) << chunk;
  }
}

TEST(Base64, RoundTripsAndRejects) {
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
  EXPECT_FALSE(base64Decode("Zm9v!"));
  EXPECT_FALSE(base64Decode("Z"));
  EXPECT_FALSE(base64UrlDecode("+/8="));
}

TEST(Uuid, IsVersion4AndUnique) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = randomUuid();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Json, HelpersAreLenient) {
  auto j = parseJson(R"({"s":"x","n":3,"f":2.0,"g":2.5,"b":true})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonString(*j, "s"), "x");
  EXPECT_FALSE(jsonString(*j, "n"));
  EXPECT_EQ(jsonInt(*j, "f"), 2);
  EXPECT_FALSE(jsonInt(*j, "g"));
  EXPECT_EQ(jsonBool(*j, "b"), true);
  EXPECT_FALSE(parseJson("{nope"));
  EXPECT_EQ(toJsonText(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
  EXPECT_NEAR(static_cast<double>(nowMs()), 1.7e12, 1e12);
}
