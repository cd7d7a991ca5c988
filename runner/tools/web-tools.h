// Web research tools under the egress allowlist: plain fetch, rendered fetch
// and crawl through Browser Rendering, and AI Search. The runner's web
// routes call the `execute...` functions directly with the request body as
// the arguments.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "agent-core/types.h"
#include "base/http.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::runner {

class Env;

inline constexpr std::size_t MAX_BYTES = 200000;
inline constexpr int MAX_REDIRECTS = 5;
inline constexpr std::size_t MAX_RENDERED_CHARS = 60000;
inline constexpr std::int64_t MAX_CRAWL_PAGES = 8;
inline constexpr std::int64_t MAX_INDEX_RESULTS = 10;
inline constexpr std::size_t MAX_BROWSER_RESPONSE_BYTES = 1048576;

// The Browser Rendering binding's quick actions.
class BrowserRendering {
 public:
  virtual ~BrowserRendering() = default;
  // Runs the quick action ("markdown", "links") with its JSON options; the
  // answer's body streams.
  virtual Task<HttpResponse> quickAction(std::string action, Json options, AbortSignalPtr signal) = 0;
};

// The AI Search binding.
class AiSearch {
 public:
  virtual ~AiSearch() = default;
  // The search answer as JSON text, so that its size and nesting are checked
  // before it is parsed.
  virtual Task<std::string> search(Json request, AbortSignalPtr signal) = 0;
};

// Runs one Browser Rendering or AI Search call under the owner's usage
// accounting for the "browser" kind; a refusal is thrown as the usage error.
using CostlyWork = std::function<Task<Json>()>;
using RunCostly = std::function<Task<Json>(CostlyWork work)>;

// The runner's accounting: withCostlyRequest(env, "browser", work).
RunCostly browserUsage(Env& env);

// The bindings are borrowed: they must outlive the tools made from the
// configuration.
struct WebToolsConfig {
  WebToolsConfig() = default;
  // A bare list: the allowlist alone.
  WebToolsConfig(std::vector<std::string> allowlist) : egressAllowlist(std::move(allowlist)) {}

  std::vector<std::string> egressAllowlist;
  HttpClient* http = nullptr;           // plain fetches
  BrowserRendering* browser = nullptr;  // absent: no rendered fetch or crawl
  AiSearch* aiSearch = nullptr;         // absent: no index search
  std::vector<std::string> aiSearchInstanceIds;
  RunCostly runCostly;  // absent: calls run unaccounted (tests, local mode)
};

// search_index (with AI Search and at least one instance id),
// fetch_url_rendered and crawl_site (with the browser binding), fetch_url.
std::vector<ToolDefinition> webTools(const WebToolsConfig& config);

Task<std::string> executeSearchIndex(Json args, WebToolsConfig config, AbortSignalPtr signal);
Task<std::string> executeFetchUrlRendered(Json args, WebToolsConfig config, AbortSignalPtr signal);
Task<std::string> executeCrawlSite(Json args, WebToolsConfig config, AbortSignalPtr signal);
Task<std::string> executeFetchUrl(Json args, WebToolsConfig config, AbortSignalPtr signal);

}  // namespace tavrine::runner
