// The runner connection check: that a runner address answers, that the saved
// password is accepted, and that the runner there is ours in a version this
// desktop can drive. Every failure is a RunnerCompatibilityError whose action
// names the remedy the UI offers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/http.h"
#include "base/json.h"

namespace tavrine::app {

struct RunnerDeployment {
  std::string url;
  std::string password;
  // The runner configuration verified earlier in this session, if any.
  std::optional<Json> compatibility;
};

inline constexpr std::int64_t REQUIRED_PROVIDER_STREAM_LIMIT_BYTES = 8388608;
// How long one attempt of a runner read may take, body included, before it
// counts as a network failure (a runner that accepts and never answers).
inline constexpr std::int64_t RUNNER_READ_ATTEMPT_TIMEOUT_MS = 15000;

class RunnerCompatibilityError : public Error {
 public:
  explicit RunnerCompatibilityError(const std::string& message, std::string action = "deploy-worker");
  static constexpr const char* name = "RunnerCompatibilityError";
  std::string action;  // "deploy-worker" or "update-desktop"
};

struct RunnerCheckOptions {
  HttpClient* fetchImpl = nullptr;  // null: desktopHttpClient()
  // Also demands this desktop's own release and API schema.
  bool requireCurrent = false;
  // Ignores the deployment's attached verified configuration.
  bool forceRefresh = false;
  // Waits between retries (tests replace it to record and skip waits); null: sleepFor.
  std::function<Task<void>(std::int64_t ms)> sleep;
  std::int64_t attemptTimeoutMs = RUNNER_READ_ATTEMPT_TIMEOUT_MS;  // 0: none
};

// Answers the runner's verified configuration (its /api/config answer whole).
Task<Json> authenticateAndCheckRunner(const RunnerDeployment& deployment, RunnerCheckOptions options = {});

struct RunnerReadiness {
  Json compatibility;
  Json readiness;
};
// The check above followed by the runner's readiness report.
Task<RunnerReadiness> checkRunnerReadiness(const RunnerDeployment& deployment, RunnerCheckOptions options = {});

// True when the configuration's providerStreamLimitBytes is a number of at
// least REQUIRED_PROVIDER_STREAM_LIMIT_BYTES.
bool runnerSupportsProviderStreaming(const Json& config);

// Sends a read, retrying 429/502/503/504 answers and network failures; at
// most 4 attempts. The last answer is returned whatever its status; a network
// failure on the last attempt throws RunnerCompatibilityError. Each attempt
// is bounded by `attemptTimeoutMs` (0: none); an abort of the request's own
// signal is thrown as it is.
Task<HttpResponse> fetchReadWithRetry(HttpClient& client, const HttpRequest& request,
                                      const std::function<Task<void>(std::int64_t)>& sleep,
                                      std::int64_t attemptTimeoutMs = RUNNER_READ_ATTEMPT_TIMEOUT_MS);

// The wait before retry `attempt` (from 0): a retry-after header in seconds
// (clamped to 0..30000 ms) when usable, else a random wait below
// min(250 * 2^attempt, 4000) ms.
std::int64_t retryDelayMs(const HttpHeaders* headers, int attempt);

}  // namespace tavrine::app
