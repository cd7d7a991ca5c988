// GET /api/config and GET /api/readiness: what the desktop checks to know
// that a deployed runner is its own, current and complete.
#include "contracts/compat.h"
#include "runner/routes/routes.h"
#include "runner/settings.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

bool varSet(const Env& env, const char* name) {
  auto v = env.var(name);
  return v && !v->empty();
}

// A listing of at most one object; any failure counts as unavailable.
Task<bool> bucketListable(Env& env) {
  auto* bucket = env.r2("WORKSPACES");
  if (!bucket) co_return false;
  try {
    co_await bucket->list(Json{{"limit", 1}});
  } catch (...) {
    co_return false;
  }
  co_return true;
}

}  // namespace

Json compatibilityConfig(const Env& env) {
  Json c = toJson(currentCompatibilityContract());
  if (auto marker = env.var("TAVRINE_OWNERSHIP"))
    c["ownershipMarker"] = *marker;
  else
    c.erase("ownershipMarker");
  return c;
}

Json configReport(Env& env) {
  Json c = compatibilityConfig(env);
  c["version"] = env.var("TAVRINE_VERSION").value_or("");
  c["model"] = env.var("TAVRINE_MODEL").value_or("");
  c["githubConfigured"] = varSet(env, "GITHUB_TOKEN");
  c["workspaceConfigured"] = env.hasBinding("WORKSPACES") && env.hasBinding("WORKSPACE");
  c["deployConfigured"] = varSet(env, "CLOUDFLARE_ACCOUNT_ID") && varSet(env, "CLOUDFLARE_API_TOKEN");
  c["byokConfigured"] = varSet(env, "BYOK_BASE_URL") && varSet(env, "BYOK_API_KEY") && varSet(env, "BYOK_MODEL");
  c["byokModel"] = env.var("BYOK_MODEL") ? Json(*env.var("BYOK_MODEL")) : Json(nullptr);
  c["aiSearchConfigured"] = env.hasBinding("AI_SEARCH") && !aiSearchInstanceIds(env).empty();
  c["browserRunConfigured"] = env.hasBinding("BROWSER");
  c["providerStreamLimitBytes"] = modelResponseLimits(env).streamBytes;
  c["egressAllowlist"] = egressAllowlist(env);
  return c;
}

Task<Json> readinessReport(Env& env) {
  const auto compiled = currentCompatibilityContract();
  const bool authentication = !configuredPassword(env).empty() || devBypassOn(env);
  Json checks{
      {"ownership", env.var("TAVRINE_OWNERSHIP") == compiled.ownershipMarker},
      {"releaseVersion", env.var("TAVRINE_VERSION") == compiled.releaseVersion},
      {"authentication", authentication},
      {"assets", env.hasBinding("ASSETS")},
      {"ai", env.hasBinding("AI")},
      {"aiSearch", env.hasBinding("AI_SEARCH")},
      {"browser", env.hasBinding("BROWSER")},
      {"loader", env.var("TAVRINE_AGENT_RUNTIME") == "legacy" || env.hasBinding("LOADER")},
      {"rateLimiter", env.hasBinding("API_RATE_LIMITER")},
      {"sessions", env.hasBinding("SESSION")},
      {"registry", env.hasBinding("REGISTRY")},
      {"workspaceNamespace", env.hasBinding("WORKSPACE")},
      {"ownerUsage", env.hasBinding("OWNER_USAGE")},
      {"workspacesBucket", co_await bucketListable(env)},
  };
  bool ready = true;
  for (const auto& [name, ok] : checks.items()) ready = ready && ok.get<bool>();
  Json report = compatibilityConfig(env);
  auto name = env.var("TAVRINE_DEPLOYMENT_NAME");
  report["deploymentName"] = name ? Json(*name) : Json(nullptr);
  report["ready"] = ready;
  report["checks"] = std::move(checks);
  if (!ready) report["error"] = READINESS_ERROR;
  co_return report;
}

void registerStatusRoutes(Router& router) {
  router.get("/api/config", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return Response::json(200, configReport(ctx.env));
  });
  router.get("/api/readiness", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    Json report = co_await readinessReport(ctx.env);
    const bool ready = report["ready"].get<bool>();
    co_return Response::json(ready ? 200 : 503, report);
  });
}

}  // namespace tavrine::runner
