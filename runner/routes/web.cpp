// The four web-research routes through which the desktop's local agent
// borrows the runner's fetch, browser and search tools: each body is the
// tool's arguments, each answer the tool's text result.
#include "runner/bodies.h"
#include "runner/routes/routes.h"
#include "runner/settings.h"
#include "runner/tools/platform-bindings.h"
#include "runner/tools/web-tools.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

using Executor = Task<std::string> (*)(Json, WebToolsConfig, AbortSignalPtr);

// `costly`: the tool makes metered calls, whose usage refusals answer as
// such; every other failure fails the request.
Task<std::optional<Response>> runTool(RouteContext& ctx, Executor execute, bool costly) {
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  std::optional<PlatformBrowser> browser;
  std::optional<PlatformAiSearch> search;
  if (auto* b = ctx.env.browser("BROWSER")) browser.emplace(*b);
  if (auto* s = ctx.env.aiSearch("AI_SEARCH")) search.emplace(*s);
  WebToolsConfig config;
  config.egressAllowlist = egressAllowlist(ctx.env);
  config.http = &ctx.env.http();
  config.browser = browser ? &*browser : nullptr;
  config.aiSearch = search ? &*search : nullptr;
  config.aiSearchInstanceIds = aiSearchInstanceIds(ctx.env);
  config.runCostly = browserUsage(ctx.env);
  std::exception_ptr failure;
  try {
    auto result = co_await execute(std::move(body.value), std::move(config), ctx.request.signal);
    co_return Response::json(200, {{"result", result}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (costly && isUsageLimitError(failure)) co_return usageErrorResponse(failure);
  std::rethrow_exception(failure);
}

}  // namespace

void registerWebRoutes(Router& router) {
  router.post("/api/search-index", [](RouteContext& ctx) { return runTool(ctx, executeSearchIndex, true); });
  router.post("/api/fetch-url-rendered", [](RouteContext& ctx) { return runTool(ctx, executeFetchUrlRendered, true); });
  router.post("/api/crawl-site", [](RouteContext& ctx) { return runTool(ctx, executeCrawlSite, true); });
  router.post("/api/fetch-url", [](RouteContext& ctx) { return runTool(ctx, executeFetchUrl, false); });
}

}  // namespace tavrine::runner
