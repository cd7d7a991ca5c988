// deploy_worker: publishes a single-module Worker to the user's account
// through the Cloudflare API, after a human approved the call. A repeated
// call of the same run finds its marker in the deployed script and does not
// upload again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/types.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::runner {

class Env;

inline constexpr std::string_view DEFAULT_CLOUDFLARE_API_BASE = "https://api.cloudflare.com/client/v4";
// Names the deploy tool refuses: the runner's own script.
inline constexpr std::string_view RESERVED_SCRIPT_NAMES[] = {"tavrine"};
inline constexpr std::size_t DEPLOYED_MARKER_SCAN_BYTES = 262144;

struct DeployConfig {
  std::string accountId;
  std::string apiToken;
};

// From the CLOUDFLARE_ACCOUNT_ID and CLOUDFLARE_API_TOKEN secrets; absent
// unless both are set.
std::optional<DeployConfig> deployConfigFromEnv(const Env& env);

struct CloudflareToolsConfig {
  std::optional<DeployConfig> deploy;
  HttpClient* http = nullptr;  // borrowed
  std::string apiBase = std::string(DEFAULT_CLOUDFLARE_API_BASE);
};

// `script_name` lower-cased, every character other than a-z, 0-9 and "-"
// replaced by "-", cut to 54 characters.
std::string deployScriptName(std::string_view requested);

// deploy_worker (mutates, always asks for approval).
std::vector<ToolDefinition> cloudflareTools(const CloudflareToolsConfig& config);

Task<std::string> executeDeployWorker(Json args, CloudflareToolsConfig config, ToolContext context);

}  // namespace tavrine::runner
