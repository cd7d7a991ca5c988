#include "runner/stubs.h"

#include "base/errors.h"
#include "runner/error-envelope.h"
#include "runner/ids.h"

namespace tavrine::runner {

SessionStub sessionStubFromParam(RouteContext& context) {
  SessionStub out;
  out.id = context.param("id");
  if (!isSessionId(out.id)) out.refusal = jsonError(400, "invalid session id");
  return out;
}

void checkWorkspaceId(std::string_view id) {
  if (!isWorkspaceId(id)) throw HttpError(400, "invalid workspace id");
}

namespace {
DurableObjectNamespace& requireObjects(Env& env, const char* binding) {
  auto* ns = env.durableObjects(binding);
  if (!ns) throw Error(std::string(binding) + " binding is not configured");
  return *ns;
}
}  // namespace

DurableObjectNamespace& workspaceStub(Env& env, std::string_view id) {
  checkWorkspaceId(id);
  return requireObjects(env, "WORKSPACE");
}

Task<ResolvedWorkspace> resolveWorkspace(RouteContext& context) {
  ResolvedWorkspace out;
  out.id = context.param("id");
  if (!isWorkspaceId(out.id)) {
    out.refusal = jsonError(400, "invalid workspace id");
    co_return out;
  }
  auto& workspaces = requireObjects(context.env, "WORKSPACE");
  Json exists = co_await workspaces.call(out.id, "exists", Json::object());
  if (!exists.is_boolean() || !exists.get<bool>()) {
    out.refusal = jsonError(404, "workspace not found");
    co_return out;
  }
  co_await workspaces.call(out.id, "backfillUsage", Json::object());
  co_await requireObjects(context.env, "REGISTRY").call("main", "registerWorkspace", {{"id", out.id}});
  co_await requireObjects(context.env, "OWNER_USAGE")
      .call("main", "trackResource", {{"kind", "workspace"}, {"id", out.id}});
  out.workspaces = &workspaces;
  co_return out;
}

}  // namespace tavrine::runner
