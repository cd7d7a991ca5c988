#include "runner/front-door.h"

#include <cmath>
#include <cstdlib>

#include "base/encoding.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/url.h"
#include "contracts/push.h"

namespace tavrine::runner {

// ---------------------------------------------------------------- formats

namespace {
bool isHex(char c) { return hexDigitValue(c) >= 0; }
}  // namespace

bool isUuidId(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!isHex(t[i])) {
      return false;
    }
  }
  if (t[14] < '1' || t[14] > '5') return false;
  char variant = static_cast<char>(t[19] | 0x20);
  return variant == '8' || variant == '9' || variant == 'a' || variant == 'b';
}

bool isSha256Hex(std::string_view t) {
  if (t.size() != 64) return false;
  for (char c : t)
    if (!isHex(c)) return false;
  return true;
}

bool isIdempotencyKey(std::string_view t) {
  if (t.size() < 8 || t.size() > 200) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------- settings

std::vector<std::string> csvEnv(const Env& env, std::string_view name) {
  std::vector<std::string> out;
  auto value = env.var(name);
  if (!value) return out;
  std::string_view rest = *value;
  while (true) {
    auto comma = rest.find(',');
    auto item = trimAscii(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> egressAllowlist(const Env& env) { return csvEnv(env, "EGRESS_ALLOWLIST"); }
std::vector<std::string> aiSearchInstanceIds(const Env& env) { return csvEnv(env, "AI_SEARCH_INSTANCE_IDS"); }

bool devBypassOn(const Env& env) {
  auto v = env.var("ALLOW_UNAUTHENTICATED_DEV");
  if (!v) return false;
  auto lower = asciiLower(*v);
  return lower == "1" || lower == "true" || lower == "yes";
}

std::string configuredPassword(const Env& env) { return env.var("TAVRINE_PASSWORD").value_or(""); }

// ---------------------------------------------------------------- auth

std::string authClientKey(const Request& request) {
  if (auto ip = request.headers.get("cf-connecting-ip"); ip && !ip->empty()) return *ip;
  if (auto fwd = request.headers.get("x-forwarded-for")) {
    auto first = trimAscii(std::string_view(*fwd).substr(0, fwd->find(',')));
    if (!first.empty()) return std::string(first);
  }
  return "anon";
}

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

namespace {

Response gateRefusal(Gate gate, int status, std::string_view message) {
  if (gate == Gate::WebSocket) return Response::text(status, std::string(message));
  Response r = Response::json(status, {{"error", message}});
  if (gate == Gate::Agents) r.headers.set("content-type", "application/json");
  return r;
}

std::string_view gatePrefix(Gate gate) {
  switch (gate) {
    case Gate::Api: return "api:";
    case Gate::WebSocket: return "ws:";
    case Gate::Agents: return "agents:";
  }
  return "";
}

std::string_view noPasswordMessage(Gate gate) {
  switch (gate) {
    case Gate::Api:
      return "TAVRINE_PASSWORD is not configured. Set the secret or enable ALLOW_UNAUTHENTICATED_DEV for local "
             "development only.";
    case Gate::WebSocket: return "TAVRINE_PASSWORD is not configured";
    case Gate::Agents: return "TAVRINE_PASSWORD is not configured.";
  }
  return "";
}

constexpr std::string_view TOO_MANY_FAILURES = "too many failed auth attempts \xE2\x80\x94 try again shortly";

// The authorization header without a leading "Bearer" and the white space
// after it (any letter case); a header without the prefix is used whole.
std::string stripBearer(std::string_view value) {
  if (value.size() >= 6 && asciiLower(value.substr(0, 6)) == "bearer") {
    value.remove_prefix(6);
    while (!value.empty() && (value[0] == ' ' || value[0] == '\t' || value[0] == '\n' || value[0] == '\r'))
      value.remove_prefix(1);
  }
  return std::string(value);
}

Task<std::optional<Response>> coarseRateLimit(const Request& request, Env& env, Gate gate) {
  auto* limiter = env.rateLimiter("API_RATE_LIMITER");
  if (!limiter) co_return std::nullopt;
  std::string key = std::string(gatePrefix(gate)) + authClientKey(request);
  if (co_await limiter->limit(key)) co_return std::nullopt;
  Response r = Response::json(429, {{"error", "request rate limit exceeded"}});
  r.headers.set("content-type", "application/json");
  r.headers.set("retry-after", "60");
  co_return r;
}

}  // namespace

std::string presentedPassword(const Request& request, Gate gate) {
  auto auth = request.headers.get("authorization");
  if (auth) return stripBearer(*auth);
  if (gate == Gate::WebSocket) {
    if (auto proto = request.headers.get("sec-websocket-protocol"))
      if (auto pw = decodeWsBearerProtocol(*proto)) return *pw;
  }
  return "";
}

Task<std::optional<Response>> authGate(Request& request, Env& env, Gate gate) {
  if (auto refused = co_await coarseRateLimit(request, env, gate)) co_return refused;
  if (gate == Gate::Api && request.path() == "/api/auth") co_return std::nullopt;
  const std::string password = configuredPassword(env);
  if (password.empty()) {
    if (devBypassOn(env)) co_return std::nullopt;
    co_return gateRefusal(gate, 503, noPasswordMessage(gate));
  }
  auto& limiter = authFailureLimiter();
  const std::string key = authClientKey(request);
  auto tooMany = [&](int seconds) {
    Response r = gateRefusal(gate, 429, TOO_MANY_FAILURES);
    r.headers.set("retry-after", std::to_string(seconds));
    return r;
  };
  if (auto wait = limiter.retryAfter(key, nowMs())) co_return tooMany(*wait);
  if (!timingSafeEquals(presentedPassword(request, gate), password)) {
    if (auto wait = limiter.recordFailure(key, nowMs())) co_return tooMany(*wait);
    co_return gateRefusal(gate, 401, "unauthorized");
  }
  limiter.clear(key);
  co_return std::nullopt;
}

// ---------------------------------------------------------------- bodies

namespace {
// JavaScript's Number(text) for a header value: trimmed decimal, "" is 0.
std::optional<double> headerNumber(std::string_view raw) {
  auto t = std::string(trimAscii(raw));
  if (t.empty()) return 0.0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::string tooLargeMessage(std::size_t maxBytes) {
  return "request body too large (max " + std::to_string(maxBytes) + " bytes)";
}
}  // namespace

Task<std::string> readRequestBytes(Request& request, std::size_t maxBytes) {
  if (auto declared = request.headers.get("content-length")) {
    auto n = headerNumber(*declared);
    if (n && std::isfinite(*n) && *n > static_cast<double>(maxBytes)) {
      request.body->cancel();
      throw BodyTooLargeError(tooLargeMessage(maxBytes));
    }
  }
  std::string out;
  while (auto chunk = co_await request.body->read()) {
    if (out.size() + chunk->size() > maxBytes) {
      request.body->cancel();
      throw BodyTooLargeError(tooLargeMessage(maxBytes));
    }
    out += *chunk;
  }
  co_return out;
}

Task<JsonBody> jsonBody(Request& request, std::size_t maxBytes) {
  JsonBody out;
  std::string bytes;
  std::exception_ptr failure;
  try {
    bytes = co_await readRequestBytes(request, maxBytes);
  } catch (const BodyTooLargeError& e) {
    out.refusal = jsonError(413, e.what());
    co_return out;
  }
  if (bytes.empty()) co_return out;
  if (!jsonNestingWithin(bytes, MAX_JSON_BODY_DEPTH)) {
    out.refusal =
        Response::json(400, {{"error", "invalid JSON body"},
                             {"detail", "nesting deeper than " + std::to_string(MAX_JSON_BODY_DEPTH) + " levels"}});
    co_return out;
  }
  try {
    out.value = Json::parse(toValidUtf8(bytes));
  } catch (const std::exception& e) {
    out.refusal = Response::json(400, {{"error", "invalid JSON body"}, {"detail", e.what()}});
    co_return out;
  }
  if (!out.value.is_object()) out.refusal = jsonError(400, "JSON body must be an object");
  co_return out;
}

Task<JsonBody> jsonBody(RouteContext& context, std::size_t maxBytes) { return jsonBody(context.request, maxBytes); }

// ---------------------------------------------------------------- errors

bool isConflictMessage(std::string_view message) {
  return message.size() >= 8 && asciiLower(message.substr(0, 8)) == "conflict";
}

bool isWorkspaceRetryableMessage(std::string_view message) {
  return message == "workspace is busy" || message == "workspace object is being collected";
}

double finiteOr(const std::optional<std::string>& value, double fallback) {
  if (!value || trimAscii(*value).empty()) return fallback;
  auto n = headerNumber(*value);
  return n && std::isfinite(*n) ? *n : fallback;
}

Response jsonError(int status, std::string_view message) { return Response::json(status, {{"error", message}}); }

Response apiErrorResponse(const std::exception_ptr& error, const std::string& path) {
  const std::string message = errorText(error);
  logJson({{"event", "api_error"}, {"path", path}, {"error", message}}, true);
  try {
    std::rethrow_exception(error);
  } catch (const BodyTooLargeError& e) {
    return jsonError(413, e.what());
  } catch (const HttpError& e) {
    Json body{{"error", e.what()}};
    if (!e.code().empty()) body["code"] = e.code();
    return Response::json(e.status(), body);
  } catch (...) {
  }
  return jsonError(500, "internal error");
}

void applySecurityHeaders(Response& response, const Request& request) {
  auto& h = response.headers;
  h.set("cross-origin-opener-policy", "same-origin");
  h.set("permissions-policy", "camera=(), geolocation=(), microphone=(), payment=(), usb=()");
  h.set("referrer-policy", "no-referrer");
  h.set("strict-transport-security", "max-age=31536000; includeSubDomains");
  h.set("x-content-type-options", "nosniff");
  h.set("x-frame-options", "DENY");
  const std::string host = asciiLower(splitUrl(request.url).hostAndPort());
  std::string csp = "default-src 'self'; base-uri 'none'; connect-src 'self'";
  if (!host.empty()) csp += " wss://" + host + " ws://" + host;
  csp +=
      "; form-action 'self'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; script-src 'self'; "
      "style-src 'self'; upgrade-insecure-requests";
  h.set("content-security-policy", csp);
  if (request.path().starts_with("/api/")) h.set("cache-control", "no-store");
}

// ---------------------------------------------------------------- stubs

SessionStub sessionStubFromParam(RouteContext& context) {
  SessionStub out;
  out.id = context.param("id");
  if (!isSessionId(out.id)) out.refusal = jsonError(400, "invalid session id");
  return out;
}

void checkWorkspaceId(std::string_view id) {
  if (!isWorkspaceId(id)) throw HttpError(400, "invalid workspace id");
}

namespace {
DurableObjectNamespace& requireObjects(Env& env, const char* binding) {
  auto* ns = env.durableObjects(binding);
  if (!ns) throw Error(std::string(binding) + " binding is not configured");
  return *ns;
}
}  // namespace

DurableObjectNamespace& workspaceStub(Env& env, std::string_view id) {
  checkWorkspaceId(id);
  return requireObjects(env, "WORKSPACE");
}

Task<ResolvedWorkspace> resolveWorkspace(RouteContext& context) {
  ResolvedWorkspace out;
  out.id = context.param("id");
  if (!isWorkspaceId(out.id)) {
    out.refusal = jsonError(400, "invalid workspace id");
    co_return out;
  }
  auto& workspaces = requireObjects(context.env, "WORKSPACE");
  Json exists = co_await workspaces.call(out.id, "exists", Json::object());
  if (!exists.is_boolean() || !exists.get<bool>()) {
    out.refusal = jsonError(404, "workspace not found");
    co_return out;
  }
  co_await workspaces.call(out.id, "backfillUsage", Json::object());
  co_await requireObjects(context.env, "REGISTRY").call("main", "registerWorkspace", {{"id", out.id}});
  co_await requireObjects(context.env, "OWNER_USAGE")
      .call("main", "trackResource", {{"kind", "workspace"}, {"id", out.id}});
  out.workspaces = &workspaces;
  co_return out;
}

// ---------------------------------------------------------------- entry

namespace {

bool isUpgrade(const Request& request) {
  auto up = request.headers.get("upgrade");
  return up && asciiLower(*up) == "websocket";
}

// "/api/sessions/<36 hex digits and hyphens>/ws" -> the id.
std::optional<std::string> sessionSocketId(std::string_view path) {
  constexpr std::string_view prefix = "/api/sessions/";
  constexpr std::string_view suffix = "/ws";
  if (path.size() != prefix.size() + 36 + suffix.size()) return std::nullopt;
  if (!asciiLower(path).starts_with(prefix) || asciiLower(path.substr(prefix.size() + 36)) != suffix)
    return std::nullopt;
  auto id = path.substr(prefix.size(), 36);
  for (char c : id)
    if (!isHex(c) && c != '-') return std::nullopt;
  return std::string(id);
}

Response plainNotFound(std::string body) { return Response::text(404, std::move(body)); }

// Responses that may not carry a body.
bool nullBodyStatus(int status) { return status == 101 || status == 204 || status == 205 || status == 304; }

Task<Response> assetsResponse(Request& request, Env& env) {
  auto* assets = env.fetcher("ASSETS");
  if (!assets) co_return jsonError(404, "not found");
  HttpRequest forward;
  forward.method = request.method;
  forward.url = request.url;
  forward.headers = request.headers;
  forward.signal = request.signal;
  if (request.method != "GET" && request.method != "HEAD")
    forward.body = co_await readRequestBytes(request, MAX_SMALL_JSON_BYTES);
  HttpResponse res = co_await assets->fetch(std::move(forward));
  if (nullBodyStatus(res.status) || request.method == "HEAD") {
    Response r;
    r.status = res.status;
    r.headers = res.headers;
    res.body->cancel();
    co_return r;
  }
  // Handed on without copying the body; the security headers added to this
  // Response afterwards still reach the client.
  co_return Response::fromHttp(std::move(res));
}

Task<Response> socketDispatch(Request& request, Env& env) {
  if (auto refused = co_await authGate(request, env, Gate::WebSocket)) co_return std::move(*refused);
  const std::string path = request.path();
  std::string binding, name;
  if (path == "/api/sessions/ws") {
    binding = "REGISTRY";
    name = "main";
  } else if (auto id = sessionSocketId(path); id && isSessionId(*id)) {
    binding = "SESSION";
    name = *id;
  } else {
    co_return plainNotFound("not found");
  }
  auto* ns = env.durableObjects(binding);
  if (!ns) throw Error(binding + " binding is not configured");
  co_return Response::fromHttp(co_await ns->forward(name, request));
}

Task<Response> apiDispatch(Request& request, Env& env, const Router& router) {
  std::optional<Response> answer;
  std::exception_ptr failure;
  try {
    answer = co_await router.dispatch(request, env);
    if (!answer && request.path().starts_with("/api/")) answer = jsonError(404, "not found");
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && !answer) {
    try {
      answer = co_await assetsResponse(request, env);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  Response res = failure ? apiErrorResponse(failure, request.path()) : std::move(*answer);
  applySecurityHeaders(res, request);
  co_return res;
}

}  // namespace

Task<Response> frontDoorFetch(Request& request, Env& env, const Router& router) {
  const std::string path = request.path();
  if (path.starts_with("/agents/")) {
    if (auto refused = co_await authGate(request, env, Gate::Agents)) co_return std::move(*refused);
    // The agent framework's router is not part of this build: nothing answers.
    co_return plainNotFound("Agent not found");
  }
  if (path.starts_with("/api/") && isUpgrade(request)) co_return co_await socketDispatch(request, env);
  co_return co_await apiDispatch(request, env, router);
}

}  // namespace tavrine::runner
