// The rules a runner deployment checks before it changes anything in the
// account, free of the deployment payload: whether an existing Worker of the
// runner's name is ours, which Durable Object migrations it still needs,
// which R2 bucket holds its workspaces, and the bindings the upload declares.
// Every refusal is an Error with the text the user sees.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "contracts/compat.h"

namespace tavrine::app {

inline constexpr std::string_view TAVRINE_OWNERSHIP_BINDING = "TAVRINE_OWNERSHIP";
inline constexpr std::string_view WORKSPACES_BINDING = "WORKSPACES";
inline constexpr std::string_view WORKSPACES_BUCKET_TEMPLATE = "tavrine-workspaces-account-id";
inline constexpr std::string_view DEFAULT_SCRIPT_NAME = "tavrine";

struct DurableObjectBinding {
  std::string name;
  std::string className;
};

struct R2BucketBinding {
  std::string binding;
  std::string bucketName;
};

struct AiSearchNamespaceBinding {
  std::string binding;
  std::string nameSpace;
};

struct RateLimitBinding {
  std::string name;
  std::string namespaceId;
  std::int64_t limit = 0;
  std::int64_t period = 0;  // seconds
};

// What a deployment uploads besides the code: the Worker's name, runtime
// settings, variables (in upload order) and bindings.
struct DeployConfig {
  std::string scriptName;
  std::string compatibilityDate;
  std::vector<std::string> compatibilityFlags;
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<DurableObjectBinding> durableObjects;
  // Each step is an object with its "tag" and its class changes
  // ("new_classes", "new_sqlite_classes", "renamed_classes" of {from, to},
  // "deleted_classes"), oldest first.
  std::vector<Json> migrations;
  std::vector<R2BucketBinding> r2Buckets;
  std::optional<std::string> ai;
  std::optional<std::string> browser;
  std::vector<AiSearchNamespaceBinding> aiSearchNamespaces;
  std::vector<RateLimitBinding> ratelimits;
  std::vector<std::string> workerLoaders;
  Json assetsConfig;
  std::optional<std::string> assetsBinding;  // "ASSETS" when absent
  Json observability;

  // The value of a variable, or nullopt.
  std::optional<std::string> var(std::string_view name) const;
};

// What a deployment reads of one version of an existing Worker.
struct WorkerVersionInfo {
  std::string id;
  Json bindings = Json::array();            // resources.bindings
  std::optional<std::string> migrationTag;  // resources.script_runtime.migration_tag
};

// The parts above of a version's details as the API answers them.
WorkerVersionInfo workerVersionInfo(const Json& details);

// "tavrine-workspaces-" and the first 16 digits of the trimmed, lower-cased
// account id; refuses an id that is not 32 hex digits.
std::string canonicalWorkspaceBucketName(std::string_view accountId);

// The bucket of the one WORKSPACES binding (type r2_bucket, non-blank name).
std::string workspaceBucketFromBindings(const Json& bindings, std::string_view scriptName = DEFAULT_SCRIPT_NAME);

// The WORKSPACES bucket that every examined version names.
std::string consistentWorkspaceBucket(const std::vector<WorkerVersionInfo>& versions,
                                      std::string_view scriptName = DEFAULT_SCRIPT_NAME);

// Refuses a configuration whose ownership variable is not the marker.
void assertTavrineDeployConfig(const DeployConfig& config);

enum class WorkerOwnership { Marked, Legacy };

// Whether an existing Worker with these bindings and migration tag is ours:
// marked by the ownership variable, or carrying the signature of a build
// that predates the marker. Refuses anything else.
WorkerOwnership assertTavrineWorkerOwnership(const Json& bindings, const std::optional<std::string>& currentTag,
                                             const DeployConfig& config);

// The "migrations" field of an upload over a Worker at `currentTag`
// ({old_tag?, new_tag, steps} with the steps' tags left out), or nullopt
// when nothing is to be applied. `existing`: the Worker already exists.
std::optional<Json> migrationsToUpload(const std::vector<Json>& migrations,
                                       const std::optional<std::string>& currentTag, bool existing = false);

// The configured buckets with the WORKSPACES binding resolved: the existing
// deployment's bucket when there is one, else the account's canonical name.
std::vector<R2BucketBinding> resolveBuckets(const DeployConfig& config, std::string_view accountId,
                                            const std::optional<std::string>& existingWorkspaceBucket);

// The bindings of the script upload, in upload order: assets, ai, browser,
// AI Search namespaces, rate limits, worker loaders (none on the legacy
// agent runtime), buckets, Durable Objects, then one plain_text per variable.
Json workerBindings(const DeployConfig& config, const std::vector<R2BucketBinding>& buckets);

}  // namespace tavrine::app
