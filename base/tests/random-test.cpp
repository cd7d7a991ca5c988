#include "base/random.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>

using namespace tavrine;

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

TEST(Clock, NowMsIsTheSystemClockInMilliseconds) {
  auto systemMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  std::int64_t before = systemMs();
  std::int64_t now = nowMs();
  std::int64_t after = systemMs();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}
