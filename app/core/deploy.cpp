#include "app/core/deploy.h"

#include "base/version.h"

namespace tavrine::app {

namespace {

// Hosts the runner's fetch tools may reach: code hosting, documentation,
// package registries and model hubs.
constexpr std::string_view EGRESS_ALLOWLIST =
    "github.com,raw.githubusercontent.com,api.github.com,developers.cloudflare.com,workers.cloudflare.com,"
    "registry.npmjs.org,huggingface.co,arxiv.org,paperswithcode.com,docs.nvidia.com,developer.nvidia.com,"
    "ollama.com,openrouter.ai";

Json sqliteClasses(std::string_view tag, std::initializer_list<const char*> classes) {
  Json names = Json::array();
  for (const char* name : classes) names.push_back(name);
  return Json{{"tag", tag}, {"new_sqlite_classes", names}};
}

DeployConfig makeConfig() {
  DeployConfig c;
  c.scriptName = std::string(SCRIPT_NAME);
  c.compatibilityDate = "2026-06-12";
  c.compatibilityFlags = {"nodejs_compat"};
  c.vars = {
      {"TAVRINE_OWNERSHIP", TAVRINE_OWNERSHIP_MARKER},
      {"TAVRINE_DEPLOYMENT_NAME", "tavrine"},
      {"TAVRINE_VERSION", std::string(TAVRINE_VERSION)},
      {"TAVRINE_MODEL", "@cf/zai-org/glm-4.7-flash"},
      {"TAVRINE_AGENT_RUNTIME", "legacy"},
      {"TAVRINE_MAX_ACTIVE_SESSIONS", "4"},
      {"TAVRINE_MAX_WORKSPACES", "50"},
      {"TAVRINE_MAX_CONCURRENT_COMPLETIONS", "3"},
      {"TAVRINE_MAX_CONCURRENT_BROWSER", "2"},
      {"TAVRINE_MAX_DAILY_MODEL_REQUESTS", "1000"},
      {"TAVRINE_MAX_DAILY_BROWSER_REQUESTS", "250"},
      {"TAVRINE_MAX_WORKSPACE_STORAGE_BYTES", "536870912"},
      {"TAVRINE_MAX_CHECKPOINTS_PER_WORKSPACE", "50"},
      {"TAVRINE_MAX_PROVIDER_RESPONSE_BYTES", "1048576"},
      {"TAVRINE_MAX_PROVIDER_STREAM_BYTES", "8388608"},
      {"TAVRINE_MAX_MODEL_CONTENT_BYTES", "524288"},
      {"TAVRINE_MAX_MODEL_TOOL_CALLS", "16"},
      {"TAVRINE_MAX_MODEL_TOOL_ARGUMENT_BYTES", "65536"},
      {"EGRESS_ALLOWLIST", std::string(EGRESS_ALLOWLIST)},
  };
  c.durableObjects = {{"SESSION", "SessionDO"},
                      {"REGISTRY", "RegistryDO"},
                      {"WORKSPACE", "WorkspaceDO"},
                      {"OWNER_USAGE", "OwnerUsageDO"},
                      {"TavrineThinkAgent", "TavrineThinkAgent"}};
  c.migrations = {sqliteClasses("v1", {"SessionDO", "RegistryDO"}), sqliteClasses("v2", {"WorkspaceDO"}),
                  sqliteClasses("v3", {"TavrineThinkAgent"}), sqliteClasses("v4", {"OwnerUsageDO"})};
  c.r2Buckets = {{std::string(WORKSPACES_BINDING), std::string(WORKSPACES_BUCKET_TEMPLATE)}};
  c.ai = "AI";
  c.browser = "BROWSER";
  c.aiSearchNamespaces = {{"AI_SEARCH", "default"}};
  c.ratelimits = {{"API_RATE_LIMITER", "130014", 600, 60}};
  c.assetsConfig = {{"run_worker_first", {"/", "/index.html", "/api/*", "/agents/*"}}};
  c.assetsBinding = "ASSETS";
  c.observability = {{"enabled", true}, {"head_sampling_rate", 1}};
  return c;
}

}  // namespace

const DeployConfig& tavrineDeployConfig() {
  static const DeployConfig config = makeConfig();
  return config;
}

}  // namespace tavrine::app
