#include "runner/auth-limiter.h"

#include <iterator>

namespace tavrine::runner {

int AuthFailureLimiter::secondsLeft(std::int64_t elapsed) {
  auto left = AUTH_RATE_LIMIT_WINDOW_MS - elapsed;
  int seconds = static_cast<int>((left + 999) / 1000);
  return seconds < 1 ? 1 : seconds;
}

std::optional<int> AuthFailureLimiter::retryAfter(const std::string& key, std::int64_t now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) return std::nullopt;
  auto elapsed = now - it->second.windowStart;
  if (elapsed >= AUTH_RATE_LIMIT_WINDOW_MS) {
    buckets_.erase(it);
    return std::nullopt;
  }
  if (it->second.failures < DEFAULT_AUTH_RATE_LIMIT) return std::nullopt;
  return secondsLeft(elapsed);
}

std::optional<int> AuthFailureLimiter::recordFailure(const std::string& key, std::int64_t now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end() || now - it->second.windowStart >= AUTH_RATE_LIMIT_WINDOW_MS) {
    // Many clients failing once each must not grow the map without bound:
    // past a size, drop the buckets whose window has ended.
    if (it == buckets_.end() && buckets_.size() >= SWEEP_THRESHOLD) {
      for (auto b = buckets_.begin(); b != buckets_.end();)
        b = now - b->second.windowStart >= AUTH_RATE_LIMIT_WINDOW_MS ? buckets_.erase(b) : std::next(b);
    }
    buckets_[key] = Bucket{1, now};
    return std::nullopt;
  }
  if (++it->second.failures < DEFAULT_AUTH_RATE_LIMIT) return std::nullopt;
  return secondsLeft(now - it->second.windowStart);
}

AuthFailureLimiter& authFailureLimiter() {
  static AuthFailureLimiter limiter;
  return limiter;
}

}  // namespace tavrine::runner
