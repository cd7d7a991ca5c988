// The runner deployment: the description of what is deployed (the Worker's
// settings, variables and bindings) and the procedure that deploys or
// updates the runner in the user's Cloudflare account.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/cloudflare-api.h"
#include "app/core/deploy-migrations.h"
#include "app/core/runner-compatibility.h"
#include "base/task.h"

namespace tavrine::app {

inline constexpr std::string_view SCRIPT_NAME = DEFAULT_SCRIPT_NAME;

// The runner's deployment description (its ownership variable is the
// marker; the workspace bucket name is resolved per account at deploy time).
const DeployConfig& tavrineDeployConfig();

// One module of the Worker upload (its name is also its file name).
struct WorkerModule {
  std::string name;
  std::string contentType;  // "application/javascript+module", "application/wasm", ...
  std::string bytes;
};

// What is deployed: the Worker's modules (the first is the main module) and
// the static viewer, URL path to the file's base64 text.
struct DeployPayload {
  std::vector<WorkerModule> modules;
  std::map<std::string, std::string> assetsBase64;
};

// The runner bundle in `bundleDir` (index.js, bridge.js, runner.wasm) and
// every file under `viewerDir` as a static asset.
DeployPayload loadDeployPayload(const std::string& bundleDir, const std::string& viewerDir);

struct DeployOptions {
  std::string token;
  std::string accountId;
  std::string subdomain;
  std::optional<std::string> githubToken;
  std::optional<std::string> password;  // a new one is generated when absent
  std::function<void(const std::string&)> onLog;

  const DeployPayload* payload = nullptr;
  const DeployConfig* config = nullptr;  // null: tavrineDeployConfig()
  CloudflareApi* api = nullptr;          // null: cloudflareApi()
  // The readiness check of the new runner; null: checkRunnerReadiness
  // demanding this build's release and API schema.
  std::function<Task<RunnerReadiness>(const RunnerDeployment&)> checkReadiness;
  // Waits between readiness attempts and reads the clock (tests replace
  // both); null: sleepFor and nowMs.
  std::function<Task<void>(std::int64_t ms)> sleep;
  std::function<std::int64_t()> now;
  std::int64_t readinessTimeoutMs = 90000;
  std::int64_t readinessRetryMs = 3000;
};

struct DeployResult {
  std::string url;
  std::string password;
  bool pending = false;
  Json compatibility;
};

// Deploys the runner, or updates the one already there after proving it is
// ours; waits until it answers as this build.
Task<DeployResult> deployTavrine(DeployOptions options);

// 22 characters of base64url over 18 random bytes.
std::string generatePassword();

// The manifest entry of one asset: the first 32 hex digits of SHA-256 over
// its base64 text followed by its extension, and its decoded size.
Json assetManifestEntry(const std::string& path, const std::string& base64);

}  // namespace tavrine::app
