// The runner's front door: the fetch entry's dispatch, the three
// authentication gates with their failure limiter, security headers, bounded
// body reading, the JSON error envelope, identifier formats and the small
// helpers every route shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

inline constexpr std::size_t MAX_SMALL_JSON_BYTES = 65536;
inline constexpr std::size_t MAX_AGENT_JSON_BYTES = 2097152;
inline constexpr std::size_t MAX_WORKSPACE_MANIFEST_JSON_BYTES = 4194304;

// ---------------------------------------------------------------- formats

// Canonical 8-4-4-4-12 hexadecimal UUID, version digit 1-5, variant 8/9/a/b.
bool isUuidId(std::string_view text);
inline bool isWorkspaceId(std::string_view text) { return isUuidId(text); }
inline bool isSessionId(std::string_view text) { return isUuidId(text); }
// Exactly 64 hexadecimal digits.
bool isSha256Hex(std::string_view text);
// 8 to 200 characters of letters, digits, ".", "_", ":" and "-".
bool isIdempotencyKey(std::string_view text);

// ---------------------------------------------------------------- settings

// A comma-separated setting: trimmed, empty items dropped; unset is empty.
std::vector<std::string> csvEnv(const Env& env, std::string_view name);
std::vector<std::string> egressAllowlist(const Env& env);
std::vector<std::string> aiSearchInstanceIds(const Env& env);
// ALLOW_UNAUTHENTICATED_DEV is "1", "true" or "yes" in any letter case.
bool devBypassOn(const Env& env);
// TAVRINE_PASSWORD, or "" when unset.
std::string configuredPassword(const Env& env);

// ---------------------------------------------------------------- auth

// cf-connecting-ip, else the first x-forwarded-for entry, else "anon".
std::string authClientKey(const Request& request);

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

AuthFailureLimiter& authFailureLimiter();

enum class Gate { Api, WebSocket, Agents };

// The password the request presents to the gate.
std::string presentedPassword(const Request& request, Gate gate);

// Runs the gate's steps; nullopt lets the request through, else the refusal.
Task<std::optional<Response>> authGate(Request& request, Env& env, Gate gate);

// ---------------------------------------------------------------- bodies

// The whole body, refused with BodyTooLargeError past `maxBytes` (a declared
// content-length over the cap is refused before reading).
Task<std::string> readRequestBytes(Request& request, std::size_t maxBytes);

struct JsonBody {
  Json value = Json::object();
  std::optional<Response> refusal;
  explicit operator bool() const { return !refusal; }
};

// The body as a JSON object ({} when empty), or a ready refusal.
Task<JsonBody> jsonBody(RouteContext& context, std::size_t maxBytes);
Task<JsonBody> jsonBody(Request& request, std::size_t maxBytes);

// ---------------------------------------------------------------- errors

bool isConflictMessage(std::string_view message);
bool isWorkspaceRetryableMessage(std::string_view message);
// The query parameter's numeric value, or the fallback when absent, empty or
// not a finite number.
double finiteOr(const std::optional<std::string>& value, double fallback);

// Logs the escaping error as "api_error" and answers its envelope.
Response apiErrorResponse(const std::exception_ptr& error, const std::string& path);

// Adds the browser security headers (and "cache-control" under "/api/").
void applySecurityHeaders(Response& response, const Request& request);

Response jsonError(int status, std::string_view message);

// ---------------------------------------------------------------- stubs

// The session object for a valid ":id", or the refusal.
struct SessionStub {
  std::string id;
  std::optional<Response> refusal;
};
SessionStub sessionStubFromParam(RouteContext& context);
// Throws HttpError 400 "invalid workspace id" for a malformed id.
void checkWorkspaceId(std::string_view id);
// The WORKSPACE namespace for a valid id (objects are addressed by the id);
// throws HttpError 400 "invalid workspace id" otherwise.
DurableObjectNamespace& workspaceStub(Env& env, std::string_view id);

// The route's ":id" as an existing workspace, with its bookkeeping repaired
// (storage back-fill, registry entry, active resource), or the refusal.
struct ResolvedWorkspace {
  std::string id;
  DurableObjectNamespace* workspaces = nullptr;
  std::optional<Response> refusal;
};
Task<ResolvedWorkspace> resolveWorkspace(RouteContext& context);

// ---------------------------------------------------------------- entry

// The Worker's fetch entry over `router` (whose handlers are the route Parts').
Task<Response> frontDoorFetch(Request& request, Env& env, const Router& router);

}  // namespace tavrine::runner
