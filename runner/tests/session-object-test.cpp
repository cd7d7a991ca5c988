// The session object over the fake platform: its alarm loop with a scripted
// provider and tools, crash points (the instance dropped right after a
// durable commit and a new one built on the same storage), approvals,
// cancel, destroy and the push sockets.
#include <gtest/gtest.h>

#include <coroutine>

#include "agent-core/testing/scripted-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/owner-usage.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/session/session-object.h"
#include "runner/tests/object-test-util.h"

namespace tavrine::runner {
namespace {

using testing::driveAlarms;
using testing::FakeEnv;
using testing::FakeObjectState;
using testing::Gate;
using testing::ready;
using testing::waitAt;

// Used both as the fake object's name and as the configuration id, so the session, its storage and
// its registry summary all share this id.
const std::string SESSION_ID = "5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";

// The smallest github-mode configuration used here. With TAVRINE_MODEL set in SetUp, it yields the
// model label "workers-ai:@cf/test/model" that the approval test checks.
Json githubConfig() {
  return {{"id", SESSION_ID},   {"mode", "github"},         {"repo", "o/r"},
          {"prompt", "Fix it"}, {"provider", "workers-ai"}, {"createdAt", 1}};
}

// Each test gets one SessionDO over fake storage. Its hooks replace the clock, sleeping, the model
// provider, the tool environment and a crash point, so runs are deterministic and can be stopped
// right after a chosen durable commit.
class SessionObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registering the production classes gives the fake environment its real REGISTRY and other
    // namespaces, which the session calls during a run.
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    env.vars["TAVRINE_MODEL"] = "@cf/test/model";
    boot();
  }
  // The lambdas capture this and read the members at call time. A test may therefore set tools,
  // crashAt or clock after boot and the object still sees the new values.
  SessionHooks hooks() {
    SessionHooks h;
    h.now = [this] { return clock; };
    // Records the requested delay and moves the fake clock forward at once instead of waiting. The
    // abort signal is ignored, so a sleep never ends early.
    h.sleep = [this](std::int64_t ms, AbortSignalPtr) {
      sleeps.push_back(ms);
      clock += ms;
      return ready();
    };
    // The no-op deleter lets the session hold a shared_ptr to the fixture-owned provider without
    // ever freeing it.
    h.provider = [this](const Json&) { return std::shared_ptr<ModelProvider>(&provider, [](ModelProvider*) {}); };
    h.environment = [this](const Json&) { return fakes::makeAdapter(tools, "test", "You are a test agent."); };
    // Only the named point advances its counter. With crashOccurrence 2 and point "committed", the
    // second commit suspends. The gate is never opened, so that run stays parked as if its process
    // had died.
    h.afterCommitPoint = [this](std::string_view point) {
      return crashAt && *crashAt == point && ++seen[std::string(point)] == crashOccurrence ? waitAt(crashGate)
                                                                                           : ready();
    };
    return h;
  }
  // Replacing object while keeping state and env models a restart on the same durable storage.
  void boot() { object = std::make_unique<SessionDO>(state, env, hooks()); }
  // Starts one alarm run; false when it is still suspended.
  bool runAlarm() { return testing::runAlarm(*object); }
  // Fires alarms until none is set (or a run stops at the crash point).
  bool drive(int limit = 40) { return driveAlarms(*object, state, clock, limit); }
  std::string status() { return object->getState(0)["status"]; }
  // Keeps only "message" events, so a welcome or other event types do not disturb the ordering
  // checks on seq.
  std::vector<std::int64_t> pushedSeqs(testing::FakeWebSocket& socket) {
    std::vector<std::int64_t> seqs;
    for (const auto& text : socket.sent) {
      Json event = Json::parse(text);
      if (event["type"] == "message") seqs.push_back(event["seq"]);
    }
    return seqs;
  }
  int writes = 0;
  // The result text carries the run count. A transcript entry "wrote 1" proves the stored result
  // came from the first and only run.
  ToolDefinition writeTool() {
    return fakes::makeTool(
        "write", [this](const Json&, const ToolContext&) { return Json("wrote " + std::to_string(++writes)); }, true);
  }

  RunnerRegistry registry;
  FakeEnv env;
  FakeObjectState state{SESSION_ID};
  std::int64_t clock = 1'000'000;
  std::vector<std::int64_t> sleeps;
  fakes::ScriptedProvider provider;
  std::vector<ToolDefinition> tools;
  std::unique_ptr<SessionDO> object;
  // Empty means no crash; otherwise it holds the commit point name at which the hook suspends.
  std::optional<std::string> crashAt;
  int crashOccurrence = 1;
  std::map<std::string, int> seen;
  Gate crashGate;
};

TEST_F(SessionObjectTest, SupervisedRunAsksForApprovalThenFinishes) {
  tools = {writeTool()};
  provider.replyToolCall("write", "{}", "call-1").replyText("All done.");
  Json cfg = githubConfig();
  cfg["approvalPolicy"] = "supervised";
  // The first start stores the config and answers ok. The second is refused because a config
  // already exists.
  EXPECT_EQ(syncWait(object->start(cfg)), (Json{{"ok", true}}));
  EXPECT_THROW_TEXT(syncWait(object->start(cfg)), "Session " + SESSION_ID + " already started");
  // Supervised policy makes the run stop before the mutating write, with no alarm left set until
  // an approval arrives.
  ASSERT_TRUE(drive());
  Json snapshot = object->getState(0);
  EXPECT_EQ(snapshot["status"], "awaiting_approval");
  EXPECT_EQ(snapshot["pendingApproval"], (Json{{"id", "call-1"}, {"name", "write"}, {"arguments", "{}"}}));
  EXPECT_EQ(writes, 0);
  EXPECT_FALSE(state.alarm);

  // The id must match the pending call. A mismatch is refused and the session stays awaiting
  // approval.
  EXPECT_THROW_TEXT(syncWait(object->resolveApproval("approved", "call-9")),
                    "Approval is for call-9, but pending tool call is call-1");
  syncWait(object->resolveApproval("approved", "call-1"));
  EXPECT_EQ(status(), "running");
  EXPECT_THROW_TEXT(syncWait(object->resolveApproval("approved", "call-1")),
                    "Session is running, not awaiting approval");
  ASSERT_TRUE(drive());
  snapshot = object->getState(0);
  EXPECT_EQ(snapshot["status"], "done");
  EXPECT_EQ(snapshot["finalMessage"], "All done.");
  EXPECT_EQ(snapshot["turns"], 2);
  EXPECT_EQ(snapshot["model"], "workers-ai:@cf/test/model");
  EXPECT_EQ(snapshot["billing"], "workers-ai");
  EXPECT_EQ(writes, 1);
  // Five messages: system, user, the assistant's call, the tool result and the final assistant
  // answer.
  EXPECT_EQ(snapshot["messages"].size(), 5u);
  // The terminal status is also copied into the shared registry's summary for this id.
  Json summary = syncWait(env.namespaces["REGISTRY"]->call("main", "get", {{"id", SESSION_ID}}));
  EXPECT_EQ(summary["status"], "done");
  EXPECT_FALSE(state.alarm);
}

TEST_F(SessionObjectTest, RefusalsWithoutASession) {
  // Every call here reaches an object that was booted but never started.
  EXPECT_THROW_TEXT(syncWait(object->resolveApproval("approved", "x")), "Session not started");
  EXPECT_THROW_TEXT(syncWait(object->resume(std::nullopt, std::nullopt)), "Session not started");
  EXPECT_EQ(object->getState(0)["config"], nullptr);
  EXPECT_EQ(object->getWorkspaceLeaseState(), (Json{{"configExists", false}}));
  EXPECT_EQ(syncWait(object->destroyIfTerminal()), (Json{{"ok", true}, {"found", false}}));
}

// Each crash point, at its n-th occurrence, over one run with a failing
// model call, a mutating tool and a final answer.
TEST_F(SessionObjectTest, CrashAfterAnyCommitPointNeitherDoublesNorLosesWork) {
  // Each pair is a commit point name and which occurrence of it to crash on. The script is a
  // failed model call, a write tool call and a final answer, so "prepared" is reached at least
  // twice and "committed" at least three times.
  const std::vector<std::pair<std::string, int>> points = {
      {"seed", 1},      {"prepared", 1},  {"error", 1},     {"prepared", 2},  {"claimed", 1},
      {"completed", 1}, {"committed", 1}, {"committed", 2}, {"committed", 3},
  };
  for (const auto& [point, occurrence] : points) {
    SCOPED_TRACE(point + " #" + std::to_string(occurrence));
    // Fresh storage and a fresh script for each case, so counts and transcripts never carry over
    // between crashes.
    FakeObjectState fresh{SESSION_ID};
    fakes::ScriptedProvider script;
    writes = 0;
    seen.clear();
    crashAt = point;
    crashOccurrence = occurrence;
    tools = {writeTool()};
    script.fail(Error("flaky")).replyToolCall("write", "{}", "call-1").replyText("All done.");
    auto h = hooks();
    h.provider = [&script](const Json&) { return std::shared_ptr<ModelProvider>(&script, [](ModelProvider*) {}); };
    auto instance = std::make_unique<SessionDO>(fresh, env, h);
    // Accepted before start, so the socket sees every message event, including those pushed before
    // the crash.
    auto socket = fresh.acceptWebSocket({"session"});
    syncWait(instance->start(githubConfig()));
    // Mimics the platform firing the alarm: it moves the clock to the alarm time, clears the alarm
    // and starts the run. It returns true only if the run completed synchronously, and false when
    // the run parked at the crash point. The flag is shared so the completion callback can still
    // write to it after the lambda returns.
    auto fire = [&] {
      auto finished = std::make_shared<bool>(false);
      clock = std::max(clock, fresh.alarm.value_or(clock));
      fresh.alarm.reset();
      spawn(instance->alarm(0), [finished](std::exception_ptr) { *finished = true; });
      return *finished;
    };
    bool crashed = false;
    for (int i = 0; i < 40 && fresh.alarm && !crashed; ++i) crashed = !fire();
    ASSERT_TRUE(crashed);
    // The process is gone; the platform fires the alarm again.
    crashAt.reset();
    instance.release();  // its suspended run is never resumed
    instance = std::make_unique<SessionDO>(fresh, env, h);
    // If the crash came before a new alarm was stored, the platform's retry is modelled by an
    // alarm due now.
    if (!fresh.alarm) fresh.alarm = clock;
    // After the restart no crash point is set, so every run must complete.
    for (int i = 0; i < 40 && fresh.alarm; ++i) ASSERT_TRUE(fire());

    Json snapshot = instance->getState(0);
    EXPECT_EQ(snapshot["status"], "done");
    EXPECT_EQ(snapshot["finalMessage"], "All done.");
    std::vector<std::string> roles;
    for (const auto& m : snapshot["messages"]) roles.push_back(m["role"]);
    EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "tool", "assistant"}));
    EXPECT_EQ(snapshot["messages"][3]["content"], "wrote 1");
    EXPECT_EQ(writes, 1);
    // Three model calls in total: the failure, the tool call and the answer. A crash at any point
    // must not repeat a request.
    EXPECT_EQ(script.calls().size(), 3u);
    auto seqs = pushedSeqs(*socket);
    // Pushed seqs across both instances must be strictly increasing, so no message was announced
    // twice.
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()) && std::adjacent_find(seqs.begin(), seqs.end()) == seqs.end());
  }
}

TEST_F(SessionObjectTest, ToolRunningInADeadProcessIsWaitedForUntilItsLeaseLapses) {
  Gate stuck;
  int runs = 0;
  ToolDefinition tool;
  tool.name = "write";
  tool.mutates = true;
  tool.execute = [&](const Json&, const ToolContext&) -> Task<Json> {
    // Only the first execution blocks, like a tool in a process that died. The second execution
    // finishes at once.
    if (++runs == 1) co_await stuck.wait();
    co_return Json("wrote");
  };
  tools = {tool};
  provider.replyToolCall("write", "{}", "call-1").replyText("All done.");
  syncWait(object->start(githubConfig()));
  EXPECT_FALSE(drive());
  ASSERT_EQ(runs, 1);
  // The tool was claimed at this clock value. The new instance may only run it again once the
  // lease taken then has lapsed.
  const std::int64_t claimedAt = clock;
  object.release();  // the process died during the tool
  boot();
  state.alarm = clock;
  ASSERT_TRUE(drive());
  EXPECT_EQ(runs, 2);
  EXPECT_GE(clock, claimedAt + TOOL_LEASE_MS);
  EXPECT_FALSE(sleeps.empty());
  // The wait for the lease is made of several sleeps, each no longer than TOOL_WAIT_MS.
  EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), TOOL_WAIT_MS);
  EXPECT_EQ(status(), "done");
}

TEST_F(SessionObjectTest, ThreeFailuresRetryWithGrowingDelaysAndTheFourthFails) {
  for (int i = 0; i < 4; ++i) provider.fail(Error("boom"));
  syncWait(object->start(githubConfig()));
  std::vector<std::int64_t> delays;
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) {
    // Each run starts at its alarm time, so the next alarm minus clock is exactly the backoff
    // delay.
    clock = *state.alarm;
    state.alarm.reset();
    ASSERT_TRUE(runAlarm());
    Json snapshot = object->getState(0);
    errors.push_back(snapshot["error"]);
    // The fourth failure is final and sets no alarm, so only three delays are recorded.
    if (state.alarm) delays.push_back(*state.alarm - clock);
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"transient (attempt 1/3): boom", "transient (attempt 2/3): boom",
                                              "transient (attempt 3/3): boom", "boom"}));
  // The delay doubles from 2000 ms.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{2000, 4000, 8000}));
  EXPECT_EQ(status(), "failed");
  EXPECT_EQ(object->getState(0)["modelId"], "@cf/test/model");
}

TEST_F(SessionObjectTest, CancelDuringAModelCallAbortsItAndCommitsNothingOfTheStep) {
  Gate modelCall;
  AbortSignalPtr seenSignal;
  // The handler captures the abort signal the session passes and then waits on the gate, so the
  // model call is still in flight when cancel arrives.
  provider.handle([&](const std::vector<ChatMessage>&, const std::vector<ToolDefinition>&,
                      const CompleteOptions& options) -> Task<ModelResult> {
    seenSignal = options.signal;
    co_await modelCall.wait();
    seenSignal->throwIfAborted();
    co_return ModelResult{.content = "too late"};
  });
  auto socket = state.acceptWebSocket({"session"});
  syncWait(object->start(githubConfig()));
  clock = *state.alarm;
  state.alarm.reset();
  bool finished = false;
  // Fired by hand, so the test can act while the run is parked in the model call.
  spawn(object->alarm(0), [&](std::exception_ptr) { finished = true; });
  ASSERT_FALSE(finished);
  syncWait(object->cancel());
  EXPECT_TRUE(seenSignal->aborted());
  modelCall.open();
  // Opening the gate lets the aborted call throw, and the run finishes at once.
  EXPECT_TRUE(finished);
  Json snapshot = object->getState(0);
  EXPECT_EQ(snapshot["status"], "cancelled");
  EXPECT_EQ(snapshot["messages"].size(), 2u);  // the seed only
  // Only the two seed messages were pushed, as seq 1 and 2; the cancelled step never got a seq.
  EXPECT_EQ(pushedSeqs(*socket), (std::vector<std::int64_t>{1, 2}));
  EXPECT_FALSE(state.alarm);
}

TEST_F(SessionObjectTest, SocketsGetWelcomeAndLiveEventsAndAreClosedByDestroy) {
  provider.replyText("All done.");
  syncWait(object->start(githubConfig()));
  ASSERT_TRUE(drive());

  // The client offers a bearer entry and the protocol name; only the protocol name is echoed back.
  auto request = testing::makeRequest("GET", "/ws?since=2",
                                      {{"upgrade", "websocket"}, {"sec-websocket-protocol", "bearer.x, tavrine"}});
  Response res = syncWait(object->fetch(request));
  ASSERT_EQ(res.kind, Response::Kind::WebSocket);
  EXPECT_EQ(res.headers.get("sec-websocket-protocol"), "tavrine");
  // Accepted with the tags the response asks for, as the platform would do. onAccept then sends
  // the welcome.
  auto socket = state.acceptWebSocket(res.tags);
  res.onAccept(socket);
  Json welcome = Json::parse(socket->sent.at(0));
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["sessionId"], SESSION_ID);
  // With since=2 the welcome carries only messages after seq 2, here just seq 3, while lastSeq
  // reports the newest seq.
  EXPECT_EQ(welcome["lastSeq"], 3);
  ASSERT_EQ(welcome["messages"].size(), 1u);
  EXPECT_EQ(welcome["messages"][0]["seq"], 3);
  EXPECT_EQ(state.autoResponse, (std::pair<std::string, std::string>{"ping", "pong"}));

  auto plain = testing::makeRequest("GET", "/ws");
  Response refused = syncWait(object->fetch(plain));
  EXPECT_EQ(refused.status, 426);
  EXPECT_EQ(refused.body, "expected websocket");

  // A done session is terminal, so the destroy goes ahead: it closes sockets with 1001 and deletes
  // the stored config.
  EXPECT_EQ(syncWait(object->destroyIfTerminal()), (Json{{"ok", true}, {"found", true}}));
  EXPECT_EQ(socket->closedWith, 1001);
  EXPECT_EQ(object->getState(0)["config"], nullptr);
  EXPECT_EQ(state.kv().get("config"), std::nullopt);
}

TEST_F(SessionObjectTest, ToolThatSettlesAfterDestroyWritesNothing) {
  Gate running;
  ToolDefinition tool;
  tool.name = "write";
  tool.mutates = true;
  tool.execute = [&](const Json&, const ToolContext&) -> Task<Json> {
    co_await running.wait();
    co_return Json("wrote");
  };
  tools = {tool};
  provider.replyToolCall("write", "{}", "call-1");
  auto socket = state.acceptWebSocket({"session"});
  syncWait(object->start(githubConfig()));
  EXPECT_FALSE(drive());
  // The pending call in meta carries the execution id of its tool-run record. That record is
  // "running" while the tool is held.
  const auto executionId = object->store().read()->meta.pendingToolCalls.at(0).executionId.value();
  ASSERT_EQ(object->store().toolRun(executionId)->status, "running");
  syncWait(object->destroy());
  EXPECT_EQ(socket->closedWith, 1001);
  // The tool settles only after destroy, and its result must not bring back the record, the
  // transcript or the alarm.
  running.open();
  EXPECT_EQ(object->getState(0)["config"], nullptr);
  EXPECT_EQ(object->store().toolRun(executionId), std::nullopt);
  EXPECT_TRUE(object->store().transcript().empty());
  EXPECT_FALSE(state.alarm);
}

TEST_F(SessionObjectTest, DestroyOfAnActiveSessionIsRefusedByDestroyIfTerminal) {
  syncWait(object->start(githubConfig()));
  // A queued session counts as active, so it is refused and its status is reported.
  EXPECT_EQ(syncWait(object->destroyIfTerminal()), (Json{{"ok", false}, {"status", "queued"}}));
}

}  // namespace
}  // namespace tavrine::runner
