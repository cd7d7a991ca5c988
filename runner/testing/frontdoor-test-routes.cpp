#include "runner/testing/frontdoor-test-routes.h"

#include <map>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/timer.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/idempotency.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

// Executions of the test operation per resource id (module state).
std::map<std::string, int>& executions() {
  static std::map<std::string, int> counts;
  return counts;
}

std::int64_t queryInt(const Request& r, std::string_view name, std::int64_t fallback) {
  return static_cast<std::int64_t>(finiteOr(r.queryParam(name), static_cast<double>(fallback)));
}

Task<std::optional<Response>> echoBody(RouteContext& ctx) {
  auto cap = static_cast<std::size_t>(queryInt(ctx.request, "cap", MAX_SMALL_JSON_BYTES));
  auto body = co_await jsonBody(ctx, cap);
  if (!body) co_return std::move(*body.refusal);
  co_return Response::json(200, {{"body", body.value}});
}

Task<std::optional<Response>> echoId(RouteContext& ctx) {
  co_return Response::json(200, {{"id", ctx.request.queryParam("id").value_or("")}});
}

// A keyed operation: records one execution per resource, waits `delayMs`,
// then completes (or aborts when `fail` is set).
Task<std::optional<Response>> idempotentOperation(RouteContext& ctx) {
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  const Json& b = body.value;
  std::string scope = jsonString(b, "scope").value_or("create-session");
  bool requireKey = jsonBool(b, "requireKey").value_or(false);
  std::optional<std::string> resourceId = jsonString(b, "resourceId");
  Json payload = b.value("payload", Json::object());
  for (const char* k : {"idempotencyKey", "operationId"})
    if (b.contains(k)) payload[k] = b[k];
  auto op = co_await beginApiOperation(ctx.env, ctx.request, scope, payload, resourceId, requireKey);
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  if (op.state == "pending") co_return co_await waitForApiOperation(ctx.env, op);
  int n = ++executions()[op.resourceId];
  auto delay = jsonInt(b, "delayMs").value_or(0);
  if (delay > 0) co_await sleepFor(delay);
  if (jsonBool(b, "fail").value_or(false)) {
    co_await abortApiOperation(ctx.env, op);
    co_return jsonError(500, "operation failed");
  }
  Json result{{"resourceId", op.resourceId}, {"execution", n}, {"state", op.state}};
  co_await completeApiOperation(ctx.env, op, 201, result);
  co_return Response::json(201, result);
}

Task<std::optional<Response>> executionCount(RouteContext& ctx) {
  auto id = ctx.request.queryParam("resourceId").value_or("");
  auto it = executions().find(id);
  co_return Response::json(200, {{"executions", it == executions().end() ? 0 : it->second}});
}

// Holds one costly request for `holdMs`, optionally failing inside it.
Task<std::optional<Response>> costlyRequest(RouteContext& ctx) {
  std::string kind = ctx.request.queryParam("kind").value_or("model");
  auto hold = queryInt(ctx.request, "holdMs", 0);
  bool fail = ctx.request.queryParam("fail").has_value();
  std::exception_ptr failure;
  try {
    co_await withCostlyRequest<int>(ctx.env, kind, [hold, fail]() -> Task<int> {
      if (hold > 0) co_await sleepFor(hold);
      if (fail) throw Error("work failed");
      co_return 0;
    });
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return Response::json(200, {{"ok", true}});
  if (isUsageLimitError(failure)) co_return usageErrorResponse(failure);
  co_return jsonError(500, errorText(failure));
}

// Calls a method of a singleton object ("main") with the body as arguments.
Task<std::optional<Response>> objectCall(RouteContext& ctx) {
  auto body = co_await jsonBody(ctx, MAX_AGENT_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto* ns = ctx.env.durableObjects(ctx.param("binding"));
  if (!ns) co_return jsonError(404, "no such binding");
  Json result = co_await ns->call(ctx.request.queryParam("name").value_or("main"), ctx.param("method"), body.value);
  co_return Response::json(200, {{"result", result}});
}

// Streams the blobs of `keys` from the WORKSPACES bucket, one after the
// other, as they are read: the plain R2 read the export is measured against.
Task<std::optional<Response>> readBlobs(RouteContext& ctx) {
  auto body = co_await jsonBody(ctx, MAX_AGENT_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto* bucket = ctx.env.r2("WORKSPACES");
  if (!bucket) co_return jsonError(404, "no such bucket");
  auto keys = std::make_shared<std::vector<std::string>>();
  for (const auto& key : body.value.value("keys", Json::array())) keys->push_back(key.get<std::string>());
  co_return Response::stream(200, {{"content-type", "application/octet-stream"}},
                             [bucket, keys](StreamWriter& out) -> Task<void> {
                               for (const auto& key : *keys) {
                                 auto object = co_await bucket->get(key);
                                 if (!object) throw Error("missing blob " + key);
                                 while (auto chunk = co_await object->body->read())
                                   co_await out.write(std::move(*chunk));
                               }
                             });
}

Task<std::optional<Response>> reconcile(RouteContext& ctx) {
  co_await reconcileOwnerResources(ctx.env);
  co_return Response::json(200, {{"ok", true}});
}

}  // namespace

void registerFrontDoorTestRoutes(Router& router) {
  router.post("/api/__test/body", echoBody);
  router.get("/api/__test/echo", echoId);
  router.post("/api/__test/idempotent", idempotentOperation);
  router.get("/api/__test/executions", executionCount);
  router.post("/api/__test/costly", costlyRequest);
  router.post("/api/__test/call/:binding/:method", objectCall);
  router.post("/api/__test/reconcile", reconcile);
  router.post("/api/__test/r2-read", readBlobs);
  router.post("/api/__test/throw", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    auto what = ctx.request.queryParam("kind").value_or("");
    if (what == "http") throw HttpError(418, "teapot refused");
    if (what == "large") throw BodyTooLargeError("request body too large (max 1 bytes)");
    throw Error("secret internal detail");
  });
}

}  // namespace tavrine::runner
