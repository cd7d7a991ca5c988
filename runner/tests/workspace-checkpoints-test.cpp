#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/workspace/checkpoints.h"

namespace tavrine::runner {
namespace {

// A workspace object reduced to what the checkpoint functions lean on: the
// files table as the object keeps it, its version, one lease, one exclusive
// operation, the deletion queue, and a collector that deletes queued blobs
// nothing refers to any more.
class TestWorkspace final : public CheckpointHost {
 public:
  testing::FakeSql sql;
  testing::FakeR2 r2;
  bool exists = true;
  std::optional<std::pair<std::string, std::string>> lease;  // session id, lease id
  std::optional<std::string> operation;
  std::int64_t clock = 1000;
  int scheduled = 0;

  TestWorkspace() {
    sql.run(
        "CREATE TABLE files (path TEXT PRIMARY KEY, r2_key TEXT NOT NULL, sha256 TEXT NOT NULL, base_sha256 TEXT, "
        "size INTEGER NOT NULL, mtime INTEGER, content_type TEXT, version INTEGER NOT NULL, dirty INTEGER NOT NULL "
        "DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL)");
    sql.run("CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    sql.run("INSERT INTO meta (key, value) VALUES ('version', '0')");
    sql.run(
        "CREATE TABLE r2_gc_candidates (r2_key TEXT PRIMARY KEY, state TEXT NOT NULL, not_before INTEGER NOT NULL, "
        "attempts INTEGER NOT NULL DEFAULT 0, delete_token TEXT, queued_at INTEGER NOT NULL, "
        "updated_at INTEGER NOT NULL)");
    ensureCheckpointSchema(sql);
  }

  bool available() override { return exists; }
  void requireNoOperation() override {
    if (operation) throw Error("workspace is busy");
  }
  void requireAgentLease(const std::string& sessionId, const std::optional<std::string>& leaseId) override {
    if (lease ? (lease->first != sessionId || leaseId != lease->second) : leaseId.has_value()) {
      throw Error("workspace lease mismatch");
    }
  }
  std::int64_t version() override {
    return std::stoll(sql.run("SELECT value FROM meta WHERE key = 'version'").one()["value"].get<std::string>());
  }
  std::int64_t bumpVersion() override {
    auto next = version() + 1;
    sql.run("UPDATE meta SET value = ? WHERE key = 'version'", std::to_string(next));
    return next;
  }
  void fenceR2References(const std::vector<std::string>& keys) override {
    for (const auto& k : keys) {
      if (!sql.run("SELECT 1 AS x FROM r2_gc_candidates WHERE r2_key = ? AND state = 'deleting'", k).rows.empty()) {
        throw Error("workspace object is being collected");
      }
    }
    for (const auto& k : keys) sql.run("DELETE FROM r2_gc_candidates WHERE r2_key = ?", k);
  }
  void enqueueR2GcCandidate(const std::string& key, const std::string& keptKey) override {
    if (key.empty() || key == keptKey) return;
    sql.run(
        "INSERT OR IGNORE INTO r2_gc_candidates (r2_key, state, not_before, queued_at, updated_at) "
        "VALUES (?, 'pending', 0, 0, 0)",
        key);
  }
  Task<void> scheduleCollector() override {
    ++scheduled;
    co_return;
  }
  Task<std::string> beginOperation(const std::string& type) override {
    if (!exists) throw Error("workspace not found");
    if (operation || lease) throw Error("workspace is busy");
    operation = type + "-op";
    co_return *operation;
  }
  void clearOperation(const std::string& id) override {
    if (operation == id) operation.reset();
  }
  std::int64_t now() override { return clock; }

  // An agent write of new content (a fresh blob), recorded as the object does.
  void write(const std::string& path, const std::string& content) {
    auto sha = sha256Hex(content);
    auto key = "workspaces/w/uploads/" + std::to_string(++blobs_) + "/" + sha + "/" + path;
    syncWait(r2.put(key, content, Json::object()));
    auto rows = sql.run("SELECT * FROM files WHERE path = ?", path).rows;
    auto v = bumpVersion();
    if (rows.empty()) {
      sql.run("INSERT INTO files VALUES (?, ?, ?, NULL, ?, NULL, 'text/plain', ?, 1, 0, 0)", path, key, sha,
              content.size(), v);
      return;
    }
    const auto& row = rows[0];
    Json base = row["dirty"].get<int>() ? row["base_sha256"] : row["sha256"];
    sql.run(
        "UPDATE files SET r2_key = ?, sha256 = ?, base_sha256 = ?, size = ?, version = ?, dirty = 1, deleted = 0 "
        "WHERE path = ?",
        key, sha, base, content.size(), v, path);
    enqueueR2GcCandidate(row["r2_key"], key);
  }
  // A client upload: a clean row.
  void upload(const std::string& path, const std::string& content) {
    write(path, content);
    sql.run("UPDATE files SET dirty = 0, base_sha256 = sha256 WHERE path = ?", path);
  }
  void agentDelete(const std::string& path) {
    auto row = sql.run("SELECT * FROM files WHERE path = ?", path).one();
    Json base = row["dirty"].get<int>() ? row["base_sha256"] : row["sha256"];
    sql.run("UPDATE files SET dirty = 1, deleted = 1, base_sha256 = ?, version = ? WHERE path = ?", base, bumpVersion(),
            path);
    enqueueR2GcCandidate(row["r2_key"], "");
  }
  Json row(const std::string& path) { return sql.run("SELECT * FROM files WHERE path = ?", path).one(); }
  std::string content(const std::string& path) {
    auto it = r2.objects.find(row(path)["r2_key"].get<std::string>());
    return it == r2.objects.end() ? "<missing>" : it->second.second;
  }
  void collect() {
    sql.run("DELETE FROM r2_gc_candidates WHERE r2_key IN (SELECT r2_key FROM files WHERE deleted = 0)");
    dropCheckpointReferencedGcCandidates(sql);
    for (const auto& r : sql.run("SELECT r2_key FROM r2_gc_candidates").rows) r2.objects.erase(r["r2_key"]);
    sql.run("DELETE FROM r2_gc_candidates");
  }
  std::optional<Json> capture(const std::string& session, std::int64_t turn = 1,
                              std::optional<std::string> label = std::nullopt, std::int64_t maxPerWorkspace = 50) {
    ++clock;
    return syncWait(captureCheckpoint(sql, *this, {session, std::nullopt, turn, std::move(label)}, maxPerWorkspace));
  }
  std::vector<std::string> ids(const std::optional<std::string>& session = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& r : listCheckpoints(sql, session)) out.push_back(r["id"]);
    return out;
  }

 private:
  int blobs_ = 0;
};

TEST(Checkpoints, CaptureRecordsTheLiveManifestOncePerVersionAndSession) {
  TestWorkspace ws;
  ws.upload("a.txt", "a");
  ws.upload("b.txt", "b");
  ws.agentDelete("b.txt");
  auto base = ws.capture("s1", 0, "baseline");
  ASSERT_TRUE(base);
  EXPECT_EQ((*base)["sessionId"], "s1");
  EXPECT_EQ((*base)["turn"], 0);
  EXPECT_EQ((*base)["label"], "baseline");
  EXPECT_EQ((*base)["version"], 3);
  EXPECT_EQ((*base)["fileCount"], 1);  // the deleted file is not live
  EXPECT_EQ(ws.scheduled, 1);

  EXPECT_FALSE(ws.capture("s1", 1));  // nothing changed since
  auto other = ws.capture("s2", 1);   // another session at the same version
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->contains("label"));
  ws.write("c.txt", "c");
  auto next = ws.capture("s1", 2);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["fileCount"], 2);

  EXPECT_EQ(ws.ids(), (std::vector<std::string>{(*next)["id"], (*other)["id"], (*base)["id"]}));
  EXPECT_EQ(ws.ids("s1"), (std::vector<std::string>{(*next)["id"], (*base)["id"]}));
  EXPECT_EQ(previousCheckpointId(ws.sql, (*next)["id"]), (*base)["id"].get<std::string>());
  EXPECT_EQ(previousCheckpointId(ws.sql, (*base)["id"]), std::nullopt);
  EXPECT_EQ(previousCheckpointId(ws.sql, "nope"), std::nullopt);
}

TEST(Checkpoints, PreviousCheckpointInTheSameMillisecondGoesByVersion) {
  TestWorkspace ws;
  ws.write("a", "1");
  auto first = syncWait(captureCheckpoint(ws.sql, ws, {"s", std::nullopt, 1, std::nullopt}));
  ws.write("a", "2");
  auto second = syncWait(captureCheckpoint(ws.sql, ws, {"s", std::nullopt, 2, std::nullopt}));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(ws.ids("s").front(), (*second)["id"]);
  EXPECT_EQ(previousCheckpointId(ws.sql, (*second)["id"]), (*first)["id"].get<std::string>());
}

TEST(Checkpoints, CaptureRefusals) {
  struct Case {
    const char* name;
    std::function<void(TestWorkspace&)> setUp;
    std::optional<std::string> leaseId;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"absent", [](TestWorkspace& ws) { ws.exists = false; }, std::nullopt, "workspace not found"},
      {"exclusive operation", [](TestWorkspace& ws) { ws.operation = "export-op"; }, std::nullopt, "workspace is busy"},
      {"another lease",
       [](TestWorkspace& ws) {
         ws.lease = {{"s", "L2"}};
       },
       "L1", "workspace lease mismatch"},
      {"lease id without a lease", [](TestWorkspace&) {}, "L1", "workspace lease mismatch"},
      {"blob being deleted",
       [](TestWorkspace& ws) {
         ws.sql.run("UPDATE r2_gc_candidates SET state = 'deleting'");
         ws.sql.run(
             "INSERT OR IGNORE INTO r2_gc_candidates (r2_key, state, not_before, queued_at, updated_at) "
             "SELECT r2_key, 'deleting', 0, 0, 0 FROM files");
       },
       std::nullopt, "workspace object is being collected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestWorkspace ws;
    ws.write("a", "1");
    c.setUp(ws);
    EXPECT_THROW_TEXT(syncWait(captureCheckpoint(ws.sql, ws, {"s", c.leaseId, 1, std::nullopt})), c.error);
    EXPECT_TRUE(ws.ids().empty());
  }
  TestWorkspace ws;
  ws.lease = {{"s", "L1"}};
  EXPECT_TRUE(syncWait(captureCheckpoint(ws.sql, ws, {"s", "L1", 1, std::nullopt})));
}

TEST(Checkpoints, RetentionPerSessionAndPerWorkspace) {
  TestWorkspace ws;
  std::vector<std::string> s1;
  for (int i = 0; i < 21; ++i) {
    ws.write("a", std::to_string(i));
    s1.push_back((*ws.capture("s1", i))["id"]);
  }
  auto kept = ws.ids("s1");
  EXPECT_EQ(kept.size(), 20u);
  EXPECT_EQ(std::find(kept.begin(), kept.end(), s1[0]), kept.end());
  EXPECT_EQ(kept.back(), s1[1]);

  // With room for 21 in the workspace, the next capture of another session
  // removes the workspace's oldest, which belongs to s1.
  ws.write("a", "x");
  ws.capture("s2", 1, std::nullopt, 21);
  ws.write("a", "y");
  ws.capture("s2", 2, std::nullopt, 21);
  EXPECT_EQ(ws.ids().size(), 21u);
  EXPECT_EQ(ws.ids("s1").size(), 19u);
  EXPECT_EQ(ws.ids("s1").back(), s1[2]);

  const std::vector<std::pair<std::optional<std::string>, std::int64_t>> settings = {
      {std::nullopt, 50}, {"10", 10}, {" 7 ", 7}, {"0", 50}, {"-3", 50}, {"1.5", 50}, {"abc", 50}, {"500", 200}};
  for (const auto& [value, expected] : settings) EXPECT_EQ(maxCheckpointsPerWorkspace(value), expected) << *value;
}

TEST(Checkpoints, BlobsStayWhileACheckpointRefersToThem) {
  TestWorkspace ws;
  ws.write("a", "first");
  auto firstKey = ws.row("a")["r2_key"].get<std::string>();
  ws.capture("s1", 1);
  ws.capture("s2", 1);
  ws.write("a", "second");  // queues the first blob
  ws.collect();
  EXPECT_TRUE(ws.r2.objects.count(firstKey));

  EXPECT_EQ(syncWait(deleteSessionCheckpoints(ws.sql, ws, "s1")), (Json{{"ok", true}, {"removed", 1}}));
  ws.collect();
  EXPECT_TRUE(ws.r2.objects.count(firstKey)) << "s2's checkpoint still refers to it";

  EXPECT_EQ(syncWait(deleteSessionCheckpoints(ws.sql, ws, "s2")), (Json{{"ok", true}, {"removed", 1}}));
  ws.collect();
  EXPECT_FALSE(ws.r2.objects.count(firstKey));
  EXPECT_EQ(ws.content("a"), "second");
}

TEST(Checkpoints, DeleteSessionCheckpointsRefusalsAndAbsentWorkspace) {
  TestWorkspace ws;
  ws.write("a", "1");
  ws.capture("s");
  ws.operation = "revert-op";
  EXPECT_EQ(syncWait(deleteSessionCheckpoints(ws.sql, ws, "s")), (Json{{"ok", false}, {"error", "workspace is busy"}}));
  ws.operation.reset();
  ws.exists = false;
  EXPECT_EQ(syncWait(deleteSessionCheckpoints(ws.sql, ws, "s")), (Json{{"ok", true}, {"removed", 0}}));
  EXPECT_EQ(ws.ids().size(), 1u);
}

TEST(Checkpoints, DiffBetweenCheckpointsAndLive) {
  TestWorkspace ws;
  ws.write("same", "s");
  ws.write("mod", "1");
  ws.write("gone", "g");
  auto from = (*ws.capture("s", 1))["id"].get<std::string>();
  ws.write("mod", "2");
  ws.agentDelete("gone");
  ws.write("\xEF\xBD\x9E", "fullwidth tilde, U+FF5E");
  ws.write("\xF0\x9F\x98\x80", "emoji, U+1F600: first in UTF-16 order");
  auto to = (*ws.capture("s", 2))["id"].get<std::string>();

  auto diff = diffCheckpoints(ws.sql, from, to);
  ASSERT_EQ(diff["ok"], true);
  std::vector<std::string> paths, statuses;
  for (const auto& c : diff["changes"]) paths.push_back(c["path"]), statuses.push_back(c["status"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"gone", "mod", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"deleted", "modified", "added", "added"}));
  const auto& mod = diff["changes"][1];
  EXPECT_EQ(mod["fromSha"], sha256Hex("1"));
  EXPECT_EQ(mod["toSha"], sha256Hex("2"));
  EXPECT_EQ(mod["toKey"], ws.row("mod")["r2_key"]);
  EXPECT_EQ(mod["toSize"], 1);
  EXPECT_FALSE(diff["changes"][0].contains("toSha"));
  EXPECT_FALSE(diff["changes"][2].contains("fromSha"));

  EXPECT_EQ(diffCheckpoints(ws.sql, to, "live")["changes"], Json::array());
  ws.write("same", "changed live");
  EXPECT_EQ(diffCheckpoints(ws.sql, to, "live")["changes"][0]["path"], "same");
  EXPECT_EQ(diffCheckpoints(ws.sql, std::nullopt, from)["changes"].size(), 3u);  // every file added

  EXPECT_EQ(diffCheckpoints(ws.sql, "nope", "live"), (Json{{"ok", false}, {"error", "checkpoint nope not found"}}));
  EXPECT_EQ(diffCheckpoints(ws.sql, from, "nope"), (Json{{"ok", false}, {"error", "checkpoint nope not found"}}));
}

TEST(Checkpoints, RevertRestoresTheCheckpointAsAgentChanges) {
  TestWorkspace ws;
  ws.upload("edited", "original");
  ws.upload("removed", "keep me");
  ws.upload("untouched", "u");
  auto baseline = (*ws.capture("s", 0, "baseline"))["id"].get<std::string>();
  const auto edited = ws.row("edited");
  ws.write("edited", "agent 1");
  ws.write("edited", "agent 2");
  ws.agentDelete("removed");
  ws.write("created", "new");
  ws.collect();
  const auto before = ws.version();

  auto result = syncWait(revertToCheckpoint(ws.sql, ws, baseline));
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(result["changed"], (Json{"edited", "removed", "created"}));
  EXPECT_EQ(result["version"], before + 3);
  EXPECT_FALSE(ws.operation);
  EXPECT_GE(ws.scheduled, 2);

  auto e = ws.row("edited");
  EXPECT_EQ(ws.content("edited"), "original");
  EXPECT_EQ(e["r2_key"], edited["r2_key"]);
  EXPECT_EQ(e["dirty"], 1);
  EXPECT_EQ(e["base_sha256"], sha256Hex("original")) << "the last synced hash, not the first agent write";
  auto r = ws.row("removed");
  EXPECT_EQ(ws.content("removed"), "keep me");
  EXPECT_EQ(r["deleted"], 0);
  EXPECT_EQ(r["dirty"], 1);
  auto c = ws.row("created");
  EXPECT_EQ(c["deleted"], 1);
  EXPECT_EQ(c["dirty"], 1);
  EXPECT_TRUE(c["base_sha256"].is_null());
  EXPECT_EQ(ws.row("untouched")["dirty"], 0);
  EXPECT_EQ(diffCheckpoints(ws.sql, baseline, "live")["changes"], Json::array());

  // The created file's blob is queued; the restored ones are pulled back.
  ws.collect();
  EXPECT_EQ(ws.content("edited"), "original");
  EXPECT_EQ(ws.content("created"), "<missing>");
}

TEST(Checkpoints, RevertRefusals) {
  TestWorkspace ws;
  ws.write("a", "1");
  auto id = (*ws.capture("s"))["id"].get<std::string>();
  ws.write("a", "2");

  ws.lease = {{"s", "L"}};
  EXPECT_EQ(syncWait(revertToCheckpoint(ws.sql, ws, id)), (Json{{"ok", false}, {"error", "workspace is busy"}}));
  ws.lease.reset();

  EXPECT_EQ(syncWait(revertToCheckpoint(ws.sql, ws, "nope")),
            (Json{{"ok", false}, {"error", "checkpoint nope not found"}}));
  EXPECT_FALSE(ws.operation);

  ws.sql.run(
      "INSERT OR REPLACE INTO r2_gc_candidates (r2_key, state, not_before, queued_at, updated_at) "
      "SELECT r2_key, 'deleting', 0, 0, 0 FROM checkpoint_files");
  EXPECT_EQ(syncWait(revertToCheckpoint(ws.sql, ws, id)),
            (Json{{"ok", false}, {"error", "workspace object is being collected"}}));
  EXPECT_FALSE(ws.operation);
  EXPECT_EQ(ws.content("a"), "2");
}

TEST(Checkpoints, SchemaGainsTheContentTypeColumnOnOlderTables) {
  testing::FakeSql sql;
  sql.run(
      "CREATE TABLE checkpoint_files (checkpoint_id TEXT NOT NULL, path TEXT NOT NULL, r2_key TEXT NOT NULL, "
      "sha256 TEXT NOT NULL, size INTEGER NOT NULL, PRIMARY KEY (checkpoint_id, path))");
  ensureCheckpointSchema(sql);
  ensureCheckpointSchema(sql);
  sql.run("INSERT INTO checkpoint_files VALUES ('c', 'p', 'k', 's', 1, 'text/x')");
  EXPECT_EQ(sql.run("SELECT content_type FROM checkpoint_files").one()["content_type"], "text/x");
}

}  // namespace
}  // namespace tavrine::runner
