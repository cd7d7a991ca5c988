// The web tools over the runner's own bindings (outbound fetch, BROWSER,
// AI_SEARCH), as the session environments offer them.
#pragma once

#include <string>
#include <vector>

#include "agent-core/types.h"

namespace tavrine::runner {

class Env;

// The web tools under `allowlist`, with the AI Search instance ids of the
// deployment and every costly call inside a "browser" request reservation.
// The tools keep their view of the bindings alive; `env` must outlive them.
std::vector<ToolDefinition> platformWebTools(Env& env, std::vector<std::string> allowlist);

}  // namespace tavrine::runner
