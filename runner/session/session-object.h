// SessionDO: one cloud session per object, named by the session id. The
// storage decisions are SessionStore's; this class adds the awaits around
// them: the step loop driven by the alarm (one model or tool call per
// alarm), tool executions at most once per execution identity, the
// workspace lease, registry reports, usage admission, checkpoints, the push
// sockets and the remote method dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "agent-core/types.h"
#include "runner/platform/platform.h"
#include "runner/session/session-store.h"

namespace tavrine::runner {

// Replaceable parts of a session object (tests script them; production
// leaves them empty).
struct SessionHooks {
  std::function<std::int64_t()> now;
  // The wait between looks at a tool run another runtime holds.
  std::function<Task<void>(std::int64_t ms, AbortSignalPtr signal)> sleep;
  // The provider and the environment before the object wraps them (usage
  // controls, at-most-once tools).
  std::function<std::shared_ptr<ModelProvider>(const Json& config)> provider;
  std::function<EnvAdapter(const Json& config)> environment;
  // Awaited right after each durable commit point ("seed", "prepared",
  // "claimed", "completed", "committed", "error").
  std::function<Task<void>(std::string_view point)> afterCommitPoint;
};

class SessionDO final : public DurableObject {
 public:
  SessionDO(DurableObjectState& state, Env& env, SessionHooks hooks = {});

  Task<Json> call(const std::string& method, const Json& args) override;
  Task<Response> fetch(Request& request) override;
  Task<void> alarm(int retryCount) override;
  Task<void> webSocketClose(WebSocketPtr socket, int code, std::string reason, bool wasClean) override;
  Task<void> webSocketError(WebSocketPtr socket, std::string error) override;

  // {ok: true}, or {ok: false, error} when the workspace lease is refused.
  Task<Json> start(Json config);
  Json getState(std::int64_t since);
  Task<void> reviveIfStalled();
  Task<void> resolveApproval(const std::string& decision, const std::string& toolCallId);
  Task<void> resume(std::optional<std::string> provider, std::optional<std::string> model);
  Task<void> cancel();
  Task<Json> destroyIfTerminal();
  Task<void> destroy();
  Json getWorkspaceLeaseState();

  SessionStore& store() { return store_; }

 private:
  std::int64_t now() const { return store_.now(); }
  Task<void> runStep(std::uint64_t generation);
  Task<void> handleStepFailure(std::exception_ptr failure, std::uint64_t generation);
  Task<void> commitPoint(std::string_view point);
  Task<Json> executeOnce(std::function<Task<Json>(const Json&, const ToolContext&)> execute, std::string name,
                         Json args, ToolContext context);
  EnvAdapter wrapTools(EnvAdapter adapter);
  Task<void> ensureWorkspaceLease(bool replace, std::uint64_t generation);
  Task<void> releaseWorkspaceLease();
  Task<Json> workspaceCall(const std::string& workspaceId, const std::string& method, const Json& args);
  Task<void> finishTerminalCleanup();
  Task<void> reportToRegistry(bool required);
  Task<void> captureCheckpoint(const Json& config, std::int64_t turn, std::optional<std::string> label);
  Task<void> pushDelta(std::int64_t turn, std::string text);
  void pushStatus();
  void push(const Json& event);
  void sendWelcome(const WebSocketPtr& socket, std::int64_t since);

  SessionStore store_;
  SessionHooks hooks_;
  std::shared_ptr<AbortController> activeController_;
  std::optional<std::string> activeToolExecution_;
  std::uint64_t lifecycle_ = 0;
  std::uint64_t destroyGeneration_ = 0;
  std::string runtimeId_;
  std::set<AbortSignalPtr> destroyedSignals_;
};

}  // namespace tavrine::runner
