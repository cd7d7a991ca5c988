// The session routes: create, list, read, changes, approval, resume, cancel,
// rename/pin and delete. A session lives in its own session object; ids the
// session object does not know may belong to the think runtime, which the
// read, cancel and delete routes ask next. These handlers validate, hold the
// idempotency record and the admission reservation, and map the objects'
// refusal messages to statuses.
#include <algorithm>
#include <cmath>
#include <set>

#include "agent-core/types.h"
#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"
#include "contracts/schemas.h"
#include "runner/bodies.h"
#include "runner/error-envelope.h"
#include "runner/idempotency.h"
#include "runner/ids.h"
#include "runner/registry.h"
#include "runner/routes/routes.h"
#include "runner/stubs.h"
#include "runner/tools/github.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

using RouteResult = Task<std::optional<Response>>;

constexpr const char* WORKSPACE_NOT_FOUND_ERROR = "workspace not found";
constexpr const char* ACTIVE_LIMIT_ERROR = "active session limit reached";
// Each file's patch in the changes report is cut to this many UTF-16 units by cutUtf16; files
// without a string patch carry no patch field.
constexpr std::size_t MAX_CHANGES_PATCH_CHARS = 65536;

// Throws an Error naming the binding when the environment has no namespace under it, so each
// caller fails with an exception instead of holding a null namespace.
DurableObjectNamespace& objects(Env& env, const char* binding) {
  auto* ns = env.durableObjects(binding);
  if (!ns) throw Error(std::string(binding) + " binding is not configured");
  return *ns;
}

// Session objects are addressed by the session id itself; `thinkCall` below uses the same id,
// which is why one id can be tried against both runtimes.
Task<Json> sessionCall(Env& env, const std::string& id, const char* method, Json args = Json::object()) {
  co_return co_await objects(env, "SESSION").call(id, method, args);
}

Task<Json> thinkCall(Env& env, const std::string& id, const char* method, Json args = Json::object()) {
  co_return co_await objects(env, "TavrineThinkAgent").call(id, method, args);
}

// Every registry call goes to the single registry object named "main".
Task<Json> registryCall(Env& env, const char* method, Json args) {
  co_return co_await objects(env, "REGISTRY").call("main", method, args);
}

// The test used throughout to decide whether a runtime actually holds a session: a reply without
// an object `config` is treated as "not this runtime".
bool hasConfig(const Json& state) { return state.is_object() && state.value("config", Json()).is_object(); }

// Trimmed, so an unset secret and a whitespace-only one both read as empty.
std::string secret(const Env& env, const char* name) { return std::string(trimAscii(env.var(name).value_or(""))); }

Json ok() { return {{"ok", true}}; }

// The validated body, or the 400 with the validator's text.
struct Validated {
  Json value;
  std::optional<Response> refusal;
};
// On failure `value` stays null and `refusal` holds the 400 with the validator's text; on success
// the validator's body is moved out and `refusal` is empty.
Validated validated(const Schema& schema, const Json& body) {
  ValidationResult result = validateBody(schema, body);
  if (!result.ok) return {Json(), jsonError(400, result.error)};
  return {std::move(result.body), std::nullopt};
}

// The two checks a "byok" provider needs; nullopt when they pass (or the
// provider is Workers AI).
std::optional<Response> byokRefusal(const Env& env, const std::string& provider, const std::string& model) {
  // Only the exact provider "byok" is checked; every other value passes with no checks.
  if (provider != "byok") return std::nullopt;
  if (secret(env, "BYOK_BASE_URL").empty() || secret(env, "BYOK_API_KEY").empty())
    return jsonError(400, "BYOK selected but BYOK_BASE_URL/BYOK_API_KEY secrets are not set");
  // A model sent with the request stands in for BYOK_MODEL; only both being empty is refused.
  if (model.empty() && secret(env, "BYOK_MODEL").empty())
    return jsonError(400, "BYOK selected but no model configured (set BYOK_MODEL or send model)");
  return std::nullopt;
}

Response limitResponse() {
  Response r = jsonError(429, ACTIVE_LIMIT_ERROR);
  r.headers.set("retry-after", "30");
  return r;
}

// A state-changing call's refusal: "workspace not found" 404, else 409.
Response refusalResponse(const std::string& message) {
  // The match is on the exact text, so only the message equal to WORKSPACE_NOT_FOUND_ERROR gives
  // 404; any other message, including an unknown one, gives 409.
  return jsonError(message == WORKSPACE_NOT_FOUND_ERROR ? 404 : 409, message);
}

// "owner/name", each one or more of letters, digits, "_", "." and "-".
bool isRepoName(std::string_view repo) {
  // Only the first slash is skipped; a second slash fails the character check, so "a/b" passes
  // while "/b", "a/", "ab" and "a/b/c" are rejected.
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  for (std::size_t i = 0; i < repo.size(); ++i) {
    const char c = repo[i];
    if (i == slash) continue;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Registers the id as a "session" resource in owner usage; `untrackSession` unregisters it, and
// the read, cancel and delete routes use the pair to keep tracking in step with the session's
// status.
Task<void> trackSession(Env& env, const std::string& id) {
  co_await ownerUsageCall(env, "trackResource", {{"kind", "session"}, {"id", id}});
}

Task<void> untrackSession(Env& env, const std::string& id) {
  co_await ownerUsageCall(env, "unregisterResource", {{"kind", "session"}, {"id", id}});
}

// ---------------------------------------------------------------- create

RouteResult createSession(RouteContext& ctx) {
  Env& env = ctx.env;
  auto body = co_await jsonBody(ctx, MAX_AGENT_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto checked = validated(CreateSessionRequestSchema, body.value);
  if (checked.refusal) co_return std::move(*checked.refusal);
  const Json& req = checked.value;

  const std::string repo(trimText(jsonString(req, "repo").value_or("")));
  const bool workspaceMode = jsonString(req, "mode") == "workspace";
  const std::string prompt(trimText(jsonString(req, "prompt").value_or("")));
  // The prompt is trimmed first and measured in UTF-16 units, so "  fix  " counts 3 and is refused
  // with 400.
  if (utf16Length(prompt) < 4) co_return jsonError(400, "prompt is too short");

  const std::string workspaceId = jsonString(req, "workspaceId").value_or("");
  // Any mode other than "workspace" is a GitHub session: it needs a valid repo and GITHUB_TOKEN,
  // and the workspace id is not looked at.
  if (!workspaceMode) {
    if (!isRepoName(repo)) co_return jsonError(400, "repo must be \"owner/name\"");
    if (secret(env, "GITHUB_TOKEN").empty())
      co_return jsonError(400, "GITHUB_TOKEN is not configured. Run: wrangler secret put GITHUB_TOKEN");
  } else {
    if (!isWorkspaceId(workspaceId)) co_return jsonError(400, "workspaceId must be a Tavrine workspace id");
    auto& workspaces = objects(env, "WORKSPACE");
    // Only an exact boolean `true` counts as existing; a missing, false or non-boolean reply
    // answers 404.
    Json exists = co_await workspaces.call(workspaceId, "exists", Json::object());
    if (!exists.is_boolean() || !exists.get<bool>()) co_return jsonError(404, WORKSPACE_NOT_FOUND_ERROR);
    co_await workspaces.call(workspaceId, "backfillUsage", Json::object());
    // A still-active session that holds no lease on the workspace makes it busy, so the create is
    // refused with 409.
    if (co_await legacyActiveSessionForWorkspace(env, workspaceId)) co_return jsonError(409, "workspace is busy");
  }

  // Any provider value other than "byok", including a missing one, becomes "workers-ai".
  const std::string provider = jsonString(req, "provider") == "byok" ? "byok" : "workers-ai";
  const std::string model(trimText(jsonString(req, "model").value_or("")));
  if (auto refusal = byokRefusal(env, provider, model)) co_return std::move(*refusal);

  // The idempotency record is taken only after every validation, so requests refused above never
  // hold one; the states handled below are conflict, complete (stored reply replayed), pending
  // (another attempt in flight), and otherwise this attempt owns the record and its `resourceId`.
  auto op = co_await beginApiOperation(env, ctx.request, "create-session", body.value, std::nullopt, true);
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  // While another attempt is in flight, the waiter counts it done only once the session object
  // holds a configuration; it then re-tracks an active session, writes the registry entry and
  // answers 201 with the same id.
  if (op.state == "pending")
    co_return co_await waitForApiOperation(
        env, op, [&env](const std::string& id) -> Task<std::optional<std::pair<int, Json>>> {
          Json state = co_await sessionCall(env, id, "getState", {{"since", 0}});
          if (!hasConfig(state)) co_return std::nullopt;
          if (isActiveSessionStatus(jsonString(state, "status").value_or(""))) co_await trackSession(env, id);
          co_await registryCall(env, "upsert", sessionRegistryReport(id, state, nowMs()));
          co_return std::make_pair(201, Json{{"id", id}});
        });

  // The id comes from the idempotency record, so a retry with the same key reaches the same
  // session object.
  const std::string id = op.resourceId;
  Json config{{"id", id},
              {"mode", workspaceMode ? "workspace" : "github"},
              {"prompt", prompt},
              {"provider", provider},
              {"createdAt", nowMs()}};
  // A workspace session stores its workspace id and display name and a GitHub session stores its
  // repo, never both.
  if (workspaceMode) {
    config["workspaceId"] = workspaceId;
    config["workspaceName"] = sessionWorkspaceName(req.value("workspaceName", Json()));
  } else {
    config["repo"] = repo;
  }
  if (!model.empty()) config["model"] = model;
  // Only the three known reasoning levels are kept; any other value is dropped without an error.
  if (auto reasoning = jsonString(req, "reasoning"); reasoning == "low" || reasoning == "medium" || reasoning == "high")
    config["reasoning"] = *reasoning;
  if (std::string gateway(trimText(jsonString(req, "gatewayId").value_or(""))); !gateway.empty())
    config["gatewayId"] = gateway;
  // A null result means nothing usable was sent, so the key is left out of the configuration; the
  // seed transcript below follows the same rule.
  if (Json aliases = gatewayProviderAliasesFromRequest(req.value("gatewayProviderAliases", Json())); !aliases.is_null())
    config["gatewayProviderAliases"] = std::move(aliases);
  if (Json seed = normalizeInitialMessages(req.value("messages", Json())); !seed.is_null())
    config["initialMessages"] = std::move(seed);
  if (jsonString(req, "interaction") == "plan") config["interaction"] = "plan";
  if (jsonString(req, "approvalPolicy") == "supervised") config["approvalPolicy"] = "supervised";

  // Owner resources are reconciled before the reservation is requested, so the reservation is made
  // against the reconciled set.
  co_await reconcileOwnerResources(env);
  Json reservation = co_await ownerUsageCall(
      env, "reserveResource", {{"kind", "session"}, {"id", id}, {"limit", usageLimitsFromEnv(env).activeSessions}});
  // A refused reservation aborts the idempotency record, so the same key can be used again, and
  // answers with the limit response built from the reservation reply.
  if (!jsonBool(reservation, "ok").value_or(false)) {
    co_await abortApiOperation(env, op);
    co_return resourceLimitResponse(reservation);
  }
  // The token may be absent; then both `release` and `confirm` do nothing.
  const auto token = jsonString(reservation, "token");
  auto release = [&]() -> Task<void> {
    if (token)
      co_await ownerUsageCall(env, "releaseResourceReservation", {{"kind", "session"}, {"id", id}, {"token", *token}});
  };
  // Confirmation turns the reservation into a held resource; a reply other than boolean true
  // throws, which sends control to the recovery path below.
  auto confirm = [&]() -> Task<void> {
    if (!token) co_return;
    Json confirmed =
        co_await ownerUsageCall(env, "confirmResource", {{"kind", "session"}, {"id", id}, {"token", *token}});
    if (!confirmed.is_boolean() || !confirmed.get<bool>()) throw Error("session admission reservation expired");
  };
  const Json created{{"id", id}};
  std::exception_ptr failure;
  try {
    // A start that replies `ok: false` is a refusal: the reservation is released and the record
    // aborted before the message is mapped, e.g. "workspace not found" to 404 and anything else to
    // 409.
    Json started = co_await sessionCall(env, id, "start", config);
    if (!jsonBool(started, "ok").value_or(false)) {
      const std::string error = jsonString(started, "error").value_or("session start failed");
      co_await release();
      co_await abortApiOperation(env, op);
      co_return refusalResponse(error);
    }
    // Confirmation and completion come only after a successful start; completing stores the 201 so
    // that retries with the same key replay it.
    co_await confirm();
    co_await completeApiOperation(env, op, 201, created);
    co_return Response::json(201, created);
  } catch (...) {
    // The exception is captured and handled after the block because co_await cannot appear inside
    // a catch handler.
    failure = std::current_exception();
  }
  // The start or the confirmation failed: a session object that holds the
  // configuration runs anyway, so the answer is still 201.
  Json state = co_await sessionCall(env, id, "getState", {{"since", 0}});
  // If the confirmation fails again here, the original failure is rethrown, not the confirmation's
  // error.
  if (hasConfig(state)) {
    bool confirmed = true;
    try {
      co_await confirm();
    } catch (...) {
      confirmed = false;
    }
    if (!confirmed) std::rethrow_exception(failure);
    co_await completeApiOperation(env, op, 201, created);
    co_return Response::json(201, created);
  }
  // No session object holds the configuration, so the reservation is given back and the record
  // aborted before the original failure is rethrown, letting the same key retry.
  co_await release();
  co_await abortApiOperation(env, op);
  std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- list, read

RouteResult listSessions(RouteContext& ctx) {
  // A missing, non-numeric or non-finite offset or limit falls back to 0 and 200.
  const double rawOffset = finiteOr(ctx.request.queryParam("offset"), 0);
  const double rawLimit = finiteOr(ctx.request.queryParam("limit"), 200);
  // Values are floored and then bounded: offset -3.7 becomes 0, limit 1000 becomes 500, and limit
  // 0.2 floors to 0 and becomes 1.
  const auto offset = static_cast<std::int64_t>(std::max(0.0, std::floor(rawOffset)));
  const auto limit = static_cast<std::int64_t>(std::clamp(std::floor(rawLimit), 1.0, 500.0));
  Json page = co_await registryCall(ctx.env, "list", {{"offset", offset}, {"limit", limit}});
  Json sessions = page.value("sessions", Json::array());
  const std::int64_t total = jsonInt(page, "total").value_or(0);
  // E.g. offset 200 with 150 sessions returned and a total of 400 gives 350 < 400, so hasMore is
  // true.
  const bool hasMore = offset + static_cast<std::int64_t>(sessions.size()) < total;
  co_return Response::json(200, {{"sessions", std::move(sessions)}, {"total", total}, {"hasMore", hasMore}});
}

RouteResult readSession(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  Env& env = ctx.env;
  // Floored and kept at 0 or above, so since "2.9" asks for messages after 2.
  const double since = std::max(0.0, std::floor(finiteOr(ctx.request.queryParam("since"), 0)));
  Json state = co_await sessionCall(env, stub.id, "getState", {{"since", static_cast<std::int64_t>(since)}});
  // Reading also syncs usage tracking with the status (active tracked, otherwise untracked) and
  // asks the object to revive a stalled run; the reply is the state read before that revive call.
  if (hasConfig(state)) {
    if (isActiveSessionStatus(jsonString(state, "status").value_or("")))
      co_await trackSession(env, stub.id);
    else
      co_await untrackSession(env, stub.id);
    co_await sessionCall(env, stub.id, "reviveIfStalled");
    co_return Response::json(200, state);
  }
  // An id the session object does not hold is tried on the think runtime; neither holding it gives
  // 404.
  Json think = co_await thinkCall(env, stub.id, "getTavrineState");
  if (!hasConfig(think)) co_return jsonError(404, "not found");
  // A failed registry write is only logged, so the read still answers 200.
  try {
    co_await registryCall(env, "upsert", thinkRegistryReport(stub.id, think, nowMs()));
  } catch (...) {
    logJson({{"event", "think_registry_report_failed"}, {"error", errorText(std::current_exception())}}, true);
  }
  co_return Response::json(200, thinkSessionState(think));
}

// ---------------------------------------------------------------- changes

RouteResult sessionChanges(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  Env& env = ctx.env;
  Json state = co_await sessionCall(env, stub.id, "getState", {{"since", 0}});
  // Only session-object sessions have changes here; think-runtime ids answer 404.
  if (!hasConfig(state)) co_return jsonError(404, "not found");
  const Json& config = state["config"];
  // Workspace sessions report their workspace ids and make no GitHub call.
  if (jsonString(config, "mode") == "workspace")
    co_return Response::json(200, {{"mode", "workspace"},
                                   {"workspaceId", config.value("workspaceId", Json())},
                                   {"workspaceName", config.value("workspaceName", Json())}});

  const std::string token = secret(env, "GITHUB_TOKEN");
  if (token.empty()) co_return jsonError(400, "GITHUB_TOKEN is not configured");
  const std::string repo = jsonString(config, "repo").value_or("");
  GitHubClient github(env.http(), token, repo);
  std::string base;
  try {
    // A failure to read the default branch answers 502 with the exception's message.
    base = co_await github.defaultBranch();
  } catch (const std::exception& e) {
    co_return jsonError(502, e.what());
  }
  const std::string branch = workBranchName(stub.id);
  HttpResponse compare = co_await github.request(
      "GET", "/repos/" + repo + "/compare/" + encodeUriComponent(base) + "..." + encodeUriComponent(branch));
  const std::string text = co_await compare.text();
  // GitHub's 404 means the work branch does not exist yet, which is reported as a 200 record with
  // a null comparison and the "not created yet" reason.
  if (compare.status == 404) co_return Response::json(200, githubChangesRecord(repo, branch, base, Json(), Json()));
  if (!compare.ok())
    co_return jsonError(
        502, "GitHub compare failed (" + std::to_string(compare.status) + "): " + std::string(cutUtf16(text, 300)));
  // An unparseable body becomes an empty object: no commits, no files and no reason.
  Json comparison = parseJson(text).value_or(Json::object());
  Json prUrl;
  try {
    // The owner is the text before the first slash, giving a head filter of "owner:branch"; the
    // first pull request of any state supplies prUrl.
    const std::string owner = repo.substr(0, repo.find('/'));
    Json pulls = co_await github.json(
        "GET", "/repos/" + repo + "/pulls?head=" + encodeUriComponent(owner + ":" + branch) + "&state=all&per_page=1");
    // Any failure of the pull request lookup is swallowed, leaving prUrl null so the record omits
    // it.
    if (pulls.is_array() && !pulls.empty())
      if (auto url = jsonString(pulls[0], "html_url")) prUrl = *url;
  } catch (...) {
  }
  co_return Response::json(200, githubChangesRecord(repo, branch, base, comparison, prUrl));
}

// ---------------------------------------------------------------- approval, resume

RouteResult resolveApproval(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto checked = validated(ApprovalRequestSchema, body.value);
  if (checked.refusal) co_return std::move(*checked.refusal);
  // The decision is forwarded as given (empty when absent) and the tool call id trimmed.
  Json args{{"decision", checked.value.value("decision", "")},
            {"toolCallId", std::string(trimText(jsonString(checked.value, "toolCallId").value_or("")))}};
  try {
    co_await sessionCall(ctx.env, stub.id, "resolveApproval", args);
  } catch (const std::exception& e) {
    // Errors thrown by the session object are mapped by their message text, as in refusalResponse.
    co_return refusalResponse(e.what());
  }
  co_return Response::json(200, ok());
}

RouteResult resumeSession(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  Env& env = ctx.env;
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto checked = validated(ResumeRequestSchema, body.value);
  if (checked.refusal) co_return std::move(*checked.refusal);
  const auto provider = jsonString(checked.value, "provider");
  const std::string model(trimText(jsonString(checked.value, "model").value_or("")));
  // An absent provider is checked as "", so the BYOK checks are skipped for it.
  if (auto refusal = byokRefusal(env, provider.value_or(""), model)) co_return std::move(*refusal);

  Json state = co_await sessionCall(env, stub.id, "getState", {{"since", 0}});
  // A session known only to the think runtime answers 409 because it cannot be resumed; an id
  // neither runtime knows answers 404.
  if (!hasConfig(state)) {
    Json think = co_await thinkCall(env, stub.id, "getTavrineState");
    if (hasConfig(think)) co_return jsonError(409, "Think runtime resume is not implemented yet");
    co_return jsonError(404, "not found");
  }
  Json args = Json::object();
  // An absent provider and an empty model are left out of the resume arguments.
  if (provider) args["provider"] = *provider;
  if (!model.empty()) args["model"] = model;
  try {
    co_await sessionCall(env, stub.id, "resume", args);
  } catch (const std::exception& e) {
    const std::string message = e.what();
    // The active session limit answers 429 with retry-after 30 instead of 409.
    if (message == ACTIVE_LIMIT_ERROR) co_return limitResponse();
    co_return refusalResponse(message);
  }
  co_return Response::json(200, ok());
}

// ---------------------------------------------------------------- cancel

RouteResult cancelSession(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  Env& env = ctx.env;
  // The id is copied so the pending waiter can capture it by value; the operation name carries the
  // id, so the record is tied to this session.
  const std::string id = stub.id;
  // The body is never read: only the header can carry the key.
  auto op = co_await beginApiOperation(env, ctx.request, "cancel-session:" + id, {{"id", id}}, std::nullopt, false,
                                       Json::object());
  if (op.state == "conflict") co_return idempotencyConflictResponse();
  if (op.state == "complete") co_return std::move(*op.replay);
  // The pending waiter asks only the session object and counts the cancel done once its status
  // reads "cancelled".
  if (op.state == "pending")
    co_return co_await waitForApiOperation(env, op,
                                           [&env, id](const std::string&) -> Task<std::optional<std::pair<int, Json>>> {
                                             Json state = co_await sessionCall(env, id, "getState", {{"since", 0}});
                                             if (jsonString(state, "status") != "cancelled") co_return std::nullopt;
                                             co_return std::make_pair(200, ok());
                                           });

  std::exception_ptr failure;
  try {
    Json state = co_await sessionCall(env, id, "getState", {{"since", 0}});
    if (hasConfig(state)) {
      co_await sessionCall(env, id, "cancel");
    } else {
      Json think = co_await thinkCall(env, id, "getTavrineState");
      // Neither runtime knows the id: the record is aborted so it does not stay pending, and the
      // answer is 404.
      if (!hasConfig(think)) {
        co_await abortApiOperation(env, op);
        co_return jsonError(404, "not found");
      }
      co_await thinkCall(env, id, "cancelTavrineSession", {{"reason", "cancelled"}});
      // The registry entry is written with the status set locally to "cancelled" instead of
      // re-reading the think state, and the session is untracked afterwards.
      think["status"] = "cancelled";
      co_await registryCall(env, "upsert", thinkRegistryReport(id, think, nowMs()));
      co_await untrackSession(env, id);
    }
    co_await completeApiOperation(env, op, 200, ok());
    co_return Response::json(200, ok());
  } catch (...) {
    failure = std::current_exception();
  }
  // Any failure aborts the record so a retry with the same key runs again, then rethrows.
  co_await abortApiOperation(env, op);
  std::rethrow_exception(failure);
}

// ---------------------------------------------------------------- patch, delete

RouteResult patchSession(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  auto body = co_await jsonBody(ctx, MAX_SMALL_JSON_BYTES);
  if (!body) co_return std::move(*body.refusal);
  auto checked = validated(PatchSessionRequestSchema, body.value);
  if (checked.refusal) co_return std::move(*checked.refusal);
  // Title and pinned are each applied only when present; a body with neither still answers 200.
  if (auto title = jsonString(checked.value, "title"))
    co_await registryCall(ctx.env, "rename", {{"id", stub.id}, {"title", *title}});
  if (auto pinned = jsonBool(checked.value, "pinned"))
    co_await registryCall(ctx.env, "setPinned", {{"id", stub.id}, {"pinned", *pinned}});
  co_return Response::json(200, ok());
}

RouteResult deleteSession(RouteContext& ctx) {
  auto stub = sessionStubFromParam(ctx);
  if (stub.refusal) co_return std::move(*stub.refusal);
  Env& env = ctx.env;
  const std::string id = stub.id;
  // The registry summary is read before anything is destroyed, since it is the fallback source of
  // the workspace id.
  Json summary = co_await registryCall(env, "get", {{"id", id}});
  Json state = co_await sessionCall(env, id, "getState", {{"since", 0}});
  std::optional<std::string> workspace;
  // The live configuration's workspace id is preferred when the session object holds a workspace
  // session; otherwise the registry summary's is used.
  if (hasConfig(state) && jsonString(state["config"], "mode") == "workspace")
    workspace = jsonString(state["config"], "workspaceId");
  else
    workspace = jsonString(summary, "workspaceId");

  Json destroyed = co_await sessionCall(env, id, "destroyIfTerminal");
  // `ok` with `found` false means the session object held nothing, so the think runtime is asked;
  // its cleanup workspace id is read before its destroy call and replaces the earlier one only
  // when non-empty.
  if (jsonBool(destroyed, "ok").value_or(false) && !jsonBool(destroyed, "found").value_or(false)) {
    Json thinkWorkspace = co_await thinkCall(env, id, "workspaceIdForCleanup");
    if (thinkWorkspace.is_string() && !thinkWorkspace.get<std::string>().empty())
      workspace = thinkWorkspace.get<std::string>();
    destroyed = co_await thinkCall(env, id, "destroyTavrineSessionIfTerminal");
  }
  // A session that is not terminal is refused with 409 naming its status, "active" when the reply
  // gives none.
  if (!jsonBool(destroyed, "ok").value_or(false))
    co_return jsonError(
        409, "session is " + jsonString(destroyed, "status").value_or("active") + "; cancel it before deleting");

  // Checkpoints are removed only for a valid workspace id; a non-object reply counts as success.
  // On error the registry entry and tracking are left in place, answering 409 for retryable
  // messages and 500 otherwise.
  if (workspace && isWorkspaceId(*workspace)) {
    std::optional<std::string> error;
    try {
      Json removed =
          co_await objects(env, "WORKSPACE").call(*workspace, "deleteSessionCheckpoints", {{"sessionId", id}});
      if (removed.is_object() && !jsonBool(removed, "ok").value_or(true))
        error = jsonString(removed, "error").value_or("checkpoint deletion failed");
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (error) co_return jsonError(isWorkspaceRetryableMessage(*error) ? 409 : 500, *error);
  }
  // Registry removal and untracking run last, only after the session and its checkpoints are gone.
  co_await registryCall(env, "remove", {{"id", id}});
  co_await untrackSession(env, id);
  co_return Response::json(200, ok());
}

}  // namespace

// ---------------------------------------------------------------- computations

std::string sessionWorkspaceName(const Json& value) {
  // A non-string value reads as empty; trimming comes before the 120-unit cut, and an empty
  // result, e.g. from "   ", becomes "Workspace".
  std::string name(trimText(value.is_string() ? value.get_ref<const std::string&>() : std::string()));
  name = std::string(cutUtf16(name, 120));
  return name.empty() ? "Workspace" : name;
}

namespace {

// A value's text as a script's String(value) writes it (objects as
// "[object Object]", arrays joined with ",", null inside arrays as "").
std::string stringForm(const Json& v) {
  // Arrays recurse, so [[1,2],null,"a"] becomes "1,2,,a".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return toJsonText(v);
  if (v.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ",";
      if (!v[i].is_null()) out += stringForm(v[i]);
    }
    return out;
  }
  return "[object Object]";
}

std::optional<std::string> presentString(const Json& object, const char* field) {
  auto it = object.find(field);
  // An absent or null field gives nullopt; any other value gives its string form, e.g. content 5
  // gives "5".
  if (it == object.end() || it->is_null()) return std::nullopt;
  return stringForm(*it);
}

}  // namespace

Json normalizeInitialMessages(const Json& value) {
  // A non-array value gives null.
  if (!value.is_array()) return nullptr;
  std::vector<ChatMessage> messages;
  for (const auto& item : value) {
    // Non-object items and roles other than system, user, assistant and tool are dropped without
    // an error.
    if (!item.is_object()) continue;
    const std::string role = jsonString(item, "role").value_or("");
    if (role != "system" && role != "user" && role != "assistant" && role != "tool") continue;
    ChatMessage message;
    message.role = role;
    message.content = presentString(item, "content");
    const Json calls = item.value("tool_calls", Json());
    if (calls.is_array()) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        const Json& call = calls[i];
        if (!call.is_object()) continue;
        const std::string name = jsonString(call, "name").value_or("");
        // Calls without a name are dropped; a missing id becomes "call_<index>_<name>" with the
        // index in the original array, so a third call named "read" gets "call_2_read".
        if (name.empty()) continue;
        std::string callId = jsonString(call, "id").value_or("");
        if (callId.empty()) callId = "call_" + std::to_string(i) + "_" + name;
        // Arguments default to "{}"; a string is kept as is and any other value is serialized.
        std::string arguments = "{}";
        if (auto it = call.find("arguments"); it != call.end())
          arguments = it->is_string() ? it->get<std::string>() : toJsonText(*it);
        message.tool_calls.push_back(ToolCall{callId, name, arguments, std::nullopt});
      }
    }
    message.tool_call_id = presentString(item, "tool_call_id");
    message.ai_gateway_log_id = presentString(item, "ai_gateway_log_id");
    message.ai_gateway_id = presentString(item, "ai_gateway_id");
    message.name = presentString(item, "name");
    messages.push_back(std::move(message));
  }
  // Cut before the first assistant message whose calls are not all answered
  // by the tool messages right after it.
  std::size_t keep = messages.size();
  // The loop stops at the first cut. E.g. [user, assistant calling a and b, tool answering a]
  // leaves b unanswered, so keep becomes 1 and only the user message remains; only tool messages
  // directly after the assistant message count as answers.
  for (std::size_t i = 0; i < messages.size() && keep == messages.size(); ++i) {
    if (messages[i].role != "assistant" || messages[i].tool_calls.empty()) continue;
    std::set<std::string> answered;
    for (std::size_t j = i + 1; j < messages.size() && messages[j].role == "tool"; ++j)
      if (messages[j].tool_call_id) answered.insert(*messages[j].tool_call_id);
    for (const auto& call : messages[i].tool_calls)
      if (!answered.count(call.id)) keep = i;
  }
  // Zero kept messages, from empty input or a cut at the first message, give null.
  if (keep == 0) return nullptr;
  Json out = Json::array();
  for (std::size_t i = 0; i < keep; ++i) out.push_back(toJson(messages[i]));
  return out;
}

Json sessionRegistryReport(const std::string& id, const Json& state, std::int64_t now) {
  // A missing configuration reads as an empty object, which reports mode "github".
  const Json config = state.value("config", Json::object());
  const bool workspace = jsonString(config, "mode") == "workspace";
  // In workspace mode the `repo` field carries the workspace name; the status defaults to "queued"
  // and createdAt falls back to `now`.
  Json report{{"id", id},
              {"repo", jsonString(config, workspace ? "workspaceName" : "repo").value_or("")},
              {"prompt", jsonString(config, "prompt").value_or("")},
              {"status", jsonString(state, "status").value_or("queued")},
              {"createdAt", config.value("createdAt", Json(now))},
              {"updatedAt", now},
              {"mode", workspace ? "workspace" : "github"},
              {"modelId", state.value("modelId", Json())},
              {"billing", state.value("billing", Json())},
              {"turns", state.value("turns", Json(0))},
              {"lastError", state.value("error", Json())},
              {"pinned", false}};
  if (workspace) {
    report["workspaceId"] = config.value("workspaceId", Json());
    report["workspaceName"] = config.value("workspaceName", Json());
  }
  return report;
}

Json thinkRegistryReport(const std::string& id, const Json& state, std::int64_t now) {
  const Json config = state.value("config", Json::object());
  const bool workspace = jsonString(config, "mode") == "workspace";
  std::string repo = jsonString(config, workspace ? "workspaceName" : "repo").value_or("");
  // Unlike the session report, an empty workspace name becomes "Workspace", mode is copied as
  // stored (null when absent), the workspace fields are always present, and turns appear only when
  // numeric.
  if (workspace && repo.empty()) repo = "Workspace";
  Json report{{"id", id},
              {"repo", repo},
              {"prompt", jsonString(config, "prompt").value_or("")},
              {"status", jsonString(state, "status").value_or("queued")},
              {"createdAt", config.value("createdAt", Json(now))},
              {"updatedAt", now},
              {"mode", config.value("mode", Json())},
              {"workspaceId", config.value("workspaceId", Json())},
              {"workspaceName", config.value("workspaceName", Json())},
              {"modelId", state.value("modelId", Json())},
              {"billing", state.value("billing", Json())},
              {"lastError", state.value("error", Json())},
              {"pinned", false}};
  if (state.contains("turns") && state["turns"].is_number()) report["turns"] = state["turns"];
  return report;
}

Json thinkSessionState(const Json& state) {
  // The state is copied and its pending approval removed; a non-object state starts from an empty
  // object.
  Json out = state.is_object() ? state : Json::object();
  out.erase("pendingApproval");
  Json messages = Json::array();
  for (const auto& m : state.value("messages", Json::array())) {
    if (!m.is_object()) continue;
    const std::string role = jsonString(m, "role").value_or("");
    // Tool messages and unknown roles are dropped.
    if (role != "system" && role != "user" && role != "assistant") continue;
    std::optional<std::string> content;
    // Only "text" parts with a string text count; they are joined without a separator, so "a" and
    // "b" give "ab", and a message with none gets null content.
    for (const auto& part : m.value("parts", Json::array())) {
      if (jsonString(part, "type") != "text") continue;
      auto text = jsonString(part, "text");
      if (!text) continue;
      content = content.value_or("") + *text;
    }
    messages.push_back({{"role", role}, {"content", content ? Json(*content) : Json(nullptr)}});
  }
  out["messages"] = std::move(messages);
  // Fixed values: the whole transcript is returned at once, whatever `since` was asked for.
  out["lastSeq"] = 0;
  out["hasMoreMessages"] = false;
  out["runtime"] = "think";
  return out;
}

Json githubChangesRecord(const std::string& repo, const std::string& branch, const std::string& baseBranch,
                         const Json& comparison, const Json& prUrl) {
  Json out{{"mode", "github"}, {"repo", repo}, {"branch", branch}, {"baseBranch", baseBranch}};
  if (!prUrl.is_null()) out["prUrl"] = prUrl;
  Json commits = Json::array(), files = Json::array();
  // A non-object comparison means the branch is missing: the reason is set and commits and files
  // stay empty.
  if (!comparison.is_object()) {
    out["reason"] = "The work branch has not been created yet \xE2\x80\x94 nothing committed so far.";
  } else {
    for (const auto& c : comparison.value("commits", Json::array())) {
      if (!c.is_object()) continue;
      commits.push_back({{"sha", c.value("sha", Json(""))},
                         {"message", jsonString(c.value("commit", Json::object()), "message").value_or("")},
                         {"url", c.value("html_url", Json(""))}});
    }
    for (const auto& f : comparison.value("files", Json::array())) {
      if (!f.is_object()) continue;
      // Missing fields default to "" and 0.
      Json file{{"path", f.value("filename", Json(""))},
                {"status", f.value("status", Json(""))},
                {"additions", f.value("additions", Json(0))},
                {"deletions", f.value("deletions", Json(0))}};
      if (auto patch = jsonString(f, "patch")) file["patch"] = std::string(cutUtf16(*patch, MAX_CHANGES_PATCH_CHARS));
      files.push_back(std::move(file));
    }
  }
  out["commits"] = std::move(commits);
  out["files"] = std::move(files);
  return out;
}

void registerSessionRoutes(Router& router) {
  router.post("/api/sessions", createSession);
  router.get("/api/sessions", listSessions);
  router.get("/api/sessions/:id/changes", sessionChanges);
  router.post("/api/sessions/:id/approval", resolveApproval);
  router.post("/api/sessions/:id/resume", resumeSession);
  router.post("/api/sessions/:id/cancel", cancelSession);
  router.get("/api/sessions/:id", readSession);
  router.patch("/api/sessions/:id", patchSession);
  router.del("/api/sessions/:id", deleteSession);
}

}  // namespace tavrine::runner
