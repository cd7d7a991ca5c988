// Test-only API routes over the front door's shared operations (bodies,
// idempotent operations, usage reservations, object calls). Linked only into
// test builds, never into the deployed runner.
#pragma once

#include "runner/router.h"

namespace tavrine::runner {

void registerFrontDoorTestRoutes(Router& router);

}  // namespace tavrine::runner
