#include "runner/session/session-object.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>

#include "agent-core/loop.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timer.h"
#include "contracts/push.h"
#include "runner/model-usage.h"
#include "runner/session/session-setup.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

std::string str(const Json& object, const char* key) { return jsonString(object, key).value_or(""); }

bool isWorkspace(const Json& config) { return str(config, "mode") == "workspace"; }

std::string toolResultText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_discarded()) return "";
  return toJsonText(value);
}

StepFailure classify(const std::exception_ptr& error) {
  StepFailure out;
  out.message = errorText(error);
  try {
    std::rethrow_exception(error);
  } catch (const UsageLimitError& e) {
    out.kind = e.reason() == "concurrency" ? StepFailure::Kind::Concurrency : StepFailure::Kind::Budget;
    out.retryAfter = e.retryAfter();
  } catch (const BindingError& e) {
    if (e.billing() && (*e.billing() == "workers-ai" || *e.billing() == "ai-gateway")) out.billing = e.billing();
    if (e.model() && !e.model()->empty()) out.model = e.model();
  } catch (const QuotaExhaustedError& e) {
    out.billing = e.billing;
    out.model = e.model;
  } catch (...) {
  }
  return out;
}

std::int64_t randomBelow(std::int64_t bound) {
  std::uint32_t value = 0;
  randomBytes(&value, sizeof value);
  return static_cast<std::int64_t>(value % static_cast<std::uint32_t>(bound));
}

}  // namespace

SessionDO::SessionDO(DurableObjectState& state, Env& env, SessionHooks hooks)
    : DurableObject(state, env),
      store_(state.sql(), state.kv(), hooks.now),
      hooks_(std::move(hooks)),
      runtimeId_(randomUuid()) {
  store_.read();  // runs the migration from the key-value layout
  state.setWebSocketAutoResponse(WS_PING_FRAME, WS_PONG_FRAME);
}

// ---------------------------------------------------------------- views

namespace {

StatusUpdate statusUpdate(const Env& env, const std::optional<SessionRow>& row) {
  StatusUpdate update;
  SessionMeta meta = row ? row->meta : SessionMeta{};
  update.status = meta.status;
  update.turns = meta.turns;
  update.error = meta.error;
  update.finalMessage = meta.finalMessage;
  if (meta.status == "awaiting_approval" && !meta.pendingToolCalls.empty()) {
    const ToolCall& head = meta.pendingToolCalls.front();
    update.pendingApproval = PendingApproval{head.id, head.name, head.arguments};
  }
  if (row) {
    update.billing = meta.billing.value_or(sessionBilling(env, row->config));
    update.modelId = meta.errorModel.value_or(sessionModelId(env, row->config));
  }
  return update;
}

}  // namespace

Json SessionDO::getState(std::int64_t since) {
  auto row = store_.read();
  StatusUpdate update = statusUpdate(env(), row);
  TranscriptPage page = store_.page(since);
  Json messages = Json::array();
  for (const auto& m : page.messages) messages.push_back(m.message);
  Json out = toJson(update);
  out["config"] = row ? row->config : Json(nullptr);
  out["error"] = update.error ? Json(*update.error) : Json(nullptr);
  out["finalMessage"] = update.finalMessage ? Json(*update.finalMessage) : Json(nullptr);
  if (!out.contains("pendingApproval")) out["pendingApproval"] = nullptr;
  out["model"] = row ? sessionModelLabel(env(), row->config) : std::string();
  out["modelId"] = update.modelId.value_or("");
  out["billing"] = update.billing.value_or("workers-ai");
  out["messages"] = messages;
  out["lastSeq"] = page.lastSeq;
  out["hasMoreMessages"] = page.hasMoreMessages;
  return out;
}

Json SessionDO::getWorkspaceLeaseState() {
  auto row = store_.read();
  Json out{{"configExists", row.has_value()}};
  if (!row) return out;
  if (auto id = jsonString(row->config, "workspaceId")) out["workspaceId"] = *id;
  if (auto lease = jsonString(row->config, "workspaceLeaseId")) out["workspaceLeaseId"] = *lease;
  out["status"] = row->meta.status;
  return out;
}

// ---------------------------------------------------------------- pushes

void SessionDO::push(const Json& event) {
  const std::string text = toJsonText(event);
  for (const auto& socket : state().getWebSockets()) {
    try {
      socket->send(text);
    } catch (...) {
    }
  }
}

void SessionDO::pushStatus() { push(makeStatusEvent(statusUpdate(env(), store_.read()))); }

Task<void> SessionDO::pushDelta(std::int64_t turn, std::string text) {
  push(makeDeltaEvent(turn, text));
  co_return;
}

void SessionDO::sendWelcome(const WebSocketPtr& socket, std::int64_t since) {
  auto row = store_.read();
  TranscriptPage page = store_.page(since);
  const std::string id = row ? str(row->config, "id") : std::string();
  socket->send(
      toJsonText(makeWelcomeEvent(id, statusUpdate(env(), row), page.messages, page.lastSeq, page.hasMoreMessages)));
}

Task<Response> SessionDO::fetch(Request& request) {
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || asciiLower(*upgrade) != "websocket") co_return Response::text(426, "expected websocket");
  std::int64_t since = 0;
  if (auto raw = request.queryParam("since")) {
    char* end = nullptr;
    const double value = std::strtod(raw->c_str(), &end);
    if (end && *end == '\0' && !raw->empty() && std::isfinite(value) && value > 0)
      since = static_cast<std::int64_t>(std::min(value, 9007199254740991.0));
  }
  Response res = Response::webSocket({"session"}, [this, since](const WebSocketPtr& socket) {
    try {
      sendWelcome(socket, since);
    } catch (...) {
    }
  });
  if (store_.read()) co_await reviveIfStalled();
  if (auto protocol = wsAnswerProtocol(request.headers.get("sec-websocket-protocol")))
    res.headers.set("sec-websocket-protocol", *protocol);
  co_return res;
}

Task<void> SessionDO::webSocketClose(WebSocketPtr socket, int, std::string, bool) {
  try {
    socket->close(1000, "");
  } catch (...) {
  }
  co_return;
}

Task<void> SessionDO::webSocketError(WebSocketPtr socket, std::string) {
  try {
    socket->close(1011, "socket error");
  } catch (...) {
  }
  co_return;
}

// ---------------------------------------------------------------- helpers

Task<void> SessionDO::commitPoint(std::string_view point) {
  if (hooks_.afterCommitPoint) co_await hooks_.afterCommitPoint(point);
}

Task<Json> SessionDO::workspaceCall(const std::string& workspaceId, const std::string& method, const Json& args) {
  auto* workspaces = env().durableObjects("WORKSPACE");
  if (!workspaces) throw Error("WORKSPACE binding is not configured");
  co_return co_await workspaces->call(workspaceId, method, args);
}

Task<void> SessionDO::reportToRegistry(bool required) {
  std::exception_ptr failure;
  try {
    auto row = store_.read();
    if (!row) co_return;
    const Json& c = row->config;
    const bool workspace = isWorkspace(c);
    Json report{{"id", str(c, "id")},
                {"repo", workspace ? str(c, "workspaceName") : str(c, "repo")},
                {"prompt", str(c, "prompt")},
                {"status", row->meta.status},
                {"createdAt", jsonInt(c, "createdAt").value_or(0)},
                {"updatedAt", now()},
                {"mode", workspace ? "workspace" : "github"},
                {"modelId", row->meta.errorModel.value_or(sessionModelId(env(), c))},
                {"billing", row->meta.billing.value_or(sessionBilling(env(), c))},
                {"turns", row->meta.turns},
                {"lastError", row->meta.error ? Json(*row->meta.error) : Json(nullptr)},
                {"pinned", false}};
    if (workspace) {
      report["workspaceId"] = str(c, "workspaceId");
      report["workspaceName"] = str(c, "workspaceName");
    }
    auto* registry = env().durableObjects("REGISTRY");
    if (!registry) throw Error("REGISTRY binding is not configured");
    co_await registry->call("main", "upsert", report);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (required) std::rethrow_exception(failure);
  logJson({{"event", "registry_report_failed"}, {"error", errorText(failure)}}, true);
}

Task<void> SessionDO::captureCheckpoint(const Json& config, std::int64_t turn, std::optional<std::string> label) {
  std::exception_ptr failure;
  try {
    Json args{{"sessionId", str(config, "id")}, {"leaseId", str(config, "workspaceLeaseId")}, {"turn", turn}};
    if (label) args["label"] = *label;
    co_await workspaceCall(str(config, "workspaceId"), "captureCheckpoint", args);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    logJson({{"event", "checkpoint_capture_failed"}, {"session", str(config, "id")}, {"error", errorText(failure)}},
            true);
}

// ---------------------------------------------------------------- lease

Task<void> SessionDO::ensureWorkspaceLease(bool replace, std::uint64_t generation) {
  auto row = store_.read();
  if (!row || !isWorkspace(row->config)) co_return;
  const std::string id = str(row->config, "id");
  const std::string workspaceId = str(row->config, "workspaceId");
  auto leaseId = jsonString(row->config, "workspaceLeaseId");
  if (leaseId && !leaseId->empty() && !replace) {
    Json check =
        co_await workspaceCall(workspaceId, "validateSessionLease", {{"sessionId", id}, {"leaseId", *leaseId}});
    if (generation != lifecycle_) throw Error("session changed during lease validation");
    if (!jsonBool(check, "ok").value_or(false))
      throw Error(jsonString(check, "error").value_or("workspace lease mismatch"));
    co_return;
  }
  Json args{{"sessionId", id}};
  if (leaseId && !leaseId->empty()) args["replaceLeaseId"] = *leaseId;
  Json acquired = co_await workspaceCall(workspaceId, "acquireSessionLease", args);
  if (!jsonBool(acquired, "ok").value_or(false))
    throw Error(jsonString(acquired, "error").value_or("workspace is busy"));
  const std::string newLease = str(acquired, "leaseId");
  auto current = store_.read();
  if (generation != lifecycle_ || !current || str(current->config, "id") != id) {
    try {
      co_await workspaceCall(workspaceId, "releaseSessionLease", {{"sessionId", id}, {"leaseId", newLease}});
    } catch (...) {
    }
    throw Error("session changed during lease acquisition");
  }
  store_.update([&](SessionRow& r) {
    r.config["workspaceLeaseId"] = newLease;
    return true;
  });
}

Task<void> SessionDO::releaseWorkspaceLease() {
  auto row = store_.read();
  if (!row || !isWorkspace(row->config)) co_return;
  auto leaseId = jsonString(row->config, "workspaceLeaseId");
  if (!leaseId || leaseId->empty()) co_return;
  const std::string id = str(row->config, "id");
  std::exception_ptr failure;
  try {
    co_await workspaceCall(str(row->config, "workspaceId"), "releaseSessionLease",
                           {{"sessionId", id}, {"leaseId", *leaseId}});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    logJson({{"event", "workspace_lease_release_failed"}, {"session", id}, {"error", errorText(failure)}}, true);
}

Task<void> SessionDO::finishTerminalCleanup() {
  std::exception_ptr failure;
  std::string id;
  try {
    auto row = store_.read();
    if (row) {
      id = str(row->config, "id");
      co_await releaseWorkspaceLease();
      co_await reportToRegistry(true);
      co_await ownerUsageCall(env(), "unregisterResource", {{"kind", "session"}, {"id", id}});
    }
    co_await state().deleteAlarm();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  try {
    co_await state().setAlarm(now() + 5000);
  } catch (...) {
  }
  logJson({{"event", "terminal_cleanup_failed"}, {"session", id}, {"error", errorText(failure)}}, true);
}

// ---------------------------------------------------------------- start

Task<Json> SessionDO::start(Json config) {
  if (!config.is_object()) throw Error("invalid session configuration");
  const std::string id = str(config, "id");
  if (store_.read()) throw Error("Session " + id + " already started");
  if (!config.contains("createdAt")) config["createdAt"] = now();
  const bool workspace = isWorkspace(config);
  if (workspace) {
    Json lease = co_await workspaceCall(str(config, "workspaceId"), "acquireSessionLease", {{"sessionId", id}});
    if (!jsonBool(lease, "ok").value_or(false))
      co_return Json{{"ok", false}, {"error", jsonString(lease, "error").value_or("workspace is busy")}};
    config["workspaceLeaseId"] = str(lease, "leaseId");
  }
  auto releaseLease = [this, workspace, config]() -> Task<void> {
    if (!workspace) co_return;
    try {
      co_await workspaceCall(str(config, "workspaceId"), "releaseSessionLease",
                             {{"sessionId", str(config, "id")}, {"leaseId", str(config, "workspaceLeaseId")}});
    } catch (...) {
    }
  };
  std::exception_ptr failure;
  try {
    store_.insert(config);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await releaseLease();
    std::rethrow_exception(failure);
  }
  try {
    co_await reportToRegistry(false);
    co_await state().setAlarm(now());
    pushStatus();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      co_await state().deleteAlarm();
    } catch (...) {
    }
    store_.wipe();
    co_await releaseLease();
    try {
      if (auto* registry = env().durableObjects("REGISTRY")) co_await registry->call("main", "remove", {{"id", id}});
    } catch (...) {
    }
    std::rethrow_exception(failure);
  }
  co_return Json{{"ok", true}};
}

// ---------------------------------------------------------------- the loop

Task<void> SessionDO::alarm(int) {
  const std::uint64_t generation = lifecycle_;
  auto row = store_.read();
  if (!row) co_return;
  if (isTerminalSessionStatus(row->meta.status)) {
    co_await finishTerminalCleanup();
    co_return;
  }
  if (!isRunnableSessionStatus(row->meta.status)) co_return;
  std::exception_ptr failure;
  try {
    co_await runStep(generation);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) co_await handleStepFailure(failure, generation);
}

EnvAdapter SessionDO::wrapTools(EnvAdapter adapter) {
  auto tools = adapter.tools;
  adapter.tools = [this, tools]() {
    std::vector<ToolDefinition> list = tools ? tools() : std::vector<ToolDefinition>{};
    for (auto& tool : list) {
      auto execute = tool.execute;
      std::string name = tool.name;
      tool.execute = [this, execute, name](const Json& args, const ToolContext& context) {
        return executeOnce(execute, name, args, context);
      };
    }
    return list;
  };
  return adapter;
}

Task<void> SessionDO::runStep(std::uint64_t generation) {
  co_await ensureWorkspaceLease(false, generation);
  auto row = store_.read();
  if (generation != lifecycle_ || !row || !isRunnableSessionStatus(row->meta.status)) co_return;
  const Json config = row->config;
  const bool workspace = isWorkspace(config);

  EnvAdapter adapter =
      wrapTools(hooks_.environment ? hooks_.environment(config) : buildSessionEnvironment(env(), config));
  auto provider =
      controlledModelProvider(env(), hooks_.provider ? hooks_.provider(config) : buildSessionProvider(env(), config));

  auto prepared = store_.prepare(randomUuid(), adapter.systemPrompt);
  if (!prepared) co_return;
  if (!prepared->seedRows.empty()) co_await commitPoint("seed");
  if (prepared->preparedNow) co_await commitPoint("prepared");
  for (const auto& seed : prepared->seedRows) push(makeMessageEvent(seed.seq, seed.message));
  if (!prepared->seedRows.empty() && workspace) co_await captureCheckpoint(config, 0, std::string("baseline"));

  AgentState state;
  state.messages = prepared->messages;
  state.pendingToolCalls = prepared->meta.pendingToolCalls;
  state.approval = prepared->meta.approval;
  state.turns = prepared->meta.turns;
  const std::size_t priorCount = state.messages.size();
  const std::optional<ToolCall> head =
      state.pendingToolCalls.empty() ? std::nullopt : std::optional<ToolCall>(state.pendingToolCalls.front());

  auto controller = std::make_shared<AbortController>();
  activeController_ = controller;
  activeToolExecution_ = prepared->kind == "tool" ? std::optional<std::string>(prepared->id) : std::nullopt;
  StepOptions options;
  options.signal = controller->signal();
  options.runId = prepared->id;
  options.approvalPolicy = str(config, "approvalPolicy") == "supervised" ? "supervised" : "auto";
  options.onToken = [this, &state](const std::string& text) { return pushDelta(state.turns, text); };

  // The step races its time limit: on expiry the step is aborted and fails.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  const TimerId timer = timerService().setTimeout(STEP_TIMEOUT_MS, [controller, timedOut] {
    timedOut->store(true);
    controller->abort();
  });
  StepOutcome outcome;
  std::exception_ptr failure;
  try {
    outcome = co_await step(state, *provider, adapter, options);
  } catch (...) {
    failure = std::current_exception();
  }
  timerService().clearTimeout(timer);
  if (activeController_ == controller) {
    activeController_.reset();
    activeToolExecution_.reset();
  }
  if (timedOut->load()) throw Error("agent step timed out after 180s");
  if (failure) std::rethrow_exception(failure);
  if (generation != lifecycle_) co_return;

  if (workspace && outcome.type == StepOutcomeType::Done)
    co_await captureCheckpoint(config, state.turns, std::string("final"));
  if (outcome.type == StepOutcomeType::Done || outcome.type == StepOutcomeType::Error)
    co_await this->state().setAlarm(now() + 1000);

  auto committed = store_.commit(prepared->id, prepared->kind, state, priorCount, outcome);
  if (!committed) co_return;
  co_await commitPoint("committed");
  const std::string status = committed->meta.status;
  if (status == "done" || status == "failed")
    co_await finishTerminalCleanup();
  else if (status == "running")
    co_await this->state().setAlarm(now() + 50);

  for (const auto& m : committed->appended) push(makeMessageEvent(m.seq, m.message));
  pushStatus();
  co_await reportToRegistry(false);

  if (workspace && prepared->kind == "tool" && head && status != "done") {
    bool mutates = false;
    for (const auto& tool : adapter.tools())
      if (tool.name == head->name) mutates = tool.mutates;
    if (mutates) co_await captureCheckpoint(config, committed->meta.turns, std::nullopt);
  }
}

Task<void> SessionDO::handleStepFailure(std::exception_ptr failure, std::uint64_t generation) {
  auto row = store_.read();
  if (!row || generation != lifecycle_) co_return;
  const Json config = row->config;
  const std::string id = str(config, "id");
  co_await state().setAlarm(now() + 1000);
  const StepFailure info = classify(failure);
  auto meta = store_.recordError(info, sessionBilling(env(), config), sessionModelId(env(), config));
  if (!meta) {
    auto current = store_.read();
    if (current && isTerminalSessionStatus(current->meta.status)) co_await finishTerminalCleanup();
    co_return;
  }
  co_await commitPoint("error");
  if (meta->status == "running") {
    std::int64_t delay = 0;
    if (info.kind == StepFailure::Kind::Concurrency)
      delay = std::max(1, info.retryAfter.value_or(1)) * 1000 + randomBelow(1000);
    else
      delay = (std::int64_t{1} << std::min<std::int64_t>(meta->errorCount, 30)) * 1000;
    co_await state().setAlarm(now() + delay);
  } else if (meta->status == "failed") {
    co_await finishTerminalCleanup();
  }
  pushStatus();
  logJson({{"event", "session_step_error"}, {"session", id}, {"attempt", meta->errorCount}, {"error", info.message}},
          true);
}

// ---------------------------------------------------------------- tools

Task<Json> SessionDO::executeOnce(std::function<Task<Json>(const Json&, const ToolContext&)> execute, std::string name,
                                  Json args, ToolContext context) {
  if (context.toolCallId.empty()) {
    if (!execute) throw Error("tool has no implementation");
    co_return co_await execute(args, context);
  }
  const std::string executionId = activeToolExecution_  ? *activeToolExecution_
                                  : context.executionId ? *context.executionId
                                                        : "direct:" + context.toolCallId;
  const std::uint64_t destroyGeneration = destroyGeneration_;
  std::string runId;
  while (true) {
    if (context.signal && context.signal->aborted()) throw AbortError("aborted");
    auto run = store_.toolRun(executionId);
    if (run && run->status == "completed") co_return Json(run->result.value_or(""));
    if (run && run->status == "running" && run->leaseUntil && *run->leaseUntil > now()) {
      const std::int64_t wait = std::min(TOOL_WAIT_MS, *run->leaseUntil - now());
      if (hooks_.sleep)
        co_await hooks_.sleep(wait, context.signal);
      else
        co_await sleepFor(wait, context.signal);
      continue;
    }
    runId = randomUuid();
    if (store_.claimToolRun(executionId, name, runId, runtimeId_)) break;
  }
  co_await commitPoint("claimed");

  ToolContext inner = context;
  inner.executionId = executionId;
  if (inner.runId.empty()) inner.runId = executionId;
  std::string text;
  std::exception_ptr failure;
  try {
    if (!execute) throw Error("tool has no implementation");
    text = toolResultText(co_await execute(args, inner));
  } catch (...) {
    failure = std::current_exception();
  }
  const bool aborted = failure && isAbortError(failure);
  if (failure) text = "Error executing " + name + ": " + (aborted ? std::string("aborted") : errorText(failure));
  const bool destroyed =
      destroyGeneration != destroyGeneration_ || (context.signal && destroyedSignals_.count(context.signal) > 0);
  if (!destroyed) {
    store_.completeToolRun(executionId, runId, name, text);
    co_await commitPoint("completed");
  }
  if (aborted) std::rethrow_exception(failure);
  co_return Json(text);
}

// ---------------------------------------------------------------- approvals, resume, cancel

Task<void> SessionDO::resolveApproval(const std::string& decision, const std::string& toolCallId) {
  const std::uint64_t generation = lifecycle_;
  if (!store_.read()) throw Error("Session not started");
  co_await ensureWorkspaceLease(false, generation);
  if (generation != lifecycle_) throw Error("session changed while resolving approval");
  auto updated = store_.update([&](SessionRow& row) {
    SessionMeta& meta = row.meta;
    if (meta.status != "awaiting_approval") throw Error("Session is " + meta.status + ", not awaiting approval");
    if (meta.pendingToolCalls.empty()) throw Error("Session has no pending approval");
    const std::string& head = meta.pendingToolCalls.front().id;
    if (head != toolCallId) throw Error("Approval is for " + toolCallId + ", but pending tool call is " + head);
    meta.approval = ApprovalDecision{decision, toolCallId};
    meta.status = "running";
    meta.updatedAt = now();
    return true;
  });
  if (!updated) throw Error("Session not started");
  co_await state().setAlarm(now());
  pushStatus();
}

Task<void> SessionDO::resume(std::optional<std::string> provider, std::optional<std::string> model) {
  const std::uint64_t generation = lifecycle_;
  auto before = store_.read();
  if (!before) throw Error("Session not started");
  const std::string status = before->meta.status;
  if (status != "awaiting_credits" && status != "failed")
    throw Error("Session is " + status + "; resume applies to awaiting_credits/failed");
  const std::string id = str(before->config, "id");

  co_await reconcileOwnerResources(env());
  Json reservation = co_await ownerUsageCall(
      env(), "reserveResource", {{"kind", "session"}, {"id", id}, {"limit", usageLimitsFromEnv(env()).activeSessions}});
  if (!jsonBool(reservation, "ok").value_or(false)) throw Error("active session limit reached");
  const auto token = jsonString(reservation, "token");
  bool confirmed = jsonBool(reservation, "existing").value_or(false);

  bool applying = false;
  bool written = false;
  std::exception_ptr failure;
  try {
    co_await ensureWorkspaceLease(status == "failed", generation);
    auto current = store_.read();
    if (generation != lifecycle_ || !current || str(current->config, "id") != id || current->meta.status != status) {
      co_await releaseWorkspaceLease();
      throw Error("session changed while resuming");
    }
    applying = true;
    store_.update([&](SessionRow& row) {
      if (provider) {
        if (*provider != str(row.config, "provider") && !model) row.config.erase("model");
        row.config["provider"] = *provider;
      }
      if (model) {
        if (model->empty())
          row.config.erase("model");
        else
          row.config["model"] = *model;
      }
      row.meta.status = "running";
      row.meta.errorCount = 0;
      row.meta.error.reset();
      row.meta.updatedAt = now();
      return true;
    });
    written = true;
    co_await reportToRegistry(true);
    if (token) {
      Json ok = co_await ownerUsageCall(env(), "confirmResource", {{"kind", "session"}, {"id", id}, {"token", *token}});
      if (!(ok.is_boolean() && ok.get<bool>())) throw Error("active session admission expired");
      confirmed = true;
    }
    co_await state().setAlarm(now());
    pushStatus();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (applying) co_await releaseWorkspaceLease();
  if (written) {
    store_.restore(before->config, before->meta);
    std::exception_ptr rollback;
    try {
      co_await reportToRegistry(true);
    } catch (...) {
      rollback = std::current_exception();
    }
    if (rollback)
      logJson({{"event", "resume_registry_rollback_failed"}, {"session", id}, {"error", errorText(rollback)}}, true);
  }
  try {
    if (confirmed)
      co_await ownerUsageCall(env(), "unregisterResource", {{"kind", "session"}, {"id", id}});
    else if (token)
      co_await ownerUsageCall(env(), "releaseResourceReservation",
                              {{"kind", "session"}, {"id", id}, {"token", *token}});
  } catch (...) {
  }
  std::rethrow_exception(failure);
}

Task<void> SessionDO::cancel() {
  ++lifecycle_;
  if (activeController_) activeController_->abort();
  auto row = store_.read();
  if (!row) co_return;
  if (isTerminalSessionStatus(row->meta.status)) {
    co_await finishTerminalCleanup();
    co_return;
  }
  co_await state().setAlarm(now() + 1000);
  store_.update([&](SessionRow& r) {
    if (isTerminalSessionStatus(r.meta.status)) return false;
    r.meta.status = "cancelled";
    r.meta.updatedAt = now();
    r.preparedStepId.reset();
    r.preparedStepKind.reset();
    return true;
  });
  co_await finishTerminalCleanup();
  pushStatus();
}

// ---------------------------------------------------------------- destroy

Task<void> SessionDO::destroy() {
  ++lifecycle_;
  ++destroyGeneration_;
  if (activeController_) {
    destroyedSignals_.insert(activeController_->signal());
    activeController_->abort();
  }
  co_await state().deleteAlarm();
  if (auto row = store_.read()) {
    co_await releaseWorkspaceLease();
    std::exception_ptr failure;
    try {
      co_await ownerUsageCall(env(), "unregisterResource", {{"kind", "session"}, {"id", str(row->config, "id")}});
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure)
      logJson({{"event", "session_resource_release_failed"},
               {"session", str(row->config, "id")},
               {"error", errorText(failure)}},
              true);
  }
  co_await state().deleteAll();
  store_.ensureSchema();
  for (const auto& socket : state().getWebSockets()) {
    try {
      socket->close(1001, "session deleted");
    } catch (...) {
    }
  }
}

Task<Json> SessionDO::destroyIfTerminal() {
  auto row = store_.read();
  if (!row) co_return Json{{"ok", true}, {"found", false}};
  if (!isTerminalSessionStatus(row->meta.status)) co_return Json{{"ok", false}, {"status", row->meta.status}};
  co_await destroy();
  co_return Json{{"ok", true}, {"found", true}};
}

Task<void> SessionDO::reviveIfStalled() {
  auto row = store_.read();
  if (!row || !isRunnableSessionStatus(row->meta.status)) co_return;
  if (co_await state().getAlarm()) co_return;
  const std::int64_t t = now();
  if (t - row->meta.updatedAt < STEP_TIMEOUT_MS + 30000) co_return;
  const std::int64_t when = t + STEP_TIMEOUT_MS + 60000;
  co_await state().setAlarm(when);
  logJson({{"event", "watchdog_revived_alarm"}, {"session", str(row->config, "id")}, {"when", when}});
}

// ---------------------------------------------------------------- dispatch

Task<Json> SessionDO::call(const std::string& method, const Json& a) {
  const Json args = a.is_object() ? a : Json::object();
  if (method == "start") co_return co_await start(args);
  if (method == "getState") {
    std::int64_t since = 0;
    if (args.contains("since") && args["since"].is_number()) {
      const double value = args["since"].get<double>();
      if (std::isfinite(value) && value > 0) since = static_cast<std::int64_t>(value);
    }
    co_return getState(since);
  }
  if (method == "reviveIfStalled") {
    co_await reviveIfStalled();
    co_return nullptr;
  }
  if (method == "resolveApproval") {
    co_await resolveApproval(str(args, "decision"), str(args, "toolCallId"));
    co_return nullptr;
  }
  if (method == "resume") {
    co_await resume(jsonString(args, "provider"), jsonString(args, "model"));
    co_return nullptr;
  }
  if (method == "cancel") {
    co_await cancel();
    co_return nullptr;
  }
  if (method == "destroyIfTerminal") co_return co_await destroyIfTerminal();
  if (method == "destroy") {
    co_await destroy();
    co_return nullptr;
  }
  if (method == "getWorkspaceLeaseState") co_return getWorkspaceLeaseState();
  throw Error("unknown method " + method);
}

}  // namespace tavrine::runner
