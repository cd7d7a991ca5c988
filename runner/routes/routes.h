// The runner's status, model-completion, AI Gateway and web-research routes,
// and the pieces of them that are plain computations (tested natively).
// Every route here sits behind the API gate; the auth probe is registered
// before it by runner.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

// GET /api/config, GET /api/readiness.
void registerStatusRoutes(Router& router);
// POST /api/complete.
void registerCompletionRoutes(Router& router);
// GET /api/ai-gateway/status, POST /api/ai-gateway/log-feedback.
void registerGatewayRoutes(Router& router);
// POST /api/search-index, /api/fetch-url-rendered, /api/crawl-site, /api/fetch-url.
void registerWebRoutes(Router& router);
// /api/workspaces and /api/workspaces/:id/... (routes/workspaces.cpp).
void registerWorkspaceRoutes(Router& router);

// ---------------------------------------------------------------- status

// The compiled compatibility contract with the deployment's ownership marker
// (absent when TAVRINE_OWNERSHIP is unset).
Json compatibilityConfig(const Env& env);
Json configReport(Env& env);
// The readiness report; `ready` tells whether every check passed.
Task<Json> readinessReport(Env& env);
inline constexpr const char* READINESS_ERROR = "Required Tavrine bindings are missing or unavailable.";

// ---------------------------------------------------------------- completion

// The gateway log metadata of a completion request: `runtime` ("local" or
// "cloud", else "local"), `mode` (cut to 32 characters, else "workspace"),
// `session` (cut to 64 characters, else "local").
OrderedJson completionGatewayMetadata(const OrderedJson& metadata);
// Provider name -> key alias: keys trimmed, lower-cased, "_" as "-"; values
// trimmed strings other than "" and "default", cut to 80 characters. Null
// when nothing is left.
Json gatewayProviderAliasesFromRequest(const Json& value);

// ---------------------------------------------------------------- gateway

inline constexpr const char* CLOUDFLARE_DASHBOARD = "https://dash.cloudflare.com";
inline constexpr const char* DEFAULT_CLOUDFLARE_API_BASE_URL = "https://api.cloudflare.com";
// The Cloudflare API base endpoint: CLOUDFLARE_API_BASE_URL, else the real one.
std::string cloudflareApiBase(const Env& env);

// The gateway id of a status request: trimmed, "default" when empty, cut to
// 64 characters.
std::string statusGatewayId(const std::optional<std::string>& query);
// The five dashboard addresses of a gateway (the account chooser without an
// account id).
Json gatewayLinks(const std::optional<std::string>& accountId, const std::string& gatewayId);
// The seven health booleans of a gateway record.
Json gatewayHealth(const Json& gateway);
// The gateway status report (reads the Cloudflare API when configured).
Task<Json> gatewayStatus(Env& env, const std::string& gatewayId);
// Log feedback metadata: `app` "tavrine", then up to four of the request's
// primitive entries in order (empty keys and "app" skipped).
OrderedJson gatewayFeedbackMetadata(const OrderedJson& metadata);

}  // namespace tavrine::runner
