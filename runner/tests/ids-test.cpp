#include "runner/ids.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace tavrine::runner {
namespace {

TEST(Ids, Formats) {
  struct Case {
    const char* text;
    bool uuid;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},   {"123E4567-E89B-12D3-B456-426614174000", true},
      {"123e4567-e89b-52d3-9456-426614174000", true},   {"123e4567-e89b-62d3-a456-426614174000", false},  // version 6
      {"123e4567-e89b-02d3-a456-426614174000", false},                                                    // version 0
      {"123e4567-e89b-42d3-c456-426614174000", false},                                                    // variant c
      {"123e4567e89b-42d3-a456-426614174000-", false},  {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456-4266141740001", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUuidId(c.text), c.uuid) << c.text;
  EXPECT_TRUE(isUuidId(randomUuid()));

  EXPECT_TRUE(isSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(isSha256Hex(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + "g"));

  EXPECT_TRUE(isIdempotencyKey("abcd-123"));
  EXPECT_TRUE(isIdempotencyKey("op:1.2_x-y"));
  EXPECT_TRUE(isIdempotencyKey(std::string(200, 'k')));
  EXPECT_FALSE(isIdempotencyKey("abc-123"));  // 7 characters
  EXPECT_FALSE(isIdempotencyKey(std::string(201, 'k')));
  EXPECT_FALSE(isIdempotencyKey("abcd/1234"));
  EXPECT_FALSE(isIdempotencyKey("abcd 1234"));
}

}  // namespace
}  // namespace tavrine::runner
