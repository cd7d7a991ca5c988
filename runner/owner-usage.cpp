#include "runner/owner-usage.h"

#include <map>

#include <set>

#include "base/errors.h"
#include "base/random.h"

namespace tavrine::runner {

std::string utcDay(std::int64_t epochMs) {
  std::int64_t days = epochMs >= 0 ? epochMs / 86400000 : (epochMs - 86399999) / 86400000;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                static_cast<long long>(d));
  return buf;
}

namespace {

std::int64_t intOf(const Json& row, const char* column, std::int64_t fallback = 0) {
  auto it = row.find(column);
  if (it == row.end() || !it->is_number()) return fallback;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

std::string strOf(const Json& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string argStr(const Json& args, const char* name) {
  auto v = jsonString(args, name);
  return v.value_or("");
}

std::int64_t argInt(const Json& args, const char* name, std::int64_t fallback = 0) {
  if (!args.is_object()) return fallback;
  auto it = args.find(name);
  if (it == args.end() || !it->is_number()) return fallback;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

std::vector<std::string> argList(const Json& args, const char* name) {
  std::vector<std::string> out;
  if (!args.is_object() || !args.contains(name) || !args[name].is_array()) return out;
  for (const auto& v : args[name])
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

bool hasColumn(SqlStorage& sql, const std::string& table, const std::string& column) {
  for (const auto& row : sql.run("PRAGMA table_info(" + table + ")").rows)
    if (strOf(row, "name") == column) return true;
  return false;
}

}  // namespace

OwnerUsageStore::OwnerUsageStore(SqlStorage& sql, Clock now) : sql_(sql), now_(now ? std::move(now) : Clock(nowMs)) {
  migrate();
}

template <typename F>
auto OwnerUsageStore::tx(F&& body) -> decltype(body()) {
  return sql_.transaction(std::forward<F>(body));
}

void OwnerUsageStore::migrate() {
  sql_.run(
      "CREATE TABLE IF NOT EXISTS resources (kind TEXT NOT NULL, id TEXT NOT NULL, "
      "state TEXT NOT NULL DEFAULT 'active', token TEXT, expires_at INTEGER, created_at INTEGER NOT NULL, "
      "PRIMARY KEY (kind, id))");
  if (!hasColumn(sql_, "resources", "state"))
    sql_.run("ALTER TABLE resources ADD COLUMN state TEXT NOT NULL DEFAULT 'active'");
  if (!hasColumn(sql_, "resources", "token")) sql_.run("ALTER TABLE resources ADD COLUMN token TEXT");
  if (!hasColumn(sql_, "resources", "expires_at")) sql_.run("ALTER TABLE resources ADD COLUMN expires_at INTEGER");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS daily_usage (day TEXT NOT NULL, kind TEXT NOT NULL, "
      "requests INTEGER NOT NULL, PRIMARY KEY (day, kind))");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS request_leases (lease_id TEXT PRIMARY KEY, kind TEXT NOT NULL, "
      "expires_at INTEGER NOT NULL)");
  sql_.run("CREATE INDEX IF NOT EXISTS request_leases_kind ON request_leases (kind, expires_at)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS storage_objects (r2_key TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, "
      "size INTEGER NOT NULL, created_at INTEGER NOT NULL)");
  sql_.run("CREATE INDEX IF NOT EXISTS storage_objects_workspace ON storage_objects (workspace_id)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS storage_leases (lease_id TEXT PRIMARY KEY, r2_key TEXT NOT NULL UNIQUE, "
      "workspace_id TEXT NOT NULL, size INTEGER NOT NULL, expires_at INTEGER NOT NULL)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS idempotency (scope TEXT NOT NULL, key TEXT NOT NULL, "
      "fingerprint TEXT NOT NULL, resource_id TEXT NOT NULL, state TEXT NOT NULL, token TEXT NOT NULL, "
      "lease_until INTEGER NOT NULL, status INTEGER, response TEXT, created_at INTEGER NOT NULL, "
      "updated_at INTEGER NOT NULL, PRIMARY KEY (scope, key))");
  sql_.run("CREATE INDEX IF NOT EXISTS idempotency_updated ON idempotency (updated_at)");
}

// ---------------------------------------------------------------- resources

void OwnerUsageStore::expireReservations(std::int64_t now) {
  sql_.run("DELETE FROM resources WHERE state = 'reserved' AND expires_at <= ?", now);
}

Json OwnerUsageStore::reserveResource(const std::string& kind, const std::string& id, std::int64_t limit) {
  return tx([&]() -> Json {
    const auto t = now();
    expireReservations(t);
    auto existing = sql_.run("SELECT state FROM resources WHERE kind = ? AND id = ?", kind, id).rows;
    if (!existing.empty()) {
      if (strOf(existing[0], "state") == "active") return {{"ok", true}, {"existing", true}};
      return {{"ok", false}, {"reason", "capacity"}, {"retryAfter", 1}};
    }
    auto count = intOf(sql_.run("SELECT COUNT(*) AS n FROM resources WHERE kind = ?", kind).one(), "n");
    if (count >= limit) {
      if (kind == "session") return {{"ok", false}, {"reason", "capacity"}, {"retryAfter", 30}};
      return {{"ok", false}, {"reason", "budget"}};
    }
    std::string token = randomUuid();
    sql_.run(
        "INSERT INTO resources (kind, id, state, token, expires_at, created_at) VALUES (?, ?, 'reserved', ?, ?, ?)",
        kind, id, token, t + RESOURCE_RESERVATION_MS, t);
    return {{"ok", true}, {"existing", false}, {"token", token}};
  });
}

bool OwnerUsageStore::confirmResource(const std::string& kind, const std::string& id, const std::string& token) {
  return tx([&] {
    expireReservations(now());
    auto rows = sql_.run("SELECT state, token FROM resources WHERE kind = ? AND id = ?", kind, id).rows;
    if (rows.empty()) return false;
    if (strOf(rows[0], "state") == "active") return true;
    if (strOf(rows[0], "token") != token) return false;
    sql_.run("UPDATE resources SET state = 'active', token = NULL, expires_at = NULL WHERE kind = ? AND id = ?", kind,
             id);
    return true;
  });
}

void OwnerUsageStore::releaseResourceReservation(const std::string& kind, const std::string& id,
                                                 const std::string& token) {
  sql_.run("DELETE FROM resources WHERE kind = ? AND id = ? AND state = 'reserved' AND token = ?", kind, id, token);
}

void OwnerUsageStore::unregisterResource(const std::string& kind, const std::string& id) {
  sql_.run("DELETE FROM resources WHERE kind = ? AND id = ?", kind, id);
}

void OwnerUsageStore::trackResource(const std::string& kind, const std::string& id) {
  sql_.run(
      "INSERT INTO resources (kind, id, state, token, expires_at, created_at) VALUES (?, ?, 'active', NULL, NULL, ?) "
      "ON CONFLICT (kind, id) DO UPDATE SET state = 'active', token = NULL, expires_at = NULL",
      kind, id, now());
}

void OwnerUsageStore::reconcileResources(const std::vector<std::string>& activeSessionIds,
                                         const std::vector<std::string>& workspaceIds) {
  tx([&] {
    expireReservations(now());
    for (const auto& id : activeSessionIds) trackResource("session", id);
    for (const auto& id : workspaceIds) trackResource("workspace", id);
  });
}

std::int64_t OwnerUsageStore::countResources(const std::string& kind) {
  return intOf(sql_.run("SELECT COUNT(*) AS n FROM resources WHERE kind = ?", kind).one(), "n");
}

// ---------------------------------------------------------------- requests

Json OwnerUsageStore::reserveRequest(const std::string& kind, const UsageLimits& limits) {
  if (kind != "model" && kind != "browser") throw Error("unknown request kind");
  const std::int64_t concurrent = kind == "model" ? limits.concurrentModel : limits.concurrentBrowser;
  const std::int64_t daily = kind == "model" ? limits.dailyModel : limits.dailyBrowser;
  return tx([&]() -> Json {
    const auto t = now();
    sql_.run("DELETE FROM request_leases WHERE expires_at <= ?", t);
    sql_.run("DELETE FROM daily_usage WHERE day < ?", utcDay(t - DAILY_USAGE_KEEP_DAYS * 86400000));
    auto inFlight = intOf(sql_.run("SELECT COUNT(*) AS n FROM request_leases WHERE kind = ?", kind).one(), "n");
    if (inFlight >= concurrent) return {{"ok", false}, {"reason", "concurrency"}, {"retryAfter", 1}};
    const std::string day = utcDay(t);
    auto rows = sql_.run("SELECT requests FROM daily_usage WHERE day = ? AND kind = ?", day, kind).rows;
    const std::int64_t used = rows.empty() ? 0 : intOf(rows[0], "requests");
    if (used >= daily) return {{"ok", false}, {"reason", "budget"}};
    sql_.run(
        "INSERT INTO daily_usage (day, kind, requests) VALUES (?, ?, 1) "
        "ON CONFLICT (day, kind) DO UPDATE SET requests = requests + 1",
        day, kind);
    std::string leaseId = randomUuid();
    sql_.run("INSERT INTO request_leases (lease_id, kind, expires_at) VALUES (?, ?, ?)", leaseId, kind,
             t + REQUEST_LEASE_MS);
    return {{"ok", true}, {"leaseId", leaseId}};
  });
}

void OwnerUsageStore::releaseRequest(const std::string& leaseId) {
  sql_.run("DELETE FROM request_leases WHERE lease_id = ?", leaseId);
}

std::int64_t OwnerUsageStore::countRequestLeases(const std::string& kind) {
  return intOf(
      sql_.run("SELECT COUNT(*) AS n FROM request_leases WHERE kind = ? AND expires_at > ?", kind, now()).one(), "n");
}

std::int64_t OwnerUsageStore::dailyCount(const std::string& kind) {
  auto rows = sql_.run("SELECT requests FROM daily_usage WHERE day = ? AND kind = ?", utcDay(now()), kind).rows;
  return rows.empty() ? 0 : intOf(rows[0], "requests");
}

// ---------------------------------------------------------------- storage

Json OwnerUsageStore::reserveStorage(const std::string& workspaceId, const std::string& r2Key, std::int64_t size,
                                     std::int64_t limit) {
  return tx([&]() -> Json {
    const auto t = now();
    sql_.run("DELETE FROM storage_leases WHERE expires_at <= ?", t);
    if (!sql_.run("SELECT 1 AS x FROM storage_objects WHERE r2_key = ?", r2Key).rows.empty())
      return {{"ok", true}, {"leaseId", ""}};
    auto leased = sql_.run("SELECT lease_id FROM storage_leases WHERE r2_key = ?", r2Key).rows;
    if (!leased.empty()) return {{"ok", true}, {"leaseId", strOf(leased[0], "lease_id")}};
    auto counted = intOf(sql_.run("SELECT COALESCE(SUM(size), 0) AS n FROM storage_objects").one(), "n");
    auto pending = intOf(sql_.run("SELECT COALESCE(SUM(size), 0) AS n FROM storage_leases").one(), "n");
    if (counted + pending + size > limit) return {{"ok", false}, {"reason", "budget"}};
    std::string leaseId = randomUuid();
    sql_.run("INSERT INTO storage_leases (lease_id, r2_key, workspace_id, size, expires_at) VALUES (?, ?, ?, ?, ?)",
             leaseId, r2Key, workspaceId, size, t + STORAGE_LEASE_MS);
    return {{"ok", true}, {"leaseId", leaseId}};
  });
}

void OwnerUsageStore::commitStorage(const std::string& leaseId, const std::string& workspaceId,
                                    const std::string& r2Key, std::int64_t size) {
  tx([&] {
    const auto t = now();
    if (!leaseId.empty()) {
      auto rows = sql_.run("SELECT 1 AS x FROM storage_leases WHERE lease_id = ? AND r2_key = ? AND expires_at > ?",
                           leaseId, r2Key, t)
                      .rows;
      if (rows.empty()) throw Error("storage reservation expired");
    }
    sql_.run(
        "INSERT INTO storage_objects (r2_key, workspace_id, size, created_at) VALUES (?, ?, ?, ?) "
        "ON CONFLICT (r2_key) DO UPDATE SET workspace_id = excluded.workspace_id, size = excluded.size",
        r2Key, workspaceId, size, t);
    if (!leaseId.empty()) sql_.run("DELETE FROM storage_leases WHERE lease_id = ?", leaseId);
  });
}

void OwnerUsageStore::releaseStorageLease(const std::string& leaseId) {
  if (leaseId.empty()) return;
  sql_.run("DELETE FROM storage_leases WHERE lease_id = ?", leaseId);
}

void OwnerUsageStore::releaseStorageObjects(const std::vector<std::string>& keys) {
  tx([&] {
    for (const auto& key : keys) {
      sql_.run("DELETE FROM storage_objects WHERE r2_key = ?", key);
      sql_.run("DELETE FROM storage_leases WHERE r2_key = ?", key);
    }
  });
}

void OwnerUsageStore::trackStorageObjects(const Json& objects) {
  if (!objects.is_array()) return;
  tx([&] {
    const auto t = now();
    for (const auto& o : objects) {
      auto key = argStr(o, "r2Key");
      auto ws = argStr(o, "workspaceId");
      if (key.empty() || ws.empty()) continue;
      sql_.run(
          "INSERT INTO storage_objects (r2_key, workspace_id, size, created_at) VALUES (?, ?, ?, ?) "
          "ON CONFLICT (r2_key) DO NOTHING",
          key, ws, argInt(o, "size"), t);
    }
  });
}

void OwnerUsageStore::clearWorkspace(const std::string& workspaceId) {
  tx([&] {
    sql_.run("DELETE FROM storage_objects WHERE workspace_id = ?", workspaceId);
    sql_.run("DELETE FROM storage_leases WHERE workspace_id = ?", workspaceId);
    sql_.run("DELETE FROM resources WHERE kind = 'workspace' AND id = ?", workspaceId);
  });
}

// ---------------------------------------------------------------- idempotency

namespace {
// The stored answer of a completed operation (status 200 and "{}" when unset).
Json completeAnswer(const Json& row) {
  auto response = row.find("response");
  return {{"state", "complete"},
          {"resourceId", strOf(row, "resource_id")},
          {"status", intOf(row, "status", 200)},
          {"response", response != row.end() && response->is_string() ? response->get<std::string>() : "{}"}};
}
}  // namespace

Json OwnerUsageStore::beginIdempotency(const std::string& scope, const std::string& key, const std::string& fingerprint,
                                       const std::optional<std::string>& resourceId) {
  return tx([&]() -> Json {
    const auto t = now();
    sql_.run(
        "DELETE FROM idempotency WHERE state = 'complete' AND updated_at < ? "
        "AND scope NOT IN ('create-workspace', 'create-session')",
        t - IDEMPOTENCY_RETENTION_MS);
    auto rows = sql_.run(
                        "SELECT fingerprint, resource_id, state, lease_until, status, response FROM idempotency "
                        "WHERE scope = ? AND key = ?",
                        scope, key)
                    .rows;
    if (!rows.empty()) {
      const Json& row = rows[0];
      if (strOf(row, "fingerprint") != fingerprint) return {{"state", "conflict"}};
      if (strOf(row, "state") == "complete") {
        return completeAnswer(row);
      }
      if (intOf(row, "lease_until") > t) return {{"state", "pending"}, {"resourceId", strOf(row, "resource_id")}};
      std::string token = randomUuid();
      sql_.run("UPDATE idempotency SET token = ?, lease_until = ?, updated_at = ? WHERE scope = ? AND key = ?", token,
               t + IDEMPOTENCY_LEASE_MS, t, scope, key);
      return {{"state", "execute"}, {"token", token}, {"resourceId", strOf(row, "resource_id")}};
    }
    std::string token = randomUuid();
    std::string resource = resourceId && !resourceId->empty() ? *resourceId : randomUuid();
    sql_.run(
        "INSERT INTO idempotency (scope, key, fingerprint, resource_id, state, token, lease_until, status, response, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, 'pending', ?, ?, NULL, NULL, ?, ?)",
        scope, key, fingerprint, resource, token, t + IDEMPOTENCY_LEASE_MS, t, t);
    return {{"state", "execute"}, {"token", token}, {"resourceId", resource}};
  });
}

Json OwnerUsageStore::getIdempotency(const std::string& scope, const std::string& key, const std::string& fingerprint) {
  auto rows = sql_.run(
                      "SELECT fingerprint, resource_id, state, status, response FROM idempotency "
                      "WHERE scope = ? AND key = ?",
                      scope, key)
                  .rows;
  if (rows.empty() || strOf(rows[0], "fingerprint") != fingerprint) return {{"state", "conflict"}};
  const Json& row = rows[0];
  if (strOf(row, "state") == "complete") {
    return completeAnswer(row);
  }
  return {{"state", "pending"}, {"resourceId", strOf(row, "resource_id")}};
}

bool OwnerUsageStore::completeIdempotency(const std::string& scope, const std::string& key,
                                          const std::string& fingerprint, const std::string& token, int status,
                                          const std::string& response) {
  return tx([&] {
    auto result = sql_.run(
        "UPDATE idempotency SET state = 'complete', status = ?, response = ?, updated_at = ? "
        "WHERE scope = ? AND key = ? AND state = 'pending' AND fingerprint = ? AND token = ?",
        status, response, now(), scope, key, fingerprint, token);
    return result.rowsWritten > 0;
  });
}

void OwnerUsageStore::abortIdempotency(const std::string& scope, const std::string& key, const std::string& token) {
  sql_.run("DELETE FROM idempotency WHERE scope = ? AND key = ? AND state = 'pending' AND token = ?", scope, key,
           token);
}

// ---------------------------------------------------------------- calls

Json OwnerUsageStore::call(const std::string& method, const Json& args) {
  using Method = Json (*)(OwnerUsageStore&, const Json&);
  // Methods without a result answer null.
  static const std::map<std::string_view, Method> methods = {
      {"reserveResource",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.reserveResource(argStr(a, "kind"), argStr(a, "id"), argInt(a, "limit"));
       }},
      {"confirmResource",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.confirmResource(argStr(a, "kind"), argStr(a, "id"), argStr(a, "token"));
       }},
      {"releaseResourceReservation",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.releaseResourceReservation(argStr(a, "kind"), argStr(a, "id"), argStr(a, "token"));
         return nullptr;
       }},
      {"unregisterResource",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.unregisterResource(argStr(a, "kind"), argStr(a, "id"));
         return nullptr;
       }},
      {"trackResource",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.trackResource(argStr(a, "kind"), argStr(a, "id"));
         return nullptr;
       }},
      {"reconcileResources",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.reconcileResources(argList(a, "activeSessionIds"), argList(a, "workspaceIds"));
         return nullptr;
       }},
      {"reserveRequest",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.reserveRequest(argStr(a, "kind"),
                                 usageLimitsFromJson(a.is_object() ? a.value("limits", Json()) : Json()));
       }},
      {"releaseRequest",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.releaseRequest(argStr(a, "leaseId"));
         return nullptr;
       }},
      {"reserveStorage",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.reserveStorage(argStr(a, "workspaceId"), argStr(a, "r2Key"), argInt(a, "size"), argInt(a, "limit"));
       }},
      {"commitStorage",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.commitStorage(argStr(a, "leaseId"), argStr(a, "workspaceId"), argStr(a, "r2Key"), argInt(a, "size"));
         return nullptr;
       }},
      {"releaseStorageLease",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.releaseStorageLease(argStr(a, "leaseId"));
         return nullptr;
       }},
      {"releaseStorageObjects",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.releaseStorageObjects(argList(a, "keys"));
         return nullptr;
       }},
      {"trackStorageObjects",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.trackStorageObjects(a.is_object() ? a.value("objects", Json::array()) : Json::array());
         return nullptr;
       }},
      {"clearWorkspace",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.clearWorkspace(argStr(a, "workspaceId"));
         return nullptr;
       }},
      {"beginIdempotency",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         std::optional<std::string> resourceId;
         if (auto r = jsonString(a, "resourceId"); r && !r->empty()) resourceId = *r;
         return s.beginIdempotency(argStr(a, "scope"), argStr(a, "key"), argStr(a, "fingerprint"), resourceId);
       }},
      {"getIdempotency",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.getIdempotency(argStr(a, "scope"), argStr(a, "key"), argStr(a, "fingerprint"));
       }},
      {"completeIdempotency",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         return s.completeIdempotency(argStr(a, "scope"), argStr(a, "key"), argStr(a, "fingerprint"),
                                      argStr(a, "token"), static_cast<int>(argInt(a, "status", 200)),
                                      argStr(a, "response"));
       }},
      {"abortIdempotency",
       [](OwnerUsageStore& s, const Json& a) -> Json {
         s.abortIdempotency(argStr(a, "scope"), argStr(a, "key"), argStr(a, "token"));
         return nullptr;
       }},
      {"usageSnapshot",
       [](OwnerUsageStore& s, const Json&) -> Json {
         return {{"sessions", s.countResources("session")},
                 {"workspaces", s.countResources("workspace")},
                 {"modelInFlight", s.countRequestLeases("model")},
                 {"browserInFlight", s.countRequestLeases("browser")},
                 {"modelToday", s.dailyCount("model")},
                 {"browserToday", s.dailyCount("browser")}};
       }},
  };
  auto it = methods.find(method);
  if (it == methods.end()) throw Error("unknown method " + method);
  return it->second(*this, args);
}

Task<Json> OwnerUsageDO::call(const std::string& method, const Json& args) { co_return store_.call(method, args); }

}  // namespace tavrine::runner
