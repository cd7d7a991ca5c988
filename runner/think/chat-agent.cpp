/*
 * Keeps a durable chat for one object: submitted message batches are queued in SQL, and the alarm
 * handler runs them one turn at a time, appending user and assistant messages to a message log.
 * submitMessages stores a pending submission and sets an immediate alarm; alarm takes the oldest
 * running or pending submission, and runTurn claims it, copies its messages into the log once,
 * asks the model for one completion and records the outcome as completed, aborted, error or
 * skipped. The in-memory activeSubmission_ and activeController_ tie the running turn to cancel
 * and delete calls, which abort it through the controller. Virtual hooks and injected clock,
 * sleep, model and named-point callbacks let subclasses and tests change the behavior.
 */
#include "runner/think/chat-agent.h"

#include <algorithm>

#include "base/errors.h"
#include "base/random.h"
#include "base/timer.h"

namespace tavrine::runner {

namespace {

constexpr const char* CONFIG_KEY = "chat:config";
// Caps the turns run in one alarm; if submissions remain after 100, the alarm re-arms itself for
// now.
constexpr int MAX_TURNS_PER_ALARM = 100;

// Returns nullopt when the column is absent or not a string, for example null.
std::optional<std::string> optText(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> optInt(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A missing id, status or created_at falls back to empty or 0; messages_persisted is stored as an
// integer and read as true when nonzero.
ChatSubmission submissionFromRow(const Json& row) {
  ChatSubmission s;
  s.id = optText(row, "id").value_or("");
  s.status = optText(row, "status").value_or("");
  s.error = optText(row, "error");
  s.reason = optText(row, "reason");
  s.createdAt = optInt(row, "created_at").value_or(0);
  s.startedAt = optInt(row, "started_at");
  s.finishedAt = optInt(row, "finished_at");
  s.messagesPersisted = optInt(row, "messages_persisted").value_or(0) != 0;
  return s;
}

// An empty optional becomes JSON null, so toJson emits every key.
Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json optJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// One message as stored: {id, role, parts}. A `content` string stands for a
// single text part.
Json normalizeMessage(const Json& raw) {
  // Only the three roles are accepted; anything else rejects the message.
  if (!raw.is_object()) throw Error("each message must be an object");
  const std::string role = jsonString(raw, "role").value_or("");
  if (role != "user" && role != "system" && role != "assistant")
    throw Error("message role must be user, system or assistant");
  Json parts = Json::array();
  // When both parts and content are present, parts is used and content is ignored; with neither,
  // the message has an empty parts array.
  if (auto it = raw.find("parts"); it != raw.end()) {
    if (!it->is_array()) throw Error("message parts must be an array");
    for (const auto& part : *it) {
      if (!part.is_object() || !part.contains("type") || !part["type"].is_string())
        throw Error("each message part needs a type");
      // Only text parts must carry their text; other typed parts are kept as given.
      if (part["type"] == "text" && !(part.contains("text") && part["text"].is_string()))
        throw Error("a text part needs its text");
      parts.push_back(part);
    }
  } else if (auto content = jsonString(raw, "content")) {
    parts.push_back({{"type", "text"}, {"text", *content}});
  }
  std::string id = jsonString(raw, "id").value_or("");
  // A missing or empty id gets a fresh UUID, so every stored message has an id.
  if (id.empty()) id = randomUuid();
  return {{"id", id}, {"role", role}, {"parts", parts}};
}

}  // namespace

Json ChatSubmission::toJson() const {
  return {{"submissionId", id},
          {"status", status},
          {"error", optJson(error)},
          {"reason", optJson(reason)},
          {"createdAt", createdAt},
          {"startedAt", optJson(startedAt)},
          {"finishedAt", optJson(finishedAt)}};
}

// Joins the text parts in order with no separator, e.g. [text "a", image, text "b"] gives "ab";
// returns nullopt when there is no text part, which differs from one text part with empty text.
std::optional<std::string> messageText(const Json& message) {
  std::optional<std::string> out;
  if (!message.is_object()) return out;
  for (const auto& part : message.value("parts", Json::array())) {
    if (jsonString(part, "type") != "text") continue;
    if (auto text = jsonString(part, "text")) out = out.value_or("") + *text;
  }
  return out;
}

ChatAgent::ChatAgent(DurableObjectState& state, Env& env, ChatAgentHooks hooks)
    : DurableObject(state, env), hooks_(std::move(hooks)) {
  // The schema is created in the constructor, so every method can assume the tables exist.
  ensureSchema();
}

void ChatAgent::ensureSchema() {
  auto& sql = state().sql();
  // seq in chat_messages gives the log order, and ord in chat_submissions gives the queue order
  // (indexed below).
  sql.run(
      "CREATE TABLE IF NOT EXISTS chat_messages (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, role TEXT NOT NULL, "
      "parts TEXT NOT NULL, submission_id TEXT, created_at INTEGER NOT NULL)");
  sql.run(
      "CREATE TABLE IF NOT EXISTS chat_submissions (id TEXT PRIMARY KEY, ord INTEGER NOT NULL, status TEXT NOT NULL, "
      "messages TEXT NOT NULL, idempotency_key TEXT, error TEXT, reason TEXT, created_at INTEGER NOT NULL, "
      "started_at INTEGER, finished_at INTEGER, messages_persisted INTEGER NOT NULL DEFAULT 0)");
  sql.run("CREATE INDEX IF NOT EXISTS chat_submissions_ord ON chat_submissions (ord)");
}

// Injected hooks replace the clock and the sleep; without them the real clock and timer are used.
std::int64_t ChatAgent::now() const { return hooks_.now ? hooks_.now() : nowMs(); }

Task<void> ChatAgent::sleep(std::int64_t ms) {
  if (hooks_.sleep)
    co_await hooks_.sleep(ms);
  else
    co_await sleepFor(ms);
}

Task<void> ChatAgent::at(std::string_view point) {
  // Does nothing unless a hook is installed, which then runs at named steps such as
  // submission-stored.
  if (hooks_.at) co_await hooks_.at(point);
}

// ---------------------------------------------------------------- configuration

Task<void> ChatAgent::configure(Json config) {
  // A null config removes the key instead of storing null, so getConfig reports none.
  if (config.is_null())
    state().kv().remove(CONFIG_KEY);
  else
    state().kv().put(CONFIG_KEY, config);
  co_return;
}

std::optional<Json> ChatAgent::getConfig() {
  auto value = state().kv().get(CONFIG_KEY);
  // A stored null is also read as no config.
  if (!value || value->is_null()) return std::nullopt;
  return value;
}

// ---------------------------------------------------------------- submissions

Task<Json> ChatAgent::submitMessages(Json messages, Json options) {
  // Every message is validated before anything is stored, so one bad message rejects the whole
  // batch.
  if (!messages.is_array() || messages.empty()) throw Error("messages must be a non-empty array");
  Json stored = Json::array();
  for (const auto& m : messages) stored.push_back(normalizeMessage(m));
  if (!options.is_object()) options = Json::object();
  auto& sql = state().sql();
  const auto key = jsonString(options, "idempotencyKey");
  std::string id = jsonString(options, "submissionId").value_or("");
  // An idempotency key is looked up only when no explicit submission id is given; a repeat returns
  // the first submission's id and its current status.
  if (id.empty() && key) {
    auto rows = sql.run("SELECT id, status FROM chat_submissions WHERE idempotency_key = ?", *key).rows;
    if (!rows.empty()) co_return Json{{"submissionId", rows[0]["id"]}, {"status", rows[0]["status"]}};
  }
  if (id.empty()) id = randomUuid();
  const std::int64_t t = now();
  Json answer = sql.transaction([&] {
    // Inside the transaction a known id returns its status instead of inserting again.
    auto rows = sql.run("SELECT status FROM chat_submissions WHERE id = ?", id).rows;
    if (!rows.empty()) return Json{{"submissionId", id}, {"status", rows[0]["status"]}};
    // ord is the current maximum plus one, e.g. 3 after submissions with ord 1 and 2, or 1 in an
    // empty table.
    sql.run(
        "INSERT INTO chat_submissions (id, ord, status, messages, idempotency_key, created_at) VALUES (?, "
        "(SELECT COALESCE(MAX(ord), 0) + 1 FROM chat_submissions), 'pending', ?, ?, ?)",
        id, toJsonText(stored), key ? Json(*key) : Json(nullptr), t);
    return Json{{"submissionId", id}, {"status", SUBMISSION_PENDING}};
  });
  co_await at("submission-stored");
  // No alarm is set while this instance runs a turn, because the alarm loop looks for the next
  // pending row after that turn.
  if (!activeSubmission_) co_await state().setAlarm(now());
  co_return answer;
}

std::vector<ChatSubmission> ChatAgent::listSubmissions(const std::vector<std::string>& statuses, std::int64_t limit) {
  std::string query = "SELECT * FROM chat_submissions";
  Json params = Json::array();
  // One placeholder is added per status; an empty list means all statuses.
  if (!statuses.empty()) {
    query += " WHERE status IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      query += i ? ", ?" : "?";
      params.push_back(statuses[i]);
    }
    query += ")";
  }
  query += " ORDER BY ord DESC LIMIT ?";
  // Newest first by ord; a negative limit becomes 0.
  params.push_back(std::max<std::int64_t>(limit, 0));
  std::vector<ChatSubmission> out;
  for (const auto& row : state().sql().exec(query, params).rows) out.push_back(submissionFromRow(row));
  return out;
}

std::optional<ChatSubmission> ChatAgent::latestSubmission() {
  auto list = listSubmissions({}, 1);
  if (list.empty()) return std::nullopt;
  return list.front();
}

bool ChatAgent::cancelSubmission(const std::string& id, const std::string& reason) {
  // Only pending or running rows change, so a finished submission keeps its status; returns
  // whether a row changed.
  auto written = state()
                     .sql()
                     .run(
                         "UPDATE chat_submissions SET status = 'aborted', reason = ?, finished_at = ? WHERE id = ? "
                         "AND status IN ('pending', 'running')",
                         reason, now(), id)
                     .rowsWritten;
  // The in-memory turn is aborted whenever its id matches, whether or not the row changed.
  if (activeSubmission_ == id && activeController_) activeController_->abort(reason);
  return written > 0;
}

bool ChatAgent::deleteSubmission(const std::string& id) {
  // Aborts the running turn before deleting its row; finishSubmission then finds no running row to
  // update.
  if (activeSubmission_ == id && activeController_) activeController_->abort("submission deleted");
  return state().sql().run("DELETE FROM chat_submissions WHERE id = ?", id).rowsWritten > 0;
}

std::int64_t ChatAgent::deleteSubmissions(std::int64_t limit) {
  auto& sql = state().sql();
  // Deletes the oldest `limit` submissions by ord.
  const std::int64_t deleted =
      sql.run("DELETE FROM chat_submissions WHERE id IN (SELECT id FROM chat_submissions ORDER BY ord LIMIT ?)",
              std::max<std::int64_t>(limit, 0))
          .rowsWritten;
  // Looking for the active row after the delete shows whether it was among those removed.
  if (activeSubmission_ && activeController_ &&
      sql.run("SELECT id FROM chat_submissions WHERE id = ?", *activeSubmission_).rows.empty())
    activeController_->abort("submission deleted");
  return deleted;
}

Json ChatAgent::getMessages() {
  Json out = Json::array();
  for (const auto& row : state().sql().run("SELECT id, role, parts, created_at FROM chat_messages ORDER BY seq").rows) {
    // Parts that fail to parse or are not an array come back as an empty array rather than an
    // error.
    Json parts = Json::parse(optText(row, "parts").value_or("[]"), nullptr, false);
    out.push_back({{"id", row["id"]},
                   {"role", row["role"]},
                   {"parts", parts.is_array() ? parts : Json::array()},
                   {"createdAt", row["created_at"]}});
  }
  return out;
}

// Clears only the log; submissions and their stored batches remain.
void ChatAgent::clearMessages() { state().sql().run("DELETE FROM chat_messages"); }

// ---------------------------------------------------------------- hooks (defaults)

Task<void> ChatAgent::beforeTurn(const std::string&) { co_return; }
Task<void> ChatAgent::beforeStep(const std::string&, int) { co_return; }
Task<void> ChatAgent::onStepFinish(const std::string&, int) { co_return; }
Task<void> ChatAgent::onChatResponse(const ChatResult&) { co_return; }
// By default the error is handed back unchanged, so the stored error text stays the original one.
Task<std::exception_ptr> ChatAgent::onChatError(std::exception_ptr error, const ChatErrorContext&) { co_return error; }
std::string ChatAgent::getSystemPrompt() { return {}; }
std::vector<ToolDefinition> ChatAgent::getTools() { return {}; }

// ---------------------------------------------------------------- turns

std::optional<ChatSubmission> ChatAgent::nextSubmission() {
  // A running submission here belongs to a turn an earlier instance did not
  // finish: it goes first.
  auto rows = state()
                  .sql()
                  .run(
                      "SELECT * FROM chat_submissions WHERE status IN ('running', 'pending') ORDER BY status = "
                      "'running' DESC, ord LIMIT 1")
                  .rows;
  // An empty queue gives nullopt, which ends the alarm loop.
  if (rows.empty()) return std::nullopt;
  return submissionFromRow(rows[0]);
}

// Puts the system prompt first when it is non-empty, then the whole log in seq order, each message
// reduced to its joined text; a message with no text part has no content.
std::vector<ChatMessage> ChatAgent::modelMessages() {
  std::vector<ChatMessage> out;
  const std::string system = getSystemPrompt();
  if (!system.empty()) out.push_back(ChatMessage{.role = "system", .content = system});
  for (const auto& m : getMessages())
    out.push_back(ChatMessage{.role = m["role"].get<std::string>(), .content = messageText(m)});
  return out;
}

// Only a row that is still running changes, so a cancellation or deletion made mid-turn wins over
// the turn's own result; returns false in that case.
bool ChatAgent::finishSubmission(const std::string& id, const std::string& status,
                                 const std::optional<std::string>& error) {
  return state()
             .sql()
             .run(
                 "UPDATE chat_submissions SET status = ?, error = ?, finished_at = ? WHERE id = ? AND status = "
                 "'running'",
                 status, error ? Json(*error) : Json(nullptr), now(), id)
             .rowsWritten > 0;
}

Task<void> ChatAgent::alarm(int) {
  if (activeSubmission_) {
    // A turn of this instance is running: keep the guard ahead of it.
    co_await state().setAlarm(now() + TURN_GUARD_MS);
    co_return;
  }
  // Runs queued turns back to back until none remain or 100 have run.
  for (int i = 0; i < MAX_TURNS_PER_ALARM; ++i) {
    auto next = nextSubmission();
    if (!next) co_return;
    co_await runTurn(std::move(*next));
  }
  // Reached only after the cap: rescheduling for now lets the rest continue in a new alarm.
  co_await state().setAlarm(now());
}

Task<void> ChatAgent::runTurn(ChatSubmission submission) {
  const std::string id = submission.id;
  auto& sql = state().sql();
  // Claiming moves pending to running and keeps the started_at of an earlier attempt; if the row
  // is gone or finished, the turn does nothing.
  if (sql.run("UPDATE chat_submissions SET status = 'running', started_at = COALESCE(started_at, ?) WHERE id = ? AND "
              "status IN ('pending', 'running')",
              now(), id)
          .rowsWritten == 0)
    co_return;
  auto controller = std::make_shared<AbortController>();
  activeSubmission_ = id;
  activeController_ = controller;
  bool persisted = submission.messagesPersisted;
  std::exception_ptr failure;
  bool turnAdmitted = false;
  std::string outcome;
  try {
    // The guard alarm fires TURN_GUARD_MS later, and while this turn is active alarm() moves it
    // further ahead.
    co_await state().setAlarm(now() + TURN_GUARD_MS);
    co_await beforeTurn(id);
    // Set only after beforeTurn returns, so a failure in that hook is recorded as skipped rather
    // than as an error.
    turnAdmitted = true;
    controller->signal()->throwIfAborted();
    // Messages go into the log once per submission; the stored flag carries across instances, so a
    // resumed turn does not copy them twice.
    if (!persisted) {
      sql.transaction([&] {
        auto rows = sql.run("SELECT messages FROM chat_submissions WHERE id = ? AND status = 'running'", id).rows;
        if (rows.empty()) return;
        Json messages = Json::parse(optText(rows[0], "messages").value_or("[]"), nullptr, false);
        for (const auto& m : messages.is_array() ? messages : Json::array())
          sql.run("INSERT INTO chat_messages (id, role, parts, submission_id, created_at) VALUES (?, ?, ?, ?, ?)",
                  m["id"], m["role"], toJsonText(m["parts"]), id, now());
        sql.run("UPDATE chat_submissions SET messages_persisted = 1 WHERE id = ?", id);
      });
      persisted = true;
    }
    // No tools are offered, so the first step's answer ends the turn.
    const int step = 0;
    // Step numbers are passed to the step hooks; this turn has only step 0.
    co_await beforeStep(id, step);
    auto provider = hooks_.model ? hooks_.model() : getModel();
    CompleteOptions options;
    // Either cancellation or the stall timeout aborts the model call.
    options.signal = AbortSignal::any({controller->signal(), AbortSignal::timeout(CHAT_STREAM_STALL_TIMEOUT_MS)});
    ModelResult result = co_await provider->complete(modelMessages(), getTools(), options);
    co_await onStepFinish(id, step);
    controller->signal()->throwIfAborted();
    // Completion and the assistant message are written together; if the row is no longer running,
    // neither is written and the outcome is aborted.
    const bool stored = sql.transaction([&] {
      if (!finishSubmission(id, SUBMISSION_COMPLETED, std::nullopt)) return false;
      Json parts = Json::array({{{"type", "text"}, {"text", result.content.value_or("")}}});
      sql.run("INSERT INTO chat_messages (id, role, parts, submission_id, created_at) VALUES (?, 'assistant', ?, ?, ?)",
              randomUuid(), toJsonText(parts), id, now());
      return true;
    });
    outcome = stored ? SUBMISSION_COMPLETED : SUBMISSION_ABORTED;
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the hooks run, so later cancel and delete calls no longer reach this turn.
  activeSubmission_.reset();
  activeController_.reset();
  const bool cancelled = controller->signal()->aborted();
  // An abort the controller did not cause came from the stall timeout and is reported in seconds,
  // e.g. a 90000 ms timeout gives "model step stalled for 90 s".
  if (failure && !cancelled && isAbortError(failure))
    failure = std::make_exception_ptr(
        Error("model step stalled for " + std::to_string(CHAT_STREAM_STALL_TIMEOUT_MS / 1000) + " s"));

  std::exception_ptr hookFailure;
  try {
    if (!failure) {
      co_await onChatResponse({id, outcome});
    } else if (cancelled) {
      // A cancelled turn is recorded as aborted if the row is still running, and the response hook
      // is told so.
      finishSubmission(id, SUBMISSION_ABORTED, std::nullopt);
      co_await onChatResponse({id, SUBMISSION_ABORTED});
    } else {
      // Failures are recorded as error or skipped depending on whether beforeTurn returned; the
      // error hook is told whether the messages reached the log.
      finishSubmission(id, turnAdmitted ? SUBMISSION_ERROR : SUBMISSION_SKIPPED, errorText(failure));
      auto recorded = co_await onChatError(failure, {id, turnAdmitted && persisted});
      // A different error returned by the hook replaces the stored text; the log line still
      // records the original failure.
      if (recorded && recorded != failure)
        sql.run("UPDATE chat_submissions SET error = ? WHERE id = ?", errorText(recorded), id);
      logJson({{"event", "chat_turn_failed"}, {"submission", id}, {"error", errorText(failure)}}, true);
    }
  } catch (...) {
    hookFailure = std::current_exception();
  }
  // Hook failures are only logged, so the alarm loop goes on to the next submission.
  if (hookFailure)
    logJson({{"event", "chat_turn_hook_failed"}, {"submission", id}, {"error", errorText(hookFailure)}}, true);
}

}  // namespace tavrine::runner
