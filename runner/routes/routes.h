// The runner's status, model-completion, AI Gateway, web-research, workspace
// and session routes, and the pieces of them that are plain computations
// (tested natively). Every route here sits behind the API gate; the auth
// probe is registered before it by runner.cpp.
#pragma once

#include <cstdint>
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
// /api/sessions and /api/sessions/:id/... (routes/sessions.cpp).
void registerSessionRoutes(Router& router);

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

// ---------------------------------------------------------------- workspaces

// A session started before workspace leases existed that is still active on
// the workspace without holding a lease, as "<first 8 of its id> is
// <status>"; nullopt when there is none.
Task<std::optional<std::string>> legacyActiveSessionForWorkspace(Env& env, const std::string& workspaceId);

// ---------------------------------------------------------------- sessions

// A workspace session's display name: trimmed, cut to 120 characters,
// "Workspace" when empty or not a string.
std::string sessionWorkspaceName(const Json& value);
// A create request's seed transcript as chat messages (tool calls without a
// name dropped, missing call ids made up), cut before the first assistant
// message whose calls are not all answered by the tool messages right after
// it. Null when not an array or nothing is left.
Json normalizeInitialMessages(const Json& value);
// The registry summary of a session object's state (its configuration must
// be present).
Json sessionRegistryReport(const std::string& id, const Json& state, std::int64_t now);
// The registry summary of a think-runtime session's state.
Json thinkRegistryReport(const std::string& id, const Json& state, std::int64_t now);
// A think-runtime state in the shape of the session state: plain messages
// (system, user and assistant, their text parts joined or null), no pending
// approval, `lastSeq` 0 and `runtime` "think".
Json thinkSessionState(const Json& state);
// The changes of a GitHub session from GitHub's comparison of the base and
// work branches; a null comparison means the work branch does not exist yet.
Json githubChangesRecord(const std::string& repo, const std::string& branch, const std::string& baseBranch,
                         const Json& comparison, const Json& prUrl);

}  // namespace tavrine::runner
