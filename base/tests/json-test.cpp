#include "base/json.h"

#include <gtest/gtest.h>

using namespace tavrine;

TEST(Json, HelpersAreLenient) {
  auto j = parseJson(R"({"s":"x","n":3,"f":2.0,"g":2.5,"b":true})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jsonString(*j, "s"), "x");
  EXPECT_FALSE(jsonString(*j, "n"));
  EXPECT_FALSE(jsonString(Json::array({"s"}), "s"));
  EXPECT_EQ(jsonInt(*j, "f"), 2);
  EXPECT_FALSE(jsonInt(*j, "g"));
  EXPECT_FALSE(jsonInt(*j, "missing"));
  EXPECT_EQ(jsonBool(*j, "b"), true);
  EXPECT_FALSE(jsonBool(*j, "n"));
  EXPECT_FALSE(parseJson("{nope"));
  EXPECT_EQ(toJsonText(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, StringsWrittenAsTheSerializerWritesThem) {
  const std::string cases[] = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t",
      std::string("nul \0 unit \x1f del \x7f", 18),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad \xFF byte",
      "cut \xE2\x82",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\x80",
      // Bytes next to the ones that need escapes: 0x1f/0x20, 0x21/0x23, 0x5b/0x5d, and high bytes.
      "\x1f\x20\x21\x23\x5b\x5d\x7f \xC2\xA0\\\"",
  };
  // Each case also inside longer text, at every offset of an eight-byte
  // word, so that escapes fall at each place of the words read at once.
  for (const auto& base : cases)
    for (std::size_t before = 0; before <= 9; ++before)
      for (std::size_t after : {0, 3, 8}) {
        const std::string text = std::string(before, 'a') + base + std::string(after, 'z');
        std::string out = "[";
        appendJsonString(out, text);
        const auto expected = toJsonText(Json(text));
        EXPECT_EQ(out, "[" + expected) << text;
        EXPECT_EQ(jsonStringSize(text), expected.size()) << text;
      }
}

TEST(Json, NestingDepth) {
  // Brackets inside strings (escaped quotes included) do not count.
  const std::string three = R"({"a":[1,{"b":"[[[{{"}]})";
  EXPECT_TRUE(jsonNestingWithin(three, 3));
  EXPECT_FALSE(jsonNestingWithin(three, 2));
  const std::string one = R"({"a":"\"[[[["})";
  EXPECT_TRUE(jsonNestingWithin(one, 1));
  EXPECT_FALSE(jsonNestingWithin(one, 0));
  EXPECT_TRUE(jsonNestingWithin("3", 0));
  // Closing brackets do not buy depth for later openings.
  EXPECT_FALSE(jsonNestingWithin("]]]][[[[", 3));
}

TEST(Json, ShallowParseRefusesDeepText) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseShallowJson(nested(MAX_JSON_BODY_DEPTH), MAX_JSON_BODY_DEPTH));
  EXPECT_FALSE(parseShallowJson(nested(MAX_JSON_BODY_DEPTH + 1), MAX_JSON_BODY_DEPTH));
  // Deep enough to exhaust the stack if it were parsed.
  EXPECT_FALSE(parseShallowJson(std::string(100000, '[')));
  EXPECT_FALSE(parseShallowJson("[1,"));
  EXPECT_EQ(parseShallowJson(R"({"a":[1,2]})"), Json::parse(R"({"a":[1,2]})"));
}
