// Idempotent API operations: the keyed create, upload, commit and cancel
// requests record their outcome with the owner-usage object, so a retry gets
// the first answer replayed instead of running twice.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runner/platform/platform.h"

namespace tavrine::runner {

// Canonical JSON for fingerprints: object keys sorted, arrays in order.
std::string stableJson(const Json& value);
// SHA-256 hex of the canonical payload without "idempotencyKey" and
// "operationId".
std::string operationFingerprint(const Json& payload);

struct ApiOperation {
  std::string scope;
  std::optional<std::string> key;  // absent when unprotected
  std::string fingerprint;
  std::string resourceId;
  std::string state;                 // "unprotected", "conflict", "complete", "pending" or "execute"
  std::optional<std::string> token;  // "execute" only
  std::optional<Response> replay;    // "complete" only
};

// Reads the key from the "idempotency-key" header or the body fields
// "idempotencyKey" / "operationId" and records the operation. Throws
// HttpError 400 for conflicting, missing (when required) or malformed keys.
// `body` defaults to `payload`.
Task<ApiOperation> beginApiOperation(Env& env, const Request& request, std::string scope, Json payload,
                                     std::optional<std::string> resourceId = std::nullopt, bool requireKey = false,
                                     std::optional<Json> body = std::nullopt);

// Stores the answer for replay. A stale completion (another executor took
// over) is logged and otherwise ignored.
Task<void> completeApiOperation(Env& env, const ApiOperation& op, int status, Json body);
// Releases the record so that a retry executes afresh.
Task<void> abortApiOperation(Env& env, const ApiOperation& op);

// The route's probe: the answer when the pending execution's effect is
// already visible, else nullopt.
using RecoverFn = std::function<Task<std::optional<std::pair<int, Json>>>(const std::string& resourceId)>;
// Waits (about one second at most) for a pending operation's answer.
Task<Response> waitForApiOperation(Env& env, const ApiOperation& op, RecoverFn recover = nullptr);

// The 409 for a key reused with another payload.
Response idempotencyConflictResponse();

inline constexpr int IDEMPOTENCY_WAIT_ROUNDS = 40;
inline constexpr std::int64_t IDEMPOTENCY_WAIT_MS = 25;

}  // namespace tavrine::runner
