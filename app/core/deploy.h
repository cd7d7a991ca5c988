// The runner deployment: the description of what is deployed (the Worker's
// settings, variables and bindings) and the procedure that deploys or
// updates the runner in the user's Cloudflare account.
#pragma once

#include <string_view>

#include "app/core/deploy-migrations.h"

namespace tavrine::app {

inline constexpr std::string_view SCRIPT_NAME = DEFAULT_SCRIPT_NAME;

// The runner's deployment description (its ownership variable is the
// marker; the workspace bucket name is resolved per account at deploy time).
const DeployConfig& tavrineDeployConfig();

}  // namespace tavrine::app
