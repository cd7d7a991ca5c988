/*
 * Exercises the workspace path helpers and WorkspaceStore against a fake SQL database and a clock
 * the tests move by hand. The fixture builds FileWrite records whose hash, size and upload key are
 * all derived from the content, so each test varies only the field it means to break. The tests
 * cover version counting, the conflict rules for uploads and agent writes, refusals of malformed
 * records, the file-count limit, manifest diffs, commits, leases, exclusive operations, upload
 * reservations and the blob collector. Time moves only when a test adds to `now`, so grace and
 * retry windows can be crossed exactly.
 */
#include "runner/workspace/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/sha256.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/workspace/paths.h"

namespace tavrine::runner {
namespace {

// Workspace id used by the fixture's init and by every derived key; a record built for any other
// id is foreign to this store.
const std::string WS = "7d0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";
// Starting clock value in milliseconds; collector expectations are written as offsets from it.
constexpr std::int64_t T0 = 1773144000000;

TEST(WorkspacePaths, NormalizesAndRefuses) {
  // Backslashes become forward slashes; a path that is already in normal form comes back
  // unchanged.
  EXPECT_EQ(normalizeWorkspacePath("a\\b.txt"), "a/b.txt");
  EXPECT_EQ(normalizeWorkspacePath("src/main.cpp"), "src/main.cpp");
  EXPECT_EQ(normalizeWorkspacePath(".gitignore"), ".gitignore");
  // 512 characters is still accepted and 513 is refused, so the length limit is inclusive.
  EXPECT_EQ(normalizeWorkspacePath(std::string(512, 'x')), std::string(512, 'x'));
  // Refused inputs: drive letters, a leading slash or backslash, empty, dot and dot-dot segments,
  // a trailing slash, the empty string and overlong paths.
  for (const std::string& bad : std::vector<std::string>{"C:/x", "c:\\x", "/x", "\\x", "a//b", "a/./b", "a/../b", "",
                                                         "a/", ".", std::string(513, 'x')})
    EXPECT_THROW_TEXT(normalizeWorkspacePath(bad), "invalid path") << bad;
  // A .git segment is refused in any letter case and at any depth, including after backslashes are
  // normalized.
  for (const char* git : {"src/.GIT/config", ".git", "a\\.Git\\HEAD"})
    EXPECT_THROW_TEXT(normalizeWorkspacePath(git), "invalid path: .git is protected") << git;
}

TEST(WorkspacePaths, KeysEncodeEachSegment) {
  const std::string sha(64, 'a');
  // Upload keys percent-encode each path segment but keep the slash: the space, the UTF-8 bytes of
  // ä, '+' and '#' all become escapes.
  EXPECT_EQ(workspaceUploadR2Key(WS, "dir one/ä+b#.txt", sha, "u1"),
            "workspaces/" + WS + "/uploads/u1/" + sha + "/dir%20one/%C3%A4%2Bb%23.txt");
  // Content keys leave ( ) ! ~ * ' unescaped, as the expected key shows.
  EXPECT_EQ(workspaceContentR2Key(WS, "a/(x)!~*'.js", sha), "workspaces/" + WS + "/objects/" + sha + "/a/(x)!~*'.js");
}

TEST(WorkspacePaths, RetryDelaysDoubleUpToFiveMinutes) {
  std::vector<std::int64_t> delays;
  for (int attempts = 1; attempts <= 9; ++attempts) delays.push_back(r2GcRetryDelay(attempts));
  // The delay starts at 5000 ms and doubles per attempt; attempt 7 would give 320000 but is capped
  // at 300000, as are the attempts after it.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
}

class Store : public ::testing::Test {
 protected:
  // Each test gets a fresh database, so no rows carry over between tests.
  testing::FakeSql sql;
  std::int64_t now = T0;
  // The lambda captures this, so the store reads later changes to now; members initialize in
  // declaration order, so sql and now exist before store is built.
  WorkspaceStore store{sql, [this] { return now; }};

  // Every test starts from a workspace named Demo at version 0.
  void SetUp() override { store.init(WS, "Demo"); }

  static std::string sha(const std::string& content) { return sha256Hex(content); }
  // Keeps sha256, size and the upload key consistent with the content, so a refusal comes only
  // from the field a test changes afterwards.
  FileWrite write(const std::string& path, const std::string& content, std::optional<std::string> base,
                  const std::string& upload) {
    FileWrite w;
    w.workspaceId = WS;
    w.path = path;
    w.sha256 = sha(content);
    w.baseSha256 = std::move(base);
    w.uploadId = upload;
    w.r2Key = workspaceUploadR2Key(WS, path, w.sha256, upload);
    w.size = static_cast<std::int64_t>(content.size());
    return w;
  }
  // Defaults to no base hash and upload id u1; returns the store's JSON record for the path.
  Json upload(const std::string& path, const std::string& content, std::optional<std::string> base = std::nullopt,
              const std::string& id = "u1") {
    return store.recordUpload(write(path, content, std::move(base), id));
  }
  // Agent writes carry no base hash; session and lease are set only by tests that exercise the
  // lease checks.
  Json agentWrite(const std::string& path, const std::string& content, const std::string& id = "x1",
                  std::optional<std::string> session = std::nullopt, std::optional<std::string> lease = std::nullopt) {
    auto w = write(path, content, std::nullopt, id);
    w.sessionId = std::move(session);
    w.leaseId = std::move(lease);
    return store.recordAgentWrite(w);
  }
  // Reads the collector queue directly, sorted by key, so comparisons do not depend on insertion
  // order.
  std::vector<std::string> candidates() {
    std::vector<std::string> out;
    for (const auto& r : sql.run("SELECT r2_key FROM r2_gc_candidates ORDER BY r2_key").rows)
      out.push_back(r["r2_key"]);
    return out;
  }
};

TEST_F(Store, InitOnceAndVersionGrowsPerRecordedChange) {
  // A second init neither renames nor resets the workspace: it returns the stored name and
  // version.
  EXPECT_EQ(store.init(WS, "Other"), Json({{"id", WS}, {"name", "Demo"}, {"version", 0}}));
  upload("a.txt", "one");
  auto second = upload("b.txt", "two");
  // Each recorded upload adds one to the version, so two uploads give 2, and an upload leaves its
  // row clean with the base equal to its own hash.
  EXPECT_EQ(second["version"], 2);
  EXPECT_EQ(second["baseSha256"], sha("two"));
  EXPECT_EQ(second["dirty"], false);
  EXPECT_EQ(store.recoveryStatus()["version"], 2);
}

TEST_F(Store, UploadConflictsAreNeverSilentOverwrites) {
  upload("a.txt", "v1");
  // Same clean content: answered unchanged, nothing recorded.
  EXPECT_EQ(upload("a.txt", "v1", std::nullopt, "u2")["version"], 1);
  // Based on a hash the remote no longer has.
  EXPECT_THROW_TEXT(upload("a.txt", "v2", sha("v0"), "u3"), "conflict for a.txt: remote changed since manifest diff");
  // Omitting the base for a path that already exists is refused the same way as a wrong base.
  EXPECT_THROW_TEXT(upload("a.txt", "v2", std::nullopt, "u3"),
                    "conflict for a.txt: remote changed since manifest diff");
  // A base given for a path that has no row is refused as missing rather than creating the file.
  EXPECT_THROW_TEXT(upload("new.txt", "n", sha("gone"), "u3"), "conflict for new.txt: remote file no longer exists");
  // The agent changed it since: the client's base is the synced hash.
  agentWrite("a.txt", "agent");
  EXPECT_THROW_TEXT(upload("a.txt", "v2", sha("agent"), "u4"),
                    "conflict for a.txt: remote has unapplied agent changes");
  // The synced hash v1 is refused as a remote change, while the agent's current hash above is
  // refused as unapplied agent changes.
  EXPECT_THROW_TEXT(upload("a.txt", "v2", sha("v1"), "u4"), "conflict for a.txt: remote changed since manifest diff");
  // A correct base replaces the content and queues the old blob.
  upload("b.txt", "b1");
  // Versions: b1 was recorded first, and b2 replaces it because the base matches.
  auto replaced = upload("b.txt", "b2", sha("b1"), "u5");
  EXPECT_EQ(replaced["sha256"], sha("b2"));
  // The agent's write queued v1 of a.txt the same way.
  std::vector<std::string> queued{workspaceUploadR2Key(WS, "a.txt", sha("v1"), "u1"),
                                  workspaceUploadR2Key(WS, "b.txt", sha("b1"), "u1")};
  // Both replaced blobs are queued under their original u1 keys: v1 of a.txt because of the agent
  // write, and b1 because of the replacing upload.
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(candidates(), queued);
}

TEST_F(Store, RecordRefusals) {
  struct Case {
    std::function<void(FileWrite&)> change;
    const char* error;
  };
  // Each case starts from a valid write and breaks one field; changing only workspaceId leaves a
  // key built for WS, which is refused as a key mismatch; MAX_WORKSPACE_FILE_BYTES + 1 is one byte
  // over the 2097152 named in the message.
  const std::vector<Case> cases = {
      {[](FileWrite& w) { w.r2Key += "x"; }, "r2 key mismatch"},
      {[](FileWrite& w) { w.sha256 = "abc"; }, "invalid sha256 for a.txt"},
      {[](FileWrite& w) { w.baseSha256 = "zz"; }, "invalid base sha256 for a.txt"},
      {[](FileWrite& w) { w.size = -1; }, "invalid size for a.txt"},
      {[](FileWrite& w) { w.size = 1.5; }, "invalid size for a.txt"},
      {[](FileWrite& w) { w.size = "3"; }, "invalid size for a.txt"},
      {[](FileWrite& w) { w.size = MAX_WORKSPACE_FILE_BYTES + 1; }, "file too large (max 2097152 bytes)"},
      {[](FileWrite& w) { w.workspaceId = "other"; }, "r2 key mismatch"},
      {[](FileWrite& w) { w.path = "../a.txt"; }, "invalid path"},
  };
  for (const auto& c : cases) {
    auto w = write("a.txt", "x", std::nullopt, "u1");
    c.change(w);
    EXPECT_THROW_TEXT(store.recordUpload(w), c.error) << c.error;
  }
  // A key built for another workspace id is refused as absent here.
  auto w = write("a.txt", "x", std::nullopt, "u1");
  // With the id and key agreeing but naming another workspace, the key check passes and the lookup
  // refuses it instead.
  w.workspaceId = "0d1c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";
  w.r2Key = workspaceUploadR2Key(w.workspaceId, "a.txt", w.sha256, "u1");
  EXPECT_THROW_TEXT(store.recordUpload(w), "workspace not found");
  // None of the refused writes left a row behind.
  EXPECT_EQ(store.listFiles(), Json::array());
}

TEST_F(Store, FileCountLimitRefusesOnlyNewPaths) {
  // Fills the table straight to MAX_WORKSPACE_FILES rows without going through the store, each row
  // synced with the hash of "x".
  for (int i = 0; i < MAX_WORKSPACE_FILES; ++i)
    sql.run(
        "INSERT INTO files (path, r2_key, sha256, base_sha256, size, version, updated_at) VALUES (?, 'k', ?, ?, "
        "1, 0, 0)",
        "f" + std::to_string(i), sha("x"), sha("x"));
  // A new path at the limit is refused, with the message giving 5000, but replacing the existing
  // f7 with the matching base is accepted because the count does not grow.
  EXPECT_THROW_TEXT(upload("one-more.txt", "y"), "workspace file limit exceeded (max 5000 files)");
  EXPECT_EQ(upload("f7", "y", sha("x"))["sha256"], sha("y"));
}

TEST_F(Store, AgentWritesKeepTheLastSyncedBase) {
  upload("a.txt", "synced");
  agentWrite("a.txt", "one", "x1");
  auto second = agentWrite("a.txt", "two", "x2");
  // The second agent write keeps the base at "synced" rather than "one": agent writes mark the row
  // dirty without moving the base.
  EXPECT_EQ(second["baseSha256"], sha("synced"));
  EXPECT_EQ(second["dirty"], true);
  EXPECT_EQ(second["contentType"], DEFAULT_WORKSPACE_CONTENT_TYPE);
  auto created = agentWrite("new.txt", "n");
  // A path first created by an agent has no synced base, so the key is absent.
  EXPECT_FALSE(created.contains("baseSha256"));
  auto changes = store.listChanges(100)["changes"];
  // listChanges returns exactly the two dirty paths, a.txt before new.txt.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0]["path"], "a.txt");
  EXPECT_EQ(changes[1]["path"], "new.txt");
  // A stale hash is skipped; the current one makes the row clean.
  EXPECT_EQ(store.markSynced(Json::array({{{"path", "a.txt"}, {"sha256", sha("one")}}}))["version"], 4);
  // The stale sync above returned 4, which is unchanged (upload 1, agent writes 2 and 3, new.txt
  // 4), and it left the row dirty.
  EXPECT_EQ(store.getFile("a.txt")["dirty"], true);
  store.markSynced(Json::array({{{"path", "a.txt"}, {"sha256", sha("two")}}}));
  EXPECT_EQ(store.getFile("a.txt")["baseSha256"], sha("two"));
  EXPECT_EQ(store.getFile("a.txt")["dirty"], false);
  // A malformed hash in a sync list is an error, unlike a stale hash, which is skipped.
  EXPECT_THROW_TEXT(store.markSynced(Json::array({{{"path", "b"}, {"sha256", "x"}}})), "invalid sha256 for b");
}

TEST_F(Store, AgentDeleteThenSyncRemovesTheRow) {
  upload("a.txt", "v");
  const std::string key = workspaceUploadR2Key(WS, "a.txt", sha("v"), "u1");
  auto deleted = store.recordDelete("a.txt", std::nullopt, std::nullopt);
  // An agent delete keeps the row as a tombstone that reports deleted and the key of the blob it
  // referred to.
  EXPECT_EQ(deleted["deleted"], true);
  EXPECT_EQ(deleted["r2Key"], key);
  // Deleting again records nothing: the version stays 2 (upload 1, first delete 2).
  EXPECT_EQ(store.recordDelete("a.txt", std::nullopt, std::nullopt)["version"], 2);
  // A path with no row gives null.
  EXPECT_EQ(store.recordDelete("missing", std::nullopt, std::nullopt), Json(nullptr));
  // The deleted blob is queued exactly once.
  EXPECT_EQ(candidates(), std::vector<std::string>{key});
  // Syncing the tombstone removes the row entirely.
  store.markSynced(Json::array({{{"path", "a.txt"}, {"sha256", sha("v")}}}));
  EXPECT_EQ(store.getFile("a.txt"), Json(nullptr));
}

TEST_F(Store, ManifestDiff) {
  upload("same.txt", "s");
  upload("changed.txt", "c1");
  upload("gone.txt", "g");
  agentWrite("agent.txt", "a");
  agentWrite("agent-gone.txt", "ag");
  auto f = [](const char* path, const std::string& hash) { return Json{{"path", path}, {"sha256", hash}}; };
  // The client reports same.txt unchanged, changed.txt with new content, a new path, and agent.txt
  // with its own content; gone.txt and agent-gone.txt are left out.
  Json files = Json::array(
      {f("same.txt", sha("s")), f("changed.txt", sha("c2")), f("new.txt", sha("n")), f("agent.txt", sha("mine"))});
  Json diff = store.diffManifest(files, true, std::nullopt);
  EXPECT_EQ(diff["upload"], Json::array({"changed.txt", "new.txt"}));
  // Each path to upload comes with the base the client must send: the current hash for changed.txt
  // and null for new.txt.
  EXPECT_EQ(diff["bases"], Json({{"changed.txt", sha("c1")}, {"new.txt", nullptr}}));
  EXPECT_EQ(diff["unchanged"], Json::array({"same.txt"}));
  // Only the clean file the client left out is proposed for deletion; dirty agent files that the
  // client lacks or has different content for become conflicts instead.
  EXPECT_EQ(diff["deletePaths"], Json::array({"gone.txt"}));
  // An agent file missing from the manifest is a conflict with an empty local hash and deleted set
  // to true.
  EXPECT_EQ(diff["conflicts"],
            Json::array(
                {{{"path", "agent.txt"}, {"localSha256", sha("mine")}, {"remoteSha256", sha("a")}, {"deleted", false}},
                 {{"path", "agent-gone.txt"}, {"localSha256", ""}, {"remoteSha256", sha("ag")}, {"deleted", true}}}));
  // Present paths that the client skipped are never deleted.
  Json partial = store.diffManifest(
      Json::array(), true, Json::array({"same.txt", "changed.txt", "gone.txt", "agent.txt", "agent-gone.txt"}));
  // With every remote path listed as present, gone.txt is not deleted even though the file list is
  // empty.
  EXPECT_EQ(partial["deletePaths"], Json::array());
  // With the second argument false, nothing is proposed for deletion.
  EXPECT_EQ(store.diffManifest(files, false, std::nullopt)["deletePaths"], Json::array());
  // Hashes in the manifest are validated, so a malformed one is an error rather than a diff entry.
  EXPECT_THROW_TEXT(store.diffManifest(Json::array({f("x", "nope")}), false, std::nullopt), "invalid sha256 for x");
}

TEST_F(Store, CompleteCommitDeletesWhatTheClientDropped) {
  upload("keep.txt", "k");
  upload("drop.txt", "d");
  agentWrite("agent.txt", "a");
  // Leaving the dirty agent.txt out of the kept list is refused as a conflict.
  EXPECT_THROW_TEXT(store.commitUpload(true, Json::array({"keep.txt"})),
                    "conflict for agent.txt: remote has unapplied agent changes");
  auto result = store.commitUpload(true, Json::array({"keep.txt", "agent.txt"}));
  // Version 4 counts two uploads, one agent write and this commit, so the refused commit recorded
  // nothing; drop.txt was the only path not kept.
  EXPECT_EQ(result, Json({{"version", 4}, {"deleted", Json::array({"drop.txt"})}}));
  // With false, nothing is deleted even though the list is empty.
  EXPECT_EQ(store.commitUpload(false, Json::array())["deleted"], Json::array());
  EXPECT_EQ(store.getFile("drop.txt"), Json(nullptr));
}

TEST_F(Store, LeaseGuardsClientAndAgentMutations) {
  auto lease = store.acquireLeaseStep("s1", std::nullopt, false);
  ASSERT_EQ(lease["ok"], true);
  const std::string leaseId = lease["leaseId"];
  // While a lease is held, client uploads and commits are refused.
  EXPECT_THROW_TEXT(upload("a.txt", "v"), "workspace is busy");
  EXPECT_THROW_TEXT(store.commitUpload(true, Json::array()), "workspace is busy");
  // An agent write must present both the holding session and its lease id; a wrong id or a wrong
  // session is a mismatch.
  EXPECT_THROW_TEXT(agentWrite("a.txt", "v", "x1", "s1", "wrong"), "workspace lease mismatch");
  EXPECT_THROW_TEXT(agentWrite("a.txt", "v", "x1", "s2", leaseId), "workspace lease mismatch");
  EXPECT_EQ(agentWrite("a.txt", "v", "x1", "s1", leaseId)["dirty"], true);
  // Another session is busy within the grace; the holder may replace its lease.
  EXPECT_EQ(store.acquireLeaseStep("s2", std::nullopt, false)["error"], "workspace is busy");
  auto replaced = store.acquireLeaseStep("s1", leaseId, false);
  const std::string replacedId = replaced["leaseId"];
  EXPECT_NE(replacedId, leaseId);
  // After the lease is replaced, the old id no longer validates.
  EXPECT_EQ(store.validateLease("s1", leaseId)["error"], "workspace lease mismatch");
  // Past the grace another session must have the old one reconciled first.
  now += SESSION_LEASE_GRACE_MS;
  // Past the grace the other session is told to reconcile rather than given a lease or a busy
  // error.
  EXPECT_EQ(store.acquireLeaseStep("s2", std::nullopt, false), Json({{"reconcile", true}}));
  // Release needs the current lease id.
  EXPECT_EQ(store.releaseLease("s1", replacedId), Json({{"ok", true}}));
  // Without a lease an agent may not present one.
  EXPECT_THROW_TEXT(agentWrite("b.txt", "v", "x2", "s1", replacedId), "workspace lease mismatch");
}

TEST_F(Store, ExclusiveOperationsNeedAQuietWorkspace) {
  const std::string key = workspaceUploadR2Key(WS, "a.txt", sha("v"), "u1");
  // A pending client reservation makes the workspace busy for exclusive work and for leases.
  EXPECT_EQ(store.reserveUpload(key, "client", std::nullopt, std::nullopt), Json({{"ok", true}}));
  EXPECT_EQ(store.exclusivePrecheck(), "workspace is busy");
  EXPECT_EQ(store.acquireLeaseStep("s1", std::nullopt, false)["error"], "workspace is busy");
  upload("a.txt", "v");  // recording fences the reservation away
  EXPECT_EQ(store.exclusivePrecheck(), std::nullopt);
  // An open operation blocks a second operation, uploads, syncs and reservations.
  auto op = store.beginOperation("revert");
  EXPECT_THROW_TEXT(store.beginOperation("export"), "workspace is busy");
  EXPECT_THROW_TEXT(upload("b.txt", "w"), "workspace is busy");
  EXPECT_THROW_TEXT(store.markSynced(Json::array()), "workspace is busy");
  EXPECT_EQ(store.reserveUpload(key, "client", std::nullopt, std::nullopt)["error"], "workspace is busy");
  // Only the exact operation clears it; a stale one stops blocking.
  Json other = op;
  other["id"] = "someone-else";
  store.clearOperation(other);
  EXPECT_TRUE(store.operation());
  // After OPERATION_STALE_MS the operation reads as absent, even though nothing cleared it.
  now += OPERATION_STALE_MS;
  EXPECT_FALSE(store.operation());
  sql.run("INSERT INTO meta (key, value) VALUES ('operation', '{\"id\":\"x\",\"type\":\"dance\",\"acquiredAt\":1}')");
  // A stored operation with an unknown type is an error rather than being read as absent.
  EXPECT_THROW_TEXT(store.operation(), "invalid workspace operation");
}

TEST_F(Store, ReservationChecks) {
  // Keys under another workspace are refused.
  EXPECT_EQ(store.reserveUpload("workspaces/other/uploads/x", "client", std::nullopt, std::nullopt)["error"],
            "r2 key mismatch");
  const std::string key = workspaceUploadR2Key(WS, "a.txt", sha("v"), "x1");
  auto lease = store.acquireLeaseStep("s1", std::nullopt, false);
  // With a lease held, client reservations are busy, and an agent reservation needs the matching
  // session and lease.
  EXPECT_EQ(store.reserveUpload(key, "client", std::nullopt, std::nullopt)["error"], "workspace is busy");
  EXPECT_EQ(store.reserveUpload(key, "agent", "s1", "bad")["error"], "workspace lease mismatch");
  EXPECT_EQ(store.reserveUpload(key, "agent", "s1", lease["leaseId"].get<std::string>()), Json({{"ok", true}}));
}

// The collector's half that runs in the store: a blob is taken for deletion
// only while nothing refers to it, and a reference cannot be made to a blob
// being deleted.
TEST_F(Store, CollectorNeverTakesAReferencedBlob) {
  upload("a.txt", "v1");
  const std::string v1 = workspaceUploadR2Key(WS, "a.txt", sha("v1"), "u1");
  upload("a.txt", "v2", sha("v1"), "u2");
  const std::string v2 = workspaceUploadR2Key(WS, "a.txt", sha("v2"), "u2");
  // A checkpoint still refers to v1; v2 is queued by hand while live.
  sql.run("INSERT INTO checkpoint_files (checkpoint_id, path, r2_key, sha256, size) VALUES ('c1', 'a.txt', ?, ?, 2)",
          v1, sha("v1"));
  store.enqueueR2GcCandidate(v2);
  // An upload reserved and never recorded.
  const std::string orphan = workspaceUploadR2Key(WS, "b.txt", sha("b"), "u3");
  store.reserveUpload(orphan, "client", std::nullopt, std::nullopt);
  // The first run is due when the queued candidates' grace ends, which comes before the
  // reservation expires.
  EXPECT_EQ(store.nextCollectorTime(), T0 + R2_GC_GRACE_MS);
  now += R2_GC_GRACE_MS;
  // At the grace, v1 (still in a checkpoint) and v2 (the live file) are both referenced, so both
  // leave the queue and nothing is taken.
  EXPECT_TRUE(store.prepareGc().keys.empty());
  EXPECT_EQ(candidates(), std::vector<std::string>{});
  // The only work left is the unrecorded reservation, due when it expires.
  EXPECT_EQ(store.nextCollectorTime(), T0 + R2_UPLOAD_RESERVATION_MS);
  now = T0 + R2_UPLOAD_RESERVATION_MS;
  auto batch = store.prepareGc();
  // The expired reservation is the one key taken.
  EXPECT_EQ(batch.keys, std::vector<std::string>{orphan});
  // While it is being deleted, a reference to it is refused.
  auto w = write("b.txt", "b", std::nullopt, "u3");
  // Recording against the key being collected is refused.
  EXPECT_THROW_TEXT(store.recordUpload(w), "workspace object is being collected");
  EXPECT_EQ(store.reserveUpload(orphan, "client", std::nullopt, std::nullopt)["error"],
            "workspace object is being collected");
  // A failed deletion backs off; a successful one drops the candidate.
  store.finishGc(batch, false, "boom");
  // The first retry waits R2_GC_RETRY_BASE_MS after the failure.
  EXPECT_EQ(store.nextCollectorTime(), now + R2_GC_RETRY_BASE_MS);
  now += R2_GC_RETRY_BASE_MS;
  auto retry = store.prepareGc();
  EXPECT_EQ(retry.keys, std::vector<std::string>{orphan});
  store.finishGc(batch, true, "");  // an older run's token changes nothing
  EXPECT_EQ(candidates().size(), 1u);
  store.finishGc(retry, true, "");
  EXPECT_EQ(candidates(), std::vector<std::string>{});
  // With the queue empty, no further run is scheduled.
  EXPECT_EQ(store.nextCollectorTime(), std::nullopt);
}

TEST_F(Store, FenceRecallsAPendingCandidate) {
  const std::string key = workspaceUploadR2Key(WS, "a.txt", sha("v"), "u1");
  store.enqueueR2GcCandidate(key);
  // Recording an upload whose key is queued removes it from the queue, so the live blob is not
  // collected.
  upload("a.txt", "v");
  EXPECT_EQ(candidates(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavrine::runner
