// Usage controls seen from the Worker: limits read from the environment,
// billing kinds, the usage-limit error and the costly-request reservations
// held with the owner-usage object.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

struct UsageLimits {
  std::int64_t activeSessions = 4;
  std::int64_t workspaces = 50;
  std::int64_t concurrentModel = 3;
  std::int64_t concurrentBrowser = 2;
  std::int64_t dailyModel = 1000;
  std::int64_t dailyBrowser = 250;
  std::int64_t storageBytes = 536870912;
};
Json toJson(const UsageLimits& limits);
UsageLimits usageLimitsFromJson(const Json& value);

struct ModelResponseLimits {
  std::int64_t responseBytes = 1048576;
  std::int64_t streamBytes = 8388608;
  std::int64_t contentBytes = 524288;
  std::int64_t toolCalls = 16;
  std::int64_t argumentBytes = 65536;
};

// A setting as a non-negative safe integer; unset, blank or malformed gives
// the fallback.
std::int64_t positiveInt(const std::optional<std::string>& value, std::int64_t fallback);
UsageLimits usageLimitsFromEnv(const Env& env);
ModelResponseLimits modelResponseLimits(const Env& env);

// "workers-ai" for "@cf/" models (optionally "workers-ai/@cf/"), else
// "ai-gateway".
std::string modelBillingKind(std::string_view modelId);
// The error's billing kind when it carries a known one, else the fallback.
std::string errorBillingKind(const Json& error, std::string_view fallback);
std::string errorModelId(const Json& error, std::string_view fallback);

class UsageLimitError : public Error {
 public:
  UsageLimitError(std::string message, std::string reason, std::optional<int> retryAfter = std::nullopt)
      : Error(std::move(message)), reason_(std::move(reason)), retryAfter_(retryAfter) {}
  const std::string& reason() const noexcept { return reason_; }  // "budget" or "concurrency"
  std::optional<int> retryAfter() const noexcept { return retryAfter_; }

 private:
  std::string reason_;
  std::optional<int> retryAfter_;
};

bool isUsageLimitError(const std::exception_ptr& error);

// A usage-limit error as a refusal: concurrency 429 with retry-after, budget
// 403 "budget_exhausted". Any other error is rethrown.
Response usageErrorResponse(const std::exception_ptr& error);
// A refused resource reservation ({ok: false, reason, retryAfter}).
Response resourceLimitResponse(const Json& result);

// Releases a held reservation the first time it is called.
using ReleaseFn = std::function<Task<void>()>;

// Admits one model or browser request with the owner-usage object; throws
// UsageLimitError when refused.
Task<ReleaseFn> reserveCostlyRequest(Env& env, std::string kind);

// Reserves, runs `work`, and releases the reservation whatever happened.
template <typename T>
Task<T> withCostlyRequest(Env& env, std::string kind, std::function<Task<T>()> work) {
  auto release = co_await reserveCostlyRequest(env, kind);
  std::exception_ptr failure;
  std::optional<T> value;
  try {
    value.emplace(co_await work());
  } catch (...) {
    failure = std::current_exception();
  }
  co_await release();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

// Passes the registry's inventory of live sessions and workspaces to the
// owner-usage object, which counts them again.
Task<void> reconcileOwnerResources(Env& env);

// The owner-usage object "main".
Task<Json> ownerUsageCall(Env& env, std::string method, Json args);

}  // namespace tavrine::runner
