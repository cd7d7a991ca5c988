// The agent framework's request router for "/agents/" paths (behind the
// agents gate): "/agents/<class>/<name>[/...]" goes to the object <name> of
// the class, whose own fetch answers it.
#pragma once

#include <optional>

#include "runner/platform/platform.h"

namespace tavrine::runner {

// The path segment that names TavrineThinkAgent.
inline constexpr const char* THINK_AGENT_ROUTE = "tavrine-think-agent";

// The object's answer, or nullopt when the path names no known agent class
// or an instance name that is not a session id.
Task<std::optional<Response>> routeAgentRequest(Request& request, Env& env);

}  // namespace tavrine::runner
