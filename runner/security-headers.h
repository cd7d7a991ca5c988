// The browser security headers every answer of the front door carries.
#pragma once

#include "runner/platform/platform.h"

namespace tavrine::runner {

// Adds the browser security headers (and "cache-control" under "/api/").
void applySecurityHeaders(Response& response, const Request& request);

}  // namespace tavrine::runner
