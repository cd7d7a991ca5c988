/*
 * Builds a Tavrine session agent on top of ChatAgent, adding session configuration, admission
 * against the owner's active-session limit, registry status reports, cancellation and deletion.
 * Two single-row tables hold the durable state: a lifecycle row (a generation counter with phase
 * active, deleting or deleted) and an admission phase (unconfigured, active or terminal).
 * configure and each submission or turn reserve the session with the owner's usage service, and
 * each model step reserves a model slot that is released when the step or turn ends. A finished,
 * failed or cancelled turn marks the admission terminal, so the next submission must be admitted
 * again. fetch and call route HTTP paths and RPC method names onto these operations, and deletion
 * waits for in-flight submissions before wiping the session.
 */
#include "runner/think/think-agent.h"

#include <algorithm>

#include "agent-core/workers-ai-provider.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "runner/ai-binding.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/model-usage.h"
#include "runner/registry.h"

namespace tavrine::runner {

namespace {

// These texts also identify the refusal: refusalResponse compares an error's text with
// ACTIVE_LIMIT to answer 429, and every other text becomes 409.
constexpr const char* DELETION_IN_PROGRESS = "session deletion in progress";
constexpr const char* SESSION_DELETED = "session was deleted; configure a new session before submitting";
constexpr const char* ACTIVE_LIMIT = "active session limit reached";
constexpr const char* ADMISSION_EXPIRED = "active session admission expired";
// Batch size for the cancel and delete loops, which repeat until a batch comes back empty.
constexpr std::int64_t LIST_BATCH = 500;
// How many of the newest submissions getTavrineState includes.
constexpr std::int64_t STATE_SUBMISSIONS = 20;

// A missing key, a non-string value and an empty string all come back as "".
std::string str(const Json& object, const char* key) { return jsonString(object, key).value_or(""); }

// Takes 32 random bits modulo `bound`, so `bound` must be between 1 and the uint32 range;
// beforeStep uses 500 for a 0–499 ms jitter.
std::int64_t randomBelow(std::int64_t bound) {
  std::uint32_t value = 0;
  randomBytes(&value, sizeof value);
  return static_cast<std::int64_t>(value % static_cast<std::uint32_t>(bound));
}

// A Workers AI provider together with the binding view it reads through.
struct WorkersAiHolder {
  // The provider is built over *binding, and members are destroyed in reverse order, so this
  // binding outlives the provider that reads through it.
  std::unique_ptr<PlatformAiBinding> binding;
  std::unique_ptr<WorkersAIProvider> provider;
};

// A non-empty "model" in the config wins, then the TAVRINE_MODEL variable, then "". For example,
// config {model: ""} with TAVRINE_MODEL unset yields "".
std::string modelIdFor(const Env& env, const std::optional<Json>& config) {
  std::string model = config ? str(*config, "model") : std::string();
  if (!model.empty()) return model;
  return env.var("TAVRINE_MODEL").value_or("");
}

}  // namespace

// Calling it a second time does nothing. Waiters are moved out before resuming, because a resumed
// coroutine runs inline and could otherwise change waiters_ during the loop.
void Settled::resolve() {
  if (done_) return;
  done_ = true;
  auto waiters = std::exchange(waiters_, {});
  for (auto h : waiters) h.resume();
}

// A recorded cancellation decides the status only while neither the config nor the latest
// submission is newer than it. For example, with cancelledAt 100, config createdAt 50 and latest
// createdAt 80, the answer is "cancelled"; a submission created at 120 makes its own status
// decide.
std::string thinkSessionStatus(std::optional<std::int64_t> cancelledAt, std::int64_t configCreatedAt,
                               const std::optional<ChatSubmission>& latest) {
  // With no submission this is 0, so an absent submission never outweighs a cancellation.
  const std::int64_t latestCreatedAt = latest ? latest->createdAt : 0;
  if (cancelledAt && configCreatedAt <= *cancelledAt && latestCreatedAt <= *cancelledAt) return "cancelled";
  if (!latest || latest->status == SUBMISSION_PENDING) return "queued";
  const std::string& s = latest->status;
  const bool hasError = latest->error.has_value();
  if (s == SUBMISSION_RUNNING) return "running";
  if (s == SUBMISSION_COMPLETED) return "done";
  if (s == SUBMISSION_ABORTED) return "cancelled";
  // A skipped submission counts as failed only when it carries an error.
  if (s == SUBMISSION_SKIPPED) return hasError ? "failed" : "cancelled";
  if (s == SUBMISSION_ERROR) return "failed";
  // Unknown statuses count as failed when they carry an error, otherwise as still running.
  return hasError ? "failed" : "running";
}

// Mode "workspace" names the workspace when a non-empty name is given, mode "github" quotes "repo"
// (possibly as ""), and any other mode keeps the generic target.
std::string thinkSystemPrompt(const Json& config) {
  std::string target = "Tavrine session";
  const std::string mode = str(config, "mode");
  if (mode == "workspace") {
    target = "synced workspace";
    if (auto name = jsonString(config, "workspaceName"); name && !name->empty()) target += " named \"" + *name + "\"";
  } else if (mode == "github") {
    target = "GitHub repository \"" + str(config, "repo") + "\"";
  }
  return "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
         "working on the " +
         target +
         ".\n\n"
         "This runtime is in migration mode toward Tavrine's full cloud architecture:\n"
         "- In the target architecture you are the orchestrator: plan, decompose, delegate focused coding tasks, "
         "compare results, and summarize.\n"
         "- Sandboxed coding sub-agents are not wired in this build, so shell access and delegated execution are "
         "disabled.\n"
         "- Custom Tavrine tools are being ported incrementally; if a required tool is missing, explain the "
         "limitation clearly.\n"
         "- Keep changes and recommendations minimal, focused, and safe.\n\n"
         "Work autonomously when possible, and summarize concrete next steps when blocked.";
}

// Creating the tables here lets every later method read the single rows without checking for them.
TavrineThinkAgent::TavrineThinkAgent(DurableObjectState& state, Env& env, ChatAgentHooks hooks)
    : ChatAgent(state, env, std::move(hooks)) {
  ensureTables();
}

// ---------------------------------------------------------------- durable rows

void TavrineThinkAgent::ensureTables() {
  // The CHECK keeps each table at one row, and INSERT OR IGNORE seeds that row only once, so
  // phases and generation survive restarts. A new object starts at generation 0, active, with
  // admission unconfigured.
  auto& sql = state().sql();
  sql.run(
      "CREATE TABLE IF NOT EXISTS tavrine_session_lifecycle (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
      "generation INTEGER NOT NULL, phase TEXT NOT NULL)");
  sql.run("INSERT OR IGNORE INTO tavrine_session_lifecycle (singleton, generation, phase) VALUES (1, 0, 'active')");
  sql.run(
      "CREATE TABLE IF NOT EXISTS tavrine_session_admission (singleton INTEGER PRIMARY KEY CHECK (singleton = 1), "
      "phase TEXT NOT NULL)");
  sql.run("INSERT OR IGNORE INTO tavrine_session_admission (singleton, phase) VALUES (1, 'unconfigured')");
}

// Relies on the row seeded by ensureTables; one() reads that single row.
TavrineThinkAgent::Lifecycle TavrineThinkAgent::lifecycle() {
  const Json row =
      state().sql().run("SELECT generation, phase FROM tavrine_session_lifecycle WHERE singleton = 1").one();
  return {row["generation"].get<std::int64_t>(), row["phase"].get<std::string>()};
}

std::string TavrineThinkAgent::admissionPhase() {
  return state().sql().run("SELECT phase FROM tavrine_session_admission WHERE singleton = 1").one()["phase"];
}

void TavrineThinkAgent::setAdmission(const std::string& phase) {
  state().sql().run("UPDATE tavrine_session_admission SET phase = ? WHERE singleton = 1", phase);
}

// Only "deleting" gets the in-progress text; every other non-active phase is reported as deleted.
std::string TavrineThinkAgent::refusalFor(const std::string& phase) {
  return phase == "deleting" ? DELETION_IN_PROGRESS : SESSION_DELETED;
}

// ---------------------------------------------------------------- usage and registry

Task<TavrineThinkAgent::Admission> TavrineThinkAgent::reserveSession(const std::string& id) {
  // Owner resources are reconciled before reserving, so the count checked against the
  // activeSessions limit is current. A refusal throws ACTIVE_LIMIT, which fetch turns into 429.
  // "existing" marks a reservation the session already held, which configure's rollback leaves
  // alone; a token means the reservation must still be confirmed.
  co_await reconcileOwnerResources(env());
  Json reservation = co_await ownerUsageCall(
      env(), "reserveResource", {{"kind", "session"}, {"id", id}, {"limit", usageLimitsFromEnv(env()).activeSessions}});
  if (!jsonBool(reservation, "ok").value_or(false)) throw Error(ACTIVE_LIMIT);
  co_return Admission{jsonBool(reservation, "existing").value_or(false), jsonString(reservation, "token")};
}

Task<void> TavrineThinkAgent::releaseSession(const std::string& id) {
  co_await ownerUsageCall(env(), "unregisterResource", {{"kind", "session"}, {"id", id}});
}

// Does nothing without a config. In workspace mode the "repo" field carries the workspace name, or
// "Workspace" when it is unnamed. createdAt falls back to now, and a missing REGISTRY binding
// throws.
Task<void> TavrineThinkAgent::reportConfig(const std::string& status) {
  auto config = getConfig();
  if (!config) co_return;
  const Json& c = *config;
  const bool workspace = str(c, "mode") == "workspace";
  std::string repo = workspace ? str(c, "workspaceName") : str(c, "repo");
  if (workspace && repo.empty()) repo = "Workspace";
  const std::string modelId = modelIdFor(env(), config);
  Json report{{"id", str(c, "id")},
              {"repo", repo},
              {"prompt", str(c, "prompt")},
              {"status", status},
              {"createdAt", jsonInt(c, "createdAt").value_or(now())},
              {"updatedAt", now()},
              {"mode", c.value("mode", Json())},
              {"workspaceId", c.value("workspaceId", Json())},
              {"workspaceName", c.value("workspaceName", Json())},
              {"modelId", modelId},
              {"billing", modelBillingKind(modelId)},
              {"pinned", false}};
  auto* registry = env().durableObjects("REGISTRY");
  if (!registry) throw Error("REGISTRY binding is not configured");
  co_await registry->call("main", "upsert", report);
}

// The admission becomes terminal before any remote call, so later submissions are refused even if
// the calls below fail. A release failure is only logged, and a report failure is rethrown after
// the release has been tried.
Task<void> TavrineThinkAgent::markAdmissionTerminal(const std::string& status) {
  setAdmission("terminal");
  auto config = getConfig();
  if (!config) co_return;
  const std::string id = str(*config, "id");
  std::exception_ptr failure;
  try {
    co_await reportConfig(status);
  } catch (...) {
    failure = std::current_exception();
  }
  // The session leaves the owner's count even when the report failed.
  std::exception_ptr releaseFailure;
  try {
    co_await releaseSession(id);
  } catch (...) {
    releaseFailure = std::current_exception();
  }
  if (releaseFailure)
    logJson({{"event", "think_session_release_failed"}, {"session", id}, {"error", errorText(releaseFailure)}}, true);
  if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- configure

Task<void> TavrineThinkAgent::configure(Json config) {
  // Clearing (null) is allowed while deleting because deleteSession calls configure(nullptr)
  // itself; a real config is refused then.
  const Lifecycle lc = lifecycle();
  if (!config.is_null() && lc.phase == "deleting") throw Error(DELETION_IN_PROGRESS);
  const std::optional<Json> previous = getConfig();
  const std::string previousId = previous ? str(*previous, "id") : std::string();
  // Clearing also ends admission and releases the previous session id from the owner's count.
  if (config.is_null()) {
    co_await ChatAgent::configure(nullptr);
    setAdmission("terminal");
    if (!previousId.empty()) co_await releaseSession(previousId);
    co_return;
  }
  if (!config.is_object() || !config.contains("id") || !config["id"].is_string() ||
      config["id"].get<std::string>().empty())
    throw Error("Tavrine Think configuration requires a session id");
  const std::string id = config["id"];
  // An existing createdAt is kept; thinkSessionStatus compares it with the stored cancellation
  // time.
  if (!config.contains("createdAt")) config["createdAt"] = now();

  // The reservation comes before anything is written, so a refused reservation leaves the stored
  // config untouched.
  const Admission admission = co_await reserveSession(id);
  bool confirmed = false;
  std::exception_ptr failure;
  try {
    co_await ChatAgent::configure(config);
    // Dropping the old cancellation time keeps an earlier cancel from marking this new config as
    // cancelled.
    state().kv().remove(CANCELLED_AT_KEY);
    co_await reportConfig("queued");
    // A fresh reservation holds a token that must be confirmed; any answer but literal true means
    // the reservation lapsed.
    if (admission.token) {
      Json ok = co_await ownerUsageCall(env(), "confirmResource",
                                        {{"kind", "session"}, {"id", id}, {"token", *admission.token}});
      if (!(ok.is_boolean() && ok.get<bool>())) throw Error(ADMISSION_EXPIRED);
      confirmed = true;
    }
    setAdmission("active");
    // The old id is released only when a different session replaces it; reconfiguring the same id
    // keeps its slot.
    if (!previousId.empty() && previousId != id) co_await releaseSession(previousId);
  } catch (...) {
    failure = std::current_exception();
  }
  // Rollback restores the previous config, or clears it. A reservation the session already held is
  // kept. A confirmed one is released as a resource, and an unconfirmed token reservation is
  // returned. Undo failures are only logged, so the original error is the one rethrown.
  if (failure) {
    co_await ChatAgent::configure(previous ? *previous : Json(nullptr));
    if (!admission.existing) {
      std::exception_ptr undoFailure;
      try {
        if (confirmed)
          co_await releaseSession(id);
        else if (admission.token)
          co_await ownerUsageCall(env(), "releaseResourceReservation",
                                  {{"kind", "session"}, {"id", id}, {"token", *admission.token}});
      } catch (...) {
        undoFailure = std::current_exception();
      }
      if (undoFailure)
        logJson({{"event", "think_admission_undo_failed"}, {"session", id}, {"error", errorText(undoFailure)}}, true);
    }
    std::rethrow_exception(failure);
  }
  // A successful configure after deletion starts a new generation. For example, generation 1
  // deleted becomes generation 2 active.
  if (lifecycle().phase == "deleted")
    state().sql().run(
        "UPDATE tavrine_session_lifecycle SET generation = generation + 1, phase = 'active' WHERE singleton = 1");
}

// Runs before each submission and turn: it needs a configured id and a non-terminal admission,
// then reserves and confirms again. When the reservation reports an existing hold, no token is
// expected and no confirmation call is made.
Task<void> TavrineThinkAgent::ensureSessionAdmission() {
  auto config = getConfig();
  if (!config || str(*config, "id").empty()) throw Error("Tavrine Think session is not configured");
  if (admissionPhase() == "terminal") throw Error("session is terminal; configure a new session before submitting");
  const std::string id = str(*config, "id");
  const Admission admission = co_await reserveSession(id);
  if (admission.token) {
    Json ok = co_await ownerUsageCall(env(), "confirmResource",
                                      {{"kind", "session"}, {"id", id}, {"token", *admission.token}});
    if (!(ok.is_boolean() && ok.get<bool>())) throw Error(ADMISSION_EXPIRED);
  }
  setAdmission("active");
  co_await reportConfig("running");
}

// ---------------------------------------------------------------- submissions

Task<Json> TavrineThinkAgent::submitMessages(Json messages, Json options) {
  // Submissions are refused unless the lifecycle is active. The refusal text tells "deleting"
  // apart from every other phase.
  const Lifecycle before = lifecycle();
  if (before.phase != "active") throw Error(refusalFor(before.phase));
  co_await ensureSessionAdmission();
  if (!options.is_object()) options = Json::object();
  // Without an id or an idempotency key, an id is generated here. This way the deletion check
  // below can still cancel the submission when the base call stored it and then threw.
  if (str(options, "submissionId").empty() && !jsonString(options, "idempotencyKey"))
    options["submissionId"] = randomUuid();

  // The record keeps the generation seen at acceptance; deleteSession waits on the settled of
  // every record from an older generation.
  auto record = inFlight_.insert(inFlight_.end(), InFlight{lifecycle().generation});
  if (auto given = jsonString(options, "submissionId"); given && !given->empty()) record->submissionId = *given;
  Json answer;
  std::exception_ptr failure;
  try {
    answer = co_await ChatAgent::submitMessages(std::move(messages), options);
    record->submissionId = str(answer, "submissionId");
  } catch (...) {
    failure = std::current_exception();
  }
  const Lifecycle after = lifecycle();
  // A deletion or regeneration during acceptance means the submission must not survive the wipe.
  // It is cancelled and deleted, and the caller gets the refusal unless it already has an error.
  if ((after.phase != "active" || after.generation != record->generation) && record->submissionId) {
    // A deletion began while the submission was being accepted: it must not
    // add messages after the wipe.
    cancelSubmission(*record->submissionId, "session deleted");
    deleteSubmission(*record->submissionId);
    if (!failure) failure = std::make_exception_ptr(Error(refusalFor(after.phase)));
  }
  // settled is copied out because erase destroys the record. It is resolved only after erase, so a
  // resumed deleteSession rescanning inFlight_ no longer finds this record.
  auto settled = record->settled;
  inFlight_.erase(record);
  settled->resolve();
  if (failure) std::rethrow_exception(failure);
  co_return answer;
}

// ---------------------------------------------------------------- hooks

Task<void> TavrineThinkAgent::beforeTurn(const std::string&) { co_await ensureSessionAdmission(); }

// modelSlot_ is emptied before the release is awaited, so overlapping calls release a slot at most
// once.
Task<void> TavrineThinkAgent::releaseModelSlot() {
  if (auto release = std::exchange(modelSlot_, {})) co_await release();
}

// Any slot left from an earlier step is released first. Only a UsageLimitError with reason
// "concurrency" is retried, up to MODEL_RESERVE_ATTEMPTS attempts; any other error propagates at
// once.
Task<void> TavrineThinkAgent::beforeStep(const std::string&, int) {
  co_await releaseModelSlot();
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      modelSlot_ = co_await reserveCostlyRequest(env(), "model");
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    bool concurrency = false;
    int retryAfter = 1;
    // Rethrowing inside a try is the way to inspect the stored exception's type.
    try {
      std::rethrow_exception(failure);
    } catch (const UsageLimitError& e) {
      concurrency = e.reason() == "concurrency";
      retryAfter = e.retryAfter().value_or(1);
    } catch (...) {
    }
    if (!concurrency || attempt >= MODEL_RESERVE_ATTEMPTS) std::rethrow_exception(failure);
    // Waits retryAfter seconds, at least 1, plus 0–499 ms of jitter. For example, retryAfter 3
    // waits 3000–3499 ms.
    co_await sleep(std::max(1, retryAfter) * 1000 + randomBelow(500));
  }
}

Task<void> TavrineThinkAgent::onStepFinish(const std::string&, int) { co_await releaseModelSlot(); }

// completed maps to "done", aborted to "cancelled" and anything else to "failed". The admission
// then becomes terminal, so one admission covers one turn.
Task<void> TavrineThinkAgent::onChatResponse(const ChatResult& result) {
  co_await releaseModelSlot();
  const std::string status = result.status == SUBMISSION_COMPLETED ? "done"
                             : result.status == SUBMISSION_ABORTED ? "cancelled"
                                                                   : "failed";
  co_await markAdmissionTerminal(status);
}

Task<std::exception_ptr> TavrineThinkAgent::onChatError(std::exception_ptr error, const ChatErrorContext& context) {
  // The release is handed to waitUntil rather than awaited, so the error path does not wait on it.
  if (auto release = std::exchange(modelSlot_, {})) waitUntil(release());
  // Without persisted messages the admission stays as it was; the error itself is passed through
  // unchanged.
  if (context.messagesPersisted) co_await markAdmissionTerminal("failed");
  co_return error;
}

// Throws without the AI binding. Reasoning effort is set only when configured and non-empty, the
// gateway defaults to "default", and the byte and tool-call limits come from the environment.
std::shared_ptr<ModelProvider> TavrineThinkAgent::getModel() {
  auto* ai = env().ai("AI");
  if (!ai) throw Error("AI binding is not configured");
  const Json config = getConfig().value_or(Json::object());
  const ModelResponseLimits limits = modelResponseLimits(env());
  WorkersAIOptions options;
  if (auto reasoning = jsonString(config, "reasoning"); reasoning && !reasoning->empty())
    options.reasoningEffort = reasoning;
  const std::string gateway = str(config, "gatewayId");
  options.gatewayId = gateway.empty() ? std::string("default") : gateway;
  options.gatewayMetadata = OrderedJson::object();
  options.gatewayMetadata["runtime"] = "think";
  options.limits = {limits.responseBytes, limits.streamBytes, limits.contentBytes, limits.toolCalls,
                    limits.argumentBytes};
  auto holder = std::make_shared<WorkersAiHolder>();
  holder->binding = std::make_unique<PlatformAiBinding>(*ai, limits.responseBytes);
  holder->provider = std::make_unique<WorkersAIProvider>(*holder->binding, modelIdFor(env(), config), options);
  // The aliasing shared_ptr points at the provider but owns the holder, keeping binding and
  // provider alive together.
  return boundedModelProvider(env(), std::shared_ptr<ModelProvider>(holder, holder->provider.get()));
}

std::string TavrineThinkAgent::getSystemPrompt() { return thinkSystemPrompt(getConfig().value_or(Json::object())); }

std::vector<ToolDefinition> TavrineThinkAgent::getTools() { return {}; }

// ---------------------------------------------------------------- state, cancel

Json TavrineThinkAgent::getTavrineState() {
  // turns counts assistant messages. finalMessage is the last assistant text that is not blank
  // after trimming, and it is reported only when the status is "done". The error comes from the
  // latest submission only.
  const auto config = getConfig();
  const auto latest = latestSubmission();
  std::optional<std::int64_t> cancelledAt;
  if (auto stored = state().kv().get(CANCELLED_AT_KEY); stored && stored->is_number())
    cancelledAt = stored->get<std::int64_t>();
  const std::string status =
      thinkSessionStatus(cancelledAt, config ? jsonInt(*config, "createdAt").value_or(0) : 0, latest);
  const Json messages = getMessages();
  std::int64_t turns = 0;
  std::optional<std::string> finalMessage;
  for (const auto& m : messages) {
    if (m["role"] != "assistant") continue;
    ++turns;
    if (auto text = messageText(m); text && !trimText(*text).empty()) finalMessage = *text;
  }
  const std::string modelId = modelIdFor(env(), config);
  Json submissions = Json::array();
  for (const auto& s : listSubmissions({}, STATE_SUBMISSIONS)) submissions.push_back(s.toJson());
  return {{"config", config ? *config : Json(nullptr)},
          {"status", status},
          {"turns", turns},
          {"error", latest && latest->error ? Json(*latest->error) : Json(nullptr)},
          {"finalMessage", status == "done" && finalMessage ? Json(*finalMessage) : Json(nullptr)},
          {"model", config ? "workers-ai:" + modelId : std::string()},
          {"modelId", modelId},
          {"billing", modelBillingKind(modelId)},
          {"messages", messages},
          {"submissions", submissions}};
}

// Admission turns terminal first so no new submission or turn is admitted during the loop. Each
// cancelled submission leaves the pending and running set, so the loop ends when a batch comes
// back empty.
Task<void> TavrineThinkAgent::cancelTavrineSession(std::string reason) {
  if (reason.empty()) reason = "cancelled";
  setAdmission("terminal");
  while (true) {
    auto open = listSubmissions({SUBMISSION_PENDING, SUBMISSION_RUNNING}, LIST_BATCH);
    if (open.empty()) break;
    for (const auto& s : open) cancelSubmission(s.id, reason);
  }
  // The stored time lets thinkSessionStatus report "cancelled" until something newer arrives.
  state().kv().put(CANCELLED_AT_KEY, now());
  if (getConfig()) co_await markAdmissionTerminal("cancelled");
}

// Answers a workspace id only in workspace mode with a non-empty id, otherwise null.
Json TavrineThinkAgent::workspaceIdForCleanup() {
  auto config = getConfig();
  if (!config || str(*config, "mode") != "workspace") return nullptr;
  auto id = jsonString(*config, "workspaceId");
  return id && !id->empty() ? Json(*id) : Json(nullptr);
}

// ---------------------------------------------------------------- deletion

Task<Json> TavrineThinkAgent::destroyTavrineSessionIfTerminal() {
  // A deletion already under way is joined. An already deleted or unconfigured session answers
  // found false, and a session whose status still counts as active is refused with that status.
  const Lifecycle lc = lifecycle();
  if (lc.phase == "deleting") {
    co_await runDeletion();
    co_return Json{{"ok", true}, {"found", true}};
  }
  if (lc.phase == "deleted" || !getConfig()) co_return Json{{"ok", true}, {"found", false}};
  const std::string status = getTavrineState()["status"];
  if (isActiveSessionStatus(status)) co_return Json{{"ok", false}, {"status", status}};
  co_await runDeletion();
  co_return Json{{"ok", true}, {"found", true}};
}

// Concurrent callers wait on the running deletion's Settled and return without its error, even if
// that deletion failed.
Task<void> TavrineThinkAgent::runDeletion() {
  if (auto running = deletion_) {
    co_await running->wait();
    co_return;
  }
  auto mine = std::make_shared<Settled>();
  deletion_ = mine;
  std::exception_ptr failure;
  try {
    co_await deleteSession();
  } catch (...) {
    failure = std::current_exception();
  }
  // deletion_ is cleared before resolving, so a waiter that calls runDeletion again starts a new
  // run instead of joining a finished one.
  deletion_.reset();
  mine->resolve();
  if (failure) std::rethrow_exception(failure);
}

// From active, the generation is bumped and the phase set to deleting. A deletion resumed in the
// deleting phase keeps its generation. For example, generation 3 active becomes 4 deleting, and
// in-flight records tagged 3 are waited for.
Task<void> TavrineThinkAgent::deleteSession() {
  const Lifecycle lc = lifecycle();
  if (lc.phase == "deleted") co_return;
  std::int64_t generation = lc.generation;
  auto& sql = state().sql();
  if (lc.phase == "active") {
    generation = lc.generation + 1;
    sql.run("UPDATE tavrine_session_lifecycle SET generation = ?, phase = 'deleting' WHERE singleton = 1", generation);
  }
  // Submissions still being accepted from before the deletion settle first,
  // so none adds messages after the wipe.
  while (true) {
    std::shared_ptr<Settled> pending;
    for (const auto& f : inFlight_)
      if (f.generation < generation) pending = f.settled;
    if (!pending) break;
    co_await pending->wait();
  }
  while (true) {
    auto open = listSubmissions({SUBMISSION_PENDING, SUBMISSION_RUNNING}, LIST_BATCH);
    if (open.empty()) break;
    for (const auto& s : open) cancelSubmission(s.id, "deleted");
  }
  // Messages are cleared only after the open submissions are cancelled, and submissions are then
  // deleted in batches until none remain.
  clearMessages();
  while (deleteSubmissions(LIST_BATCH) > 0) {
  }
  // Goes through this class's configure, so the session id is also released and the admission made
  // terminal.
  co_await configure(nullptr);
  state().kv().remove(CANCELLED_AT_KEY);
  // The row becomes deleted only if it still holds this generation in the deleting phase.
  sql.run(
      "UPDATE tavrine_session_lifecycle SET phase = 'deleted' WHERE singleton = 1 AND generation = ? AND phase = "
      "'deleting'",
      generation);
}

// ---------------------------------------------------------------- entry points

Task<Json> TavrineThinkAgent::call(const std::string& method, const Json& a) {
  // Non-object arguments are treated as an empty object; an unknown method name throws.
  const Json args = a.is_object() ? a : Json::object();
  if (method == "getTavrineState") co_return getTavrineState();
  if (method == "cancelTavrineSession") {
    co_await cancelTavrineSession(jsonString(args, "reason").value_or("cancelled"));
    co_return Json{{"ok", true}};
  }
  if (method == "destroyTavrineSessionIfTerminal") co_return co_await destroyTavrineSessionIfTerminal();
  if (method == "workspaceIdForCleanup") co_return workspaceIdForCleanup();
  if (method == "configure") {
    co_await configure(args.value("config", Json()));
    co_return Json{{"ok", true}};
  }
  if (method == "submitMessages")
    co_return co_await submitMessages(args.value("messages", Json()), args.value("options", Json::object()));
  throw Error("unknown method " + method);
}

namespace {

// "/agents/<class>/<name>/<rest>" -> "/<rest>" ("" for the agent itself).
std::string agentSubpath(const std::string& path) {
  // Skips to the third slash after the leading one. For example,
  // "/agents/tavrine-think-agent/abc/config" gives "/config", and "/agents/x/abc" gives "".
  std::size_t at = 0;
  for (int slash = 0; slash < 3 && at != std::string::npos; ++slash) at = path.find('/', at + 1);
  return at == std::string::npos ? std::string() : path.substr(at);
}

// An absent parameter yields an empty list, which matches every status. Items are trimmed and
// empty ones dropped, so "pending, running,," gives [pending, running].
std::vector<std::string> statusFilter(const std::optional<std::string>& raw) {
  std::vector<std::string> out;
  if (!raw) return out;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view item = trimAscii(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// Only the exact ACTIVE_LIMIT text gets 429 with a 30-second retry-after; every other error,
// including unexpected ones, becomes 409.
Response refusalResponse(const std::string& message) {
  if (message == ACTIVE_LIMIT) {
    Response res = jsonError(429, message);
    res.headers.set("retry-after", "30");
    return res;
  }
  return jsonError(409, message);
}

}  // namespace

// The agent's own routes under /agents/tavrine-think-agent/<id>:
//   GET ""  state             DELETE ""  delete when ended
//   GET/POST/DELETE /config   POST /submit {messages, submissionId?, idempotencyKey?}
//   GET /submissions?status=a,b&limit=n
//   POST /submissions/<id>/cancel {reason?}   DELETE /submissions/<id>
//   GET/DELETE /messages      POST /cancel {reason?}
Task<Response> TavrineThinkAgent::fetch(Request& request) {
  // A path or method that matches no branch leaves answer empty and gets 404. A refused body is
  // returned as is, and thrown errors are logged and mapped by refusalResponse.
  const std::string sub = agentSubpath(request.path());
  const std::string& method = request.method;
  std::optional<Response> answer;
  std::exception_ptr failure;
  try {
    if (sub.empty() || sub == "/") {
      if (method == "GET") answer = Response::json(200, getTavrineState());
      if (method == "DELETE") {
        // A session that has not ended gets 409 naming its current status.
        Json result = co_await destroyTavrineSessionIfTerminal();
        answer = jsonBool(result, "ok").value_or(false)
                     ? Response::json(200, result)
                     : jsonError(409, "session is " + str(result, "status") + "; cancel it before deleting");
      }
    } else if (sub == "/config") {
      if (method == "GET") answer = Response::json(200, {{"config", getConfig().value_or(Json(nullptr))}});
      if (method == "POST") {
        auto body = co_await jsonBody(request, MAX_AGENT_JSON_BYTES);  // a prompt may be long
        if (!body) co_return std::move(*body.refusal);
        co_await configure(body.value);
        answer = Response::json(200, {{"ok", true}});
      }
      if (method == "DELETE") {
        co_await configure(nullptr);
        answer = Response::json(200, {{"ok", true}});
      }
    } else if (sub == "/submit" && method == "POST") {
      auto body = co_await jsonBody(request, MAX_AGENT_JSON_BYTES);
      if (!body) co_return std::move(*body.refusal);
      // Only string submissionId and idempotencyKey are copied from the body; accepted submissions
      // answer 202.
      Json options = Json::object();
      for (const char* key : {"submissionId", "idempotencyKey"})
        if (auto v = jsonString(body.value, key)) options[key] = *v;
      answer = Response::json(202, co_await submitMessages(body.value.value("messages", Json()), options));
    } else if (sub == "/submissions" && method == "GET") {
      // The limit defaults to 20 and is clamped to 1–500, and the cast drops any fraction. For
      // example, limit=1000 gives 500 and limit=2.7 gives 2.
      const double limit = std::clamp(finiteOr(request.queryParam("limit"), 20), 1.0, 500.0);
      Json list = Json::array();
      for (const auto& s : listSubmissions(statusFilter(request.queryParam("status")), static_cast<int>(limit)))
        list.push_back(s.toJson());
      answer = Response::json(200, {{"submissions", list}});
    } else if (sub.starts_with("/submissions/")) {
      // What follows the prefix is the submission id once a trailing "/cancel" is removed; other
      // method and suffix combinations fall through to 404.
      std::string rest = sub.substr(std::string_view("/submissions/").size());
      const bool cancelling = rest.ends_with("/cancel");
      if (cancelling) rest.resize(rest.size() - std::string_view("/cancel").size());
      if (cancelling && method == "POST") {
        auto body = co_await jsonBody(request, MAX_SMALL_JSON_BYTES);
        if (!body) co_return std::move(*body.refusal);
        answer = Response::json(
            200, {{"cancelled", cancelSubmission(rest, jsonString(body.value, "reason").value_or("cancelled"))}});
      } else if (!cancelling && method == "DELETE") {
        answer = Response::json(200, {{"deleted", deleteSubmission(rest)}});
      }
    } else if (sub == "/messages") {
      if (method == "GET") answer = Response::json(200, {{"messages", getMessages()}});
      if (method == "DELETE") {
        clearMessages();
        answer = Response::json(200, {{"ok", true}});
      }
    } else if (sub == "/cancel" && method == "POST") {
      auto body = co_await jsonBody(request, MAX_SMALL_JSON_BYTES);
      if (!body) co_return std::move(*body.refusal);
      co_await cancelTavrineSession(jsonString(body.value, "reason").value_or("cancelled"));
      answer = Response::json(200, {{"ok", true}});
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    logJson({{"event", "think_request_refused"}, {"path", sub}, {"error", errorText(failure)}});
    co_return refusalResponse(errorText(failure));
  }
  if (!answer) co_return jsonError(404, "not found");
  co_return std::move(*answer);
}

}  // namespace tavrine::runner
