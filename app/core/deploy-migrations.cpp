/*
 * Decides whether and how a runner upload may go ahead over an existing Worker. Ownership is
 * proven by the marker binding or, failing that, by a legacy signature found by replaying the
 * migration steps. The migration plan slices the bundled steps after the deployed tag. The
 * WORKSPACES bucket is pinned either to what the examined versions already name or to a name
 * derived from the account id. workerBindings builds the upload's binding list from the same
 * DeployConfig. Every function is stateless and refuses by throwing Error.
 */
#include "app/core/deploy-migrations.h"

#include <algorithm>
#include <set>

#include "base/errors.h"
#include "base/text.h"

namespace tavrine::app {

namespace {

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Only lower-case hex passes, so callers must lower-case first, as canonicalWorkspaceBucketName
// does.
bool isHex32(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A missing key or a non-string value reads as an empty string, so a comparison against a real
// name simply fails.
std::string textField(const Json& object, std::string_view key) { return jsonString(object, key).value_or(""); }

// The bindings named `name`.
std::vector<Json> bindingsNamed(const Json& bindings, std::string_view name) {
  std::vector<Json> found;
  // A non-array value yields no matches rather than an error, so callers see zero bindings.
  if (!bindings.is_array()) return found;
  for (const Json& binding : bindings) {
    if (binding.is_object() && textField(binding, "name") == name) found.push_back(binding);
  }
  return found;
}

bool hasBinding(const Json& bindings, std::string_view type, std::string_view name,
                std::optional<std::string_view> className = std::nullopt) {
  // Several bindings may share a name; any one with the matching type (and class name, when one is
  // given) counts.
  for (const Json& binding : bindingsNamed(bindings, name)) {
    if (textField(binding, "type") != type) continue;
    if (className && textField(binding, "class_name") != *className) continue;
    return true;
  }
  return false;
}

// Entries that are not strings are dropped without error.
std::vector<std::string> stringList(const Json& step, std::string_view key) {
  std::vector<std::string> out;
  auto it = step.find(key);
  if (it == step.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// The Durable Object classes a Worker has after the migrations up to and
// including `tag`.
std::set<std::string> classesAfter(const std::vector<Json>& migrations, std::string_view tag) {
  // Replays the steps oldest first. With this build's steps, replaying up to "v2" gives
  // {SessionDO, RegistryDO, WorkspaceDO}.
  std::set<std::string> classes;
  for (const Json& step : migrations) {
    for (const auto& key : {"new_classes", "new_sqlite_classes"}) {
      for (const std::string& name : stringList(step, key)) classes.insert(name);
    }
    if (auto renamed = step.find("renamed_classes"); renamed != step.end() && renamed->is_array()) {
      for (const Json& pair : *renamed) {
        if (!pair.is_object()) continue;
        // A rename applies only when the source class is currently present; erase returns how many
        // it removed.
        if (classes.erase(textField(pair, "from"))) classes.insert(textField(pair, "to"));
      }
    }
    for (const std::string& name : stringList(step, "deleted_classes")) classes.erase(name);
    // The break comes after the step is applied, so the tagged step is included; a tag that no
    // step carries replays every step.
    if (textField(step, "tag") == tag) break;
  }
  return classes;
}

std::optional<std::size_t> tagIndex(const std::vector<Json>& migrations, std::string_view tag) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    if (textField(migrations[i], "tag") == tag) return i;
  }
  return std::nullopt;
}

// The signature of a runner deployed before the ownership variable existed.
bool hasLegacySignature(const Json& bindings, const std::optional<std::string>& currentTag,
                        const DeployConfig& config) {
  // A missing tag, or one absent from the bundled steps, can never pass as legacy.
  if (!currentTag || !tagIndex(config.migrations, *currentTag)) return false;
  std::set<std::string> expected = classesAfter(config.migrations, *currentTag);
  // A Worker expected to hold fewer than two classes is never recognized as legacy.
  if (expected.size() < 2) return false;
  // bound counts the configured Durable Object bindings whose class is expected; each of them must
  // be on the Worker with the same name and class.
  std::size_t bound = 0;
  for (const DurableObjectBinding& object : config.durableObjects) {
    if (!expected.count(object.className)) continue;
    ++bound;
    if (!hasBinding(bindings, "durable_object_namespace", object.name, object.className)) return false;
  }
  // An expected class with no entry in config.durableObjects leaves bound short, and the Worker is
  // refused.
  if (bound != expected.size()) return false;
  if (!hasBinding(bindings, "assets", config.assetsBinding.value_or("ASSETS"))) return false;
  // The config must name an AI binding and the Worker must carry it; without config.ai the
  // signature never matches.
  return config.ai && hasBinding(bindings, "ai", *config.ai);
}

}  // namespace

std::optional<std::string> DeployConfig::var(std::string_view name) const {
  for (const auto& [key, value] : vars) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// Each missing or wrongly typed part keeps its default (empty id, empty bindings array, no tag);
// an empty migration_tag is treated as absent.
WorkerVersionInfo workerVersionInfo(const Json& details) {
  WorkerVersionInfo info;
  if (!details.is_object()) return info;
  info.id = textField(details, "id");
  // value() falls back to an empty object when "resources" is absent.
  const Json resources = details.value("resources", Json::object());
  if (!resources.is_object()) return info;
  if (auto it = resources.find("bindings"); it != resources.end() && it->is_array()) info.bindings = *it;
  if (auto runtime = resources.find("script_runtime"); runtime != resources.end() && runtime->is_object()) {
    if (auto tag = jsonString(*runtime, "migration_tag"); tag && !tag->empty()) info.migrationTag = tag;
  }
  return info;
}

std::string canonicalWorkspaceBucketName(std::string_view accountId) {
  // Example: " 0123456789ABCDEF0123456789ABCDEF" trims and lower-cases to 32 hex digits, giving
  // "tavrine-workspaces-0123456789abcdef".
  std::string id = asciiLower(trimText(accountId));
  if (!isHex32(id)) throw Error("The Cloudflare account id could not be proven; refusing to choose workspace storage.");
  return "tavrine-workspaces-" + id.substr(0, 16);
}

std::string workspaceBucketFromBindings(const Json& bindings, std::string_view scriptName) {
  std::vector<Json> found = bindingsNamed(bindings, WORKSPACES_BINDING);
  // Exactly one binding may use the name; zero or duplicate bindings, a non-r2_bucket type or a
  // blank bucket name all refuse.
  if (found.size() == 1 && textField(found[0], "type") == "r2_bucket") {
    std::string bucket = textField(found[0], "bucket_name");
    if (hasVisibleText(bucket)) return bucket;
  }
  throw Error("Worker " + inQuotes(scriptName) +
              " does not have one verifiable WORKSPACES R2 bucket binding; refusing to deploy.");
}

std::string consistentWorkspaceBucket(const std::vector<WorkerVersionInfo>& versions, std::string_view scriptName) {
  // With no versions, the empty-array check runs, and it always throws.
  if (versions.empty()) return workspaceBucketFromBindings(Json::array(), scriptName);
  std::string bucket = workspaceBucketFromBindings(versions.front().bindings, scriptName);
  // The front version is compared with itself too; a version without a valid binding throws inside
  // workspaceBucketFromBindings before any comparison.
  for (const WorkerVersionInfo& version : versions) {
    if (workspaceBucketFromBindings(version.bindings, scriptName) != bucket) {
      throw Error("Worker " + inQuotes(scriptName) +
                  " has conflicting WORKSPACES bucket bindings across its latest/active versions; refusing to "
                  "deploy.");
    }
  }
  return bucket;
}

void assertTavrineDeployConfig(const DeployConfig& config) {
  // A missing variable compares as nullopt and is refused as well.
  if (config.var(TAVRINE_OWNERSHIP_BINDING) != std::string(TAVRINE_OWNERSHIP_MARKER)) {
    throw Error("Tavrine deploy config has an invalid ownership marker; refusing to deploy.");
  }
}

WorkerOwnership assertTavrineWorkerOwnership(const Json& bindings, const std::optional<std::string>& currentTag,
                                             const DeployConfig& config) {
  std::vector<Json> markers = bindingsNamed(bindings, TAVRINE_OWNERSHIP_BINDING);
  // Once any binding uses the marker's name, only a single exact plain_text match passes; a
  // mismatch refuses without falling back to the legacy signature.
  if (!markers.empty()) {
    const Json& marker = markers.front();
    if (markers.size() == 1 && textField(marker, "type") == "plain_text" &&
        textField(marker, "text") == TAVRINE_OWNERSHIP_MARKER) {
      return WorkerOwnership::Marked;
    }
    throw Error("Refusing to overwrite Worker " + inQuotes(config.scriptName) +
                ": its Tavrine ownership marker does not match.");
  }
  if (hasLegacySignature(bindings, currentTag, config)) return WorkerOwnership::Legacy;
  throw Error("Refusing to overwrite Worker " + inQuotes(config.scriptName) +
              ": it is not a verified Tavrine deployment.");
}

std::optional<Json> migrationsToUpload(const std::vector<Json>& migrations,
                                       const std::optional<std::string>& currentTag, bool existing) {
  // With no bundled steps, a Worker that reports a tag is refused, and a tagless one is uploaded
  // without a migrations field.
  if (migrations.empty()) {
    if (currentTag) {
      throw Error("Refusing to deploy over unknown migration tag " + inQuotes(*currentTag) +
                  "; no bundled migrations are available.");
    }
    return std::nullopt;
  }
  // Copies each step from `from` onward without its "tag", since the upload carries tags only as
  // old_tag and new_tag.
  auto steps = [&](std::size_t from) {
    Json out = Json::array();
    for (std::size_t i = from; i < migrations.size(); ++i) {
      Json step = migrations[i];
      step.erase("tag");
      out.push_back(std::move(step));
    }
    return out;
  };
  std::string lastTag = textField(migrations.back(), "tag");
  if (!currentTag) {
    // An existing Worker without a tag is refused; only a new Worker gets every step. For example,
    // v1 to v4 give new_tag "v4" with all four steps.
    if (existing) throw Error("Refusing to update Tavrine because the deployed migration tag could not be determined.");
    return Json{{"new_tag", lastTag}, {"steps", steps(0)}};
  }
  // A Worker already at the last tag needs no migrations field.
  if (*currentTag == lastTag) return std::nullopt;
  std::optional<std::size_t> at = tagIndex(migrations, *currentTag);
  if (!at) {
    throw Error("Refusing to deploy over unknown migration tag " + inQuotes(*currentTag) +
                ". The deployed Worker may be newer than this Tavrine build.");
  }
  // Example: current "v2" and last "v4" give at = 1, steps from index 2 (v3 and v4), old_tag "v2"
  // and new_tag "v4".
  return Json{{"old_tag", *currentTag}, {"new_tag", lastTag}, {"steps", steps(*at + 1)}};
}

std::vector<R2BucketBinding> resolveBuckets(const DeployConfig& config, std::string_view accountId,
                                            const std::optional<std::string>& existingWorkspaceBucket) {
  std::vector<R2BucketBinding> resolved;
  for (const R2BucketBinding& bucket : config.r2Buckets) {
    // Only the WORKSPACES entry is rewritten; its configured bucket name is discarded.
    if (bucket.binding != WORKSPACES_BINDING) {
      resolved.push_back(bucket);
      continue;
    }
    // canonicalWorkspaceBucketName runs only when no existing bucket is known, so an account id
    // that cannot be proven throws only in that case.
    resolved.push_back(
        {bucket.binding, existingWorkspaceBucket ? *existingWorkspaceBucket : canonicalWorkspaceBucketName(accountId)});
  }
  return resolved;
}

Json workerBindings(const DeployConfig& config, const std::vector<R2BucketBinding>& buckets) {
  Json out = Json::array();
  // The assets binding always comes first and is always present, named "ASSETS" unless configured
  // otherwise.
  out.push_back({{"type", "assets"}, {"name", config.assetsBinding.value_or("ASSETS")}});
  if (config.ai) out.push_back({{"type", "ai"}, {"name", *config.ai}});
  if (config.browser) out.push_back({{"type", "browser"}, {"name", *config.browser}});
  for (const AiSearchNamespaceBinding& search : config.aiSearchNamespaces) {
    out.push_back({{"type", "ai_search_namespace"}, {"name", search.binding}, {"namespace", search.nameSpace}});
  }
  for (const RateLimitBinding& limit : config.ratelimits) {
    out.push_back({{"type", "ratelimit"},
                   {"name", limit.name},
                   {"namespace_id", limit.namespaceId},
                   {"simple", {{"limit", limit.limit}, {"period", limit.period}}}});
  }
  // Loaders are left out only when the variable is exactly "legacy"; an absent variable counts as
  // not legacy.
  if (config.var("TAVRINE_AGENT_RUNTIME") != "legacy") {
    for (const std::string& loader : config.workerLoaders) out.push_back({{"type", "worker_loader"}, {"name", loader}});
  }
  for (const R2BucketBinding& bucket : buckets) {
    out.push_back({{"type", "r2_bucket"}, {"name", bucket.binding}, {"bucket_name", bucket.bucketName}});
  }
  for (const DurableObjectBinding& object : config.durableObjects) {
    out.push_back({{"type", "durable_object_namespace"}, {"name", object.name}, {"class_name", object.className}});
  }
  // Each variable becomes a plain_text binding in order, TAVRINE_OWNERSHIP included; this is how
  // the marker that assertTavrineWorkerOwnership looks for reaches the Worker.
  for (const auto& [name, value] : config.vars) {
    out.push_back({{"type", "plain_text"}, {"name", name}, {"text", value}});
  }
  return out;
}

}  // namespace tavrine::app
