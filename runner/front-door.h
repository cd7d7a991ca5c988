// The runner's front door: the Worker's fetch entry. It sends agent paths
// through their gate, API WebSocket upgrades to their objects, the rest of
// the API to the router (answering errors with the JSON envelope) and
// everything else to the static assets, with the browser security headers.
// The parts it is made of have headers of their own: ids.h, settings.h,
// auth-gate.h, auth-limiter.h, bodies.h, error-envelope.h,
// security-headers.h and stubs.h.
#pragma once

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

// The Worker's fetch entry over `router` (whose handlers are the API's routes).
Task<Response> frontDoorFetch(Request& request, Env& env, const Router& router);

}  // namespace tavrine::runner
