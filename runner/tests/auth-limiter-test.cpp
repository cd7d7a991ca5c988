#include "runner/auth-limiter.h"

#include <gtest/gtest.h>

namespace tavrine::runner {
namespace {

TEST(AuthFailureLimiter, Window) {
  AuthFailureLimiter limiter;
  const std::int64_t t0 = 1'000'000;
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(limiter.recordFailure("k", t0 + i)) << i;
  auto locked = limiter.recordFailure("k", t0 + 20);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, 60);
  EXPECT_EQ(limiter.retryAfter("k", t0 + 30'500), 30);
  EXPECT_EQ(limiter.retryAfter("k", t0 + 59'999), 1);
  EXPECT_FALSE(limiter.retryAfter("k", t0 + 60'001));  // the window ended
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_FALSE(limiter.retryAfter("other", t0));
  // A clear before the 20th failure starts the count again.
  for (int i = 0; i < 19; ++i) limiter.recordFailure("c", t0);
  limiter.clear("c");
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(limiter.recordFailure("c", t0));
}

TEST(AuthFailureLimiter, ForgetsEndedWindows) {
  AuthFailureLimiter limiter;
  for (int i = 0; i < 5000; ++i) limiter.recordFailure("old-" + std::to_string(i), 0);
  limiter.recordFailure("fresh", 60'000);
  EXPECT_LT(limiter.size(), 1000u);
}

}  // namespace
}  // namespace tavrine::runner
