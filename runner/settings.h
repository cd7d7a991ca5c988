// Settings of the deployment read from the Worker's variables.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runner/platform/platform.h"

namespace tavrine::runner {

// A comma-separated setting: trimmed, empty items dropped; unset is empty.
std::vector<std::string> csvEnv(const Env& env, std::string_view name);
std::vector<std::string> egressAllowlist(const Env& env);
std::vector<std::string> aiSearchInstanceIds(const Env& env);
// ALLOW_UNAUTHENTICATED_DEV is "1", "true" or "yes" in any letter case.
bool devBypassOn(const Env& env);
// TAVRINE_PASSWORD, or "" when unset.
std::string configuredPassword(const Env& env);

}  // namespace tavrine::runner
