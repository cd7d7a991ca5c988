#include "runner/auth-gate.h"

#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "contracts/push.h"
#include "runner/auth-limiter.h"
#include "runner/settings.h"

namespace tavrine::runner {

std::string authClientKey(const Request& request) {
  if (auto ip = request.headers.get("cf-connecting-ip"); ip && !ip->empty()) return *ip;
  if (auto fwd = request.headers.get("x-forwarded-for")) {
    auto first = trimAscii(std::string_view(*fwd).substr(0, fwd->find(',')));
    if (!first.empty()) return std::string(first);
  }
  return "anon";
}

namespace {

// What differs from gate to gate.
struct GateRules {
  std::string_view limiterPrefix;      // of the coarse limiter's key
  std::string_view noPasswordMessage;  // answered 503 when no password is set
  bool textRefusals;                   // refusals as plain text, else JSON
  bool bareJsonType;                   // JSON refusals typed without a charset
  bool socketProtocolPassword;         // the password may come as a socket protocol
};

const GateRules& rulesOf(Gate gate) {
  static const GateRules API{.limiterPrefix = "api:",
                             .noPasswordMessage =
                                 "TAVRINE_PASSWORD is not configured. Set the secret or enable "
                                 "ALLOW_UNAUTHENTICATED_DEV for local development only."};
  static const GateRules WEB_SOCKET{.limiterPrefix = "ws:",
                                    .noPasswordMessage = "TAVRINE_PASSWORD is not configured",
                                    .textRefusals = true,
                                    .socketProtocolPassword = true};
  static const GateRules AGENTS{
      .limiterPrefix = "agents:", .noPasswordMessage = "TAVRINE_PASSWORD is not configured.", .bareJsonType = true};
  switch (gate) {
    case Gate::Api: return API;
    case Gate::WebSocket: return WEB_SOCKET;
    case Gate::Agents: return AGENTS;
  }
  return API;
}

Response gateRefusal(Gate gate, int status, std::string_view message) {
  const GateRules& rules = rulesOf(gate);
  if (rules.textRefusals) return Response::text(status, std::string(message));
  Response r = Response::json(status, {{"error", message}});
  if (rules.bareJsonType) r.headers.set("content-type", "application/json");
  return r;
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
  std::string key = std::string(rulesOf(gate).limiterPrefix) + authClientKey(request);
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
  if (rulesOf(gate).socketProtocolPassword) {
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
    co_return gateRefusal(gate, 503, rulesOf(gate).noPasswordMessage);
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

}  // namespace tavrine::runner
