#include "runner/usage.h"

#include <limits>
#include <memory>

#include "base/text.h"

namespace tavrine::runner {

Json toJson(const UsageLimits& l) {
  return {{"activeSessions", l.activeSessions},   {"workspaces", l.workspaces},
          {"concurrentModel", l.concurrentModel}, {"concurrentBrowser", l.concurrentBrowser},
          {"dailyModel", l.dailyModel},           {"dailyBrowser", l.dailyBrowser},
          {"storageBytes", l.storageBytes}};
}

UsageLimits usageLimitsFromJson(const Json& v) {
  UsageLimits l;
  if (!v.is_object()) return l;
  auto pick = [&](const char* name, std::int64_t& field) {
    if (auto n = jsonInt(v, name); n && *n >= 0) field = *n;
  };
  pick("activeSessions", l.activeSessions);
  pick("workspaces", l.workspaces);
  pick("concurrentModel", l.concurrentModel);
  pick("concurrentBrowser", l.concurrentBrowser);
  pick("dailyModel", l.dailyModel);
  pick("dailyBrowser", l.dailyBrowser);
  pick("storageBytes", l.storageBytes);
  return l;
}

std::int64_t positiveInt(const std::optional<std::string>& value, std::int64_t fallback) {
  if (!value) return fallback;
  auto t = trimAscii(*value);
  if (t.empty()) return fallback;
  // Number(text) must be a safe integer of at least 0: digits only here
  // (an optional "+", no fraction, no exponent).
  if (t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 16) return fallback;
  std::int64_t out = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return fallback;
    out = out * 10 + (c - '0');
  }
  constexpr std::int64_t MAX_SAFE = 9007199254740991;
  return out > MAX_SAFE ? fallback : out;
}

UsageLimits usageLimitsFromEnv(const Env& env) {
  UsageLimits d;
  UsageLimits l;
  l.activeSessions = positiveInt(env.var("TAVRINE_MAX_ACTIVE_SESSIONS"), d.activeSessions);
  l.workspaces = positiveInt(env.var("TAVRINE_MAX_WORKSPACES"), d.workspaces);
  l.concurrentModel = positiveInt(env.var("TAVRINE_MAX_CONCURRENT_COMPLETIONS"), d.concurrentModel);
  l.concurrentBrowser = positiveInt(env.var("TAVRINE_MAX_CONCURRENT_BROWSER"), d.concurrentBrowser);
  l.dailyModel = positiveInt(env.var("TAVRINE_MAX_DAILY_MODEL_REQUESTS"), d.dailyModel);
  l.dailyBrowser = positiveInt(env.var("TAVRINE_MAX_DAILY_BROWSER_REQUESTS"), d.dailyBrowser);
  l.storageBytes = positiveInt(env.var("TAVRINE_MAX_WORKSPACE_STORAGE_BYTES"), d.storageBytes);
  return l;
}

ModelResponseLimits modelResponseLimits(const Env& env) {
  ModelResponseLimits d;
  ModelResponseLimits l;
  l.responseBytes = positiveInt(env.var("TAVRINE_MAX_PROVIDER_RESPONSE_BYTES"), d.responseBytes);
  l.streamBytes = positiveInt(env.var("TAVRINE_MAX_PROVIDER_STREAM_BYTES"), d.streamBytes);
  l.contentBytes = positiveInt(env.var("TAVRINE_MAX_MODEL_CONTENT_BYTES"), d.contentBytes);
  l.toolCalls = positiveInt(env.var("TAVRINE_MAX_MODEL_TOOL_CALLS"), d.toolCalls);
  l.argumentBytes = positiveInt(env.var("TAVRINE_MAX_MODEL_TOOL_ARGUMENT_BYTES"), d.argumentBytes);
  return l;
}

std::string modelBillingKind(std::string_view modelId) {
  auto id = trimAscii(modelId);
  if (id.substr(0, 4) == "@cf/" || id.substr(0, 15) == "workers-ai/@cf/") return "workers-ai";
  return "ai-gateway";
}

std::string errorBillingKind(const Json& error, std::string_view fallback) {
  if (auto b = jsonString(error, "billing"); b && (*b == "workers-ai" || *b == "ai-gateway")) return *b;
  return std::string(fallback);
}

std::string errorModelId(const Json& error, std::string_view fallback) {
  if (auto m = jsonString(error, "model"); m && !m->empty()) return *m;
  return std::string(fallback);
}

bool isUsageLimitError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const UsageLimitError&) {
    return true;
  } catch (...) {
    return false;
  }
}

Response usageErrorResponse(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const UsageLimitError& e) {
    if (e.reason() == "concurrency") {
      Response r = Response::json(429, {{"error", e.what()}});
      r.headers.set("retry-after", std::to_string(e.retryAfter().value_or(1)));
      return r;
    }
    return Response::json(403, {{"error", e.what()}, {"code", "budget_exhausted"}});
  }
}

Response resourceLimitResponse(const Json& result) {
  if (result.value("reason", "") == "capacity") {
    Response r = Response::json(429, {{"error", "active session limit reached"}});
    auto retry = jsonInt(result, "retryAfter");
    r.headers.set("retry-after", std::to_string(retry.value_or(30)));
    return r;
  }
  return Response::json(403, {{"error", "owner resource budget exhausted"}, {"code", "budget_exhausted"}});
}

Task<Json> ownerUsageCall(Env& env, std::string method, Json args) {
  auto* ns = env.durableObjects("OWNER_USAGE");
  if (!ns) throw Error("OWNER_USAGE binding is not configured");
  co_return co_await ns->call("main", method, args);
}

Task<ReleaseFn> reserveCostlyRequest(Env& env, std::string kind) {
  Json result =
      co_await ownerUsageCall(env, "reserveRequest", {{"kind", kind}, {"limits", toJson(usageLimitsFromEnv(env))}});
  if (!result.value("ok", false)) {
    std::string reason = result.value("reason", "budget");
    const std::string& k = kind;
    if (reason == "concurrency")
      throw UsageLimitError("too many concurrent " + k + " requests", reason,
                            jsonInt(result, "retryAfter").value_or(1));
    throw UsageLimitError("daily " + k + " request budget exhausted", "budget");
  }
  auto leaseId = std::make_shared<std::string>(result.value("leaseId", ""));
  Env* e = &env;
  co_return [leaseId, e]() -> Task<void> {
    if (leaseId->empty()) co_return;
    std::string id = std::move(*leaseId);
    leaseId->clear();
    co_await ownerUsageCall(*e, "releaseRequest", {{"leaseId", id}});
  };
}

Task<void> reconcileOwnerResources(Env& env) {
  auto* registry = env.durableObjects("REGISTRY");
  if (!registry) throw Error("REGISTRY binding is not configured");
  Json inventory = co_await registry->call("main", "usageInventory", Json::object());
  co_await ownerUsageCall(env, "reconcileResources", inventory);
}

}  // namespace tavrine::runner
