// Requests of a cloud run to the user's runner. Every call goes through
// CloudClient: at most four attempts, each with its own time-out, retrying
// only what is safe to repeat (reads, deletes, and requests that carry an
// idempotency key), and every refusal turned into a CloudRequestError whose
// kind tells the UI what it can offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/remote-provider.h"
#include "app/core/runner-compatibility.h"
#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"

namespace tavrine::app {

inline constexpr int CLOUD_MAX_REQUEST_ATTEMPTS = 4;
inline constexpr std::int64_t CLOUD_REQUEST_TIMEOUT_MS = 30000;
inline constexpr std::int64_t CLOUD_POLL_INTERVAL_MS = 2000;

class CloudRequestError : public Error {
 public:
  // kind: "offline", "budget", "auth", "rate_limit", "server" or "request".
  CloudRequestError(std::string kind, const std::string& message, std::optional<int> status = std::nullopt,
                    std::optional<std::string> retryAfter = std::nullopt)
      : Error(message), kind(std::move(kind)), status(status), retryAfter(std::move(retryAfter)) {}
  static constexpr const char* name = "CloudRequestError";
  std::string kind;
  std::optional<int> status;              // when there was an answer
  std::optional<std::string> retryAfter;  // its retry-after header, when given
};

// The error of a refused answer. A non-empty `detail` (the answer's `error`)
// replaces the default text.
CloudRequestError cloudStatusError(int status, const std::string& detail, const HttpHeaders* headers = nullptr);

// The wait before retry `attempt` (from 0): retry-after in seconds or as an
// HTTP date (against `nowMs`), clamped to 0..30000 ms; without one, a random
// wait below min(250 * 2^attempt, 4000) ms.
std::int64_t cloudRetryDelayMs(const HttpHeaders* headers, int attempt, std::int64_t nowMs);

// A workspace path for a URL: each segment percent-encoded, slashes kept.
std::string encodeWorkspacePath(const std::string& path);

struct CloudClient {
  RunnerDeployment deployment;
  HttpClient* http = nullptr;
  // The wait between attempts; it throws the stop error when `signal` fires.
  SleepFn sleep;
  // The run's stop; null for requests that must go out after a stop (the
  // cancellation itself).
  AbortSignalPtr signal;
  std::int64_t attemptTimeoutMs = CLOUD_REQUEST_TIMEOUT_MS;

  // A request to the runner at `path`, with the bearer password when set.
  HttpRequest request(const std::string& method, const std::string& path) const;

  // Sends with retries. `retryable` adds to what is retried by itself (GET,
  // HEAD, DELETE, and anything with an idempotency-key header). The answer
  // is returned whatever its status unless it is a retryable 429/502/503/504
  // (or a 429 with retry-after) before the last attempt. Throws
  // StoppedError when the run is stopped, and CloudRequestError "offline"
  // when no attempt got an answer.
  Task<HttpResponse> fetch(HttpRequest request, bool retryable = false) const;

  // A JSON call: the body as JSON, `key` as the idempotency key. Answers
  // the parsed answer (an object; unreadable counts as empty) and throws
  // cloudStatusError for a refusal.
  Task<Json> json(const std::string& method, const std::string& path, const std::optional<Json>& body = std::nullopt,
                  const std::optional<std::string>& key = std::nullopt, bool retryable = false) const;
};

// The answer's body as a JSON object (empty when unreadable).
Task<Json> readJsonObject(HttpResponse& response);

}  // namespace tavrine::app
