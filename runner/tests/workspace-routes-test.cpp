// The workspace routes and object over the fake platform.
#include <gtest/gtest.h>

#include "base/random.h"
#include "base/sha256.h"
#include "base/sync-wait.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/workspace/paths.h"
#include "runner/workspace/workspace-object.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;
using testing::responseBody;

// A session object that answers its lease state as the test sets it.
class LeaseStateSession final : public DurableObject {
 public:
  // Holds a pointer to the fixture's sessionState, so a test can change the answer between
  // requests without rebinding.
  LeaseStateSession(DurableObjectState& state, Env& env, Json* answer) : DurableObject(state, env), answer_(answer) {}
  Task<Json> call(const std::string& method, const Json&) override {
    // Any other method throws, so a test fails if the workspace asks the session anything but its
    // lease state.
    if (method != "getWorkspaceLeaseState") throw Error("unknown method " + method);
    co_return *answer_;
  }

 private:
  Json* answer_;
};

class WorkspaceRoutes : public ::testing::Test {
 protected:
  // The production runner classes are registered and bound first; the SESSION binding then
  // replaces the session with the fake. The password var matches the Bearer token that fetch
  // sends, and WORKSPACES is an empty FakeR2.
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    env.bindObjects("SESSION", [this](DurableObjectState& state, Env& e) {
      return std::make_unique<LeaseStateSession>(state, e, &sessionState);
    });
    env.vars = {{"TAVRINE_PASSWORD", "s3cret"}};
    env.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
  }
  // Every request is authorized and carries a client IP; extra headers are applied with set, so
  // they can override either default.
  Response fetch(std::string method, std::string path, std::string body = {}, HttpHeaders extra = {}) {
    HttpHeaders headers{{"authorization", "Bearer s3cret"}, {"cf-connecting-ip", "198.51.100.7"}};
    for (const auto& [k, v] : extra.entries()) headers.set(k, v);
    auto req = makeRequest(std::move(method), std::move(path), std::move(headers), std::move(body));
    return syncWait(registry.fetchHandler()(req, env));
  }
  // A body that does not parse yields a null Json, so lookups into it compare unequal instead of
  // throwing.
  static Json bodyOf(Response& r) { return parseJson(responseBody(r)).value_or(Json()); }
  static Json bodyOf(Response&& r) { return bodyOf(r); }
  // The name has padding, which the create route trims to "Demo".
  std::string create(const std::string& key = "create-key-1") {
    auto r = fetch("POST", "/api/workspaces", R"({"name":"  Demo  "})", {{"idempotency-key", key}});
    EXPECT_EQ(r.status, 201);
    return bodyOf(r)["id"];
  }
  // The size and sha256 headers come from the content, so a plain put is a valid upload; base adds
  // the expected prior hash that conflict checks compare against.
  Response put(const std::string& id, const std::string& path, const std::string& content,
               std::optional<std::string> base = std::nullopt, HttpHeaders extra = {}) {
    HttpHeaders h{{"x-tavrine-sha256", sha256Hex(content)}, {"x-tavrine-size", std::to_string(content.size())}};
    if (base) h.set("x-tavrine-base-sha256", *base);
    for (const auto& [k, v] : extra.entries()) h.set(k, v);
    return fetch("PUT", "/api/workspaces/" + id + "/files/" + path, content, h);
  }
  // The static_cast assumes the WORKSPACE namespace builds WorkspaceDO objects, which the
  // production registration and the later rebinding both do.
  WorkspaceDO& object(const std::string& id) {
    return static_cast<WorkspaceDO&>(env.namespaces["WORKSPACE"]->object(id));
  }
  testing::FakeR2& bucket() { return *env.buckets["WORKSPACES"]; }

  RunnerRegistry registry;
  FakeEnv env;
  // Starts as an empty object, so a lease-state query sees no running session until a test fills
  // this in.
  Json sessionState = Json::object();
};

TEST_F(WorkspaceRoutes, CreateIsReplayedForTheSameKey) {
  auto first = fetch("POST", "/api/workspaces", R"({"name":"  Demo  "})", {{"idempotency-key", "create-key-1"}});
  ASSERT_EQ(first.status, 201);
  Json summary = bodyOf(first);
  EXPECT_EQ(summary["name"], "Demo");
  EXPECT_EQ(summary["version"], 0);
  // The same key with a name that equals the first one after trimming replays the stored 201
  // summary. A different name under that key gets 409, and a request without a key gets 400.
  auto again = fetch("POST", "/api/workspaces", R"({"name":"Demo"})", {{"idempotency-key", "create-key-1"}});
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(bodyOf(again), summary);
  EXPECT_EQ(fetch("POST", "/api/workspaces", R"({"name":"Other"})", {{"idempotency-key", "create-key-1"}}).status, 409);
  EXPECT_EQ(fetch("POST", "/api/workspaces", R"({"name":"x"})").status, 400);
}

TEST_F(WorkspaceRoutes, ManifestSkipsAndDeduplicates) {
  auto id = create();
  const std::string sha = sha256Hex("x");
  Json files = Json::array({{{"path", "a.txt"}, {"size", 1}, {"sha256", sha}},
                            {{"path", "a.txt"}, {"size", 1}, {"sha256", "bad"}},
                            {{"path", ".git/config"}, {"size", 1}, {"sha256", sha}},
                            {{"path", "bin.png"}, {"size", 1}, {"sha256", sha}, {"kind", "binary"}},
                            {{"path", "neg"}, {"size", -1}, {"sha256", sha}},
                            {{"path", "big"}, {"size", MAX_WORKSPACE_FILE_BYTES + 1}, {"sha256", sha}},
                            {{"path", "nohash"}, {"size", 1}}});
  auto r = fetch("POST", "/api/workspaces/" + id + "/manifest", Json{{"files", files}, {"complete", true}}.dump());
  ASSERT_EQ(r.status, 200);
  Json diff = bodyOf(r);
  EXPECT_EQ(diff["workspaceId"], id);
  // The second a.txt entry, with a bad hash, is dropped as a duplicate path without a skipped
  // entry. Every other invalid entry is reported with its reason, in input order.
  EXPECT_EQ(diff["upload"], Json::array({"a.txt"}));
  EXPECT_EQ(diff["skipped"], Json::array({{{"path", ".git/config"}, {"reason", "invalid path"}},
                                          {{"path", "bin.png"}, {"reason", "binary"}},
                                          {{"path", "neg"}, {"reason", "invalid size"}},
                                          {{"path", "big"}, {"reason", "too large"}},
                                          {{"path", "nohash"}, {"reason", "invalid sha256"}}}));
  EXPECT_EQ(fetch("POST", "/api/workspaces/" + id + "/manifest", "{}").status, 400);
  // A well-formed workspace id that was never created gets 404.
  EXPECT_EQ(fetch("POST", "/api/workspaces/" + randomUuid() + "/manifest", R"({"files":[]})").status, 404);
}

TEST_F(WorkspaceRoutes, UploadRefusals) {
  auto id = create();
  const std::string sha = sha256Hex("0123456789");
  struct Case {
    HttpHeaders headers;
    std::string body;
    int status;
    const char* error;
  };
  // Size limits come in two forms: a declared size of 2097153, one byte over the file cap, is
  // refused with 413 before any body check. A body one byte longer than its declared size is also
  // a 413 naming the declared size, while a body one byte shorter is a 400.
  const std::vector<Case> cases = {
      {{{"x-tavrine-size", "10"}}, "0123456789", 400, "x-tavrine-sha256 is required"},
      {{{"x-tavrine-sha256", sha}, {"x-tavrine-base-sha256", "zz"}, {"x-tavrine-size", "10"}},
       "0123456789",
       400,
       "x-tavrine-base-sha256 is invalid"},
      {{{"x-tavrine-sha256", sha}, {"x-tavrine-size", "-1"}}, "0123456789", 400, "x-tavrine-size is required"},
      {{{"x-tavrine-sha256", sha}, {"x-tavrine-size", "2097153"}}, "", 413, "file too large (max 2097152 bytes)"},
      {{{"x-tavrine-sha256", sha}, {"x-tavrine-size", "10"}},
       "0123456789X",
       413,
       "request body too large (max 10 bytes)"},
      {{{"x-tavrine-sha256", sha}, {"x-tavrine-size", "10"}},
       "012345678",
       400,
       "x-tavrine-size does not match uploaded bytes"},
      {{{"x-tavrine-sha256", sha256Hex("other")}, {"x-tavrine-size", "10"}},
       "0123456789",
       400,
       "x-tavrine-sha256 does not match uploaded bytes"},
  };
  for (const auto& c : cases) {
    auto r = fetch("PUT", "/api/workspaces/" + id + "/files/a.txt", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.error;
    EXPECT_EQ(bodyOf(r)["error"], c.error);
  }
  // A .git segment anywhere in the path is refused, not just at the root.
  auto git = put(id, "src/.git/config", "x");
  EXPECT_EQ(git.status, 400);
  EXPECT_EQ(bodyOf(git)["error"], "invalid path: .git is protected");
  // No refused upload in this test left a blob behind.
  EXPECT_EQ(bucket().objects.size(), 0u);
}

TEST_F(WorkspaceRoutes, UploadConflictIsReplayedAndLeavesNoBlob) {
  auto id = create();
  ASSERT_EQ(put(id, "a.txt", "v1").status, 200);
  auto conflict = put(id, "a.txt", "v2", sha256Hex("old"), {{"idempotency-key", "upload-key-1"}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(bodyOf(conflict)["error"], "conflict for a.txt: remote changed since manifest diff");
  auto replay = put(id, "a.txt", "v2", sha256Hex("old"), {{"idempotency-key", "upload-key-1"}});
  EXPECT_EQ(replay.status, 409);
  // The refused blob is queued for the collector, which deletes it later.
  EXPECT_EQ(bucket().objects.size(), 2u);
  auto& state = env.namespaces["WORKSPACE"]->state(id);
  ASSERT_TRUE(state.alarm);
  // Setting not_before to 0 makes every queued candidate due, so the alarm run deletes the refused
  // blob right away instead of after its delay.
  object(id).store().sql().run("UPDATE r2_gc_candidates SET not_before = 0");
  syncWait(object(id).alarm(0));
  EXPECT_EQ(bucket().objects.size(), 1u);
  // Identical content answers the live record; its new blob is queued.
  auto same = put(id, "a.txt", "v1");
  EXPECT_EQ(same.status, 200);
  // Version stays 1 because the content matches the live record; no new version is recorded.
  EXPECT_EQ(bodyOf(same)["file"]["version"], 1);
}

TEST_F(WorkspaceRoutes, LeasedWorkspaceRefusesClientsAndDeletion) {
  auto id = create();
  const std::string session = "5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";
  auto lease = syncWait(object(id).acquireSessionLease(session, std::nullopt));
  ASSERT_EQ(lease["ok"], true);
  auto busy = put(id, "a.txt", "v", std::nullopt, {{"idempotency-key", "upload-key-2"}});
  EXPECT_EQ(busy.status, 409);
  // The busy refusal tells the client to retry after 1 second.
  EXPECT_EQ(busy.headers.get("retry-after"), "1");
  EXPECT_EQ(bucket().objects.size(), 0u);
  // The refusal was not stored: the retry executes once the lease is gone.
  object(id).store().releaseLease(session, lease["leaseId"]);
  // The same idempotency key now succeeds, so a refusal under a lease is not stored as the key's
  // answer.
  EXPECT_EQ(put(id, "a.txt", "v", std::nullopt, {{"idempotency-key", "upload-key-2"}}).status, 200);

  lease = syncWait(object(id).acquireSessionLease(session, std::nullopt));
  auto del = fetch("DELETE", "/api/workspaces/" + id);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(bodyOf(del)["error"], "workspace is busy");
  // Past the grace the session is asked: a running holder keeps it, an
  // ended one loses it.
  object(id).store().sql().run(
      "UPDATE meta SET value = json_set(value, '$.acquiredAt', 0) WHERE key = 'session_lease'");
  sessionState = {
      {"configExists", true}, {"workspaceId", id}, {"workspaceLeaseId", lease["leaseId"]}, {"status", "running"}};
  // The session reports the same lease id and status running, so the lease is kept and delete
  // stays refused.
  EXPECT_EQ(fetch("DELETE", "/api/workspaces/" + id).status, 409);
  sessionState["status"] = "completed";
  EXPECT_EQ(fetch("DELETE", "/api/workspaces/" + id).status, 200);
  // Deleting the workspace removed its blobs, and afterwards its routes answer 404.
  EXPECT_EQ(bucket().objects.size(), 0u);
  EXPECT_EQ(fetch("GET", "/api/workspaces/" + id + "/changes").status, 404);
  // Deleting a valid id that does not exist succeeds, while an id that is not a UUID is rejected
  // with 400.
  EXPECT_EQ(fetch("DELETE", "/api/workspaces/" + randomUuid()).status, 200);
  EXPECT_EQ(fetch("DELETE", "/api/workspaces/nope").status, 400);
}

TEST_F(WorkspaceRoutes, SyncRoundTrip) {
  auto id = create();
  ASSERT_EQ(put(id, "dir/a b.txt", "hello", std::nullopt, {{"content-type", "text/markdown"}}).status, 200);
  auto commit = fetch("POST", "/api/workspaces/" + id + "/commit-upload", R"({"complete":true,"files":[]})");
  EXPECT_EQ(commit.status, 200);
  // A complete commit with an empty file list deletes every live file; the upload was version 1
  // and the deletion makes version 2.
  EXPECT_EQ(bodyOf(commit), Json({{"ok", true}, {"version", 2}, {"deleted", Json::array({"dir/a b.txt"})}}));
  ASSERT_EQ(put(id, "dir/a b.txt", "hello").status, 200);
  auto changes = fetch("GET", "/api/workspaces/" + id + "/changes?sinceVersion=2");
  EXPECT_EQ(bodyOf(changes)["changes"].size(), 1u);
  // The path is percent-encoded in the URL; the x-tavrine-path header encodes the slash as well,
  // as %2F.
  auto get = fetch("GET", "/api/workspaces/" + id + "/files/dir/a%20b.txt");
  ASSERT_EQ(get.status, 200);
  EXPECT_EQ(responseBody(get), "hello");
  EXPECT_EQ(get.headers.get("x-tavrine-path"), "dir%2Fa%20b.txt");
  // The second upload of the same path after deletion is version 3.
  EXPECT_EQ(get.headers.get("x-tavrine-version"), "3");
  EXPECT_EQ(get.headers.get("x-tavrine-base-sha256"), sha256Hex("hello"));
  EXPECT_EQ(fetch("GET", "/api/workspaces/" + id + "/files/missing").status, 404);
  auto synced = fetch("POST", "/api/workspaces/" + id + "/mark-synced",
                      Json{{"files", Json::array({{{"path", "dir/a b.txt"}, {"sha256", "zz"}}})}}.dump());
  EXPECT_EQ(synced.status, 400);
  EXPECT_EQ(bodyOf(synced)["error"], "invalid sha256 for dir/a b.txt");
  auto status = fetch("GET", "/api/workspaces/" + id + "/recovery-status");
  EXPECT_EQ(bodyOf(status)["workspace"]["version"], 3);
  EXPECT_EQ(bodyOf(fetch("GET", "/api/workspaces/" + id + "/checkpoints")),
            Json({{"workspaceId", id}, {"checkpoints", Json::array()}}));
  // "live" is refused as a checkpoint to diff, and an unknown checkpoint id cannot be reverted.
  EXPECT_EQ(fetch("GET", "/api/workspaces/" + id + "/checkpoints/live/diff").status, 400);
  EXPECT_EQ(fetch("POST", "/api/workspaces/" + id + "/checkpoints/nope/revert").status, 404);
}

TEST_F(WorkspaceRoutes, ExportStreamsAndThenFreesTheWorkspace) {
  auto id = create();
  ASSERT_EQ(put(id, "a.txt", "first file\n").status, 200);
  auto exported = fetch("GET", "/api/workspaces/" + id + "/export");
  ASSERT_EQ(exported.status, 200);
  const std::string stream = responseBody(exported);
  EXPECT_EQ(stream.rfind("TAVRINE-WORKSPACE-EXPORT/1\n", 0), 0u);
  EXPECT_NE(stream.find("first file\n"), std::string::npos);
  // The export operation ended with the stream.
  EXPECT_FALSE(object(id).store().operation());
  EXPECT_EQ(put(id, "b.txt", "second").status, 200);
  auto lease = syncWait(object(id).acquireSessionLease("5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10", std::nullopt));
  ASSERT_EQ(lease["ok"], true);
  auto busy = fetch("GET", "/api/workspaces/" + id + "/export");
  // Once a session holds the lease, a new export is refused as busy.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(bodyOf(busy)["error"], "workspace is busy");
}

TEST_F(WorkspaceRoutes, StorageBudgetRefusesBeforeTheBlobIsWritten) {
  env.vars["TAVRINE_MAX_WORKSPACE_STORAGE_BYTES"] = "8";
  auto id = create();
  // 5 bytes fit in the budget of 8, but 5 + 6 = 11 does not, so the second upload is refused with
  // 403 and its blob is never written.
  EXPECT_EQ(put(id, "a.txt", "12345").status, 200);
  auto refused = put(id, "b.txt", "123456", std::nullopt, {{"idempotency-key", "upload-key-3"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(bodyOf(refused), Json({{"error", "workspace storage budget exhausted"}, {"code", "budget_exhausted"}}));
  EXPECT_EQ(bucket().objects.size(), 1u);
}

// A blob reserved and never recorded keeps the workspace busy until the
// reservation expires; then destroy deletes every blob under the prefix.
TEST_F(WorkspaceRoutes, DestroyWaitsForAnExpiredReservation) {
  std::int64_t now = nowMs();
  // Rebinding WORKSPACE before create gives the object a clock that reads the test's now variable,
  // so the reservation can be expired without waiting.
  env.bindObjects("WORKSPACE", [&now](DurableObjectState& state, Env& e) {
    return std::make_unique<WorkspaceDO>(state, e, [&now] { return now; });
  });
  auto id = create();
  ASSERT_EQ(put(id, "a.txt", "kept").status, 200);
  // The orphan is reserved and written to the bucket but never recorded as a file, so the
  // workspace counts as busy while the reservation lasts.
  const std::string orphan = workspaceUploadR2Key(id, "b.txt", sha256Hex("b"), "u-orphan");
  EXPECT_EQ(syncWait(env.namespaces["WORKSPACE"]->call(id, "reserveR2Upload", {{"r2Key", orphan}, {"kind", "client"}})),
            Json({{"ok", true}}));
  syncWait(bucket().put(orphan, "b", Json::object()));
  auto busy = fetch("DELETE", "/api/workspaces/" + id);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(bodyOf(busy)["error"], "workspace is busy");
  // Advancing the clock by the reservation length expires it. Delete then removes every blob under
  // the workspace prefix, both the recorded one and the orphan, and leaves no alarm pending.
  now += R2_UPLOAD_RESERVATION_MS;
  EXPECT_EQ(fetch("DELETE", "/api/workspaces/" + id).status, 200);
  EXPECT_TRUE(bucket().objects.empty());
  EXPECT_FALSE(env.namespaces["WORKSPACE"]->state(id).alarm);
}

}  // namespace
}  // namespace tavrine::runner
