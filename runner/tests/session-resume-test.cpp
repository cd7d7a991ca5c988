// Workspace-mode sessions over the real workspace object (lease,
// checkpoints), resume, and the migration from the key-value layout.
#include <gtest/gtest.h>

#include "agent-core/testing/fake-http.h"
#include "agent-core/testing/scripted-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/session/session-object.h"

namespace tavrine::runner {
namespace {

using testing::FakeObjectState;

const std::string SESSION_ID = "5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";
// The workspace initialised in SetUp, which every workspace-mode configuration refers to.
const std::string WORKSPACE_ID = "7d3f0c1e-2b4a-4c6d-8e9f-0a1b2c3d4e5f";

// Sessions here run against the real workspace object behind the WORKSPACE namespace, so leases
// and checkpoints are real. Only the clock and the model provider are replaced.
class SessionResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    env.vars["TAVRINE_MODEL"] = "@cf/test/model";
    env.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
    // Every outbound request answers 200 "fetched", so no test reaches the network.
    env.outbound =
        std::make_unique<testing::FakeFetcher>([](const HttpRequest&) { return fakes::makeResponse(200, "fetched"); });
    // The workspace must exist before a workspace-mode start, because the start looks it up and
    // takes its lease.
    syncWait(workspace("init", {{"id", WORKSPACE_ID}, {"name", "Demo"}}));
    SessionHooks hooks;
    hooks.now = [this] { return clock; };
    hooks.provider = [this](const Json&) { return std::shared_ptr<ModelProvider>(&provider, [](ModelProvider*) {}); };
    object = std::make_unique<SessionDO>(state, env, hooks);
  }
  Task<Json> workspace(const std::string& method, const Json& args) {
    return env.namespaces["WORKSPACE"]->call(WORKSPACE_ID, method, args);
  }
  Json workspaceConfig() {
    return {{"id", SESSION_ID},        {"mode", "workspace"},    {"workspaceId", WORKSPACE_ID},
            {"workspaceName", "Demo"}, {"prompt", "Add a file"}, {"provider", "workers-ai"},
            {"createdAt", 1}};
  }
  // Unlike the object test's driver, each alarm run here must complete synchronously, with at most
  // 40 runs.
  void drive() {
    for (int i = 0; i < 40 && state.alarm; ++i) {
      clock = std::max(clock, *state.alarm);
      state.alarm.reset();
      syncWait(object->alarm(0));
    }
  }
  // Empty when the session holds no lease.
  std::string leaseId() { return object->getWorkspaceLeaseState().value("workspaceLeaseId", ""); }

  RunnerRegistry registry;
  testing::FakeEnv env;
  FakeObjectState state{SESSION_ID};
  std::int64_t clock = 1'000'000;
  fakes::ScriptedProvider provider;
  std::unique_ptr<SessionDO> object;
};

TEST_F(SessionResumeTest, WorkspaceRunHoldsTheLeaseTakesCheckpointsAndReleasesAtTheEnd) {
  provider.replyToolCall("write_file", R"({"path":"a.txt","contents":"hi"})", "call-1").replyText("All done.");
  EXPECT_EQ(syncWait(object->start(workspaceConfig())), (Json{{"ok", true}}));
  Json lease = object->getWorkspaceLeaseState();
  EXPECT_EQ(lease["configExists"], true);
  EXPECT_EQ(lease["workspaceId"], WORKSPACE_ID);
  EXPECT_EQ(lease["status"], "queued");
  // The lease taken at start is already valid while the session is still queued.
  EXPECT_EQ(syncWait(workspace("validateSessionLease", {{"sessionId", SESSION_ID}, {"leaseId", leaseId()}}))["ok"],
            true);

  drive();
  Json snapshot = object->getState(0);
  EXPECT_EQ(snapshot["status"], "done");
  EXPECT_EQ(snapshot["messages"][3]["content"], "Wrote a.txt.");
  std::vector<std::pair<std::int64_t, Json>> checkpoints;
  for (const auto& c : syncWait(workspace("listCheckpoints", {{"sessionId", SESSION_ID}})))
    checkpoints.emplace_back(c["turn"], c.value("label", Json()));
  // In the order listCheckpoints returns them: the turn-1 checkpoint without a label, then the
  // turn-0 "baseline".
  EXPECT_EQ(checkpoints, (std::vector<std::pair<std::int64_t, Json>>{{1, nullptr}, {0, "baseline"}}));
  // The lease went back with the terminal clean-up.
  EXPECT_EQ(syncWait(workspace("acquireSessionLease", {{"sessionId", "other"}}))["ok"], true);
}

TEST_F(SessionResumeTest, BusyWorkspaceRefusesStartAndResumeOfAFailedSession) {
  // Four failures are three retries plus the final failure. The fifth reply is only reached after
  // resume.
  for (int i = 0; i < 4; ++i) provider.fail(Error("boom"));
  provider.replyText("Recovered.");
  syncWait(object->start(workspaceConfig()));
  const std::string first = leaseId();
  drive();
  ASSERT_EQ(object->getState(0)["status"], "failed");

  // With a limit of 0, resume is refused before any lease is taken.
  env.vars["TAVRINE_MAX_ACTIVE_SESSIONS"] = "0";
  EXPECT_THROW_TEXT(syncWait(object->resume(std::nullopt, std::nullopt)), "active session limit reached");
  env.vars.erase("TAVRINE_MAX_ACTIVE_SESSIONS");
  // Another session can take the lease, so the failed session no longer held it.
  Json other = syncWait(workspace("acquireSessionLease", {{"sessionId", "other"}}));
  ASSERT_EQ(other["ok"], true);
  EXPECT_THROW_TEXT(syncWait(object->resume(std::nullopt, std::nullopt)), "workspace is busy");
  EXPECT_EQ(object->getState(0)["status"], "failed");
  FakeObjectState secondState{"second"};
  // Built without hooks and used only for start. When the workspace is busy, start answers with ok
  // false rather than throwing.
  SessionDO second(secondState, env);
  Json refused = syncWait(second.start({{"id", "second"}, {"mode", "workspace"}, {"workspaceId", WORKSPACE_ID}}));
  EXPECT_EQ(refused, (Json{{"ok", false}, {"error", "workspace is busy"}}));

  syncWait(workspace("releaseSessionLease", {{"sessionId", "other"}, {"leaseId", other["leaseId"]}}));
  syncWait(object->resume(std::nullopt, std::nullopt));
  EXPECT_EQ(object->getState(0)["status"], "running");
  // Resume acquired a new lease, not the one from the first run.
  EXPECT_NE(leaseId(), first);
  EXPECT_EQ(syncWait(workspace("validateSessionLease", {{"sessionId", SESSION_ID}, {"leaseId", leaseId()}}))["ok"],
            true);
  drive();
  EXPECT_EQ(object->getState(0)["finalMessage"], "Recovered.");
}

TEST_F(SessionResumeTest, ResumeAppliesProviderAndModelAndRefusesActiveSessions) {
  env.vars["GITHUB_TOKEN"] = "token";
  // A quota error leads to awaiting_credits rather than failed, with the error's message stored as
  // the session error.
  provider.fail(QuotaExhaustedError("Workers AI daily allocation exhausted", {"workers-ai", "@cf/m"}));
  Json cfg{{"id", SESSION_ID}, {"mode", "github"},         {"repo", "o/r"},
           {"prompt", "p"},    {"provider", "workers-ai"}, {"model", "@cf/m"}};
  syncWait(object->start(cfg));
  drive();
  Json snapshot = object->getState(0);
  ASSERT_EQ(snapshot["status"], "awaiting_credits");
  EXPECT_EQ(snapshot["error"], "Workers AI daily allocation exhausted");

  // Resuming with byok and no model removes the stored model, so the label becomes "byok:?", and
  // it clears the error.
  syncWait(object->resume("byok", std::nullopt));
  snapshot = object->getState(0);
  EXPECT_EQ(snapshot["status"], "running");
  EXPECT_EQ(snapshot["config"]["provider"], "byok");
  EXPECT_FALSE(snapshot["config"].contains("model"));
  EXPECT_EQ(snapshot["model"], "byok:?");
  EXPECT_EQ(snapshot["error"], nullptr);
  // Resume only applies to awaiting_credits or failed sessions; a running one is refused.
  EXPECT_THROW_TEXT(syncWait(object->resume(std::nullopt, "x")),
                    "Session is running; resume applies to awaiting_credits/failed");
}

// Sessions written in the key-value layout, read by a new instance.
TEST(SessionMigration, RepairsSeedAndNudgeAndReconcilesTheMeta) {
  // Legacy layout: a messages table without step_id, and config and meta in key-value storage.
  // Each case gives the stored messages, the contents the repair must append, and the reconciled
  // status, turns, pending call ids and final message.
  const Json call = {{"id", "c1"}, {"name", "write"}, {"arguments", "{}"}};
  const Json system = {{"role", "system"}, {"content", "sys"}};
  const Json user = {{"role", "user"}, {"content", "Fix it"}};
  const Json asksTool = {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}};
  const Json answered = {{"role", "tool"}, {"content", "wrote"}, {"tool_call_id", "c1"}, {"name", "write"}};
  struct Case {
    std::string name;
    std::vector<Json> stored;
    std::vector<std::string> appended;  // contents
    std::string status;
    std::int64_t turns;
    std::vector<std::string> pending;
    std::optional<std::string> finalMessage;
  } cases[] = {
      {"seed without its prompt", {system}, {"Fix it"}, "queued", 0, {}, std::nullopt},
      {"planning-only first answer",
       {system, user, {{"role", "assistant"}, {"content", "I'll start by exploring the repository."}}},
       {TOOLLESS_FIRST_TURN_NUDGE},
       "running",
       1,
       {},
       std::nullopt},
      {"unanswered call", {system, user, asksTool}, {}, "running", 1, {"c1"}, std::nullopt},
      {"finished answer",
       {system, user, asksTool, answered, {{"role", "assistant"}, {"content", "  Done it. "}}},
       {},
       "done",
       2,
       {},
       "Done it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeObjectState state{SESSION_ID};
    // Created without a step_id column, so the select of step_id below can only work after the
    // store has migrated the table.
    state.sql().run("CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT NOT NULL)");
    for (const auto& m : c.stored) state.sql().run("INSERT INTO messages (json) VALUES (?)", toJsonText(m));
    state.kv().put("config", {{"id", SESSION_ID}, {"mode", "github"}, {"prompt", "Fix it"}});
    // The stored meta is the same stale value in every case: queued, zero turns, no pending calls.
    state.kv().put("meta", {{"status", "queued"}, {"turns", 0}, {"pendingToolCalls", Json::array()}});
    SessionStore store(state.sql(), state.kv());
    auto row = store.read();
    ASSERT_TRUE(row);
    std::vector<std::string> appended;
    // Rows added by the repair are the only ones with a step_id, and each uses "legacy-repair:"
    // followed by the session id.
    for (const auto& r : state.sql().run("SELECT json, step_id FROM messages WHERE step_id IS NOT NULL").rows) {
      EXPECT_EQ(r["step_id"], "legacy-repair:" + SESSION_ID);
      appended.push_back(Json::parse(r["json"].get<std::string>())["content"]);
    }
    EXPECT_EQ(appended, c.appended);
    EXPECT_EQ(row->meta.status, c.status);
    EXPECT_EQ(row->meta.turns, c.turns);
    std::vector<std::string> pending;
    for (const auto& p : row->meta.pendingToolCalls) {
      pending.push_back(p.id);
      // Each reconciled pending call gets an execution id.
      EXPECT_TRUE(p.executionId);
    }
    EXPECT_EQ(pending, c.pending);
    EXPECT_EQ(row->meta.finalMessage, c.finalMessage);
    // The reconciled meta is written back to key-value storage.
    EXPECT_EQ(state.kv().get("meta"), toJson(row->meta));
  }
}

TEST(SessionMigration, LegacyToolRecordIsCopiedSoTheCallIsNotRunAgain) {
  RunnerRegistry registry;
  registerProductionRunner(registry);
  testing::FakeEnv env;
  env.bindRunnerClasses(registry);
  FakeObjectState state{SESSION_ID};
  state.sql().run("CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT NOT NULL)");
  const Json call = {{"id", "c1"}, {"name", "write"}, {"arguments", "{}"}};
  for (const Json& m : {Json{{"role", "system"}, {"content", "sys"}}, Json{{"role", "user"}, {"content", "Fix it"}},
                        Json{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", Json::array({call})}}})
    state.sql().run("INSERT INTO messages (json) VALUES (?)", toJsonText(m));
  state.kv().put("config", {{"id", SESSION_ID}, {"mode", "github"}, {"prompt", "Fix it"}});
  state.kv().put("meta", {{"status", "running"}, {"turns", 1}, {"pendingToolCalls", Json::array({call})}});
  // Three legacy records exist for call c1. Only the completed records named "write" match the
  // pending call, and the newer one (updatedAt 2) is copied. The "read" record is ignored despite
  // its later time.
  state.kv().put("tool:old:c1", {{"status", "completed"}, {"name", "write"}, {"result", "old"}, {"updatedAt", 1}});
  state.kv().put("tool:new:c1", {{"status", "completed"}, {"name", "write"}, {"result", "wrote"}, {"updatedAt", 2}});
  state.kv().put("tool:other:c1", {{"status", "completed"}, {"name", "read"}, {"result", "no"}, {"updatedAt", 3}});

  int writes = 0;
  fakes::ScriptedProvider provider;
  provider.replyText("All done.");
  SessionHooks hooks;
  hooks.provider = [&](const Json&) { return std::shared_ptr<ModelProvider>(&provider, [](ModelProvider*) {}); };
  hooks.environment = [&](const Json&) {
    return fakes::makeAdapter({fakes::makeTool("write", [&](const Json&, const ToolContext&) {
      ++writes;
      return Json("again");
    })});
  };
  SessionDO object(state, env, hooks);
  // Runs alarms while the session is running, up to ten times.
  for (int i = 0; i < 10 && object.getState(0)["status"] == "running"; ++i) syncWait(object.alarm(0));
  Json snapshot = object.getState(0);
  EXPECT_EQ(snapshot["status"], "done");
  EXPECT_EQ(snapshot["messages"][3]["content"], "wrote");
  // The copied result takes the place of execution: the tool, which would answer "again", never
  // runs.
  EXPECT_EQ(writes, 0);
}

}  // namespace
}  // namespace tavrine::runner
