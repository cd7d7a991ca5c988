/*
 * Holds one workspace's state in SQL tables: file manifest rows, a meta key/value table (id, name,
 * version counter, session lease, exclusive operation) and a blob garbage-collection queue with
 * upload reservations. Writers first reserve a blob key (reserveUpload), then record it as a
 * manifest row; fenceR2References takes the key out of the pending queue, and the replaced row's
 * key is queued in its place. Agent writes and deletes leave rows dirty with a base sha until
 * markSynced accepts them, while user uploads go through diffManifest, recordUpload and
 * commitUpload. The collector calls prepareGc to claim due keys under a token, deletes those
 * blobs, then reports back through finishGc; nextCollectorTime gives its next wake-up. Most
 * mutations run inside tx so their checks and writes commit together.
 */
#include "runner/workspace/store.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/errors.h"
#include "base/random.h"
#include "base/text.h"
#include "runner/ids.h"
#include "runner/workspace/checkpoints.h"
#include "runner/workspace/paths.h"

namespace tavrine::runner {

namespace {

// 2^53 - 1, the largest integer a double holds exactly; sizes above it are refused.
constexpr std::int64_t MAX_SAFE_INTEGER = 9007199254740991;

// Missing or non-numeric fields give the fallback; floating values are truncated toward zero.
std::int64_t intOf(const Json& row, const char* name, std::int64_t fallback = 0) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return fallback;
  return it->is_number_integer() ? it->get<std::int64_t>() : static_cast<std::int64_t>(it->get<double>());
}

std::string strOf(const Json& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optStr(const Json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool hasColumn(SqlStorage& sql, const std::string& table, const std::string& column) {
  for (const auto& row : sql.run("PRAGMA table_info(" + table + ")").rows)
    if (row.value("name", "") == column) return true;
  return false;
}

// Lowercasing here makes later comparisons against stored shas and recomputed keys independent of
// the client's hex case.
std::string requireSha(const std::string& sha, const std::string& path) {
  if (!isSha256Hex(sha)) throw Error("invalid sha256 for " + path);
  return asciiLower(sha);
}

}  // namespace

// Exponential backoff: attempts 1 gives the base delay and each further attempt doubles it, the
// shift capped at 8 and the result at the maximum; e.g. attempts 3 gives base << 2, four times the
// base. Zero or negative attempts are treated like 1.
std::int64_t r2GcRetryDelay(std::int64_t attempts) {
  const std::int64_t exponent = std::min<std::int64_t>(std::max<std::int64_t>(attempts - 1, 0), 8);
  return std::min(R2_GC_RETRY_BASE_MS << exponent, R2_GC_RETRY_MAX_MS);
}

FileWrite fileWriteFromJson(const Json& a) {
  FileWrite w;
  w.workspaceId = jsonString(a, "workspaceId").value_or("");
  w.path = jsonString(a, "path").value_or("");
  w.r2Key = jsonString(a, "r2Key").value_or("");
  w.uploadId = jsonString(a, "uploadId");
  // An empty upload id counts as absent, so checkRecordKey then expects the content key form.
  if (w.uploadId && w.uploadId->empty()) w.uploadId.reset();
  w.sha256 = jsonString(a, "sha256").value_or("");
  w.baseSha256 = jsonString(a, "baseSha256");
  // Size stays raw JSON so requireSizeAndCount can refuse a malformed value with a path-specific
  // error.
  w.size = a.is_object() && a.contains("size") ? a["size"] : Json(nullptr);
  if (a.is_object() && a.contains("mtime") && a["mtime"].is_number()) {
    const double m = a["mtime"].get<double>();
    // A non-finite mtime is dropped rather than converted; a finite one is truncated toward zero.
    if (std::isfinite(m)) w.mtime = static_cast<std::int64_t>(m);
  }
  w.contentType = jsonString(a, "contentType");
  w.sessionId = jsonString(a, "sessionId");
  w.leaseId = jsonString(a, "leaseId");
  return w;
}

// The schema is built on construction, so every method can assume the tables exist.
WorkspaceStore::WorkspaceStore(SqlStorage& sql, Clock now) : sql_(sql), now_(now ? std::move(now) : Clock(nowMs)) {
  ensureSchema();
}

template <typename F>
auto WorkspaceStore::tx(F&& body) -> decltype(body()) {
  return sql_.transaction(std::forward<F>(body));
}

// Every statement is idempotent, so running this on an existing database leaves its data in place.
void WorkspaceStore::ensureSchema() {
  sql_.run(
      "CREATE TABLE IF NOT EXISTS files (path TEXT PRIMARY KEY, r2_key TEXT NOT NULL, sha256 TEXT NOT NULL, "
      "base_sha256 TEXT, size INTEGER NOT NULL, mtime INTEGER, content_type TEXT, version INTEGER NOT NULL, "
      "dirty INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL)");
  sql_.run("CREATE INDEX IF NOT EXISTS files_live_r2_key ON files (r2_key) WHERE deleted = 0");
  sql_.run("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS r2_gc_candidates (r2_key TEXT PRIMARY KEY, state TEXT NOT NULL, "
      "not_before INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, delete_token TEXT, "
      "queued_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
  // CREATE TABLE IF NOT EXISTS leaves an existing table unchanged, so a table lacking delete_token
  // gets it added here.
  if (!hasColumn(sql_, "r2_gc_candidates", "delete_token"))
    sql_.run("ALTER TABLE r2_gc_candidates ADD COLUMN delete_token TEXT");
  sql_.run("CREATE INDEX IF NOT EXISTS r2_gc_candidates_due ON r2_gc_candidates (not_before, state)");
  sql_.run(
      "CREATE TABLE IF NOT EXISTS r2_upload_reservations (r2_key TEXT PRIMARY KEY, expires_at INTEGER NOT NULL, "
      "created_at INTEGER NOT NULL)");
  sql_.run("CREATE INDEX IF NOT EXISTS r2_upload_reservations_expiry ON r2_upload_reservations (expires_at)");
  ensureCheckpointSchema(sql_);
}

void WorkspaceStore::resetAll() {
  // Drops every user table except SQLite's own and those prefixed "_cf_", then rebuilds an empty
  // schema; the id is gone with meta, so exists() is false afterwards.
  for (const auto& row : sql_.run("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                                  "AND name NOT LIKE '_cf_%'")
                             .rows)
    sql_.run("DROP TABLE IF EXISTS \"" + strOf(row, "name") + "\"");
  ensureSchema();
}

// ---------------------------------------------------------------- meta

std::optional<std::string> WorkspaceStore::meta(const std::string& key) {
  auto rows = sql_.run("SELECT value FROM meta WHERE key = ?", key).rows;
  if (rows.empty()) return std::nullopt;
  return strOf(rows[0], "value");
}

namespace {
void putMeta(SqlStorage& sql, const std::string& key, const std::string& value) {
  sql.run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
          value);
}
}  // namespace

bool WorkspaceStore::destroying() { return meta("destroying") == "1"; }

bool WorkspaceStore::exists() { return id().has_value() && !destroying(); }

std::int64_t WorkspaceStore::version() {
  auto v = meta("version");
  // A missing or unparsable value reads as version 0.
  if (!v) return 0;
  try {
    return std::stoll(*v);
  } catch (...) {
    return 0;
  }
}

std::int64_t WorkspaceStore::bumpVersion() {
  // A read-modify-write, so callers run it inside tx; each manifest change receives its own
  // number, which listChanges filters on.
  const auto next = version() + 1;
  putMeta(sql_, "version", std::to_string(next));
  return next;
}

Json WorkspaceStore::init(const std::string& id, const std::optional<std::string>& name) {
  return tx([&]() -> Json {
    // Only the first call stores anything; later calls return the stored id and name even when
    // given a different id.
    if (!meta("id")) {
      // The name is cut to MAX_WORKSPACE_NAME_CHARS UTF-16 units.
      std::string cut(cutUtf16(name.value_or("Workspace"), MAX_WORKSPACE_NAME_CHARS));
      putMeta(sql_, "id", id);
      putMeta(sql_, "name", cut);
      putMeta(sql_, "created_at", std::to_string(now()));
      putMeta(sql_, "version", "0");
      // A new workspace starts with its usage already counted, so no backfill is needed.
      putMeta(sql_, "usage_backfilled", "1");
    }
    return {{"id", meta("id").value_or(id)}, {"name", meta("name").value_or("Workspace")}, {"version", version()}};
  });
}

Json WorkspaceStore::recoveryStatus() {
  if (!exists()) return nullptr;
  return {{"id", *meta("id")}, {"name", meta("name").value_or("Workspace")}, {"version", version()}};
}

bool WorkspaceStore::usageBackfilled() { return meta("usage_backfilled") == "1"; }
void WorkspaceStore::setUsageBackfilled() { putMeta(sql_, "usage_backfilled", "1"); }

// ---------------------------------------------------------------- guards

void WorkspaceStore::requireAvailable(const std::optional<std::string>& workspaceId) {
  auto stored = id();
  // Without a workspace id only existence is checked; with one it must equal the stored id as
  // well.
  if (!stored || destroying() || (workspaceId && *workspaceId != *stored)) throw Error(WORKSPACE_NOT_FOUND);
}

void WorkspaceStore::requireNoOperation() {
  if (operation()) throw Error(WORKSPACE_BUSY);
}

void WorkspaceStore::requireNoLease() {
  if (storedLease()) throw Error(WORKSPACE_BUSY);
}

void WorkspaceStore::requireAgentLease(const std::optional<std::string>& sessionId,
                                       const std::optional<std::string>& leaseId) {
  auto lease = storedLease();
  // When a lease exists, both ids must match it; when none exists, a non-empty lease id is refused
  // because it names no current lease.
  if (lease) {
    if (!sessionId || !leaseId || strOf(*lease, "sessionId") != *sessionId || strOf(*lease, "leaseId") != *leaseId)
      throw Error(WORKSPACE_LEASE_MISMATCH);
  } else if (leaseId && !leaseId->empty()) {
    throw Error(WORKSPACE_LEASE_MISMATCH);
  }
}

void WorkspaceStore::requireSizeAndCount(const std::string& path, const Json& size, std::int64_t* sizeOut) {
  std::int64_t n = -1;
  // Accepts an integer or an integral float up to 2^53 - 1: 12.0 gives 12, while 12.5, -1 or
  // infinity are invalid.
  if (size.is_number_integer()) {
    n = size.get<std::int64_t>();
  } else if (size.is_number_float()) {
    const double d = size.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= static_cast<double>(MAX_SAFE_INTEGER))
      n = static_cast<std::int64_t>(d);
  }
  if (n < 0 || n > MAX_SAFE_INTEGER) throw Error("invalid size for " + path);
  if (n > MAX_WORKSPACE_FILE_BYTES) throw Error(WORKSPACE_FILE_TOO_LARGE_ERROR);
  // The file limit applies only to new paths, and COUNT(*) includes deleted tombstone rows.
  if (!row(path)) {
    auto count = intOf(sql_.run("SELECT COUNT(*) AS n FROM files").one(), "n");
    if (count >= MAX_WORKSPACE_FILES) throw Error(WORKSPACE_FILE_LIMIT_ERROR);
  }
  if (sizeOut) *sizeOut = n;
}

// ---------------------------------------------------------------- lease

std::optional<Json> WorkspaceStore::storedLease() {
  auto text = meta("session_lease");
  if (!text) return std::nullopt;
  auto parsed = parseJson(*text);
  // A malformed stored lease throws instead of reading as no lease, so lease guards refuse rather
  // than let writers through.
  if (!parsed || !parsed->is_object() || !jsonString(*parsed, "sessionId") || !jsonString(*parsed, "leaseId") ||
      !jsonInt(*parsed, "acquiredAt"))
    throw Error("invalid workspace session lease");
  return parsed;
}

Json WorkspaceStore::acquireLeaseStep(const std::string& sessionId, const std::optional<std::string>& replaceLeaseId,
                                      bool afterReconcile) {
  // Returns ok with a new lease id, a refusal, or {"reconcile": true}, which leaves the next step
  // to the caller; a call with afterReconcile set refuses instead of asking for reconcile again.
  return tx([&]() -> Json {
    auto refuse = [](const char* error) { return Json{{"ok", false}, {"error", error}}; };
    if (!exists()) return refuse(WORKSPACE_NOT_FOUND);
    if (operation() || hasLiveReservation()) return refuse(WORKSPACE_BUSY);
    auto lease = storedLease();
    auto store = [&] {
      // A fresh random id on every grant means the previous holder's lease id stops matching, even
      // for the same session.
      std::string leaseId = randomUuid();
      putMeta(sql_, "session_lease",
              toJsonText(Json{{"sessionId", sessionId}, {"leaseId", leaseId}, {"acquiredAt", now()}}));
      return Json{{"ok", true}, {"leaseId", leaseId}};
    };
    if (!lease) return store();
    // The same session can replace its own lease only by naming the current lease id.
    if (strOf(*lease, "sessionId") == sessionId && replaceLeaseId && strOf(*lease, "leaseId") == *replaceLeaseId)
      return store();
    // Another holder's lease younger than SESSION_LEASE_GRACE_MS counts as busy; only an older one
    // leads to reconcile.
    if (afterReconcile || now() - intOf(*lease, "acquiredAt") < SESSION_LEASE_GRACE_MS) return refuse(WORKSPACE_BUSY);
    return Json{{"reconcile", true}};
  });
}

void WorkspaceStore::dropLeaseIf(const Json& lease) {
  tx([&] {
    auto current = meta("session_lease");
    auto parsed = current ? parseJson(*current) : std::nullopt;
    // The whole parsed object must be equal, including acquiredAt, so a lease re-acquired
    // meanwhile is kept.
    if (parsed && *parsed == lease) sql_.run("DELETE FROM meta WHERE key = 'session_lease'");
  });
}

Json WorkspaceStore::validateLease(const std::string& sessionId, const std::string& leaseId) {
  auto lease = storedLease();
  if (!lease || strOf(*lease, "sessionId") != sessionId || strOf(*lease, "leaseId") != leaseId)
    return {{"ok", false}, {"error", WORKSPACE_LEASE_MISMATCH}};
  return {{"ok", true}};
}

Json WorkspaceStore::releaseLease(const std::string& sessionId, const std::string& leaseId) {
  return tx([&]() -> Json {
    Json check = validateLease(sessionId, leaseId);
    // On a mismatch the error is returned and the stored lease is left alone.
    if (check["ok"]) sql_.run("DELETE FROM meta WHERE key = 'session_lease'");
    return check;
  });
}

// ---------------------------------------------------------------- operations

std::optional<Json> WorkspaceStore::operation() {
  auto text = meta("operation");
  if (!text) return std::nullopt;
  auto parsed = parseJson(*text);
  auto type = parsed ? jsonString(*parsed, "type") : std::nullopt;
  // Anything other than a well-formed revert or export operation throws rather than being ignored.
  if (!parsed || !parsed->is_object() || !jsonString(*parsed, "id") || !type ||
      (*type != "revert" && *type != "export") || !jsonInt(*parsed, "acquiredAt"))
    throw Error("invalid workspace operation");
  // A stale operation is deleted as a side effect of reading it, so even a guard check can clear
  // it; renewOperation keeps a live one fresh by resetting acquiredAt.
  if (now() - intOf(*parsed, "acquiredAt") >= OPERATION_STALE_MS) {
    sql_.run("DELETE FROM meta WHERE key = 'operation'");
    return std::nullopt;
  }
  return parsed;
}

bool WorkspaceStore::hasLiveReservation() {
  // Only unexpired reservations count as an upload in flight; expired ones wait for prepareGc.
  return !sql_.run("SELECT 1 AS x FROM r2_upload_reservations WHERE expires_at > ? LIMIT 1", now()).rows.empty();
}

std::optional<std::string> WorkspaceStore::exclusivePrecheck() {
  // A check outside any transaction; beginOperation repeats it inside one and also refuses while a
  // lease is held.
  if (!exists()) return WORKSPACE_NOT_FOUND;
  if (operation() || hasLiveReservation()) return WORKSPACE_BUSY;
  return std::nullopt;
}

Json WorkspaceStore::beginOperation(const std::string& type) {
  return tx([&]() -> Json {
    requireAvailable();
    if (operation() || storedLease() || hasLiveReservation()) throw Error(WORKSPACE_BUSY);
    // The object is stored as JSON text and returned, so clearOperation can compare it exactly.
    Json op{{"id", randomUuid()}, {"type", type}, {"acquiredAt", now()}};
    putMeta(sql_, "operation", toJsonText(op));
    return op;
  });
}

void WorkspaceStore::clearOperation(const Json& op) {
  tx([&] {
    auto current = meta("operation");
    // Compares serialized text, so after renewOperation has changed acquiredAt only
    // clearOperationById still removes the operation.
    if (current && *current == toJsonText(op)) sql_.run("DELETE FROM meta WHERE key = 'operation'");
  });
}

void WorkspaceStore::clearOperationById(const std::string& operationId) {
  tx([&] {
    auto current = meta("operation");
    auto parsed = current ? parseJson(*current) : std::nullopt;
    if (parsed && jsonString(*parsed, "id") == operationId) sql_.run("DELETE FROM meta WHERE key = 'operation'");
  });
}

Json WorkspaceStore::renewOperation(const std::string& operationId, const std::string& type,
                                    const std::string& refusal) {
  return tx([&]() -> Json {
    // operation() may already have deleted a stale entry, so a renewal that comes too late is
    // refused.
    auto op = operation();
    if (!op || jsonString(*op, "id") != operationId || jsonString(*op, "type") != type)
      return {{"ok", false}, {"error", refusal}};
    (*op)["acquiredAt"] = now();
    putMeta(sql_, "operation", toJsonText(*op));
    return {{"ok", true}};
  });
}

void WorkspaceStore::markDestroying() {
  tx([&] {
    requireAvailable();
    if (operation() || storedLease() || hasLiveReservation()) throw Error(WORKSPACE_BUSY);
    // From here exists() is false, so most entry points answer not found.
    putMeta(sql_, "destroying", "1");
  });
}

// ---------------------------------------------------------------- blobs

void WorkspaceStore::fenceR2References(const std::vector<std::string>& keys) {
  // All keys are checked before any is changed: a key the collector has claimed may already be
  // gone from storage, so recording it throws; otherwise its reservation and pending candidacy are
  // dropped so the newly referenced blob is kept.
  std::set<std::string> distinct(keys.begin(), keys.end());
  for (const auto& key : distinct)
    if (!sql_.run("SELECT 1 AS x FROM r2_gc_candidates WHERE r2_key = ? AND state = 'deleting'", key).rows.empty())
      throw Error(R2_GC_FENCE_ERROR);
  for (const auto& key : distinct) {
    sql_.run("DELETE FROM r2_upload_reservations WHERE r2_key = ?", key);
    sql_.run("DELETE FROM r2_gc_candidates WHERE r2_key = ? AND state = 'pending'", key);
  }
}

void WorkspaceStore::enqueueR2GcCandidate(const std::string& key, const std::string& keptKey) {
  // Skips an empty key and the key the new row keeps, as when a write reuses the blob it replaces.
  if (key.empty() || key == keptKey) return;
  const auto t = now();
  // On conflict a pending entry keeps its earlier deadline, e.g. queued at 100 and again at 200 it
  // stays due at 100 + R2_GC_GRACE_MS, while a claimed 'deleting' entry keeps its deadline and
  // token, so the collector's claim is still valid.
  sql_.run(
      "INSERT INTO r2_gc_candidates (r2_key, state, not_before, attempts, delete_token, queued_at, updated_at) "
      "VALUES (?, 'pending', ?, 0, NULL, ?, ?) ON CONFLICT (r2_key) DO UPDATE SET "
      "not_before = CASE WHEN r2_gc_candidates.state = 'pending' THEN MIN(r2_gc_candidates.not_before, "
      "excluded.not_before) ELSE r2_gc_candidates.not_before END, "
      "delete_token = CASE WHEN r2_gc_candidates.state = 'pending' THEN NULL ELSE r2_gc_candidates.delete_token END, "
      "updated_at = excluded.updated_at",
      key, t + R2_GC_GRACE_MS, t, t);
}

Json WorkspaceStore::reserveUpload(const std::string& r2Key, const std::string& kind,
                                   const std::optional<std::string>& sessionId,
                                   const std::optional<std::string>& leaseId) {
  auto fail = [](const std::string& error) { return Json{{"ok", false}, {"error", error}}; };
  if (!exists()) return fail(WORKSPACE_NOT_FOUND);
  // rfind with position 0 is a starts-with test: the key must lie under this workspace's prefix.
  if (r2Key.rfind(workspaceR2Prefix(*id()), 0) != 0) return fail("r2 key mismatch");
  try {
    tx([&] {
      requireAvailable();
      requireNoOperation();
      // Agent uploads need the matching lease; any other kind needs no lease to be held.
      if (kind == "agent")
        requireAgentLease(sessionId, leaseId);
      else
        requireNoLease();
      if (!sql_.run("SELECT 1 AS x FROM r2_gc_candidates WHERE r2_key = ? AND state = 'deleting'", r2Key).rows.empty())
        throw Error(R2_GC_FENCE_ERROR);
      // After the fence check, only a pending entry can remain to be dropped here.
      sql_.run("DELETE FROM r2_gc_candidates WHERE r2_key = ?", r2Key);
      const auto t = now();
      // Reserving the same key again only extends its expiry; created_at keeps the first time.
      sql_.run(
          "INSERT INTO r2_upload_reservations (r2_key, expires_at, created_at) VALUES (?, ?, ?) "
          "ON CONFLICT (r2_key) DO UPDATE SET expires_at = excluded.expires_at",
          r2Key, t + R2_UPLOAD_RESERVATION_MS, t);
    });
  } catch (const Error& e) {
    return fail(e.what());
  }
  return {{"ok", true}};
}

// Gives up a reserved key: the reservation goes and the key is queued after the grace period; if a
// live row does use it, prepareGc drops the candidate.
Json WorkspaceStore::queueUnreferenced(const std::string& r2Key) {
  auto fail = [](const std::string& error) { return Json{{"ok", false}, {"error", error}}; };
  if (!exists()) return fail(WORKSPACE_NOT_FOUND);
  if (r2Key.rfind(workspaceR2Prefix(*id()), 0) != 0) return fail("r2 key mismatch");
  tx([&] {
    sql_.run("DELETE FROM r2_upload_reservations WHERE r2_key = ?", r2Key);
    enqueueR2GcCandidate(r2Key);
  });
  return {{"ok", true}};
}

// ---------------------------------------------------------------- manifest

std::optional<Json> WorkspaceStore::row(const std::string& path) {
  // Tombstone rows are returned too; callers check the deleted flag themselves.
  auto rows = sql_.run("SELECT * FROM files WHERE path = ?", path).rows;
  if (rows.empty()) return std::nullopt;
  return std::move(rows[0]);
}

// Turns a row into camelCase JSON, leaving out baseSha256, mtime and contentType when they are
// NULL.
Json WorkspaceStore::fileRecord(const Json& r) {
  Json out{{"path", strOf(r, "path")},
           {"r2Key", strOf(r, "r2_key")},
           {"sha256", strOf(r, "sha256")},
           {"size", intOf(r, "size")},
           {"version", intOf(r, "version")},
           {"dirty", intOf(r, "dirty") != 0},
           {"deleted", intOf(r, "deleted") != 0},
           {"updatedAt", intOf(r, "updated_at")}};
  if (auto base = optStr(r, "base_sha256")) out["baseSha256"] = *base;
  if (r.contains("mtime") && r["mtime"].is_number()) out["mtime"] = intOf(r, "mtime");
  if (auto type = optStr(r, "content_type")) out["contentType"] = *type;
  return out;
}

Json WorkspaceStore::diffManifest(const Json& files, bool complete, const std::optional<Json>& presentPaths) {
  std::set<std::string> present;
  // When presentPaths is given, it alone defines which paths the client still has; otherwise the
  // listed files do.
  if (presentPaths && presentPaths->is_array()) {
    for (const auto& p : *presentPaths)
      if (p.is_string()) present.insert(normalizeWorkspacePath(p.get<std::string>()));
  }
  Json upload = Json::array(), unchanged = Json::array(), deletePaths = Json::array(), conflicts = Json::array();
  Json bases = Json::object();
  if (files.is_array()) {
    for (const auto& f : files) {
      const std::string path = normalizeWorkspacePath(jsonString(f, "path").value_or(""));
      if (!presentPaths) present.insert(path);
      const std::string sha = requireSha(jsonString(f, "sha256").value_or(""), path);
      auto r = row(path);
      // A dirty row whose sha differs from the client's holds unaccepted agent changes, so it is
      // reported as a conflict rather than overwritten.
      if (r && intOf(*r, "dirty") && strOf(*r, "sha256") != sha) {
        conflicts.push_back({{"path", path},
                             {"localSha256", sha},
                             {"remoteSha256", strOf(*r, "sha256")},
                             {"deleted", intOf(*r, "deleted") != 0}});
      } else if (!r || intOf(*r, "deleted") || strOf(*r, "sha256") != sha) {
        upload.push_back(path);
        // The recorded base is what recordUpload must be given as baseSha256: the current sha, or
        // null for a path with no row.
        bases[path] = r ? Json(strOf(*r, "sha256")) : Json(nullptr);
      } else {
        unchanged.push_back(path);
      }
    }
  }
  // With a complete listing, a missing dirty row is a conflict, a missing clean live row is to be
  // deleted, and a missing clean tombstone is ignored.
  if (complete) {
    for (const auto& r : sql_.run("SELECT * FROM files ORDER BY path").rows) {
      const std::string path = strOf(r, "path");
      if (present.count(path)) continue;
      if (intOf(r, "dirty"))
        conflicts.push_back(
            {{"path", path}, {"localSha256", ""}, {"remoteSha256", strOf(r, "sha256")}, {"deleted", true}});
      else if (!intOf(r, "deleted"))
        deletePaths.push_back(path);
    }
  }
  return {{"version", version()},   {"upload", upload}, {"deletePaths", deletePaths},
          {"unchanged", unchanged}, {"bases", bases},   {"conflicts", conflicts}};
}

void WorkspaceStore::checkRecordKey(const FileWrite& w, const std::string& path) {
  // The key must be exactly the one derived from the workspace id, normalized path, lowercased sha
  // and optional upload id, so a row can only point at its own blob.
  const std::string expected = w.uploadId ? workspaceUploadR2Key(w.workspaceId, path, w.sha256, *w.uploadId)
                                          : workspaceContentR2Key(w.workspaceId, path, w.sha256);
  if (w.r2Key != expected) throw Error("r2 key mismatch");
}

Json WorkspaceStore::recordUpload(const FileWrite& input) {
  FileWrite w = input;
  const std::string path = normalizeWorkspacePath(w.path);
  w.sha256 = requireSha(w.sha256, path);
  // An empty base is treated as no base, which means the client expects the path not to exist.
  if (w.baseSha256 && w.baseSha256->empty()) w.baseSha256.reset();
  if (w.baseSha256) {
    if (!isSha256Hex(*w.baseSha256)) throw Error("invalid base sha256 for " + path);
    w.baseSha256 = asciiLower(*w.baseSha256);
  }
  checkRecordKey(w, path);
  return tx([&]() -> Json {
    requireAvailable(w.workspaceId);
    requireNoOperation();
    requireNoLease();
    std::int64_t size = 0;
    requireSizeAndCount(path, w.size, &size);
    auto r = row(path);
    // A repeat of an upload already recorded clean returns the row without bumping the version.
    if (r && !intOf(*r, "deleted") && !intOf(*r, "dirty") && strOf(*r, "sha256") == w.sha256) return fileRecord(*r);
    // With a row present, a missing base compares against "" and never matches, so it conflicts.
    if (r && strOf(*r, "sha256") != w.baseSha256.value_or(""))
      throw Error("conflict for " + path + ": remote changed since manifest diff");
    // The base matched, so the row still holds that sha; a dirty row is refused unless the upload
    // carries the same sha as the row.
    if (r && intOf(*r, "dirty") && strOf(*r, "sha256") != w.sha256)
      throw Error("conflict for " + path + ": remote has unapplied agent changes");
    if (!r && w.baseSha256) throw Error("conflict for " + path + ": remote file no longer exists");
    fenceR2References({w.r2Key});
    const auto v = bumpVersion();
    const auto t = now();
    sql_.run(
        "INSERT INTO files (path, r2_key, sha256, base_sha256, size, mtime, content_type, version, dirty, deleted, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, ?) ON CONFLICT (path) DO UPDATE SET "
        "r2_key = excluded.r2_key, sha256 = excluded.sha256, base_sha256 = excluded.base_sha256, "
        "size = excluded.size, mtime = excluded.mtime, content_type = excluded.content_type, "
        "version = excluded.version, dirty = 0, deleted = 0, updated_at = excluded.updated_at",
        path, w.r2Key, w.sha256, w.sha256, size, w.mtime ? Json(*w.mtime) : Json(nullptr), nullable(w.contentType), v,
        t);
    // The replaced blob is queued unless the new row reuses its key.
    if (r) enqueueR2GcCandidate(strOf(*r, "r2_key"), w.r2Key);
    return fileRecord(*row(path));
  });
}

// With complete set, every clean live row absent from presentPaths is removed, so an empty or
// missing list removes them all.
Json WorkspaceStore::commitUpload(bool complete, const Json& presentPaths) {
  return tx([&]() -> Json {
    requireAvailable();
    requireNoOperation();
    requireNoLease();
    Json deleted = Json::array();
    if (complete) {
      std::set<std::string> present;
      if (presentPaths.is_array())
        for (const auto& p : presentPaths)
          if (p.is_string()) present.insert(normalizeWorkspacePath(p.get<std::string>()));
      auto rows = sql_.run("SELECT * FROM files ORDER BY path").rows;
      // All rows are checked before any is deleted, so one dirty row missing from the list refuses
      // the whole commit.
      for (const auto& r : rows)
        if (!present.count(strOf(r, "path")) && intOf(r, "dirty"))
          throw Error("conflict for " + strOf(r, "path") + ": remote has unapplied agent changes");
      for (const auto& r : rows) {
        const std::string path = strOf(r, "path");
        if (present.count(path) || intOf(r, "deleted")) continue;
        bumpVersion();
        // Rows are removed outright, not tombstoned, so listChanges reports nothing for them; each
        // removal takes its own version number.
        sql_.run("DELETE FROM files WHERE path = ?", path);
        enqueueR2GcCandidate(strOf(r, "r2_key"));
        deleted.push_back(path);
      }
    }
    return Json{{"version", version()}, {"deleted", deleted}};
  });
}

Json WorkspaceStore::recordAgentWrite(const FileWrite& input) {
  FileWrite w = input;
  const std::string path = normalizeWorkspacePath(w.path);
  w.sha256 = requireSha(w.sha256, path);
  checkRecordKey(w, path);
  return tx([&]() -> Json {
    requireAvailable(w.workspaceId);
    requireNoOperation();
    requireAgentLease(w.sessionId, w.leaseId);
    std::int64_t size = 0;
    requireSizeAndCount(path, w.size, &size);
    auto r = row(path);
    // An agent write of the sha already live returns the row unchanged, whether clean or dirty.
    if (r && !intOf(*r, "deleted") && strOf(*r, "sha256") == w.sha256) return fileRecord(*r);
    fenceR2References({w.r2Key});
    Json base = nullptr;
    // The base stays at the last clean sha across repeated agent writes: clean A, write B gives
    // base A; write C still gives base A. A new path gets a null base.
    if (r) base = intOf(*r, "dirty") ? (*r)["base_sha256"] : Json(strOf(*r, "sha256"));
    const auto v = bumpVersion();
    const auto t = now();
    // mtime is absent from the UPDATE list, so an existing row keeps its mtime; new rows get NULL
    // and the default content type.
    sql_.run(
        "INSERT INTO files (path, r2_key, sha256, base_sha256, size, mtime, content_type, version, dirty, deleted, "
        "updated_at) VALUES (?, ?, ?, ?, ?, NULL, ?, ?, 1, 0, ?) ON CONFLICT (path) DO UPDATE SET "
        "r2_key = excluded.r2_key, sha256 = excluded.sha256, base_sha256 = excluded.base_sha256, "
        "size = excluded.size, content_type = excluded.content_type, version = excluded.version, dirty = 1, "
        "deleted = 0, updated_at = excluded.updated_at",
        path, w.r2Key, w.sha256, base, size, w.contentType.value_or(DEFAULT_WORKSPACE_CONTENT_TYPE), v, t);
    if (r) enqueueR2GcCandidate(strOf(*r, "r2_key"), w.r2Key);
    return fileRecord(*row(path));
  });
}

Json WorkspaceStore::recordDelete(const std::string& rawPath, const std::optional<std::string>& sessionId,
                                  const std::optional<std::string>& leaseId) {
  const std::string path = normalizeWorkspacePath(rawPath);
  return tx([&]() -> Json {
    // A missing workspace or path returns null instead of throwing, and an existing tombstone is
    // returned as is.
    if (!exists()) return nullptr;
    requireNoOperation();
    requireAgentLease(sessionId, leaseId);
    auto r = row(path);
    if (!r) return nullptr;
    if (intOf(*r, "deleted")) return fileRecord(*r);
    Json base = intOf(*r, "dirty") ? (*r)["base_sha256"] : Json(strOf(*r, "sha256"));
    const auto v = bumpVersion();
    // The sha is kept, so markSynced with that sha later removes the tombstone.
    sql_.run("UPDATE files SET base_sha256 = ?, version = ?, dirty = 1, deleted = 1, updated_at = ? WHERE path = ?",
             base, v, now(), path);
    // The blob is queued now; prepareGc spares only keys of live rows, so a tombstone does not
    // protect it.
    enqueueR2GcCandidate(strOf(*r, "r2_key"));
    return fileRecord(*row(path));
  });
}

Json WorkspaceStore::getFile(const std::string& path) {
  auto r = row(normalizeWorkspacePath(path));
  return r ? fileRecord(*r) : Json(nullptr);
}

// Tombstones are left out.
Json WorkspaceStore::listFiles() {
  Json out = Json::array();
  for (const auto& r : sql_.run("SELECT * FROM files WHERE deleted = 0 ORDER BY path").rows)
    out.push_back(fileRecord(r));
  return out;
}

Json WorkspaceStore::listChanges(std::int64_t sinceVersion) {
  Json changes = Json::array();
  for (const auto& r :
       sql_.run("SELECT * FROM files WHERE dirty = 1 OR version > ? ORDER BY version, path", sinceVersion).rows) {
    Json c{{"path", strOf(r, "path")},
           {"sha256", strOf(r, "sha256")},
           {"size", intOf(r, "size")},
           {"version", intOf(r, "version")},
           {"deleted", intOf(r, "deleted") != 0}};
    if (auto base = optStr(r, "base_sha256")) c["baseSha256"] = *base;
    changes.push_back(std::move(c));
  }
  return {{"version", version()}, {"changes", changes}};
}

Json WorkspaceStore::markSynced(const Json& files) {
  // Entries are validated before the transaction, so one bad path or sha throws before any row
  // changes.
  std::vector<std::pair<std::string, std::string>> entries;
  if (files.is_array())
    for (const auto& f : files) {
      const std::string path = normalizeWorkspacePath(jsonString(f, "path").value_or(""));
      entries.emplace_back(path, requireSha(jsonString(f, "sha256").value_or(""), path));
    }
  return tx([&]() -> Json {
    requireAvailable();
    requireNoOperation();
    for (const auto& [path, sha] : entries) {
      auto r = row(path);
      // An entry applies only while the row still holds that sha; a newer write in between leaves
      // the row dirty.
      if (!r || strOf(*r, "sha256") != sha) continue;
      if (intOf(*r, "deleted")) {
        sql_.run("DELETE FROM files WHERE path = ?", path);
        enqueueR2GcCandidate(strOf(*r, "r2_key"));
      } else {
        // Accepting a live row makes its current sha the new base; no version bump, so listChanges
        // stops returning it unless it is newer than sinceVersion.
        sql_.run("UPDATE files SET dirty = 0, base_sha256 = sha256, updated_at = ? WHERE path = ?", now(), path);
      }
    }
    return Json{{"version", version()}};
  });
}

// ---------------------------------------------------------------- collector

WorkspaceStore::GcBatch WorkspaceStore::prepareGc() {
  // Expired reservations become candidates due at once, with no grace; candidates still reserved,
  // used by live rows or by checkpoints are dropped; then up to R2_GC_BATCH_SIZE due keys are
  // claimed as 'deleting' under a fresh token with a deadline of now + R2_GC_DELETE_LEASE_MS.
  return tx([&]() -> GcBatch {
    GcBatch batch;
    if (!exists()) return batch;
    batch.workspaceId = *id();
    const auto t = now();
    sql_.run(
        "INSERT INTO r2_gc_candidates (r2_key, state, not_before, attempts, delete_token, queued_at, updated_at) "
        "SELECT r2_key, 'pending', ?, 0, NULL, created_at, ? FROM r2_upload_reservations WHERE expires_at <= ? "
        "ON CONFLICT (r2_key) DO NOTHING",
        t, t, t);
    sql_.run("DELETE FROM r2_upload_reservations WHERE expires_at <= ?", t);
    // A blob still reserved by a writer may be recorded yet (a key can be
    // queued by the row it replaces while written again); its writer records
    // it, gives it up, or lets the reservation expire into a candidate.
    sql_.run("DELETE FROM r2_gc_candidates WHERE r2_key IN (SELECT r2_key FROM r2_upload_reservations)");
    sql_.run("DELETE FROM r2_gc_candidates WHERE r2_key IN (SELECT r2_key FROM files WHERE deleted = 0)");
    dropCheckpointReferencedGcCandidates(sql_);
    batch.token = randomUuid();
    // The state is not filtered, so a claimed key whose deadline has passed is claimed again under
    // the new token, and the older batch's finishGc then skips it.
    for (const auto& r : sql_.run("SELECT r2_key FROM r2_gc_candidates WHERE not_before <= ? "
                                  "ORDER BY not_before, queued_at LIMIT ?",
                                  t, R2_GC_BATCH_SIZE)
                             .rows) {
      batch.keys.push_back(strOf(r, "r2_key"));
      sql_.run(
          "UPDATE r2_gc_candidates SET state = 'deleting', delete_token = ?, not_before = ?, updated_at = ? "
          "WHERE r2_key = ?",
          batch.token, t + R2_GC_DELETE_LEASE_MS, t, batch.keys.back());
    }
    return batch;
  });
}

// Only keys still held under this batch's token are touched. A deleted key leaves the queue; a
// failure keeps it 'deleting' with its token but moves its deadline by the backoff, so prepareGc
// claims it again later.
void WorkspaceStore::finishGc(const GcBatch& batch, bool deleted, const std::string&) {
  tx([&] {
    const auto t = now();
    for (const auto& key : batch.keys) {
      auto rows = sql_.run(
                          "SELECT attempts FROM r2_gc_candidates WHERE r2_key = ? AND state = 'deleting' AND "
                          "delete_token = ?",
                          key, batch.token)
                      .rows;
      if (rows.empty()) continue;
      if (deleted) {
        sql_.run("DELETE FROM r2_gc_candidates WHERE r2_key = ?", key);
      } else {
        // E.g. attempts 0 becomes 1 and the key is due again after R2_GC_RETRY_BASE_MS.
        const auto attempts = intOf(rows[0], "attempts") + 1;
        sql_.run("UPDATE r2_gc_candidates SET attempts = ?, not_before = ?, updated_at = ? WHERE r2_key = ?", attempts,
                 t + r2GcRetryDelay(attempts), t, key);
      }
    }
  });
}

std::optional<std::int64_t> WorkspaceStore::nextCollectorTime() {
  // The earliest of all candidate deadlines and reservation expiries; with both tables empty MIN
  // yields NULL and the result is nullopt.
  auto result = sql_.run(
      "SELECT MIN(t) AS t FROM (SELECT MIN(not_before) AS t FROM r2_gc_candidates UNION ALL "
      "SELECT MIN(expires_at) AS t FROM r2_upload_reservations)");
  const Json& r = result.one();
  if (!r.contains("t") || !r["t"].is_number()) return std::nullopt;
  return intOf(r, "t");
}

}  // namespace tavrine::runner
