// The think runtime's session object over the fake platform: the status
// table, admission and its rollback, model slots, finishing and registry
// reports, cancellation, the deletion protocol racing a submission, a turn
// cut off by a restart, and the /agents/ routes through the front door.
#include <gtest/gtest.h>

#include <coroutine>

#include "agent-core/testing/scripted-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/tests/object-test-util.h"
#include "runner/think/think-agent.h"

namespace tavrine::runner {
namespace {

using testing::driveAlarms;
using testing::FakeEnv;
using testing::FakeObjectState;
using testing::Gate;
using testing::makeRequest;
using testing::ready;
using testing::responseBody;
using testing::waitAt;

const std::string SESSION_ID = "7d1e0c52-3b4a-4f6e-8a21-5c9b0d3e4f10";
const std::string OTHER_ID = "7d1e0c52-3b4a-4f6e-8a21-5c9b0d3e4f11";

Task<void> collectInto(std::vector<Json>& out, Task<Json> task) { out.push_back(co_await std::move(task)); }

std::string otherId(int n) { return "0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(n); }

Json configFor(const std::string& id, std::int64_t createdAt) {
  return {{"id", id}, {"mode", "github"}, {"repo", "o/r"}, {"prompt", "Think it over"}, {"createdAt", createdAt}};
}

Json userMessage(const std::string& text) {
  return Json::array({{{"role", "user"}, {"parts", Json::array({{{"type", "text"}, {"text", text}}})}}});
}

// A registry whose reports fail (its inventory is empty).
class BrokenRegistry final : public DurableObject {
 public:
  using DurableObject::DurableObject;
  Task<Json> call(const std::string& method, const Json&) override {
    if (method == "usageInventory")
      co_return Json{{"activeSessionIds", Json::array()}, {"workspaceIds", Json::array()}};
    throw Error("registry unavailable");
  }
};

class ThinkAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    env.vars["TAVRINE_MODEL"] = "@cf/test/model";
    env.vars["TAVRINE_PASSWORD"] = "s3cret";
    boot();
  }
  ChatAgentHooks hooks() {
    ChatAgentHooks h;
    h.now = [this] { return clock; };
    h.sleep = [this](std::int64_t ms) {
      sleeps.push_back(ms);
      clock += ms;
      if (onSleep) onSleep(sleeps.size());
      return ready();
    };
    h.model = [this] { return std::shared_ptr<ModelProvider>(&provider, [](ModelProvider*) {}); };
    h.at = [this](std::string_view point) {
      return holdSubmission && point == "submission-stored" ? waitAt(submissionGate) : ready();
    };
    return h;
  }
  void boot() { agent = std::make_unique<TavrineThinkAgent>(state, env, hooks()); }
  // Fires alarms until none is set or a turn stays suspended.
  bool drive(int limit = 20) { return driveAlarms(*agent, state, clock, limit); }
  std::string status() { return agent->getTavrineState()["status"]; }
  Json registryRow(const std::string& id) {
    return syncWait(env.durableObjects("REGISTRY")->call("main", "get", {{"id", id}}));
  }
  std::int64_t sessionResources() {
    auto& usage = env.namespaces["OWNER_USAGE"]->state("main");
    return usage.sql()
        .exec("SELECT COUNT(*) AS n FROM resources WHERE kind = 'session'", Json::array())
        .one()["n"]
        .get<std::int64_t>();
  }
  Json submit(const std::string& text) { return syncWait(agent->submitMessages(userMessage(text), Json::object())); }

  RunnerRegistry registry;
  FakeEnv env;
  FakeObjectState state{SESSION_ID};
  std::int64_t clock = 1'000'000;
  std::vector<std::int64_t> sleeps;
  std::function<void(std::size_t)> onSleep;
  fakes::ScriptedProvider provider;
  bool holdSubmission = false;
  Gate submissionGate;
  std::unique_ptr<TavrineThinkAgent> agent;
};

TEST(ThinkSessionStatus, MapsCancellationThenTheLatestSubmission) {
  auto sub = [](std::string status, std::int64_t createdAt = 10, bool error = false) {
    ChatSubmission s;
    s.status = std::move(status);
    s.createdAt = createdAt;
    if (error) s.error = "boom";
    return std::optional<ChatSubmission>(s);
  };
  struct Case {
    std::optional<std::int64_t> cancelledAt;
    std::int64_t configCreatedAt;
    std::optional<ChatSubmission> latest;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 5, std::nullopt, "queued"},
      {std::nullopt, 5, sub("pending"), "queued"},
      {std::nullopt, 5, sub("running"), "running"},
      {std::nullopt, 5, sub("completed"), "done"},
      {std::nullopt, 5, sub("aborted"), "cancelled"},
      {std::nullopt, 5, sub("skipped", 10, true), "failed"},
      {std::nullopt, 5, sub("skipped"), "cancelled"},
      {std::nullopt, 5, sub("error"), "failed"},
      {std::nullopt, 5, sub("paused", 10, true), "failed"},
      {std::nullopt, 5, sub("paused"), "running"},
      {20, 5, sub("completed", 10), "cancelled"},  // cancelled after it finished
      {20, 5, std::nullopt, "cancelled"},          // no submission counts as 0
      {10, 10, sub("running", 10), "cancelled"},   // "not after" includes equal
      {20, 25, sub("completed", 10), "done"},      // configured after the cancel
      {20, 5, sub("running", 21), "running"},      // submitted after the cancel
  };
  for (const auto& c : cases)
    EXPECT_EQ(thinkSessionStatus(c.cancelledAt, c.configCreatedAt, c.latest), c.expected)
        << (c.latest ? c.latest->status : "none") << " cancelledAt " << c.cancelledAt.value_or(-1);
}

TEST(ThinkSystemPrompt, NamesTheTarget) {
  const std::string head =
      "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
      "working on the ";
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"mode", "workspace"}, {"workspaceName", "Site"}}, "synced workspace named \"Site\"."},
      {{{"mode", "workspace"}}, "synced workspace."},
      {{{"mode", "github"}, {"repo", "o/r"}}, "GitHub repository \"o/r\"."},
      {Json::object(), "Tavrine session."},
  };
  for (const auto& [config, target] : cases) {
    const std::string prompt = thinkSystemPrompt(config);
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')), head + target);
  }
  const std::string prompt = thinkSystemPrompt(Json::object());
  EXPECT_NE(prompt.find("\n- Sandboxed coding sub-agents are not wired in this build, so shell access and delegated "
                        "execution are disabled.\n"),
            std::string::npos);
  EXPECT_TRUE(prompt.ends_with(
      "- Keep changes and recommendations minimal, focused, and safe.\n\nWork autonomously when possible, and "
      "summarize concrete next steps when blocked."));
}

TEST_F(ThinkAgentTest, RunsASubmissionToDoneAndReportsIt) {
  provider.replyText("Here is the plan.");
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  EXPECT_EQ(status(), "queued");
  EXPECT_EQ(registryRow(SESSION_ID)["status"], "queued");
  EXPECT_EQ(sessionResources(), 1);

  Json accepted = submit("What next?");
  EXPECT_EQ(accepted["status"], "pending");
  EXPECT_EQ(registryRow(SESSION_ID)["status"], "running");
  ASSERT_TRUE(drive());

  Json s = agent->getTavrineState();
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["turns"], 1);
  EXPECT_EQ(s["finalMessage"], "Here is the plan.");
  EXPECT_EQ(s["model"], "workers-ai:@cf/test/model");
  EXPECT_EQ(s["billing"], "workers-ai");
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["submissions"][0]["submissionId"], accepted["submissionId"]);
  const auto& call = provider.calls().at(0);
  ASSERT_EQ(call.messages.size(), 2u);
  EXPECT_EQ(call.messages[0].content, thinkSystemPrompt(configFor(SESSION_ID, 0)));
  EXPECT_EQ(call.messages[1].content, "What next?");
  EXPECT_TRUE(call.toolNames.empty());
  EXPECT_EQ(registryRow(SESSION_ID)["status"], "done");
  EXPECT_EQ(sessionResources(), 0);  // released at the finish
  EXPECT_EQ(agent->admissionPhase(), "terminal");
  EXPECT_THROW_TEXT(submit("more"), "session is terminal; configure a new session before submitting");
}

TEST_F(ThinkAgentTest, ModelCallCarriesGatewayAndReasoningOptions) {
  auto ai = std::make_unique<testing::FakeWorkersAi>();
  ai->onRun = [](const testing::FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.valueText = R"({"response":"From the binding."})";
    return out;
  };
  auto& binding = *ai;
  env.ais["AI"] = std::move(ai);
  ChatAgentHooks h = hooks();
  h.model = nullptr;
  agent = std::make_unique<TavrineThinkAgent>(state, env, h);
  Json config = configFor(SESSION_ID, clock);
  config["reasoning"] = "high";
  syncWait(agent->configure(config));
  submit("Go");
  ASSERT_TRUE(drive());
  EXPECT_EQ(agent->getTavrineState()["finalMessage"], "From the binding.");
  ASSERT_EQ(binding.runs.size(), 1u);
  const auto& run = binding.runs[0];
  EXPECT_EQ(run.model, "@cf/test/model");
  EXPECT_EQ(run.input["reasoning_effort"], "high");
  EXPECT_EQ(run.options["gateway"]["id"], "default");
  EXPECT_EQ(run.options["gateway"]["metadata"]["app"], "tavrine");
  EXPECT_EQ(run.options["gateway"]["metadata"]["runtime"], "think");
}

TEST_F(ThinkAgentTest, FifthSessionIsRefusedAndKeepsThePreviousConfiguration) {
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  auto& agents = *env.durableObjects("TavrineThinkAgent");
  for (int i = 1; i <= 3; ++i)
    syncWait(agents.call(otherId(i), "configure", {{"config", configFor(otherId(i), clock)}}));
  EXPECT_EQ(sessionResources(), 4);
  EXPECT_THROW_TEXT(syncWait(agent->configure(configFor(OTHER_ID, clock))), "active session limit reached");
  EXPECT_EQ(agent->getConfig().value()["id"], SESSION_ID);
  EXPECT_EQ(sessionResources(), 4);
  EXPECT_TRUE(registryRow(OTHER_ID).is_null());
}

TEST_F(ThinkAgentTest, FailedConfigurationRestoresThePreviousOneAndUndoesItsReservation) {
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  env.bindObjects("REGISTRY", [](DurableObjectState& s, Env& e) { return std::make_unique<BrokenRegistry>(s, e); });
  EXPECT_THROW_TEXT(syncWait(agent->configure(configFor(OTHER_ID, clock))), "registry unavailable");
  EXPECT_EQ(agent->getConfig().value()["id"], SESSION_ID);
  EXPECT_EQ(sessionResources(), 1);  // only the previous session's
  EXPECT_THROW_TEXT(syncWait(agent->configure(Json{{"mode", "github"}})),
                    "Tavrine Think configuration requires a session id");
}

TEST_F(ThinkAgentTest, CancelAfterDoneReportsCancelledUntilConfiguredAgain) {
  provider.replyText("Finished.");
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  submit("Go");
  ASSERT_TRUE(drive());
  EXPECT_EQ(status(), "done");
  syncWait(agent->cancelTavrineSession());
  EXPECT_EQ(status(), "cancelled");
  EXPECT_EQ(registryRow(SESSION_ID)["status"], "cancelled");
  EXPECT_EQ(sessionResources(), 0);

  boot();  // the stored cancellation outlives the instance
  EXPECT_EQ(status(), "cancelled");
  clock += 1000;
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  EXPECT_FALSE(state.kv().get(CANCELLED_AT_KEY));
  EXPECT_EQ(status(), "done");
  EXPECT_EQ(agent->admissionPhase(), "active");
}

TEST_F(ThinkAgentTest, CancelAbortsTheRunningTurn) {
  Gate model;
  provider.handle([&](const auto&, const auto&, const CompleteOptions& options) -> Task<ModelResult> {
    co_await model.wait();
    options.signal->throwIfAborted();
    co_return ModelResult{.content = std::string("late")};
  });
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  submit("Go");
  EXPECT_FALSE(drive());
  EXPECT_EQ(status(), "running");
  syncWait(agent->cancelTavrineSession("stop"));
  model.open();
  Json s = agent->getTavrineState();
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["submissions"][0]["status"], "aborted");
  EXPECT_EQ(s["submissions"][0]["reason"], "stop");
  EXPECT_EQ(s["turns"], 0);
  EXPECT_EQ(registryRow(SESSION_ID)["status"], "cancelled");
}

// A step whose model slot is refused for concurrency `GetParam()` times:
// seven refusals and the eighth attempt runs; eight refusals fail the turn.
class ThinkModelSlotTest : public ThinkAgentTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ThinkModelSlotTest, RetriesConcurrencyRefusalsUpToEightAttempts) {
  const std::size_t refusals = GetParam();
  provider.replyText("Slot found.");
  env.vars["TAVRINE_MAX_CONCURRENT_COMPLETIONS"] = "0";
  onSleep = [this, refusals](std::size_t n) {
    if (n == refusals) env.vars["TAVRINE_MAX_CONCURRENT_COMPLETIONS"] = "3";
  };
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  submit("Go");
  ASSERT_TRUE(drive());
  Json s = agent->getTavrineState();
  EXPECT_EQ(sleeps.size(), 7u);
  for (auto ms : sleeps) {
    EXPECT_GE(ms, 1000);
    EXPECT_LT(ms, 1500);
  }
  if (refusals == 7) {
    EXPECT_EQ(s["status"], "done");
    EXPECT_EQ(s["finalMessage"], "Slot found.");
  } else {
    EXPECT_EQ(s["status"], "failed");
    EXPECT_EQ(s["error"], "too many concurrent model requests");
    EXPECT_EQ(provider.calls().size(), 0u);
    EXPECT_EQ(registryRow(SESSION_ID)["status"], "failed");
  }
  EXPECT_EQ(sessionResources(), 0);
  auto& usage = env.namespaces["OWNER_USAGE"]->state("main");
  EXPECT_EQ(usage.sql().exec("SELECT COUNT(*) AS n FROM request_leases", Json::array()).one()["n"], 0);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ThinkModelSlotTest, ::testing::Values(7u, 8u));

TEST_F(ThinkAgentTest, DeletingAnActiveSessionIsRefusedWithItsStatus) {
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  submit("Go");
  EXPECT_EQ(syncWait(agent->destroyTavrineSessionIfTerminal()), (Json{{"ok", false}, {"status", "queued"}}));
  EXPECT_EQ(agent->lifecycle().phase, "active");
  EXPECT_TRUE(agent->getConfig());
}

TEST_F(ThinkAgentTest, DeletionWaitsForASubmissionBeingAcceptedAndASecondDeleteJoinsIt) {
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  holdSubmission = true;
  std::optional<std::exception_ptr> submitted;
  spawn(agent->submitMessages(userMessage("racing"), Json::object()),
        [&](std::exception_ptr error) { submitted = error; });
  ASSERT_FALSE(submitted);  // stored, not yet answered
  holdSubmission = false;
  syncWait(agent->cancelTavrineSession());

  std::vector<Json> answers;
  for (int i = 0; i < 2; ++i)
    spawn(collectInto(answers, agent->destroyTavrineSessionIfTerminal()), [](std::exception_ptr error) {
      if (error) ADD_FAILURE() << errorText(error);
    });
  EXPECT_TRUE(answers.empty());  // both wait for the submission to settle
  EXPECT_EQ(agent->lifecycle().phase, "deleting");

  submissionGate.open();
  ASSERT_TRUE(submitted && *submitted);
  EXPECT_EQ(errorText(*submitted), "session deletion in progress");
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) EXPECT_EQ(a, (Json{{"ok", true}, {"found", true}}));
  EXPECT_EQ(agent->lifecycle().generation, 1);  // one deletion
  EXPECT_EQ(agent->lifecycle().phase, "deleted");
  EXPECT_TRUE(agent->listSubmissions({}, 10).empty());
  EXPECT_TRUE(agent->getMessages().empty());
  EXPECT_FALSE(agent->getConfig());
  EXPECT_EQ(sessionResources(), 0);
  EXPECT_EQ(syncWait(agent->destroyTavrineSessionIfTerminal()), (Json{{"ok", true}, {"found", false}}));

  EXPECT_THROW_TEXT(submit("after"), "session was deleted; configure a new session before submitting");
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  EXPECT_EQ(agent->lifecycle().generation, 2);
  EXPECT_EQ(agent->lifecycle().phase, "active");
}

TEST_F(ThinkAgentTest, ATurnCutOffByARestartRunsAgainOnce) {
  Gate never;
  provider.handle([&](const auto&, const auto&, const auto&) -> Task<ModelResult> {
    co_await never.wait();
    co_return ModelResult{};
  });
  provider.replyText("Second try.");
  syncWait(agent->configure(configFor(SESSION_ID, clock)));
  submit("Go");
  EXPECT_FALSE(drive());
  ASSERT_TRUE(state.alarm);  // the guard alarm of the running turn
  never.handle = {};         // the process died inside the model call
  boot();
  ASSERT_TRUE(drive());
  Json s = agent->getTavrineState();
  EXPECT_EQ(s["status"], "done");
  ASSERT_EQ(s["messages"].size(), 2u);
  EXPECT_EQ(s["messages"][0]["role"], "user");
  EXPECT_EQ(s["finalMessage"], "Second try.");
}

TEST_F(ThinkAgentTest, AgentsRoutesReachTheObjectBehindThePassword) {
  auto fetch = [&](std::string method, std::string path, std::string body = {}, std::string password = "s3cret") {
    auto req = makeRequest(std::move(method), path, {{"authorization", "Bearer " + password}}, std::move(body));
    return syncWait(registry.fetchHandler()(req, env));
  };
  const std::string base = "/agents/tavrine-think-agent/" + OTHER_ID;
  EXPECT_EQ(fetch("GET", base, {}, "wrong").status, 401);
  auto configured = fetch("POST", base + "/config", toJsonText(configFor(OTHER_ID, 5)));
  EXPECT_EQ(configured.status, 200) << responseBody(configured);
  auto read = fetch("GET", base);
  ASSERT_EQ(read.status, 200);
  Json s = parseJson(responseBody(read)).value();
  EXPECT_EQ(s["status"], "queued");
  EXPECT_EQ(s["config"]["id"], OTHER_ID);
  auto refused = fetch("POST", base + "/submit", R"({"messages":[]})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(parseJson(responseBody(refused)).value()["error"], "messages must be a non-empty array");
  for (const std::string& path :
       std::vector<std::string>{"/agents/tavrine-think-agent/not-an-id", "/agents/other-agent/" + OTHER_ID}) {
    auto missing = fetch("GET", path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(responseBody(missing), "Agent not found");
  }
}

}  // namespace
}  // namespace tavrine::runner
