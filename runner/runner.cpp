#include "runner/runner.h"

#include <memory>

#include "runner/auth-gate.h"
#include "runner/front-door.h"
#include "runner/owner-usage.h"
#include "runner/registry.h"
#include "runner/routes/routes.h"
#include "runner/session/session-object.h"
#include "runner/settings.h"
#include "runner/think/think-agent.h"
#include "runner/workspace/workspace-object.h"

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

std::shared_ptr<Router> buildRouter(const RouteInstaller& extraRoutes) {
  auto router = std::make_shared<Router>();
  router->get("/api/auth", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return Response::json(200, authProbe(ctx.env));
  });
  router->all("/api/*", [](RouteContext& ctx) -> Task<std::optional<Response>> {
    co_return co_await authGate(ctx.request, ctx.env, Gate::Api);
  });
  registerStatusRoutes(*router);
  registerCompletionRoutes(*router);
  registerGatewayRoutes(*router);
  registerWebRoutes(*router);
  registerWorkspaceRoutes(*router);
  registerSessionRoutes(*router);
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
  registry.addClass("WorkspaceDO",
                    [](DurableObjectState& state, Env& env) { return std::make_unique<WorkspaceDO>(state, env); });
  registry.addClass("SessionDO",
                    [](DurableObjectState& state, Env& env) { return std::make_unique<SessionDO>(state, env); });
  registry.addClass("TavrineThinkAgent", [](DurableObjectState& state, Env& env) {
    return std::make_unique<TavrineThinkAgent>(state, env);
  });
}

}  // namespace tavrine::runner
