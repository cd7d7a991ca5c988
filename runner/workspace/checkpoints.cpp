/*
 * Keeps checkpoints in two SQL tables: one row per checkpoint (session, turn, label, workspace
 * version, creation time) and one row per copied live file entry, keyed by checkpoint id and path,
 * so a checkpoint holds blob keys rather than bytes. Capture runs in one transaction: it checks
 * the host's rules, fences the live keys, copies the non-deleted `files` rows, then trims the
 * session and the workspace to their limits, queueing removed checkpoints' keys as collection
 * candidates. Diffs build path-keyed manifests from checkpoint rows or the live table and compare
 * them by SHA-256. Revert runs under an exclusive operation and rewrites live rows as dirty agent
 * changes. The collector is rescheduled outside the transaction, after any change that can leave
 * blobs unreferenced.
 */
#include "runner/workspace/checkpoints.h"

#include <algorithm>
#include <map>

#include "base/errors.h"
#include "base/random.h"
#include "runner/usage.h"

namespace tavrine::runner {
namespace {

// revertToCheckpoint compares a caught error's text with this string to answer a fence refusal as
// {ok: false}, so it must equal the message fenceR2References throws.
constexpr const char* FENCE_ERROR = "workspace object is being collected";
// Used only when revert inserts a missing file whose checkpoint entry has no content type.
constexpr const char* DEFAULT_CONTENT_TYPE = "text/plain; charset=utf-8";

std::string notFound(const std::string& id) { return "checkpoint " + id + " not found"; }

// Tells an empty checkpoint from a missing one: a checkpoint of an empty workspace has no file
// rows, so an empty manifest alone proves nothing.
bool checkpointExists(SqlStorage& sql, const std::string& id) {
  return !sql.run("SELECT 1 AS x FROM checkpoints WHERE id = ?", id).rows.empty();
}

// One file as a checkpoint or the live table records it; contentType stays Json so a stored NULL
// survives as null.
struct ManifestEntry {
  std::string key;
  std::string sha256;
  std::int64_t size = 0;
  Json contentType;  // string or null
};
using Manifest = std::map<std::string, ManifestEntry>;

// Rows are keyed by path, so a later row with the same path replaces an earlier one; a missing
// content_type column reads as null.
Manifest manifestOf(const SqlStorage::Result& rows) {
  Manifest out;
  for (const auto& r : rows.rows) {
    out[r["path"].get<std::string>()] = {r["r2_key"].get<std::string>(), r["sha256"].get<std::string>(),
                                         r["size"].get<std::int64_t>(), r.value("content_type", Json())};
  }
  return out;
}

Manifest checkpointManifest(SqlStorage& sql, const std::string& id) {
  return manifestOf(sql.run(
      "SELECT path, r2_key, sha256, size, content_type FROM checkpoint_files WHERE checkpoint_id = ? ORDER BY path",
      id));
}

// Code points of UTF-8 text compared as their UTF-16 code units would be
// (characters past U+FFFF sort by their high surrogate, before U+E000).
int compareUtf16(std::string_view a, std::string_view b) {
  // Decodes one code point and consumes its bytes; the lead byte picks the length (below 0x80 one,
  // below 0xE0 two, below 0xF0 three, else four), clamped to what is left.
  auto next = [](std::string_view& s) -> std::uint32_t {
    auto c = static_cast<unsigned char>(s[0]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    n = std::min(n, s.size());
    // The lead byte keeps 0x1F, 0x0F or 0x07 bits for lengths 2, 3 or 4; "é" (C3 A9) gives 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
    for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    s.remove_prefix(n);
    return cp;
  };
  // Maps a supplementary code point to its high surrogate: U+1F600 gives 0xD800 + (0xF600 >> 10) =
  // 0xD83D, which sorts below U+FF01 even though its code point is larger.
  auto firstUnit = [](std::uint32_t cp) { return cp >= 0x10000 ? 0xD800 + ((cp - 0x10000) >> 10) : cp; };
  while (!a.empty() && !b.empty()) {
    auto x = next(a), y = next(b);
    if (x == y) continue;
    auto ux = firstUnit(x), uy = firstUnit(y);
    if (ux != uy) return ux < uy ? -1 : 1;
    // Same high surrogate means both are supplementary in one 1024-block, where code point order
    // equals low-surrogate order.
    return x < y ? -1 : 1;
  }
  // A string that is a prefix of the other sorts first.
  return a.empty() ? (b.empty() ? 0 : -1) : 1;
}

// Maps snake_case columns to the record's camelCase fields; a NULL label is left out rather than
// sent as null.
Json recordOf(const Json& row) {
  Json r = {{"id", row["id"]},           {"sessionId", row["session_id"]}, {"turn", row["turn"]},
            {"version", row["version"]}, {"createdAt", row["created_at"]}, {"fileCount", row["file_count"]}};
  if (row.contains("label") && row["label"].is_string()) r["label"] = row["label"];
  return r;
}

// Ends in a space so callers can append a WHERE or ORDER clause directly; file_count is counted
// per checkpoint by the subquery.
constexpr const char* RECORD_SELECT =
    "SELECT c.id, c.session_id, c.turn, c.label, c.version, c.created_at, "
    "(SELECT COUNT(*) FROM checkpoint_files f WHERE f.checkpoint_id = c.id) AS file_count FROM checkpoints c ";

// Reads the distinct keys before deleting the rows, then queues each with no kept key; must run
// inside the caller's transaction, and the collector later drops candidates that another
// checkpoint still names.
void removeCheckpoint(SqlStorage& sql, CheckpointHost& host, const std::string& id) {
  auto keys = sql.run("SELECT DISTINCT r2_key FROM checkpoint_files WHERE checkpoint_id = ?", id);
  sql.run("DELETE FROM checkpoint_files WHERE checkpoint_id = ?", id);
  sql.run("DELETE FROM checkpoints WHERE id = ?", id);
  for (const auto& k : keys.rows) host.enqueueR2GcCandidate(k["r2_key"].get<std::string>(), "");
}

void removeAll(SqlStorage& sql, CheckpointHost& host, const SqlStorage::Result& ids) {
  for (const auto& r : ids.rows) removeCheckpoint(sql, host, r["id"].get<std::string>());
}

// The base hash a file keeps when the agent changes it: the last synced hash
// of a dirty row, the current hash of a clean one.
Json agentBase(const Json& row) { return row["dirty"].get<std::int64_t>() ? row["base_sha256"] : row["sha256"]; }

}  // namespace

// Defaults to the runner's millisecond clock; a host may override it.
std::int64_t CheckpointHost::now() { return nowMs(); }

void ensureCheckpointSchema(SqlStorage& sql) {
  sql.run(
      "CREATE TABLE IF NOT EXISTS checkpoints (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, turn INTEGER NOT NULL, "
      "label TEXT, version INTEGER NOT NULL, created_at INTEGER NOT NULL)");
  // Serves the per-session lookups that order by created_at, then version.
  sql.run("CREATE INDEX IF NOT EXISTS checkpoints_session ON checkpoints (session_id, created_at, version)");
  sql.run(
      "CREATE TABLE IF NOT EXISTS checkpoint_files (checkpoint_id TEXT NOT NULL, path TEXT NOT NULL, "
      "r2_key TEXT NOT NULL, sha256 TEXT NOT NULL, size INTEGER NOT NULL, content_type TEXT, "
      "PRIMARY KEY (checkpoint_id, path))");
  // Serves the r2_key IN subquery in dropCheckpointReferencedGcCandidates.
  sql.run("CREATE INDEX IF NOT EXISTS checkpoint_files_r2_key ON checkpoint_files (r2_key)");
  // The LIMIT 0 probe returns no rows but fails when the column is missing, and the ALTER then
  // adds it to an older table.
  try {
    sql.run("SELECT content_type FROM checkpoint_files LIMIT 0");
  } catch (const std::exception&) {
    sql.run("ALTER TABLE checkpoint_files ADD COLUMN content_type TEXT");
  }
}

// Falls back to 50 when the setting gives no positive number and caps it at 200, so a parsed 500
// becomes 200.
std::int64_t maxCheckpointsPerWorkspace(const std::optional<std::string>& configured) {
  auto n = positiveInt(configured, DEFAULT_MAX_CHECKPOINTS_PER_WORKSPACE);
  if (n <= 0) return DEFAULT_MAX_CHECKPOINTS_PER_WORKSPACE;
  return std::min(n, MAX_CONFIGURED_CHECKPOINTS_PER_WORKSPACE);
}

Task<std::optional<Json>> captureCheckpoint(SqlStorage& sql, CheckpointHost& host, const CaptureCheckpointInput& input,
                                            std::int64_t maxPerWorkspace) {
  std::optional<Json> record;
  // Checks, fencing, copy and both trims run in one transaction, so a thrown refusal leaves no
  // half-made checkpoint.
  sql.transactionSync([&] {
    if (!host.available()) throw Error("workspace not found");
    host.requireNoOperation();
    host.requireAgentLease(input.sessionId, input.leaseId);
    const auto version = host.version();
    auto newest =
        sql.run("SELECT version FROM checkpoints WHERE session_id = ? ORDER BY created_at DESC, version DESC LIMIT 1",
                input.sessionId);
    // The session's newest checkpoint already holds this version, so nothing changed since;
    // returning leaves record empty, so the call answers nullopt and skips the collector.
    if (!newest.rows.empty() && newest.rows[0]["version"].get<std::int64_t>() == version) return;

    std::vector<std::string> keys;
    for (const auto& r : sql.run("SELECT DISTINCT r2_key FROM files WHERE deleted = 0").rows) {
      keys.push_back(r["r2_key"].get<std::string>());
    }
    // Fences every live key before the copy, so a blob the collector is deleting throws here
    // instead of being pinned by a new checkpoint row.
    host.fenceR2References(keys);

    const auto id = randomUuid();
    sql.run("INSERT INTO checkpoints (id, session_id, turn, label, version, created_at) VALUES (?, ?, ?, ?, ?, ?)", id,
            input.sessionId, input.turn, input.label ? Json(*input.label) : Json(), version, host.now());
    // Copies the whole live manifest in one statement; deleted rows are left out.
    sql.run(
        "INSERT INTO checkpoint_files (checkpoint_id, path, r2_key, sha256, size, content_type) "
        "SELECT ?, path, r2_key, sha256, size, content_type FROM files WHERE deleted = 0",
        id);

    // LIMIT -1 OFFSET 20 selects every session checkpoint after the newest 20, counting the new
    // one; a 21st capture removes the oldest.
    removeAll(sql, host,
              sql.run("SELECT id FROM checkpoints WHERE session_id = ? ORDER BY created_at DESC, version DESC "
                      "LIMIT -1 OFFSET ?",
                      input.sessionId, MAX_CHECKPOINTS_PER_SESSION));
    // Workspace retention across all sessions, with id as the last tie-break; the max keeps the
    // offset at least 1, so a limit of 0 or less never deletes every checkpoint.
    removeAll(sql, host,
              sql.run("SELECT id FROM checkpoints ORDER BY created_at DESC, version DESC, id DESC LIMIT -1 OFFSET ?",
                      std::max<std::int64_t>(maxPerWorkspace, 1)));

    // Re-reads the new row through RECORD_SELECT for its file count; if a trim removed it, record
    // stays empty.
    auto rows = sql.run(std::string(RECORD_SELECT) + "WHERE c.id = ?", id).rows;
    if (!rows.empty()) record = recordOf(rows[0]);
  });
  // Scheduled only after the transaction and only when a checkpoint was recorded, since the trims
  // may have queued candidates.
  if (record) co_await host.scheduleCollector();
  co_return record;
}

// Newest first by creation time, then version, up to 200 rows, for one session or for all.
Json listCheckpoints(SqlStorage& sql, const std::optional<std::string>& sessionId) {
  const std::string order = "ORDER BY c.created_at DESC, c.version DESC LIMIT ?";
  auto rows = sessionId ? sql.run(std::string(RECORD_SELECT) + "WHERE c.session_id = ? " + order, *sessionId,
                                  MAX_LISTED_CHECKPOINTS)
                        : sql.run(std::string(RECORD_SELECT) + order, MAX_LISTED_CHECKPOINTS);
  Json out = Json::array();
  for (const auto& r : rows.rows) out.push_back(recordOf(r));
  return out;
}

std::optional<std::string> previousCheckpointId(SqlStorage& sql, const std::string& id) {
  auto self = sql.run("SELECT session_id, created_at, version FROM checkpoints WHERE id = ?", id).rows;
  if (self.empty()) return std::nullopt;
  const auto& c = self[0];
  // Earlier means an older created_at, or the same created_at with a lower version; a checkpoint
  // tied on both is not found.
  auto prev = sql.run(
      "SELECT id FROM checkpoints WHERE session_id = ? AND (created_at < ? OR (created_at = ? AND version < ?)) "
      "ORDER BY created_at DESC, version DESC LIMIT 1",
      c["session_id"], c["created_at"], c["created_at"], c["version"]);
  if (prev.rows.empty()) return std::nullopt;
  return prev.rows[0]["id"].get<std::string>();
}

Json diffCheckpoints(SqlStorage& sql, const std::optional<std::string>& fromId, const std::string& toId) {
  Manifest from;
  // With no fromId the from side stays empty, so every target file is reported as added.
  if (fromId) {
    from = checkpointManifest(sql, *fromId);
    if (from.empty() && !checkpointExists(sql, *fromId)) return {{"ok", false}, {"error", notFound(*fromId)}};
  }
  Manifest to;
  // "live" names the current non-deleted files rather than a checkpoint id.
  if (toId == "live") {
    to = manifestOf(sql.run("SELECT path, r2_key, sha256, size, content_type FROM files WHERE deleted = 0"));
  } else {
    if (!checkpointExists(sql, toId)) return {{"ok", false}, {"error", notFound(toId)}};
    to = checkpointManifest(sql, toId);
  }
  auto side = [](Json& change, const char* prefix, const ManifestEntry& e) {
    std::string p = prefix;
    change[p + "Sha"] = e.sha256;
    change[p + "Key"] = e.key;
    change[p + "Size"] = e.size;
  };
  std::vector<Json> changes;
  for (const auto& [path, t] : to) {
    auto f = from.find(path);
    if (f == from.end()) {
      Json c = {{"path", path}, {"status", "added"}};
      side(c, "to", t);
      changes.push_back(std::move(c));
    } else if (f->second.sha256 != t.sha256) {
      Json c = {{"path", path}, {"status", "modified"}};
      side(c, "from", f->second);
      side(c, "to", t);
      changes.push_back(std::move(c));
    }
  }
  // Paths only in the from side are deletions and carry only from fields.
  for (const auto& [path, f] : from) {
    if (to.count(path)) continue;
    Json c = {{"path", path}, {"status", "deleted"}};
    side(c, "from", f);
    changes.push_back(std::move(c));
  }
  // The map iterates in byte order, but changes are sorted by UTF-16 order, so a path starting
  // with U+1F600 lands before one starting with U+FF01 although its UTF-8 bytes are greater.
  std::sort(changes.begin(), changes.end(), [](const Json& a, const Json& b) {
    return compareUtf16(a["path"].get_ref<const std::string&>(), b["path"].get_ref<const std::string&>()) < 0;
  });
  return {{"ok", true}, {"changes", changes}};
}

Task<Json> revertToCheckpoint(SqlStorage& sql, CheckpointHost& host, const std::string& id) {
  std::string operationId;
  std::optional<std::string> refusal;
  try {
    // A refusal is kept as text and answered below as {ok: false}; no operation exists then, so
    // nothing is cleared.
    operationId = co_await host.beginOperation("revert");
  } catch (const std::exception& e) {
    refusal = e.what();
  }
  if (refusal) co_return Json{{"ok", false}, {"error", *refusal}};

  // Any later error is held so clearOperation still runs before it is rethrown.
  std::exception_ptr failure;
  Json result;
  try {
    auto manifest = checkpointManifest(sql, id);
    // Same empty-versus-missing check as in the diff; an existing empty checkpoint reverts to no
    // files.
    if (manifest.empty() && !checkpointExists(sql, id)) {
      result = {{"ok", false}, {"error", notFound(id)}};
    } else {
      Json changed = Json::array();
      try {
        sql.transactionSync([&] {
          changed = Json::array();
          std::vector<std::string> keys;
          for (const auto& [path, e] : manifest) keys.push_back(e.key);
          // Fences the checkpoint's keys before any write, so a blob the collector is deleting is
          // never linked back into the live table.
          host.fenceR2References(keys);
          const auto now = host.now();
          for (const auto& [path, e] : manifest) {
            auto rows = sql.run("SELECT * FROM files WHERE path = ?", path).rows;
            const Json* row = rows.empty() ? nullptr : &rows[0];
            // A live, non-deleted file with the same hash is already at the checkpoint and gets no
            // new version.
            if (row && !(*row)["deleted"].get<std::int64_t>() && (*row)["sha256"] == e.sha256) continue;
            // Each rewritten or tombstoned file gets its own version, and the workspace version
            // advances with it.
            const auto version = host.bumpVersion();
            if (row) {
              // Keeps the live row's content type when the checkpoint entry has none.
              Json contentType = e.contentType.is_string() ? e.contentType : (*row)["content_type"];
              // dirty = 1 marks it as an agent change; agentBase keeps the hash the client last
              // synced, and deleted = 0 revives a tombstone.
              sql.run(
                  "UPDATE files SET r2_key = ?, sha256 = ?, base_sha256 = ?, size = ?, content_type = ?, version = ?, "
                  "dirty = 1, deleted = 0, updated_at = ? WHERE path = ?",
                  e.key, e.sha256, agentBase(*row), e.size, contentType, version, now, path);
              // Queues the replaced key while naming the new one as kept, for the case where both
              // are the same blob.
              host.enqueueR2GcCandidate((*row)["r2_key"].get<std::string>(), e.key);
            } else {
              // A path missing from the live table is inserted with no base hash, no mtime and the
              // default type when the checkpoint has none.
              Json contentType = e.contentType.is_string() ? e.contentType : Json(DEFAULT_CONTENT_TYPE);
              sql.run(
                  "INSERT INTO files (path, r2_key, sha256, base_sha256, size, mtime, content_type, version, dirty, "
                  "deleted, updated_at) VALUES (?, ?, ?, NULL, ?, NULL, ?, ?, 1, 0, ?)",
                  path, e.key, e.sha256, e.size, contentType, version, now);
            }
            changed.push_back(path);
          }
          // Live files outside the checkpoint become tombstones rather than vanishing, so the
          // client can pull the deletion; paths restored above are in the manifest and skipped.
          for (const auto& row : sql.run("SELECT * FROM files WHERE deleted = 0 ORDER BY path").rows) {
            const auto& path = row["path"].get_ref<const std::string&>();
            if (manifest.count(path)) continue;
            const auto version = host.bumpVersion();
            sql.run(
                "UPDATE files SET base_sha256 = ?, version = ?, dirty = 1, deleted = 1, updated_at = ? WHERE path = ?",
                agentBase(row), version, now, path);
            host.enqueueR2GcCandidate(row["r2_key"].get<std::string>(), "");
            changed.push_back(path);
          }
        });
        // Answers the version after every bump, with changed holding restored paths first, then
        // tombstoned ones.
        result = {{"ok", true}, {"version", host.version()}, {"changed", changed}};
      } catch (const Error& e) {
        // Only the fence refusal becomes an answer; any other error reaches the outer catch as a
        // failure.
        if (std::string_view(e.what()) != FENCE_ERROR) throw;
        result = {{"ok", false}, {"error", FENCE_ERROR}};
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure && result.value("ok", false)) co_await host.scheduleCollector();
  // Clears the operation on every path after it began, before any held error is rethrown.
  host.clearOperation(operationId);
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

Task<Json> deleteSessionCheckpoints(SqlStorage& sql, CheckpointHost& host, const std::string& sessionId) {
  std::int64_t removed = 0;
  Json result;
  try {
    sql.transactionSync([&] {
      removed = 0;
      // A workspace that is gone or being destroyed answers ok with nothing removed.
      if (!host.available()) return;
      host.requireNoOperation();
      auto ids = sql.run("SELECT id FROM checkpoints WHERE session_id = ?", sessionId);
      removeAll(sql, host, ids);
      removed = static_cast<std::int64_t>(ids.rows.size());
    });
    result = {{"ok", true}, {"removed", removed}};
  } catch (const std::exception& e) {
    result = {{"ok", false}, {"error", e.what()}};
    // A refusal such as a busy workspace is answered as an error, and the collector is not
    // scheduled.
    removed = 0;
  }
  if (removed > 0) co_await host.scheduleCollector();
  co_return result;
}

void dropCheckpointReferencedGcCandidates(SqlStorage& sql) {
  // Keeps blobs that a checkpoint still names from being deleted, whatever queued them.
  sql.run("DELETE FROM r2_gc_candidates WHERE r2_key IN (SELECT r2_key FROM checkpoint_files)");
}

}  // namespace tavrine::runner
