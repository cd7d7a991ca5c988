// The brake on failed authentication: failures counted per client key in a
// fixed window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavrine::runner {

inline constexpr int DEFAULT_AUTH_RATE_LIMIT = 20;
inline constexpr std::int64_t AUTH_RATE_LIMIT_WINDOW_MS = 60000;

// Failed-authentication buckets per client key. Lives as long as the module
// instance (one per isolate); a best-effort brake, never persisted.
class AuthFailureLimiter {
 public:
  // Seconds to wait when the key is locked out, else nullopt.
  std::optional<int> retryAfter(const std::string& key, std::int64_t now);
  // Records one failure; the seconds to wait when that filled the bucket.
  std::optional<int> recordFailure(const std::string& key, std::int64_t now);
  void clear(const std::string& key) { buckets_.erase(key); }
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    int failures = 0;
    std::int64_t windowStart = 0;
  };
  static int secondsLeft(std::int64_t elapsed);
  static constexpr std::size_t SWEEP_THRESHOLD = 4096;
  std::map<std::string, Bucket> buckets_;
};

// The module instance's limiter.
AuthFailureLimiter& authFailureLimiter();

}  // namespace tavrine::runner
