#include "runner/runner.h"

#include <memory>

#include "contracts/compat.h"
#include "runner/auth-gate.h"
#include "runner/front-door.h"
#include "runner/owner-usage.h"
#include "runner/registry.h"
#include "runner/settings.h"
#include "runner/usage.h"

namespace tavrine::runner {

Json authProbe(const Env& env) {
  const bool configured = !configuredPassword(env).empty();
  const bool devBypass = !configured && devBypassOn(env);
  Json out{{"required", !devBypass}, {"configured", configured}, {"devBypass", devBypass}};
  auto put = [&](const char* field, const char* var) {
    auto v = env.var(var);
    out[field] = v ? Json(*v) : Json(nullptr);
  };
  put("deploymentName", "TAVRINE_DEPLOYMENT_NAME");
  put("releaseVersion", "TAVRINE_VERSION");
  put("ownershipMarker", "TAVRINE_OWNERSHIP");
  return out;
}

namespace {

// The compiled compatibility contract with the deployment's ownership marker.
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
  auto set = [&](const char* name) { return env.var(name).has_value() && !env.var(name)->empty(); };
  c["version"] = env.var("TAVRINE_VERSION").value_or("");
  c["model"] = env.var("TAVRINE_MODEL").value_or("");
  c["githubConfigured"] = set("GITHUB_TOKEN");
  c["workspaceConfigured"] = env.hasBinding("WORKSPACES") && env.hasBinding("WORKSPACE");
  c["deployConfigured"] = set("CLOUDFLARE_ACCOUNT_ID") && set("CLOUDFLARE_API_TOKEN");
  c["byokConfigured"] = set("BYOK_BASE_URL") && set("BYOK_API_KEY") && set("BYOK_MODEL");
  c["byokModel"] = env.var("BYOK_MODEL") ? Json(*env.var("BYOK_MODEL")) : Json(nullptr);
  c["aiSearchConfigured"] = env.hasBinding("AI_SEARCH") && !aiSearchInstanceIds(env).empty();
  c["browserRunConfigured"] = env.hasBinding("BROWSER");
  c["providerStreamLimitBytes"] = modelResponseLimits(env).streamBytes;
  c["egressAllowlist"] = egressAllowlist(env);
  return c;
}

std::shared_ptr<Router> buildRouter(const RouteInstaller& extraRoutes) {
  auto router = std::make_shared<Router>();
  router->get("/api/auth", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return Response::json(200, authProbe(ctx.env));
  });
  router->all("/api/*", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return co_await authGate(ctx.request, ctx.env, Gate::Api);
  });
  router->get("/api/config", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return Response::json(200, configReport(ctx.env));
  });
  if (extraRoutes) extraRoutes(*router);
  return router;
}

}  // namespace

void registerProductionRunner(RunnerRegistry& registry, const RouteInstaller& extraRoutes) {
  auto router = buildRouter(extraRoutes);
  registry.setFetch([router](Request& request, Env& env) { return frontDoorFetch(request, env, *router); });
  registry.addClass("OwnerUsageDO",
                    [](DurableObjectState& state, Env& env) { return std::make_unique<OwnerUsageDO>(state, env); });
  registry.addClass("RegistryDO",
                    [](DurableObjectState& state, Env& env) { return std::make_unique<RegistryDO>(state, env); });
  for (const char* name : {"SessionDO", "WorkspaceDO", "TavrineThinkAgent"})
    registry.addClass(name,
                      [](DurableObjectState& state, Env& env) { return std::make_unique<DurableObject>(state, env); });
}

}  // namespace tavrine::runner
