// Random interleavings of everything that makes, moves or drops blob
// references in one workspace (client uploads and commits, agent writes and
// deletes, checkpoints, reverts, pulls, the collector's alarm, restarts of
// the object, collector runs that die half-way), over the fake platform.
// After every step each blob a live file or a checkpoint names is in R2;
// once the workspace is quiet and the alarms have run, nothing else under
// its prefix is. A failure prints the seed and the steps taken; set
// TAVRINE_COLLECTOR_SEED to replay one seed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/sha256.h"
#include "base/sync-wait.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/workspace/paths.h"
#include "runner/workspace/workspace-object.h"

namespace tavrine::runner {
namespace {

const std::string WS = "3f6d2c1a-8b4e-4d7f-a2c9-5e1b7a9c0d42";
constexpr std::int64_t T0 = 1773144000000;

// A session that no longer holds any workspace: stale leases are reclaimed.
class EndedSession final : public DurableObject {
 public:
  using DurableObject::DurableObject;
  Task<Json> call(const std::string&, const Json&) override { co_return Json::object(); }
};

class Interleaving {
 public:
  explicit Interleaving(std::uint32_t seed) : rng_(seed) {
    registerProductionRunner(registry_);
    env_.bindRunnerClasses(registry_);
    env_.bindObjects("SESSION", [](DurableObjectState& s, Env& e) { return std::make_unique<EndedSession>(s, e); });
    env_.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
    start();
    call("init", {{"id", WS}, {"name", "Fuzz"}});
  }

  std::vector<std::string> steps;

  void step() {
    switch (pick(18)) {
      case 0:
      case 1: clientUpload(pick(10) == 0); break;
      case 16:
      case 17: finishWrite(); break;
      case 2: commit(); break;
      case 3: acquire(); break;
      case 4:
      case 5: agentWrite(); break;
      case 6: agentDelete(); break;
      case 7: capture(); break;
      case 8: release(); break;
      case 9: pull(); break;
      case 10: revert(); break;
      case 11: {
        auto session = sessions_[pick(2)];
        note("delete checkpoints of " + session);
        call("deleteSessionCheckpoints", {{"sessionId", session}});
        break;
      }
      case 12: advance(pick(8) == 0 ? R2_UPLOAD_RESERVATION_MS + 1000 : pick(90000)); break;
      case 13: runDueAlarm(); break;
      case 14: pick(2) ? stallCollector() : resumeCollector(); break;
      default: restart(); break;
    }
  }

  // Every blob a live file or a checkpoint names must exist.
  void checkReferencedBlobsExist() {
    for (const auto& key : referenced()) ASSERT_TRUE(r2().objects.contains(key)) << "missing referenced blob " << key;
  }

  // Lets every reservation expire and every deletion come due, then runs
  // the alarms until none is set.
  void quiesce() {
    resumeCollector();
    advance(R2_UPLOAD_RESERVATION_MS + R2_GC_GRACE_MS + R2_GC_DELETE_LEASE_MS);
    for (int i = 0; i < 200 && state_.alarm; ++i) {
      now_ = std::max(now_, *state_.alarm);
      state_.alarm.reset();
      syncWait(object_->alarm(0));
    }
    ASSERT_FALSE(state_.alarm) << "the collector keeps rescheduling";
  }

  std::set<std::string> blobsUnderPrefix() {
    std::set<std::string> out;
    for (const auto& [key, _] : r2().objects)
      if (key.starts_with(workspaceR2Prefix(WS))) out.insert(key);
    return out;
  }

  std::set<std::string> referenced() {
    std::set<std::string> out;
    for (const auto& r : sql().run("SELECT r2_key FROM files WHERE deleted = 0").rows) out.insert(r["r2_key"]);
    for (const auto& r : sql().run("SELECT r2_key FROM checkpoint_files").rows) out.insert(r["r2_key"]);
    return out;
  }

  // How much of the interesting ground a run covered.
  int checkpointsTaken = 0, revertsDone = 0, blobsCollected = 0;

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  void note(std::string s) { steps.push_back(std::move(s)); }
  testing::FakeR2& r2() { return *env_.buckets["WORKSPACES"]; }
  SqlStorage& sql() { return state_.sql(); }

  // A new C++ side over the same storage, alarm and bucket.
  void start() {
    object_.reset();
    object_ = std::make_unique<WorkspaceDO>(state_, env_, [this] { return now_; });
  }

  Json call(const std::string& method, const Json& args) {
    try {
      Json result = syncWait(object_->call(method, args));
      if (result.is_object() && result.contains("error")) note("  -> " + result["error"].get<std::string>());
      return result;
    } catch (const std::exception& e) {
      note(std::string("  -> threw ") + e.what());
      return Json{{"ok", false}, {"error", e.what()}};
    }
  }

  void advance(std::int64_t ms) {
    note("advance " + std::to_string(ms));
    now_ += ms;
  }

  // The platform runs one alarm handler of an object at a time.
  void runDueAlarm() {
    if (stalled_ || !state_.alarm || *state_.alarm > now_) return;
    note("alarm");
    state_.alarm.reset();
    const auto before = r2().objects.size();
    syncWait(object_->alarm(0));
    blobsCollected += static_cast<int>(before - r2().objects.size());
  }

  // A collector run waiting on R2: its batch is marked, and the deletions
  // land in a later step while other requests are served meanwhile. A
  // restart in between kills the run, after part of its deletions reached
  // R2; the platform keeps the alarm to retry.
  void stallCollector() {
    if (stalled_ || !state_.alarm || *state_.alarm > now_) return;
    note("collector stalls");
    state_.alarm.reset();
    stalled_ = object_->store().prepareGc();
    syncWait(object_->scheduleCollector());
  }

  void resumeCollector() {
    if (!stalled_) return;
    note("collector resumes");
    auto batch = *std::exchange(stalled_, std::nullopt);
    syncWait(r2().remove(batch.keys));
    object_->store().finishGc(batch, true, "");
    syncWait(object_->scheduleCollector());
  }

  void restart() {
    note("restart");
    if (stalled_) {
      for (std::size_t i = 0; i < stalled_->keys.size(); i += 2) r2().objects.erase(stalled_->keys[i]);
      stalled_.reset();
    }
    start();
  }

  std::string path() {
    static const char* paths[] = {"a.txt", "b.txt", "src/c.cpp", "src/d.h", "docs/e.md", "f"};
    return paths[pick(6)];
  }
  std::string content() { return "content " + std::to_string(pick(4)); }

  std::optional<Json> liveRow(const std::string& p) {
    auto rows = sql().run("SELECT * FROM files WHERE path = ?", p).rows;
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }

  // Blob keys: mostly named by the upload, sometimes by content, so that
  // different writes of the same content share one blob. Blobs are
  // immutable and named per write, so two writes of one key are never in
  // flight together: a content key already being written is not reused.
  std::string keyFor(const std::string& p, const std::string& sha, std::optional<std::string>& uploadId) {
    const auto content = workspaceContentR2Key(WS, p, sha);
    const bool inFlight =
        std::any_of(pending_.begin(), pending_.end(), [&](const Pending& w) { return w.key == content; });
    if (!inFlight && pick(3) == 0) {
      uploadId.reset();
      return content;
    }
    uploadId = "u" + std::to_string(++counter_);
    return workspaceUploadR2Key(WS, p, sha, *uploadId);
  }

  void putBlob(const std::string& key, const std::string& bytes) { syncWait(r2().put(key, bytes, Json::object())); }

  Json writeInput(const std::string& p, const std::string& c, const std::string& key,
                  const std::optional<std::string>& uploadId) {
    Json in{{"workspaceId", WS},
            {"path", p},
            {"r2Key", key},
            {"sha256", sha256Hex(c)},
            {"size", static_cast<std::int64_t>(c.size())}};
    if (uploadId) in["uploadId"] = *uploadId;
    return in;
  }

  // A write in flight: its blob is reserved and written, and it is recorded
  // by a later step, so other steps run in between as they do when the
  // blob write happens outside the object.
  struct Pending {
    bool agent;
    std::string key;
    Json record;
    std::int64_t reservedAt;
  };

  // The client's upload: reserve and write the blob against the hash the
  // client diffed with; recorded by finishWrite unless abandoned.
  void clientUpload(bool abandon) {
    const auto p = path();
    const auto c = content();
    std::optional<std::string> uploadId;
    const auto key = keyFor(p, sha256Hex(c), uploadId);
    note((abandon ? "abandoned upload " : "upload ") + p + " " + c + " as " + key);
    Json in = writeInput(p, c, key, uploadId);
    auto row = liveRow(p);
    if (pick(6) == 0) {
      in["baseSha256"] = sha256Hex("stale");
    } else if (row && !(*row)["deleted"].get<std::int64_t>()) {
      in["baseSha256"] = (*row)["sha256"];
    }
    if (!isOk(call("reserveR2Upload", {{"r2Key", key}, {"kind", "client"}}))) return;
    putBlob(key, c);
    if (!abandon) pending_.push_back({false, key, in, now_});
  }

  // Records one write in flight; a blob that ends up unreferenced is handed
  // back. A writer slower than its reservation gives up without recording.
  void finishWrite() {
    if (pending_.empty()) return;
    auto at = pending_.begin() + pick(static_cast<int>(pending_.size()));
    Pending w = *at;
    pending_.erase(at);
    if (now_ >= w.reservedAt + R2_UPLOAD_RESERVATION_MS) return;
    note("record " + w.key);
    bool kept;
    if (w.agent) {
      Json recorded = call("recordAgentWrite", w.record);
      kept = !recorded.contains("error") && recorded["r2Key"] == w.key;
    } else {
      Json recorded = call("tryRecordUpload", w.record);
      kept = isOk(recorded) && recorded["file"]["r2Key"] == w.key;
    }
    if (!kept) call("queueUnreferencedR2Key", {{"r2Key", w.key}});
  }

  void commit() {
    Json present = Json::array();
    for (const auto& r : sql().run("SELECT path FROM files WHERE deleted = 0").rows)
      if (pick(3)) present.push_back(r["path"]);
    note("commit keeping " + present.dump());
    call("tryCommitUpload", {{"complete", true}, {"presentPaths", present}});
  }

  void release() {
    note("release");
    if (lease_) call("releaseSessionLease", {{"sessionId", lease_->first}, {"leaseId", lease_->second}});
    lease_.reset();
  }

  void acquire() {
    const auto session = sessions_[pick(2)];
    note("acquire " + session);
    Json got = call("acquireSessionLease", {{"sessionId", session}});
    if (isOk(got)) lease_ = {session, got["leaseId"].get<std::string>()};
  }

  // The agent acts under the lease it last got (which may have been
  // reclaimed since).
  Json agentArgs() {
    if (!lease_) return Json::object();
    return {{"sessionId", lease_->first}, {"leaseId", lease_->second}};
  }

  void agentWrite() {
    const auto p = path();
    const auto c = content();
    std::optional<std::string> uploadId;
    const auto key = keyFor(p, sha256Hex(c), uploadId);
    note("agent write " + p + " " + c + " as " + key);
    Json reserve = agentArgs();
    reserve["r2Key"] = key;
    reserve["kind"] = "agent";
    if (!isOk(call("reserveR2Upload", reserve))) return;
    putBlob(key, c);
    Json in = writeInput(p, c, key, uploadId);
    in.update(agentArgs());
    pending_.push_back({true, key, in, now_});
  }

  void agentDelete() {
    const auto p = path();
    note("agent delete " + p);
    Json in = agentArgs();
    in["path"] = p;
    call("recordDelete", in);
  }

  void capture() {
    const auto session = lease_ ? lease_->first : sessions_[pick(2)];
    note("capture " + session);
    Json in = agentArgs();
    in["sessionId"] = session;
    in["turn"] = ++counter_;
    if (call("captureCheckpoint", in).contains("id")) ++checkpointsTaken;
  }

  // The client pulls the agent's changes and marks them synced.
  void pull() {
    Json files = Json::array();
    const Json changes = call("listChanges", {{"sinceVersion", 0}});
    for (const auto& c : changes["changes"])
      if (pick(4)) files.push_back({{"path", c["path"]}, {"sha256", c["sha256"]}});
    note("mark synced " + files.dump());
    call("markSynced", {{"files", files}});
  }

  // A rollback needs a quiet workspace; half the time the writes in flight
  // land and the session ends first.
  void revert() {
    if (pick(2)) {
      while (!pending_.empty()) finishWrite();
      release();
    }
    auto list = call("listCheckpoints", Json::object());
    if (!list.is_array() || list.empty()) return;
    const std::string id = list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))]["id"];
    note("revert to " + id);
    if (isOk(call("revertToCheckpoint", {{"id", id}}))) ++revertsDone;
  }

  static bool isOk(const Json& j) { return j.is_object() && j.value("ok", false); }

  std::mt19937 rng_;
  RunnerRegistry registry_;
  testing::FakeEnv env_;
  testing::FakeObjectState state_{WS};
  std::unique_ptr<WorkspaceDO> object_;
  std::int64_t now_ = T0;
  int counter_ = 0;
  const std::string sessions_[2] = {"session-1", "session-2"};
  std::optional<std::pair<std::string, std::string>> lease_;
  std::vector<Pending> pending_;
  std::optional<WorkspaceStore::GcBatch> stalled_;
};

// A writer reserves and writes a key that a live row still names; the row
// is replaced before the writer records, which queues the key. The
// collector must leave the reserved blob alone, and the record then names a
// blob that exists.
TEST(WorkspaceCollector, KeepsABlobReservedByAWriterWhenItsOldRowQueuesIt) {
  testing::FakeSql sql;
  std::int64_t now = T0;
  WorkspaceStore store(sql, [&] { return now; });
  store.init(WS, "Demo");
  auto write = [&](const std::string& content, std::optional<std::string> uploadId, std::optional<std::string> base) {
    FileWrite w;
    w.workspaceId = WS;
    w.path = "a.txt";
    w.sha256 = sha256Hex(content);
    w.uploadId = uploadId;
    w.r2Key =
        uploadId ? workspaceUploadR2Key(WS, w.path, w.sha256, *uploadId) : workspaceContentR2Key(WS, w.path, w.sha256);
    w.baseSha256 = std::move(base);
    w.size = static_cast<std::int64_t>(content.size());
    return w;
  };
  const auto shared = write("x", std::nullopt, std::nullopt);
  store.recordUpload(shared);
  ASSERT_TRUE(store.reserveUpload(shared.r2Key, "client", std::nullopt, std::nullopt)["ok"].get<bool>());
  store.recordUpload(write("y", "u2", sha256Hex("x")));  // queues the shared key
  now += R2_GC_GRACE_MS;
  EXPECT_EQ(store.prepareGc().keys, std::vector<std::string>{});
  auto again = shared;
  again.baseSha256 = sha256Hex("y");
  EXPECT_EQ(store.recordUpload(again)["r2Key"], shared.r2Key);
}

std::string trail(const std::vector<std::string>& steps) {
  std::string out;
  for (const auto& s : steps) out += s + "\n";
  return out;
}

TEST(WorkspaceCollectorFuzz, ReferencedBlobsStayAndTheRestIsCollected) {
  std::vector<std::uint32_t> seeds;
  if (const char* s = getenv("TAVRINE_COLLECTOR_SEED")) {
    seeds.push_back(static_cast<std::uint32_t>(std::stoul(s)));
  } else {
    for (std::uint32_t s = 1; s <= 100; ++s) seeds.push_back(s);
  }
  int checkpoints = 0, reverts = 0, collected = 0;
  for (auto seed : seeds) {
    Interleaving run(seed);
    for (int i = 0; i < 160; ++i) {
      run.step();
      run.checkReferencedBlobsExist();
      if (::testing::Test::HasFatalFailure()) {
        FAIL() << "seed " << seed << " (TAVRINE_COLLECTOR_SEED replays it), steps:\n" << trail(run.steps);
      }
    }
    run.quiesce();
    EXPECT_EQ(run.blobsUnderPrefix(), run.referenced())
        << "seed " << seed << " (TAVRINE_COLLECTOR_SEED replays it), steps:\n"
        << trail(run.steps);
    if (::testing::Test::HasFailure()) return;
    checkpoints += run.checkpointsTaken;
    reverts += run.revertsDone;
    collected += run.blobsCollected;
  }
  // The runs must reach the ground they are for.
  if (seeds.size() > 1) {
    EXPECT_GT(checkpoints, 500);
    EXPECT_GT(reverts, 50);
    EXPECT_GT(collected, 500);
  }
}

}  // namespace
}  // namespace tavrine::runner
