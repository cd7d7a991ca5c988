#include "runner/registry.h"

#include <cmath>
#include <map>

#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "contracts/push.h"

namespace tavrine::runner {

namespace {

constexpr const char* ACTIVE_STATUSES = "('queued', 'running', 'awaiting_approval', 'awaiting_credits')";

Json optionalText(const Json& report, const char* field) {
  auto v = jsonString(report, field);
  return v ? Json(*v) : Json(nullptr);
}

bool hasColumn(SqlStorage& sql, const std::string& table, const std::string& column) {
  for (const auto& row : sql.run("PRAGMA table_info(" + table + ")").rows)
    if (row.value("name", "") == column) return true;
  return false;
}

std::int64_t intField(const Json& v, const char* name, std::int64_t fallback) {
  auto it = v.find(name);
  if (it == v.end() || !it->is_number()) return fallback;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double d = it->get<double>();
  return std::isfinite(d) ? static_cast<std::int64_t>(d) : fallback;
}

Json summaryOf(const Json& row) {
  Json s{{"id", row.value("id", "")},
         {"repo", row.value("repo", "")},
         {"prompt", row.value("prompt", "")},
         {"status", row.value("status", "")},
         {"createdAt", intField(row, "created_at", 0)},
         {"updatedAt", intField(row, "updated_at", 0)}};
  auto mode = jsonString(row, "mode");
  if (mode && (*mode == "workspace" || *mode == "github")) s["mode"] = *mode;
  s["workspaceId"] = row.contains("workspace_id") ? row["workspace_id"] : Json(nullptr);
  s["workspaceName"] = row.contains("workspace_name") ? row["workspace_name"] : Json(nullptr);
  if (auto model = jsonString(row, "model_id")) s["modelId"] = *model;
  auto billing = jsonString(row, "billing");
  if (billing && (*billing == "workers-ai" || *billing == "ai-gateway")) s["billing"] = *billing;
  if (row.contains("turns") && row["turns"].is_number()) s["turns"] = row["turns"];
  s["lastError"] = row.contains("last_error") ? row["last_error"] : Json(nullptr);
  if (auto title = jsonString(row, "title")) s["title"] = *title;
  s["pinned"] = intField(row, "pinned", 0) != 0;
  return s;
}

}  // namespace

bool isActiveSessionStatus(std::string_view s) {
  return s == "queued" || s == "running" || s == "awaiting_approval" || s == "awaiting_credits";
}

RegistryStore::RegistryStore(SqlStorage& sql, Clock now) : sql_(sql), now_(now ? std::move(now) : Clock(nowMs)) {
  migrate();
}

void RegistryStore::migrate() {
  sql_.run(
      "CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, repo TEXT NOT NULL, prompt TEXT NOT NULL, "
      "status TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
  static const char* const COLUMNS[][2] = {{"title", "TEXT"},          {"pinned", "INTEGER NOT NULL DEFAULT 0"},
                                           {"mode", "TEXT"},           {"workspace_id", "TEXT"},
                                           {"workspace_name", "TEXT"}, {"model_id", "TEXT"},
                                           {"billing", "TEXT"},        {"turns", "INTEGER NOT NULL DEFAULT 0"},
                                           {"last_error", "TEXT"}};
  for (const auto& col : COLUMNS)
    if (!hasColumn(sql_, "sessions", col[0]))
      sql_.run(std::string("ALTER TABLE sessions ADD COLUMN ") + col[0] + " " + col[1]);
  sql_.run(
      "CREATE TABLE IF NOT EXISTS workspaces (id TEXT PRIMARY KEY, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL)");
}

void RegistryStore::upsert(const Json& r) {
  auto id = jsonString(r, "id");
  if (!id || id->empty()) throw Error("session id is required");
  const std::int64_t t = now_();
  const std::string prompt(cutUtf16(jsonString(r, "prompt").value_or(""), 200));
  std::optional<std::int64_t> turns;
  if (r.contains("turns") && r["turns"].is_number()) turns = intField(r, "turns", 0);
  sql_.run(
      "INSERT INTO sessions (id, repo, prompt, status, created_at, updated_at, mode, workspace_id, workspace_name, "
      "model_id, billing, turns, last_error) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET status = excluded.status, updated_at = excluded.updated_at, "
      "mode = excluded.mode, workspace_id = excluded.workspace_id, workspace_name = excluded.workspace_name, "
      "model_id = excluded.model_id, billing = excluded.billing, last_error = excluded.last_error, "
      "turns = CASE WHEN ? THEN excluded.turns ELSE sessions.turns END",
      *id, jsonString(r, "repo").value_or(""), prompt, jsonString(r, "status").value_or("queued"),
      intField(r, "createdAt", t), intField(r, "updatedAt", t), optionalText(r, "mode"), optionalText(r, "workspaceId"),
      optionalText(r, "workspaceName"), optionalText(r, "modelId"), optionalText(r, "billing"), turns.value_or(0),
      optionalText(r, "lastError"), turns ? 1 : 0);
}

void RegistryStore::rename(const std::string& id, const std::string& title) {
  std::string cut(cutUtf16(trimAscii(title), 120));
  sql_.run("UPDATE sessions SET title = ?, updated_at = ? WHERE id = ?", cut.empty() ? Json(nullptr) : Json(cut),
           now_(), id);
}

void RegistryStore::setPinned(const std::string& id, bool pinned) {
  sql_.run("UPDATE sessions SET pinned = ?, updated_at = ? WHERE id = ?", pinned ? 1 : 0, now_(), id);
}

void RegistryStore::remove(const std::string& id) { sql_.run("DELETE FROM sessions WHERE id = ?", id); }

void RegistryStore::registerWorkspace(const std::string& id) {
  const auto t = now_();
  sql_.run(
      "INSERT INTO workspaces (id, created_at, updated_at) VALUES (?, ?, ?) "
      "ON CONFLICT (id) DO UPDATE SET updated_at = excluded.updated_at",
      id, t, t);
}

void RegistryStore::removeWorkspace(const std::string& id) { sql_.run("DELETE FROM workspaces WHERE id = ?", id); }

Json RegistryStore::get(const std::string& id) {
  auto rows = sql_.run("SELECT * FROM sessions WHERE id = ?", id).rows;
  return rows.empty() ? Json(nullptr) : summaryOf(rows[0]);
}

Json RegistryStore::list(std::int64_t offset, std::int64_t limit) {
  limit = limit < 1 ? 1 : (limit > 500 ? 500 : limit);
  offset = offset < 0 ? 0 : offset;
  auto total = sql_.run("SELECT COUNT(*) AS n FROM sessions").one().value("n", std::int64_t{0});
  Json sessions = Json::array();
  for (const auto& row :
       sql_.run("SELECT * FROM sessions ORDER BY pinned DESC, created_at DESC LIMIT ? OFFSET ?", limit, offset).rows)
    sessions.push_back(summaryOf(row));
  return {{"sessions", sessions}, {"total", total}};
}

Json RegistryStore::listActiveForWorkspace(const std::string& workspaceId) {
  Json out = Json::array();
  if (workspaceId.empty()) return out;
  for (const auto& row : sql_.run(std::string("SELECT * FROM sessions WHERE workspace_id = ? AND status IN ") +
                                      ACTIVE_STATUSES + " ORDER BY updated_at DESC LIMIT 100",
                                  workspaceId)
                             .rows)
    out.push_back(summaryOf(row));
  return out;
}

Json RegistryStore::usageInventory() {
  Json active = Json::array();
  for (const auto& row : sql_.run(std::string("SELECT id FROM sessions WHERE status IN ") + ACTIVE_STATUSES).rows)
    active.push_back(row.value("id", ""));
  Json workspaces = Json::array();
  for (const auto& row : sql_.run("SELECT id FROM workspaces UNION SELECT workspace_id AS id FROM sessions "
                                  "WHERE workspace_id IS NOT NULL AND workspace_id != ''")
                             .rows)
    workspaces.push_back(row.value("id", ""));
  return {{"activeSessionIds", active}, {"workspaceIds", workspaces}};
}

// ---------------------------------------------------------------- object

RegistryDO::RegistryDO(DurableObjectState& state, Env& env) : DurableObject(state, env), store_(state.sql()) {
  state.setWebSocketAutoResponse(WS_PING_FRAME, WS_PONG_FRAME);
}

void RegistryDO::notify() {
  const std::string event = toJsonText(makeSessionsChangedEvent());
  for (const auto& socket : state().getWebSockets()) {
    try {
      socket->send(event);
    } catch (...) {
      // A socket that is closing or failed; the others still hear of it.
    }
  }
}

Task<Response> RegistryDO::fetch(Request& request) {
  auto upgrade = request.headers.get("upgrade");
  if (!upgrade || asciiLower(*upgrade) != "websocket") co_return Response::text(426, "expected websocket");
  Response res = Response::webSocket(
      {"sessions"}, [](const WebSocketPtr& socket) { socket->send(toJsonText(makeSessionsChangedEvent())); });
  if (auto protocol = wsAnswerProtocol(request.headers.get("sec-websocket-protocol")))
    res.headers.set("sec-websocket-protocol", *protocol);
  co_return res;
}

Task<void> RegistryDO::webSocketError(WebSocketPtr socket, std::string) {
  try {
    socket->close(1011, "socket error");
  } catch (...) {
  }
  co_return;
}

Task<Json> RegistryDO::call(const std::string& method, const Json& args) {
  struct Method {
    Json (*run)(RegistryStore&, const Json&);
    bool changesList;  // viewers hear that the session list changed
  };
  static const auto str = [](const Json& a, const char* name) { return jsonString(a, name).value_or(""); };
  // Methods without a result answer null.
  static const std::map<std::string_view, Method> methods = {
      {"upsert",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.upsert(a.is_object() && a.contains("report") ? a["report"] : a);
          return nullptr;
        },
        true}},
      {"rename",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.rename(str(a, "id"), str(a, "title"));
          return nullptr;
        },
        true}},
      {"setPinned",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.setPinned(str(a, "id"), jsonBool(a, "pinned").value_or(false));
          return nullptr;
        },
        true}},
      {"remove",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.remove(str(a, "id"));
          return nullptr;
        },
        true}},
      {"registerWorkspace",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.registerWorkspace(str(a, "id"));
          return nullptr;
        },
        false}},
      {"removeWorkspace",
       {[](RegistryStore& s, const Json& a) -> Json {
          s.removeWorkspace(str(a, "id"));
          return nullptr;
        },
        false}},
      {"get", {[](RegistryStore& s, const Json& a) { return s.get(str(a, "id")); }, false}},
      {"list",
       {[](RegistryStore& s, const Json& a) {
          return s.list(jsonInt(a, "offset").value_or(0), jsonInt(a, "limit").value_or(200));
        },
        false}},
      {"listActiveForWorkspace",
       {[](RegistryStore& s, const Json& a) { return s.listActiveForWorkspace(str(a, "workspaceId")); }, false}},
      {"usageInventory", {[](RegistryStore& s, const Json&) { return s.usageInventory(); }, false}},
  };
  auto it = methods.find(method);
  if (it == methods.end()) throw Error("unknown method " + method);
  Json result = it->second.run(store_, args);
  if (it->second.changesList) notify();
  co_return result;
}

}  // namespace tavrine::runner
