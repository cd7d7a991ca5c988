// The deployed runner: its API router, fetch entry and Durable Object
// classes. Test builds add their own routes through `extraRoutes`.
#pragma once

#include <functional>

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

using RouteInstaller = std::function<void(Router&)>;

// Routes registered after the gate (authenticated), before the not-found
// answer.
void registerProductionRunner(RunnerRegistry& registry, const RouteInstaller& extraRoutes = nullptr);

// The unauthenticated auth probe (GET /api/auth).
Json authProbe(const Env& env);

}  // namespace tavrine::runner
