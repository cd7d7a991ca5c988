// Entry of the front door's test build: the deployed runner plus test routes.
#include "runner/runner.h"
#include "runner/testing/frontdoor-test-routes.h"

namespace tavrine::runner {

void registerRunner(RunnerRegistry& registry) { registerProductionRunner(registry, registerFrontDoorTestRoutes); }

}  // namespace tavrine::runner
