#include "runner/tools/web-tools.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/text.h"
#include "runner/tools/egress.h"
#include "runner/tools/tool-util.h"
#include "runner/usage.h"

namespace tavrine::runner {
namespace {

constexpr std::size_t SUMMARY_CHARS = 500;
constexpr std::size_t CHUNK_TEXT_CHARS = 900;
constexpr std::string_view USER_AGENT = "tavrine-agent";
constexpr std::string_view FETCH_ACCEPT = "text/html,text/plain,application/json;q=0.9,*/*;q=0.5";

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Task<Json> runCostly(const WebToolsConfig& config, CostlyWork work) {
  if (config.runCostly) co_return co_await config.runCostly(std::move(work));
  co_return co_await work();
}

Json gotoOptions() { return Json{{"waitUntil", "networkidle2"}, {"timeout", 30000}}; }

// One quick action: {status, payload}, the payload being the answer's JSON
// (read up to MAX_BROWSER_RESPONSE_BYTES), or {result: text} when the
// answer is not JSON.
Task<Json> browserCall(BrowserRendering* browser, std::string action, Json options, AbortSignalPtr signal) {
  HttpResponse response = co_await browser->quickAction(std::move(action), std::move(options), signal);
  CappedBody body = co_await readCapped(*response.body, MAX_BROWSER_RESPONSE_BYTES, signal);
  std::string text = toValidUtf8(body.bytes);
  Json payload;
  if (auto parsed = parseOutsideJson(text)) {
    payload = std::move(*parsed);
  } else {
    payload = Json{{"result", std::move(text)}};
  }
  co_return Json{{"status", response.status}, {"payload", std::move(payload)}};
}

bool succeeded(const Json& answer) {
  int status = answer.value("status", 0);
  return status >= 200 && status < 300;
}

// A short account of a Browser Rendering answer: its text result, else its
// error messages, else its JSON text.
std::string payloadSummary(const Json& payload) {
  if (payload.is_object()) {
    if (auto result = jsonString(payload, "result")) return firstChars(*result, SUMMARY_CHARS);
    if (std::string messages = joinedErrorMessages(payload); !messages.empty()) return messages;
  }
  return firstChars(toJsonText(payload), SUMMARY_CHARS);
}

// Tags removed, white space runs collapsed to one space, trimmed.
std::string cleanText(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') {
      std::size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string formatScore(double score) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", std::round(score * 100) / 100);
  return buffer;
}

std::string chunkBlock(const Json& chunk, std::size_t number) {
  const Json item = member(chunk, "item");
  std::string source;
  for (const Json& candidate : {member(item, "key"), member(member(item, "metadata"), "url"), member(chunk, "id")}) {
    if (candidate.is_string() && !candidate.get_ref<const std::string&>().empty()) {
      source = candidate.get<std::string>();
      break;
    }
  }
  if (source.empty()) source = "unknown source";
  std::string block = std::to_string(number) + ". " + cleanText(source);

  std::vector<std::string> facts;
  if (const Json score = member(chunk, "score"); score.is_number())
    facts.push_back("Score: " + formatScore(score.get<double>()));
  if (const Json instance = member(chunk, "instance_id");
      instance.is_string() && !instance.get_ref<const std::string&>().empty())
    facts.push_back("Instance: " + cleanText(instance.get<std::string>()));
  if (!facts.empty()) {
    block += "\n" + facts[0];
    if (facts.size() > 1) block += " \u00b7 " + facts[1];
  }
  if (const Json text = member(chunk, "text"); text.is_string() && !text.get_ref<const std::string&>().empty())
    block += "\nText: " + cutForModel(cleanText(text.get<std::string>()), CHUNK_TEXT_CHARS);
  return block;
}

// The search answer, parsed once the signal, its size and its nesting
// passed.
Task<Json> searchCall(AiSearch* search, Json request, AbortSignalPtr signal) {
  std::string text = co_await search->search(std::move(request), signal);
  if (signal) signal->throwIfAborted();
  if (text.size() > MAX_BROWSER_RESPONSE_BYTES) throw Error("AI Search response byte limit exceeded");
  auto parsed = parseOutsideJson(text);
  if (!parsed) throw Error("AI Search answered with something other than JSON");
  co_return std::move(*parsed);
}

ToolDefinition webTool(std::string name, std::string description, Json parameters,
                       Task<std::string> (*run)(Json, WebToolsConfig, AbortSignalPtr), const WebToolsConfig& config) {
  ToolDefinition tool;
  tool.name = std::move(name);
  tool.description = std::move(description);
  tool.parameters = std::move(parameters);
  tool.execute = [run, config](const Json& args, const ToolContext& context) {
    return textResult(run(args, config, context.signal));
  };
  return tool;
}

Json urlParameters(const std::optional<std::string>& urlDescription, const Json& extra = Json::object()) {
  Json url{{"type", "string"}};
  if (urlDescription) url["description"] = *urlDescription;
  Json properties{{"url", url}};
  properties.update(extra);
  return Json{{"type", "object"}, {"properties", properties}, {"required", {"url"}}};
}

}  // namespace

RunCostly browserUsage(Env& env) {
  return [&env](CostlyWork work) { return withCostlyRequest<Json>(env, "browser", std::move(work)); };
}

Task<std::string> executeFetchUrl(Json args, WebToolsConfig config, AbortSignalPtr signal) {
  EgressCheck check = parseAllowedHttpsUrl(member(args, "url"), config.egressAllowlist);
  if (!check.url) co_return check.refusal;
  if (!config.http) throw Error("fetch_url has no HTTP client");
  EgressUrl current = std::move(*check.url);
  for (int redirects = 0;; ++redirects) {
    HttpRequest request;
    request.url = current.requestUrl();
    request.headers = {{"user-agent", std::string(USER_AGENT)}, {"accept", std::string(FETCH_ACCEPT)}};
    request.signal = signal;
    request.redirect = RedirectMode::Manual;
    HttpResponse response = co_await config.http->fetch(std::move(request));
    auto location = response.headers.get("location");
    if (!isRedirectStatus(response.status) || !location) {
      CappedBody body = co_await readCapped(*response.body, MAX_BYTES, signal);
      std::string text = toValidUtf8(body.bytes);
      if (body.capped) text += "\n\u2026[response capped]";
      co_return "HTTP " + std::to_string(response.status) + " " + current.authority() + current.path + "\n\n" + text;
    }
    response.body->cancel();
    if (redirects == MAX_REDIRECTS)
      co_return "Egress denied: more than " + std::to_string(MAX_REDIRECTS) + " redirects.";
    auto next = resolveUrl(current, *location);
    EgressCheck nextCheck = checkEgressUrl(next.value_or(*location), config.egressAllowlist);
    if (!nextCheck.url) co_return nextCheck.refusal;
    current = std::move(*nextCheck.url);
  }
}

Task<std::string> executeFetchUrlRendered(Json args, WebToolsConfig config, AbortSignalPtr signal) {
  if (!config.browser) co_return "Browser Run is not configured for rendered fetches.";
  EgressCheck check = parseAllowedHttpsUrl(member(args, "url"), config.egressAllowlist);
  if (!check.url) co_return check.refusal;
  if (signal) signal->throwIfAborted();
  Json options{{"url", check.url->href()},
               {"allowRequestPattern", allowRequestPatterns(config.egressAllowlist)},
               {"gotoOptions", gotoOptions()}};
  BrowserRendering* browser = config.browser;
  Json answer = co_await runCostly(
      config, [browser, options, signal] { return browserCall(browser, "markdown", options, signal); });
  const Json& payload = answer["payload"];
  if (!succeeded(answer))
    co_return "Browser Run failed (" + std::to_string(answer.value("status", 0)) + "): " + payloadSummary(payload);
  auto result = payload.is_object() ? jsonString(payload, "result") : std::nullopt;
  std::string markdown = result ? *result : payloadSummary(payload);
  co_return "Rendered " + check.url->authority() + check.url->path + "\n\n" + cutForModel(markdown, MAX_RENDERED_CHARS);
}

Task<std::string> executeCrawlSite(Json args, WebToolsConfig config, AbortSignalPtr signal) {
  if (!config.browser) co_return "Browser Run is not configured for crawling.";
  EgressCheck check = parseAllowedHttpsUrl(member(args, "url"), config.egressAllowlist);
  if (!check.url) co_return check.refusal;
  const EgressUrl start = std::move(*check.url);
  const auto limit = static_cast<std::size_t>(argCount(args, "limit", 1, MAX_CRAWL_PAGES, 4));
  if (signal) signal->throwIfAborted();

  Json options{{"url", start.href()},
               {"allowRequestPattern", allowRequestPatterns(config.egressAllowlist)},
               {"excludeExternalLinks", true},
               {"visibleLinksOnly", false},
               {"gotoOptions", gotoOptions()}};
  BrowserRendering* browser = config.browser;
  Json answer =
      co_await runCostly(config, [browser, options, signal] { return browserCall(browser, "links", options, signal); });
  const bool discovered = succeeded(answer);
  std::vector<std::string> candidates{start.href()};
  const Json& payload = answer["payload"];
  if (discovered && payload.is_object() && payload.contains("result") && payload["result"].is_array()) {
    for (const auto& link : payload["result"]) {
      if (!link.is_string()) continue;
      if (auto resolved = resolveUrl(start, link.get_ref<const std::string&>())) candidates.push_back(*resolved);
    }
  }

  std::vector<std::string> pages;
  for (const auto& candidate : candidates) {
    if (pages.size() == limit) break;
    auto resolved = resolveUrl(start, candidate);
    if (!resolved) continue;
    EgressCheck page = checkEgressUrl(*resolved, config.egressAllowlist);
    if (!page.url || page.url->host != start.host) continue;
    std::string url = page.url->requestUrl();
    if (std::find(pages.begin(), pages.end(), url) == pages.end()) pages.push_back(std::move(url));
  }

  const std::size_t perPage = MAX_RENDERED_CHARS / pages.size();
  std::string blocks;
  for (const auto& page : pages) {
    if (signal) signal->throwIfAborted();
    std::string text = co_await executeFetchUrlRendered(Json{{"url", page}}, config, signal);
    if (!blocks.empty()) blocks += "\n\n---\n\n";
    blocks += "## " + page + "\n\n" + cutForModel(text, perPage);
  }
  std::string out = "Crawled " + std::to_string(pages.size()) + " page" + (pages.size() == 1 ? "" : "s") + " from " +
                    start.authority();
  if (!discovered) out += "\n\nLink discovery failed: " + payloadSummary(payload);
  co_return out + "\n\n" + blocks;
}

Task<std::string> executeSearchIndex(Json args, WebToolsConfig config, AbortSignalPtr signal) {
  if (!config.aiSearch || config.aiSearchInstanceIds.empty())
    co_return "AI Search is not configured. Add AI Search instance IDs in Settings -> Connections -> Web research.";
  if (signal) signal->throwIfAborted();
  const std::string query(trimText(argText(args, "query")));
  if (query.empty()) co_return "Missing required search query.";
  const auto maxResults = argCount(args, "max_results", 1, MAX_INDEX_RESULTS, 5);

  Json request{{"query", query},
               {"ai_search_options",
                {{"instance_ids", config.aiSearchInstanceIds}, {"retrieval", {{"max_num_results", maxResults}}}}}};
  AiSearch* search = config.aiSearch;
  Json answer = co_await runCostly(config, [search, request, signal] { return searchCall(search, request, signal); });

  std::vector<std::string> blocks;
  if (answer.is_object() && answer.contains("chunks") && answer["chunks"].is_array()) {
    for (const auto& chunk : answer["chunks"]) {
      if (blocks.size() == static_cast<std::size_t>(maxResults)) break;
      blocks.push_back(chunkBlock(chunk, blocks.size() + 1));
    }
  }
  if (blocks.empty()) co_return "No indexed search results for: " + query;
  std::string out = "Indexed search results for: " + query + "\n";
  for (const auto& block : blocks) out += "\n" + block;
  co_return out;
}

std::vector<ToolDefinition> webTools(const WebToolsConfig& config) {
  const std::string hosts = allowlistText(config.egressAllowlist);
  std::vector<ToolDefinition> tools;
  if (config.aiSearch && !config.aiSearchInstanceIds.empty()) {
    tools.push_back(webTool(
        "search_index",
        "Search configured Cloudflare AI Search indexes. Use this for current research over indexed docs, websites, "
        "files, or knowledge bases.",
        Json{{"type", "object"},
             {"properties",
              {{"query", {{"type", "string"}, {"description", "Natural-language search query"}}},
               {"max_results", {{"type", "number"}, {"description", "Number of chunks, 1-10"}}}}},
             {"required", {"query"}}},
        executeSearchIndex, config));
  }
  if (config.browser) {
    tools.push_back(webTool("fetch_url_rendered",
                            "Fetch an allowed HTTPS URL with Cloudflare Browser Run and return rendered Markdown. "
                            "Allowed hosts: " +
                                hosts + ".",
                            urlParameters(std::nullopt), executeFetchUrlRendered, config));
    tools.push_back(webTool("crawl_site",
                            "Crawl a small set of same-site links with Cloudflare Browser Run and return Markdown "
                            "excerpts. Allowed hosts: " +
                                hosts + ".",
                            urlParameters("Starting HTTPS URL",
                                          Json{{"limit", {{"type", "number"}, {"description", "Maximum pages, 1-8"}}}}),
                            executeCrawlSite, config));
  }
  tools.push_back(
      webTool("fetch_url",
              "HTTP GET a URL (documentation, package metadata, or a known source). Egress is default-deny; "
              "allowed hosts: " +
                  hosts + ". Other hosts will be refused.",
              urlParameters(std::nullopt), executeFetchUrl, config));
  return tools;
}

}  // namespace tavrine::runner
