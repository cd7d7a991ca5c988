// The Durable Objects a route's ids name: a session's, a workspace's (with
// its bookkeeping repaired).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

// The session object for a valid ":id", or the refusal.
struct SessionStub {
  std::string id;
  std::optional<Response> refusal;
};
SessionStub sessionStubFromParam(RouteContext& context);
// Throws HttpError 400 "invalid workspace id" for a malformed id.
void checkWorkspaceId(std::string_view id);
// The WORKSPACE namespace for a valid id (objects are addressed by the id);
// throws HttpError 400 "invalid workspace id" otherwise.
DurableObjectNamespace& workspaceStub(Env& env, std::string_view id);

// The route's ":id" as an existing workspace, with its bookkeeping repaired
// (storage back-fill, registry entry, active resource), or the refusal.
struct ResolvedWorkspace {
  std::string id;
  DurableObjectNamespace* workspaces = nullptr;
  std::optional<Response> refusal;
};
Task<ResolvedWorkspace> resolveWorkspace(RouteContext& context);

}  // namespace tavrine::runner
