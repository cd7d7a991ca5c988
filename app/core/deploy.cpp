/*
 * Runs a runner deployment against the Cloudflare API in a fixed order. It checks the config's
 * marker, examines any existing Worker of the script name, verifies its ownership and plans
 * migrations. It then prepares R2 buckets, uploads static assets and then the script with its
 * bindings, sets secrets and enables the workers.dev route. Last, it polls the URL until the
 * runner reports ready. The built-in configuration is built once and shared, and loadDeployPayload
 * reads the modules and base64 assets from disk; each null dependency in DeployOptions falls back
 * to the process default, and failures throw Error with text for the user.
 */
#include "app/core/deploy.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/encoding.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/timer.h"
#include "base/url.h"
#include "base/version.h"

namespace tavrine::app {

namespace {

// Hosts the runner's fetch tools may reach: code hosting, documentation,
// package registries and model hubs.
constexpr std::string_view EGRESS_ALLOWLIST =
    "github.com,raw.githubusercontent.com,api.github.com,developers.cloudflare.com,workers.cloudflare.com,"
    "registry.npmjs.org,huggingface.co,arxiv.org,paperswithcode.com,docs.nvidia.com,developer.nvidia.com,"
    "ollama.com,openrouter.ai";

// One migration step that adds the given classes as SQLite-backed Durable Objects under `tag`.
Json sqliteClasses(std::string_view tag, std::initializer_list<const char*> classes) {
  Json names = Json::array();
  for (const char* name : classes) names.push_back(name);
  return Json{{"tag", tag}, {"new_sqlite_classes", names}};
}

DeployConfig makeConfig() {
  DeployConfig c;
  c.scriptName = std::string(SCRIPT_NAME);
  c.compatibilityDate = "2026-06-12";
  // The runner's bridge learns that a client went away from the request's
  // abort signal, which needs "enable_request_signal" (as the local runner
  // runs it).
  c.compatibilityFlags = {"nodejs_compat", "enable_request_signal"};
  // These become plain_text bindings in this order. TAVRINE_OWNERSHIP must hold the marker or
  // assertTavrineDeployConfig refuses, and "legacy" in TAVRINE_AGENT_RUNTIME makes workerBindings
  // leave out worker loaders.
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
  // All five classes are created by v1 to v4, so a Worker at v4 without the marker must carry all
  // five bindings to pass the legacy signature.
  c.durableObjects = {{"SESSION", "SessionDO"},
                      {"REGISTRY", "RegistryDO"},
                      {"WORKSPACE", "WorkspaceDO"},
                      {"OWNER_USAGE", "OwnerUsageDO"},
                      {"TavrineThinkAgent", "TavrineThinkAgent"}};
  // Steps run oldest first. A new class needs a new tagged step appended, since migrationsToUpload
  // slices after the deployed tag and refuses a tag it cannot find.
  c.migrations = {sqliteClasses("v1", {"SessionDO", "RegistryDO"}), sqliteClasses("v2", {"WorkspaceDO"}),
                  sqliteClasses("v3", {"TavrineThinkAgent"}), sqliteClasses("v4", {"OwnerUsageDO"})};
  // The template bucket name is replaced by resolveBuckets before any bucket is created or bound.
  c.r2Buckets = {{std::string(WORKSPACES_BINDING), std::string(WORKSPACES_BUCKET_TEMPLATE)}};
  c.ai = "AI";
  c.browser = "BROWSER";
  c.aiSearchNamespaces = {{"AI_SEARCH", "default"}};
  c.ratelimits = {{"API_RATE_LIMITER", "130014", 600, 60}};
  // Paths under run_worker_first reach the Worker before static assets are served.
  c.assetsConfig = {{"run_worker_first", {"/", "/index.html", "/api/*", "/agents/*"}}};
  c.assetsBinding = "ASSETS";
  c.observability = {{"enabled", true}, {"head_sampling_rate", 1}};
  return c;
}

// The text after the last dot; no dot gives an empty extension.
std::string extensionOf(const std::string& path) {
  std::size_t dot = path.rfind('.');
  return dot == std::string::npos ? "" : path.substr(dot + 1);
}

// Unknown extensions, the empty one included, upload as application/octet-stream.
std::string contentTypeFor(const std::string& extension) {
  static const std::map<std::string, std::string> types = {{"html", "text/html; charset=utf-8"},
                                                           {"css", "text/css; charset=utf-8"},
                                                           {"js", "text/javascript; charset=utf-8"},
                                                           {"svg", "image/svg+xml"},
                                                           {"png", "image/png"}};
  auto it = types.find(extension);
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::string readWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("The runner bundle file " + path.string() + " could not be read.");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string lastSegment(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Both ids are URI-encoded so that each stays a single path segment.
std::string scriptPath(const std::string& accountId, const std::string& scriptName) {
  return "/accounts/" + encodeUriComponent(accountId) + "/workers/scripts/" + encodeUriComponent(scriptName);
}

// The latest uploaded version and the versions of the newest deployment,
// each once (latest first), or nullopt when no Worker has the name.
Task<std::optional<std::vector<WorkerVersionInfo>>> examineExistingWorker(CloudflareApi& api, const std::string& token,
                                                                          const std::string& accountId,
                                                                          const std::string& name) {
  Json list;
  std::exception_ptr failure;
  try {
    // Asks for just one version, the newest upload.
    list = co_await api.api(token, "GET", scriptPath(accountId, name) + "/versions?page=1&per_page=1");
  } catch (const CloudflareApiError& e) {
    // A 404 means no Worker has this name: list stays null and the function answers nullopt. Any
    // other API error is captured and rethrown after the handler.
    if (e.status != 404) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  if (list.is_null()) co_return std::nullopt;

  // The answer may be an object with "items" or a bare array; both are accepted.
  const Json items = list.is_object() ? list.value("items", Json()) : list;
  std::optional<std::string> latest;
  if (items.is_array() && !items.empty() && items[0].is_object()) latest = jsonString(items[0], "id");
  if (!latest || latest->empty()) {
    throw Error("Worker " + inQuotes(name) +
                " exists but its latest uploaded version could not be determined; refusing to update it.");
  }
  // The latest upload leads the list, which is why deployTavrine takes the migration plan at index
  // 0.
  std::vector<std::string> ids = {*latest};
  Json deployments = co_await api.api(token, "GET", scriptPath(accountId, name) + "/deployments");
  // Only the first entry of "deployments" is read, as the newest deployment.
  Json newest = deployments.is_object() ? deployments.value("deployments", Json()) : Json();
  Json versions =
      newest.is_array() && !newest.empty() && newest[0].is_object() ? newest[0].value("versions", Json()) : Json();
  if (!versions.is_array() || versions.empty()) {
    throw Error("Worker " + inQuotes(name) + " has no verifiable active deployment; refusing to update it.");
  }
  for (const Json& version : versions) {
    std::optional<std::string> id = version.is_object() ? jsonString(version, "version_id") : std::nullopt;
    if (!id || id->empty()) {
      throw Error("Worker " + inQuotes(name) +
                  " has an active deployment without a version id; refusing to update it.");
    }
    // Ids already listed are skipped; for example, latest "a" with active ["a","b"] yields
    // ["a","b"].
    if (std::find(ids.begin(), ids.end(), *id) == ids.end()) ids.push_back(*id);
  }
  std::vector<WorkerVersionInfo> examined;
  for (const std::string& id : ids) {
    WorkerVersionInfo info = workerVersionInfo(co_await api.workerVersion(token, accountId, name, id));
    // The details must echo the requested id, or the update is refused.
    if (info.id != id) {
      throw Error("Cloudflare returned the wrong details for Worker version " + inQuotes(id) +
                  "; refusing to update it.");
    }
    examined.push_back(std::move(info));
  }
  co_return examined;
}

Task<void> ensureBuckets(CloudflareApi& api, const DeployOptions& o, const std::vector<R2BucketBinding>& buckets,
                         const std::optional<std::string>& existingWorkspaceBucket) {
  for (const R2BucketBinding& bucket : buckets) {
    // An existing WORKSPACES bucket is only checked, never created; if it is gone the deploy
    // refuses instead of binding a new bucket.
    if (bucket.binding == WORKSPACES_BINDING && existingWorkspaceBucket) {
      if (!co_await api.bucketExists(o.token, o.accountId, bucket.bucketName)) {
        throw Error("R2 bucket " + bucket.bucketName +
                    " of the existing deployment was not found; refusing to deploy.");
      }
      o.onLog("Preserving R2 bucket " + bucket.bucketName);
      continue;
    }
    bool created = false;
    std::exception_ptr failure;
    try {
      created = co_await api.createBucket(o.token, o.accountId, bucket.bucketName);
    } catch (const CloudflareApiError& e) {
      // A failure whose message contains "already exists", in any case, counts as success without
      // a log line; other errors propagate.
      if (asciiLower(e.what()).find("already exists") == std::string::npos) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (created) o.onLog("Created R2 bucket " + bucket.bucketName);
  }
}

// Uploads the assets Cloudflare does not have yet; answers the completion
// token of the upload session.
Task<std::string> uploadAssets(CloudflareApi& api, const DeployOptions& o, const std::string& scriptName) {
  Json manifest = Json::object();
  std::map<std::string, std::string> pathByHash;
  // pathByHash maps each hash back to its path so the hashes the session asks for can be resolved;
  // two assets with one hash keep only the last path.
  for (const auto& [path, base64] : o.payload->assetsBase64) {
    Json entry = assetManifestEntry(path, base64);
    pathByHash[entry["hash"].get<std::string>()] = path;
    manifest[path] = std::move(entry);
  }
  Json session = co_await api.assetsUploadSession(o.token, o.accountId, scriptName, manifest);
  const std::string sessionToken = jsonString(session, "jwt").value_or("");
  // "buckets" is an array of hash arrays, sent as one upload request per inner array. When nothing
  // is pending, the session token itself completes the upload.
  const Json buckets = session.value("buckets", Json::array());
  std::size_t pending = 0;
  if (buckets.is_array()) {
    for (const Json& bucket : buckets) pending += bucket.is_array() ? bucket.size() : 0;
  }
  if (pending == 0) {
    o.onLog("Static UI already up to date");
    co_return sessionToken;
  }
  std::string completion;
  std::size_t uploaded = 0;
  for (const Json& bucket : buckets) {
    std::vector<MultipartPart> parts;
    for (const Json& hash : bucket) {
      auto it = hash.is_string() ? pathByHash.find(hash.get<std::string>()) : pathByHash.end();
      // A requested hash that this payload lacks refuses the whole deployment.
      if (it == pathByHash.end()) throw Error("Cloudflare asked for an asset this build does not have.");
      const std::string& path = it->second;
      // The part is named by the hash, with the last path segment as filename and the base64 text
      // as stored in the payload as content.
      parts.push_back(
          {it->first, lastSegment(path), contentTypeFor(extensionOf(path)), o.payload->assetsBase64.at(path)});
    }
    if (parts.empty()) continue;
    Json answer;
    std::exception_ptr failure;
    std::string message;
    try {
      answer = co_await api.assetsUpload(sessionToken, o.accountId, multipartBody(parts));
    } catch (const CloudflareApiError& e) {
      failure = std::current_exception();
      // A bare "HTTP <status>" message is replaced by a shorter message about the asset upload;
      // any more detailed message passes through.
      message = e.what() == "HTTP " + std::to_string(e.status)
                    ? "Asset upload failed (" + std::to_string(e.status) + ")"
                    : std::string(e.what());
    }
    if (failure) throw Error(message);
    // Each answer carrying a jwt replaces completion, so the last batch's token wins; if no batch
    // returns one, the upload refuses below.
    if (auto jwt = answer.is_object() ? jsonString(answer, "jwt") : std::nullopt; jwt && !jwt->empty())
      completion = *jwt;
    uploaded += parts.size();
  }
  if (completion.empty()) throw Error("Asset upload finished without a completion token");
  o.onLog("Uploaded " + std::to_string(uploaded) + " static files");
  co_return completion;
}

MultipartBody scriptUpload(const DeployConfig& config, const DeployPayload& payload, const Json& bindings,
                           const std::string& assetsToken, const std::optional<Json>& migrations) {
  // main_module is the first module, index.js in loadDeployPayload's order. keep_bindings keeps
  // secret_text bindings already on the Worker across the upload.
  Json metadata = {{"main_module", payload.modules.front().name},
                   {"compatibility_date", config.compatibilityDate},
                   {"compatibility_flags", config.compatibilityFlags},
                   {"bindings", bindings},
                   {"observability", config.observability},
                   {"assets", {{"jwt", assetsToken}, {"config", config.assetsConfig}}},
                   {"keep_bindings", {"secret_text"}}};
  // Without a plan the migrations field is left out.
  if (migrations) metadata["migrations"] = *migrations;
  // Metadata is the first part, followed by each module under its own name.
  std::vector<MultipartPart> parts = {{"metadata", "metadata.json", "application/json", toJsonText(metadata)}};
  for (const WorkerModule& module : payload.modules)
    parts.push_back({module.name, module.name, module.contentType, module.bytes});
  return multipartBody(parts);
}

}  // namespace

const DeployConfig& tavrineDeployConfig() {
  // Built on first use and then shared by every call.
  static const DeployConfig config = makeConfig();
  return config;
}

Json assetManifestEntry(const std::string& path, const std::string& base64) {
  // The hash covers the base64 text and then the extension, so the same bytes under another
  // extension hash differently, and only 32 hex digits are kept. The size is the decoded byte
  // count, or 0 when the text does not decode.
  Sha256 sha;
  sha.update(base64);
  sha.update(extensionOf(path));
  std::optional<std::string> bytes = base64Decode(base64);
  return {{"hash", sha.finishHex().substr(0, 32)}, {"size", bytes ? bytes->size() : 0}};
}

// 18 random bytes encode to 24 base64url characters with no padding, and the first 22 are kept.
std::string generatePassword() { return base64UrlEncode(randomBytes(18)).substr(0, 22); }

DeployPayload loadDeployPayload(const std::string& bundleDir, const std::string& viewerDir) {
  namespace fs = std::filesystem;
  DeployPayload payload;
  // Fixed order with index.js first as the main module; a missing file throws from readWholeFile.
  const std::pair<const char*, const char*> modules[] = {{"index.js", "application/javascript+module"},
                                                         {"bridge.js", "application/javascript+module"},
                                                         {"runner.wasm", "application/wasm"}};
  for (const auto& [name, type] : modules)
    payload.modules.push_back({name, type, readWholeFile(fs::path(bundleDir) / name)});
  // Each regular file becomes an asset keyed by its path relative to viewerDir, with a leading
  // slash and forward slashes; for example, viewerDir/css/app.css becomes "/css/app.css".
  for (const auto& entry : fs::recursive_directory_iterator(viewerDir)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + entry.path().lexically_relative(viewerDir).generic_string();
    payload.assetsBase64[path] = base64Encode(readWholeFile(entry.path()));
  }
  return payload;
}

Task<DeployResult> deployTavrine(DeployOptions o) {
  const DeployConfig& config = o.config ? *o.config : tavrineDeployConfig();
  CloudflareApi& api = o.api ? *o.api : cloudflareApi();
  if (!o.onLog) o.onLog = [](const std::string&) {};
  if (!o.payload || o.payload->modules.empty()) throw Error("The runner bundle is missing from this build.");
  const std::string& name = config.scriptName;

  // The marker is checked before any network request.
  assertTavrineDeployConfig(config);
  o.onLog("Checking for an existing deployment…");
  std::optional<std::vector<WorkerVersionInfo>> existing =
      co_await examineExistingWorker(api, o.token, o.accountId, name);
  std::optional<Json> migrations;
  std::optional<std::string> workspaceBucket;
  if (existing) {
    // Every examined version must pass the ownership check and the migration plan. Only the latest
    // version's plan is uploaded, but an active version at an unknown tag still refuses.
    for (std::size_t i = 0; i < existing->size(); ++i) {
      const WorkerVersionInfo& version = (*existing)[i];
      assertTavrineWorkerOwnership(version.bindings, version.migrationTag, config);
      std::optional<Json> needed = migrationsToUpload(config.migrations, version.migrationTag, true);
      if (i == 0) migrations = std::move(needed);
    }
    workspaceBucket = consistentWorkspaceBucket(*existing, name);
  } else {
    migrations = migrationsToUpload(config.migrations, std::nullopt);
  }
  std::vector<R2BucketBinding> buckets = resolveBuckets(config, o.accountId, workspaceBucket);

  o.onLog("Preparing workspace storage…");
  // Buckets must exist before the script that binds them is uploaded.
  co_await ensureBuckets(api, o, buckets, workspaceBucket);

  o.onLog("Uploading the Tavrine UI…");
  std::string assetsToken = co_await uploadAssets(api, o, name);

  o.onLog("Deploying the agent worker…");
  co_await api.uploadScript(o.token, o.accountId, name,
                            scriptUpload(config, *o.payload, workerBindings(config, buckets), assetsToken, migrations));
  o.onLog(existing ? "Worker updated" : "Worker deployed");

  // A non-empty password from the options is reused; otherwise a fresh one is generated and
  // returned in the result.
  const std::string password = o.password && !o.password->empty() ? *o.password : generatePassword();
  o.onLog("Locking it down with a password…");
  co_await api.putSecret(o.token, o.accountId, name, "TAVRINE_PASSWORD", password);
  if (o.githubToken && !o.githubToken->empty()) {
    o.onLog("Connecting GitHub…");
    co_await api.putSecret(o.token, o.accountId, name, "GITHUB_TOKEN", *o.githubToken);
  }
  o.onLog("Turning on your workers.dev URL…");
  co_await api.enableWorkersDev(o.token, o.accountId, name);

  const std::string url = "https://" + name + "." + o.subdomain + ".workers.dev";
  o.onLog("Waiting for the deployment to come alive…");
  // The default check asks for a current runner and skips cached answers.
  auto check = o.checkReadiness ? o.checkReadiness : [](const RunnerDeployment& d) {
    RunnerCheckOptions options;
    options.requireCurrent = true;
    options.forceRefresh = true;
    return checkRunnerReadiness(d, options);
  };
  auto sleep = o.sleep ? o.sleep : [](std::int64_t ms) { return sleepFor(ms); };
  auto now = o.now ? o.now : [] { return nowMs(); };
  const std::int64_t start = now();
  while (true) {
    std::optional<RunnerReadiness> ready;
    try {
      // Any exception from the check counts as not ready yet.
      ready = co_await check(RunnerDeployment{url, password, std::nullopt});
    } catch (const std::exception&) {
      // Not up yet (the name may not resolve for a while).
    }
    if (ready) {
      o.onLog("Tavrine is live ✓");
      co_return DeployResult{url, password, false, std::move(ready->compatibility)};
    }
    // The timeout is checked only after a failed attempt, so at least one check always runs;
    // elapsed time uses the injected clock.
    if (now() - start >= o.readinessTimeoutMs) break;
    co_await sleep(o.readinessRetryMs);
  }
  // The script and secrets are already in place by now; this reports only that readiness could not
  // be confirmed.
  throw Error(
      "Tavrine was deployed, but compatibility and binding readiness could not be verified. Retry after the "
      "workers.dev URL has propagated.");
}

}  // namespace tavrine::app
