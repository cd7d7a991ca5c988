#include "runner/front-door.h"

#include "base/encoding.h"
#include "base/errors.h"
#include "base/text.h"
#include "runner/auth-gate.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/ids.h"
#include "runner/security-headers.h"
#include "runner/think/agent-router.h"

namespace tavrine::runner {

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
    if (hexDigitValue(c) < 0 && c != '-') return std::nullopt;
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
    if (auto answer = co_await routeAgentRequest(request, env)) co_return std::move(*answer);
    co_return plainNotFound("Agent not found");
  }
  if (path.starts_with("/api/") && isUpgrade(request)) co_return co_await socketDispatch(request, env);
  co_return co_await apiDispatch(request, env, router);
}

}  // namespace tavrine::runner
