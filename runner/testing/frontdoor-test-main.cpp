// Entry of the front door's test build: the deployed runner plus test routes.
#include "runner/runner.h"
#include "runner/testing/frontdoor-test-routes.h"
#include "runner/testing/stack-probe.h"

namespace tavrine::runner {

void registerRunner(RunnerRegistry& registry) {
  testing::paintStack();
  registerProductionRunner(registry, [](Router& router) {
    registerFrontDoorTestRoutes(router);
    // The shadow stack's size and deepest use since the last reset.
    router.get("/api/__test/stack", [](RouteContext& ctx) -> Task<std::optional<Response>> {
      if (ctx.request.queryParam("reset")) testing::paintStack();
      co_return Response::json(200, {{"sizeBytes", testing::stackSize()}, {"peakBytes", testing::stackPeak()}});
    });
  });
}

}  // namespace tavrine::runner
