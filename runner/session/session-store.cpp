/*
 * Keeps one session's durable state in the object's SQL storage. There is a singleton
 * session_state row holding the config, the meta JSON and the prepared step id and kind. An
 * append-only messages table is ordered by seq and unique per (step_id, step_ordinal). A tool_runs
 * table holds leased tool executions. Every row write also mirrors config and meta into the KV
 * keys "config" and "meta". migrate() runs before most entry points and rebuilds a missing row
 * from those mirrors plus the stored transcript. A step is prepared, run by the caller, then
 * committed or recorded as an error, each inside its own transaction.
 */
#include "runner/session/session-store.h"

#include <algorithm>

#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"

namespace tavrine::runner {

namespace {

std::int64_t intOf(const Json& row, const char* column, std::int64_t fallback = 0) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_number()) return fallback;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

std::optional<std::string> optStr(const Json& row, const char* column) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void putOptional(Json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

// Reads the table's column list so the schema can be extended in place.
bool hasColumn(SqlStorage& sql, const std::string& table, const std::string& column) {
  for (const auto& row : sql.run("PRAGMA table_info(" + table + ")").rows)
    if (optStr(row, "name") == column) return true;
  return false;
}

std::string sessionIdOf(const Json& config) { return jsonString(config, "id").value_or(""); }

std::string alreadyStarted(const Json& config) { return "Session " + sessionIdOf(config) + " already started"; }

// The configured seed transcript; empty when there is none.
std::vector<ChatMessage> seedTranscript(const Json& config) {
  if (!config.is_object() || !config.contains("initialMessages") || !config["initialMessages"].is_array()) return {};
  return chatMessagesFromJson(config["initialMessages"]);
}

// A missing or empty id gets a fresh UUID, and existing ids are kept. Repeated calls therefore
// leave earlier identities unchanged.
void giveExecutionIds(std::vector<ToolCall>& calls) {
  for (auto& call : calls)
    if (!call.executionId || call.executionId->empty()) call.executionId = randomUuid();
}

bool knownRole(const std::string& role) {
  return role == "system" || role == "user" || role == "assistant" || role == "tool";
}

}  // namespace

bool isTerminalSessionStatus(std::string_view status) {
  return status == "done" || status == "failed" || status == "cancelled";
}

bool isRunnableSessionStatus(std::string_view status) { return status == "queued" || status == "running"; }

// Optional fields are left out instead of being written as null. sessionMetaFromJson reads an
// absent key back as nullopt, so a round trip preserves them.
Json toJson(const SessionMeta& m) {
  Json calls = Json::array();
  for (const auto& call : m.pendingToolCalls) calls.push_back(toJson(call));
  Json out{{"status", m.status},
           {"turns", m.turns},
           {"pendingToolCalls", calls},
           {"errorCount", m.errorCount},
           {"updatedAt", m.updatedAt}};
  if (m.approval) {
    Json approval{{"decision", m.approval->decision}};
    putOptional(approval, "toolCallId", m.approval->toolCallId);
    out["approval"] = approval;
  }
  putOptional(out, "error", m.error);
  putOptional(out, "finalMessage", m.finalMessage);
  putOptional(out, "billing", m.billing);
  putOptional(out, "errorModel", m.errorModel);
  return out;
}

SessionMeta sessionMetaFromJson(const Json& value) {
  SessionMeta m;
  if (!value.is_object()) return m;
  // A meta with no status reads as "queued", which counts as runnable.
  m.status = optStr(value, "status").value_or("queued");
  m.turns = intOf(value, "turns");
  if (value.contains("pendingToolCalls") && value["pendingToolCalls"].is_array())
    for (const auto& call : value["pendingToolCalls"]) m.pendingToolCalls.push_back(toolCallFromJson(call));
  if (value.contains("approval") && value["approval"].is_object()) {
    const Json& a = value["approval"];
    m.approval = ApprovalDecision{optStr(a, "decision").value_or(""), optStr(a, "toolCallId")};
  }
  m.errorCount = intOf(value, "errorCount");
  m.error = optStr(value, "error");
  m.finalMessage = optStr(value, "finalMessage");
  m.billing = optStr(value, "billing");
  m.errorModel = optStr(value, "errorModel");
  m.updatedAt = intOf(value, "updatedAt");
  return m;
}

std::string omittedMessageText(std::int64_t bytes) {
  return "[message omitted from snapshot: " + std::to_string(bytes) + " bytes; retained in durable transcript]";
}

// ensureSchema runs on every construction, so each statement in it must be safe to repeat.
SessionStore::SessionStore(SqlStorage& sql, KvStorage& kv, Clock now)
    : sql_(sql), kv_(kv), now_(now ? std::move(now) : Clock([] { return nowMs(); })) {
  ensureSchema();
}

void SessionStore::ensureSchema() {
  sql_.run(
      "CREATE TABLE IF NOT EXISTS messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT NOT NULL, "
      "step_id TEXT, step_ordinal INTEGER)");
  // CREATE TABLE IF NOT EXISTS leaves an existing older table untouched, so columns missing from
  // it are added here.
  if (!hasColumn(sql_, "messages", "step_id")) sql_.run("ALTER TABLE messages ADD COLUMN step_id TEXT");
  if (!hasColumn(sql_, "messages", "step_ordinal")) sql_.run("ALTER TABLE messages ADD COLUMN step_ordinal INTEGER");
  // Rows with a null step_id are exempt from the index. Appending again under a step id that
  // already has ordinal 0 fails on this index, and the enclosing transaction fails with it.
  sql_.run(
      "CREATE UNIQUE INDEX IF NOT EXISTS messages_step_ordinal ON messages (step_id, step_ordinal) "
      "WHERE step_id IS NOT NULL");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS session_state (singleton INTEGER PRIMARY KEY, config_json TEXT NOT NULL, "
      "meta_json TEXT NOT NULL, prepared_step_id TEXT, prepared_step_kind TEXT, updated_at INTEGER NOT NULL)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS tool_runs (execution_id TEXT PRIMARY KEY, status TEXT NOT NULL, name TEXT NOT "
      "NULL, run_id TEXT, result TEXT, lease_until INTEGER, owner_runtime TEXT, updated_at INTEGER NOT NULL)");
}

// ---------------------------------------------------------------- state row

std::optional<SessionRow> SessionStore::readRow() {
  // Only the row with singleton = 1 is ever written, so there is at most one session per storage.
  auto rows = sql_.run("SELECT * FROM session_state WHERE singleton = 1").rows;
  if (rows.empty()) return std::nullopt;
  const Json& r = rows[0];
  SessionRow row;
  // Missing or unparseable JSON reads as an empty config or a default meta rather than throwing.
  row.config = parseJson(optStr(r, "config_json").value_or("")).value_or(Json::object());
  row.meta = sessionMetaFromJson(parseJson(optStr(r, "meta_json").value_or("")).value_or(Json::object()));
  row.preparedStepId = optStr(r, "prepared_step_id");
  row.preparedStepKind = optStr(r, "prepared_step_kind");
  return row;
}

// updated_at is stamped with the store clock on both insert and update. The KV mirrors are
// rewritten after the SQL write.
void SessionStore::writeRow(const SessionRow& row, bool insert) {
  const std::string config = toJsonText(row.config);
  const std::string meta = toJsonText(toJson(row.meta));
  const Json prepared = row.preparedStepId ? Json(*row.preparedStepId) : Json(nullptr);
  const Json kind = row.preparedStepKind ? Json(*row.preparedStepKind) : Json(nullptr);
  if (insert)
    sql_.run(
        "INSERT INTO session_state (singleton, config_json, meta_json, prepared_step_id, prepared_step_kind, "
        "updated_at) VALUES (1, ?, ?, ?, ?, ?)",
        config, meta, prepared, kind, now());
  else
    sql_.run(
        "UPDATE session_state SET config_json = ?, meta_json = ?, prepared_step_id = ?, prepared_step_kind = ?, "
        "updated_at = ? WHERE singleton = 1",
        config, meta, prepared, kind, now());
  writeMirrors(row.config, row.meta);
}

void SessionStore::writeMirrors(const Json& config, const SessionMeta& meta) {
  kv_.put("config", config);
  kv_.put("meta", toJson(meta));
}

std::optional<SessionRow> SessionStore::read() {
  migrate();
  return readRow();
}

// The check and the insert share one transaction, so a second start throws "Session <id> already
// started". The mirrors are already current because writeRow wrote them.
void SessionStore::insert(const Json& config) {
  migrate();
  sql_.transaction([&] {
    if (readRow()) throw Error(alreadyStarted(config));
    SessionRow row;
    row.config = config;
    row.meta.updatedAt = now();
    writeRow(row, true);
  });
  mirrored_ = true;
}

// Returns nullopt and writes nothing when there is no row or when change returns false. Otherwise
// it returns the row as written.
std::optional<SessionRow> SessionStore::update(const std::function<bool(SessionRow&)>& change) {
  migrate();
  return sql_.transaction([&]() -> std::optional<SessionRow> {
    auto row = readRow();
    if (!row || !change(*row)) return std::nullopt;
    writeRow(*row, false);
    return row;
  });
}

// Replaces config and meta wholesale but leaves the prepared step fields as they are. Does nothing
// when there is no row.
void SessionStore::restore(const Json& config, const SessionMeta& meta) {
  update([&](SessionRow& row) {
    row.config = config;
    row.meta = meta;
    return true;
  });
}

// After this, migrate finds neither a row nor a KV config, so read returns nullopt.
void SessionStore::wipe() {
  sql_.transaction([&] {
    sql_.run("DELETE FROM messages");
    sql_.run("DELETE FROM tool_runs");
    sql_.run("DELETE FROM session_state");
    kv_.remove("config");
    kv_.remove("meta");
  });
}

// ---------------------------------------------------------------- transcript

std::vector<SequencedMessage> SessionStore::append(const std::vector<ChatMessage>& messages,
                                                   const std::string& stepId) {
  // The ordinal restarts at 0 on each call, so one step id can be used for only one append. Each
  // returned entry pairs the seq assigned by AUTOINCREMENT with the JSON that was stored.
  std::vector<SequencedMessage> rows;
  std::int64_t ordinal = 0;
  for (const auto& message : messages) {
    Json json = toJson(message);
    auto result = sql_.run("INSERT INTO messages (json, step_id, step_ordinal) VALUES (?, ?, ?) RETURNING seq",
                           toJsonText(json), stepId, ordinal++);
    rows.push_back({intOf(result.one(), "seq"), std::move(json)});
  }
  return rows;
}

std::vector<ChatMessage> SessionStore::transcript() {
  std::vector<ChatMessage> out;
  // A stored text that is not valid JSON makes Json::parse throw. A row with no json column reads
  // as "{}".
  for (const auto& row : sql_.run("SELECT json FROM messages ORDER BY seq").rows)
    out.push_back(chatMessageFromJson(Json::parse(optStr(row, "json").value_or("{}"))));
  return out;
}

// Fetches one row more than SNAPSHOT_MESSAGE_LIMIT so that later rows can be detected. Rows larger
// than SNAPSHOT_BYTE_LIMIT come back with a null json column but still carry their byte size and
// role.
TranscriptPage SessionStore::page(std::int64_t since) {
  auto rows = sql_.run(
                      "SELECT seq, CASE WHEN length(CAST(json AS BLOB)) <= ? THEN json END AS json, "
                      "length(CAST(json AS BLOB)) AS bytes, json_extract(json, '$.role') AS role FROM messages "
                      "WHERE seq > ? ORDER BY seq LIMIT ?",
                      SNAPSHOT_BYTE_LIMIT, since, static_cast<std::int64_t>(SNAPSHOT_MESSAGE_LIMIT + 1))
                  .rows;
  TranscriptPage page;
  page.lastSeq = since;
  std::int64_t total = 0;
  for (const auto& row : rows) {
    if (page.messages.size() >= SNAPSHOT_MESSAGE_LIMIT) break;
    const std::int64_t seq = intOf(row, "seq");
    auto text = optStr(row, "json");
    std::optional<Json> message = text ? parseJson(*text) : std::nullopt;
    std::int64_t bytes = intOf(row, "bytes");
    // An oversized or unparseable message becomes a placeholder with its role, or "system" if the
    // role is unknown. The placeholder's own text length is what counts toward the budget.
    if (!message) {
      std::string role = optStr(row, "role").value_or("");
      if (!knownRole(role)) role = "system";
      message = Json{{"role", role}, {"content", omittedMessageText(bytes)}};
      bytes = static_cast<std::int64_t>(toJsonText(*message).size());
    }
    // Stops at the first message that would overflow the byte budget, even if later ones are
    // smaller. This keeps lastSeq contiguous for the next page's since.
    if (total + bytes > SNAPSHOT_BYTE_LIMIT) break;
    total += bytes;
    page.messages.push_back({seq, std::move(*message)});
    page.lastSeq = seq;
  }
  // Set when any fetched row lies past lastSeq. If the limit were 3, four rows with seq 5–8 would
  // give lastSeq 7 and hasMoreMessages true.
  for (const auto& row : rows)
    if (intOf(row, "seq") > page.lastSeq) page.hasMoreMessages = true;
  return page;
}

// ---------------------------------------------------------------- steps

std::optional<PreparedStep> SessionStore::prepare(const std::string& candidateId,
                                                  const std::function<std::string()>& systemPrompt) {
  // Returns nullopt unless the session is queued or running. Execution ids are given first, so the
  // tool step id chosen below is always set.
  migrate();
  return sql_.transaction([&]() -> std::optional<PreparedStep> {
    auto row = readRow();
    if (!row || !isRunnableSessionStatus(row->meta.status)) return std::nullopt;
    giveExecutionIds(row->meta.pendingToolCalls);
    PreparedStep out;
    const bool empty = sql_.run("SELECT COUNT(*) AS n FROM messages").one()["n"] == 0;
    // Seeding happens only while the messages table is empty. With no initialMessages the seed
    // comes from newAgentState and the prompt; otherwise the system prompt is prepended when the
    // seed does not start with "system".
    if (empty) {
      std::vector<ChatMessage> seed = seedTranscript(row->config);
      const std::string prompt = systemPrompt ? systemPrompt() : std::string();
      if (seed.empty()) {
        seed = newAgentState(prompt, jsonString(row->config, "prompt").value_or("")).messages;
      } else if (seed.front().role != "system") {
        seed.insert(seed.begin(), ChatMessage{.role = "system", .content = prompt});
      }
      // Seed rows are appended under "seed:<id>", so the step_ordinal index rejects a second seed
      // under the same id.
      out.seedRows = append(seed, "seed:" + sessionIdOf(row->config));
    }
    // The step is a tool step exactly when calls are pending. Its id is the first pending call's
    // execution id, so preparing the same call again yields the same id.
    out.kind = row->meta.pendingToolCalls.empty() ? "model" : "tool";
    std::optional<std::string> expected;
    if (out.kind == "tool") {
      expected = row->meta.pendingToolCalls.front().executionId;
      if (!expected) throw Error("pending tool call has no execution identity");
    }
    // Reuses the earlier prepared id when the kind matches and, for tool steps, the execution id
    // also matches. For example, a model step prepared as A and interrupted is prepared again as A
    // even if the candidate is B, with preparedNow left false.
    if (row->preparedStepKind == out.kind && row->preparedStepId &&
        (out.kind == "model" || row->preparedStepId == expected)) {
      out.id = *row->preparedStepId;
    } else {
      out.id = out.kind == "tool" ? *expected : candidateId;
      out.preparedNow = true;
    }
    // Written even when the id is reused, which persists any execution ids just assigned.
    row->preparedStepId = out.id;
    row->preparedStepKind = out.kind;
    writeRow(*row, false);
    out.meta = row->meta;
    // The transcript is read inside the same transaction, so it includes any seed rows just
    // appended.
    out.messages = transcript();
    return out;
  });
}

std::optional<CommittedStep> SessionStore::commit(const std::string& stepId, const std::string& kind,
                                                  const AgentState& state, std::size_t priorCount,
                                                  const StepOutcome& outcome) {
  migrate();
  return sql_.transaction([&]() -> std::optional<CommittedStep> {
    auto row = readRow();
    // A stale step returns nullopt and writes nothing. That covers a different prepared id or
    // kind, or a session that left queued/running in the meantime (for example, cancelled).
    if (!row || row->preparedStepId != stepId || row->preparedStepKind != kind ||
        !isRunnableSessionStatus(row->meta.status))
      return std::nullopt;
    SessionMeta& meta = row->meta;
    // A committed step resets the error count, so transient retries start counting again from
    // zero.
    meta.pendingToolCalls = state.pendingToolCalls;
    giveExecutionIds(meta.pendingToolCalls);
    meta.approval = state.approval;
    meta.turns = state.turns;
    meta.errorCount = 0;
    meta.error.reset();
    // Billing and error model are cleared on every commit and set again only when the step is
    // awaiting credits.
    meta.billing.reset();
    meta.errorModel.reset();
    meta.updatedAt = now();
    switch (outcome.type) {
      case StepOutcomeType::Continue: meta.status = "running"; break;
      case StepOutcomeType::AwaitingApproval: meta.status = "awaiting_approval"; break;
      case StepOutcomeType::AwaitingCredits:
        meta.status = "awaiting_credits";
        meta.error = outcome.message;
        meta.billing = outcome.billing;
        meta.errorModel = outcome.model;
        break;
      case StepOutcomeType::Done:
        meta.status = "done";
        // finalMessage is set only on Done. Other outcomes keep whatever value it already had.
        meta.finalMessage = outcome.message;
        break;
      case StepOutcomeType::Error:
        meta.status = "failed";
        meta.error = outcome.error;
        break;
    }
    std::vector<ChatMessage> added;
    // Only messages past priorCount are new. If the state holds priorCount messages or fewer,
    // nothing is appended.
    if (state.messages.size() > priorCount) added.assign(state.messages.begin() + priorCount, state.messages.end());
    CommittedStep out;
    out.appended = append(added, stepId);
    // Clearing the prepared step makes the next prepare take a fresh candidate id or execution id.
    row->preparedStepId.reset();
    row->preparedStepKind.reset();
    writeRow(*row, false);
    out.meta = meta;
    return out;
  });
}

// Returns nullopt when the session is not runnable. A budget failure ends the session at once, and
// a concurrency failure stays running without counting as an attempt.
std::optional<SessionMeta> SessionStore::recordError(const StepFailure& failure, const std::string& sessionBilling,
                                                     const std::string& sessionModel) {
  migrate();
  return sql_.transaction([&]() -> std::optional<SessionMeta> {
    auto row = readRow();
    if (!row || !isRunnableSessionStatus(row->meta.status)) return std::nullopt;
    SessionMeta& meta = row->meta;
    meta.updatedAt = now();
    switch (failure.kind) {
      case StepFailure::Kind::Budget:
        meta.status = "failed";
        meta.error = failure.message;
        break;
      case StepFailure::Kind::Concurrency:
        meta.status = "running";
        meta.error = "throttled: " + failure.message;
        break;
      case StepFailure::Kind::Other:
        ++meta.errorCount;
        // If MAX_TRANSIENT_RETRIES were 3, attempts 1–3 stay running with "transient (attempt
        // 2/3): …". The fourth attempt fails, with billing and model falling back to the session's
        // own values.
        if (meta.errorCount <= MAX_TRANSIENT_RETRIES) {
          meta.status = "running";
          meta.error = "transient (attempt " + std::to_string(meta.errorCount) + "/" +
                       std::to_string(MAX_TRANSIENT_RETRIES) + "): " + failure.message;
        } else {
          meta.status = "failed";
          meta.error = failure.message;
          meta.billing = failure.billing.value_or(sessionBilling);
          meta.errorModel = failure.model.value_or(sessionModel);
        }
        break;
    }
    // While the session is still running, the prepared step is kept, so the retry's prepare reuses
    // the same step id.
    if (meta.status != "running") {
      row->preparedStepId.reset();
      row->preparedStepKind.reset();
    }
    writeRow(*row, false);
    return meta;
  });
}

// ---------------------------------------------------------------- tool runs

std::optional<ToolRun> SessionStore::toolRun(const std::string& executionId) {
  auto rows = sql_.run("SELECT * FROM tool_runs WHERE execution_id = ?", executionId).rows;
  if (rows.empty()) return std::nullopt;
  const Json& r = rows[0];
  ToolRun run;
  run.executionId = executionId;
  run.status = optStr(r, "status").value_or("");
  run.name = optStr(r, "name").value_or("");
  run.runId = optStr(r, "run_id");
  run.result = optStr(r, "result");
  // A null lease_until leaves leaseUntil empty.
  if (r.contains("lease_until") && r["lease_until"].is_number()) run.leaseUntil = intOf(r, "lease_until");
  run.ownerRuntime = optStr(r, "owner_runtime");
  run.updatedAt = intOf(r, "updated_at");
  return run;
}

// Refuses a completed run and a running run whose lease is still in the future. Anything else is
// replaced: the result is cleared, the lease is set TOOL_LEASE_MS ahead, and the caller becomes
// the owner. A lease ending at 1000 can be taken over when now is 1000.
bool SessionStore::claimToolRun(const std::string& executionId, const std::string& name, const std::string& runId,
                                const std::string& runtimeId) {
  return sql_.transaction([&] {
    const auto t = now();
    if (auto run = toolRun(executionId)) {
      if (run->status == "completed") return false;
      if (run->status == "running" && run->leaseUntil && *run->leaseUntil > t) return false;
    }
    sql_.run(
        "INSERT OR REPLACE INTO tool_runs (execution_id, status, name, run_id, result, lease_until, owner_runtime, "
        "updated_at) VALUES (?, 'running', ?, ?, NULL, ?, ?, ?)",
        executionId, name, runId, t + TOOL_LEASE_MS, runtimeId, t);
    return true;
  });
}

// Succeeds only for the running row carrying this run id. After a takeover the run id has changed,
// so the earlier holder's completion returns false. Completion clears the lease and the owner.
bool SessionStore::completeToolRun(const std::string& executionId, const std::string& runId, const std::string& name,
                                   const std::string& result) {
  return sql_.transaction([&] {
    auto run = toolRun(executionId);
    if (!run || run->status != "running" || run->runId != runId) return false;
    sql_.run(
        "UPDATE tool_runs SET status = 'completed', name = ?, result = ?, lease_until = NULL, owner_runtime = NULL, "
        "updated_at = ? WHERE execution_id = ?",
        name, result, now(), executionId);
    return true;
  });
}

// ---------------------------------------------------------------- migration

void SessionStore::migrate() {
  // With a row present, the mirrors are written once per store instance and nothing else happens.
  if (auto row = readRow()) {
    if (!mirrored_) {
      writeMirrors(row->config, row->meta);
      mirrored_ = true;
    }
    return;
  }
  auto config = kv_.get("config");
  // With no KV config there is nothing to rebuild, and read returns nullopt.
  if (!config || !config->is_object()) return;
  auto storedMeta = kv_.get("meta");
  SessionMeta meta = storedMeta ? sessionMetaFromJson(*storedMeta) : SessionMeta{};
  if (!storedMeta) meta.updatedAt = now();
  const std::string id = sessionIdOf(*config);
  const std::vector<ChatMessage> stored = transcript();
  const std::vector<ChatMessage> seed = seedTranscript(*config);

  // Seed messages that were never written after the system message.
  std::vector<ChatMessage> repairs;
  // This is the number of leading seed messages the transcript should hold. It is 2 (system plus
  // prompt) with no initialMessages, otherwise the seed size plus one when a system message is
  // prepended. Seed [user, assistant] gives 3.
  std::size_t seedCount = seed.empty() ? 2 : seed.size() + (seed.front().role == "system" ? 0 : 1);
  // Fills in seed messages missing after a stored system message. With seed [user, assistant] and
  // only [system] stored, the repairs are user then assistant.
  if (!stored.empty() && stored.front().role == "system") {
    if (seed.empty()) {
      if (stored.size() == 1)
        repairs.push_back(ChatMessage{.role = "user", .content = jsonString(*config, "prompt").value_or("")});
    } else {
      std::vector<ChatMessage> full = seed;
      if (full.front().role != "system") full.insert(full.begin(), stored.front());
      for (std::size_t i = stored.size(); i < full.size(); ++i) repairs.push_back(full[i]);
    }
  }
  std::vector<ChatMessage> all = stored;
  all.insert(all.end(), repairs.begin(), repairs.end());

  // A first answer that only announced its plan gets the nudge it missed.
  if (meta.turns == 0 && all.size() == seedCount + 1 && all.back().role == "assistant" &&
      all.back().tool_calls.empty() && isToollessPlanningText(all.back().content)) {
    ChatMessage nudge{.role = "system", .content = TOOLLESS_FIRST_TURN_NUDGE};
    repairs.push_back(nudge);
    all.push_back(nudge);
  }

  // The meta as the transcript shows it.
  const std::size_t firstGenerated = std::min(seedCount, all.size());
  std::int64_t assistants = 0;
  for (std::size_t i = firstGenerated; i < all.size(); ++i)
    if (all[i].role == "assistant") ++assistants;
  // Turns are never lowered below the stored count.
  meta.turns = std::max(meta.turns, assistants);
  auto answeredAfter = [&](const std::string& callId, std::size_t from) {
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].role == "tool" && all[i].tool_call_id == callId) return true;
    return false;
  };
  // Returns 0 when the call is not found, so the search for its answer starts at index 1.
  auto callIndex = [&](const std::string& callId) -> std::size_t {
    for (std::size_t i = 0; i < all.size(); ++i)
      for (const auto& call : all[i].tool_calls)
        if (call.id == callId) return i;
    return 0;
  };
  // Drops pending calls that already have a tool answer after the message making the call.
  std::erase_if(meta.pendingToolCalls,
                [&](const ToolCall& call) { return answeredAfter(call.id, callIndex(call.id) + 1); });
  const bool runnable = isRunnableSessionStatus(meta.status);
  // When nothing is pending, only the latest generated assistant message with tool calls is
  // examined, and its unanswered calls become pending.
  if (meta.pendingToolCalls.empty() && runnable) {
    for (std::size_t i = all.size(); i > firstGenerated; --i) {
      const ChatMessage& m = all[i - 1];
      if (m.role != "assistant" || m.tool_calls.empty()) continue;
      for (const auto& call : m.tool_calls)
        if (!answeredAfter(call.id, i)) meta.pendingToolCalls.push_back(call);
      break;
    }
  }
  // Status is derived only for runnable sessions. Pending calls mean running; a tool-less final
  // assistant message means done with its trimmed text or "Finished."; anything else means
  // running. With no generated messages, the status is left as stored.
  if (runnable) {
    if (!meta.pendingToolCalls.empty()) {
      meta.status = "running";
    } else if (all.size() > firstGenerated) {
      const ChatMessage& last = all.back();
      if (last.role == "assistant" && last.tool_calls.empty()) {
        meta.status = "done";
        std::string text(trimText(last.content.value_or("")));
        meta.finalMessage = text.empty() ? std::string("Finished.") : text;
      } else {
        meta.status = "running";
      }
    }
  }
  giveExecutionIds(meta.pendingToolCalls);

  // Legacy tool records are listed before the transaction starts.
  const auto legacyRuns = kv_.list({{"prefix", "tool:"}});
  sql_.transaction([&] {
    // The row is checked again inside the transaction. If it exists by now, nothing here is
    // written.
    if (readRow()) return;
    // Repairs, including any nudge, are appended under "legacy-repair:<id>".
    append(repairs, "legacy-repair:" + id);
    SessionRow row;
    row.config = *config;
    row.meta = meta;
    writeRow(row, true);
    for (const auto& call : meta.pendingToolCalls) {
      const Json* newest = nullptr;
      const std::string suffix = ":" + call.id;
      // For each pending call, this takes the newest legacy record whose key ends in ":<call id>"
      // and whose name matches. It is stored under the call's execution id with no owner, a
      // default status of running, and an updatedAt defaulting to now.
      for (const auto& [key, value] : legacyRuns) {
        if (key.size() < suffix.size() || key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        if (!value.is_object() || optStr(value, "name") != call.name) continue;
        if (!newest || intOf(value, "updatedAt") > intOf(*newest, "updatedAt")) newest = &value;
      }
      if (!newest) continue;
      const Json& r = *newest;
      const Json lease = r.contains("leaseUntil") && r["leaseUntil"].is_number() ? r["leaseUntil"] : Json(nullptr);
      auto optional = [&](const char* key) { return optStr(r, key) ? Json(*optStr(r, key)) : Json(nullptr); };
      sql_.run(
          "INSERT OR REPLACE INTO tool_runs (execution_id, status, name, run_id, result, lease_until, "
          "owner_runtime, updated_at) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)",
          *call.executionId, optStr(r, "status").value_or("running"), call.name, optional("runId"), optional("result"),
          lease, intOf(r, "updatedAt", now()));
    }
  });
  // Set even when the re-check found a row and nothing was written.
  mirrored_ = true;
}

}  // namespace tavrine::runner
