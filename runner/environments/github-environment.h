// The GitHub environment: the agent works on a repository through the
// GitHub API on the session's work branch, with the web tools and the
// deploy tool. There is no shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent-core/types.h"
#include "runner/tools/cloudflare-tools.h"
#include "runner/tools/github.h"

namespace tavrine::runner {

class Env;

struct GitHubEnvironmentSettings {
  std::string sessionId;
  std::string repo;  // "owner/name"
  std::string githubToken;
  std::vector<std::string> egressAllowlist;
  std::optional<DeployConfig> deploy;  // deployConfigFromEnv
  std::string githubApiBase = std::string(GITHUB_API_BASE);
  std::string cloudflareApiBase = std::string(DEFAULT_CLOUDFLARE_API_BASE);
};

// "cloud-lite": the GitHub tools on the branch workBranchName(sessionId),
// the web tools, deploy_worker. Throws "GITHUB_TOKEN secret is not set"
// without a token. `env` must outlive the adapter and its tools.
EnvAdapter liteAdapter(Env& env, GitHubEnvironmentSettings settings);

}  // namespace tavrine::runner
