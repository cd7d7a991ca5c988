/*
 * Drives single local agent sessions through the LocalRunTest fixture. runner_ queues model
 * answers, run() executes the session against the workspace ws_, events_ collects the emitted
 * events that kinds() and eventsOf() read back, onApproval_ answers approval requests, and
 * controller_ stops the run. The tests check the exact event order, restore of changed files,
 * folder-deletion approvals, stops at different points, resuming from saved agent state, credit
 * exhaustion, stream resets, runner check failures and how the first request's messages are built
 * from the session.
 */
#include <gtest/gtest.h>

#include "agent-core/loop.h"
#include "app/core/tests/local-agent-test-util.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using shell::testing::read_file;
using shell::testing::write_file;
using ::tavrine::testing::thrownText;
using testing::LocalRunTest;
using testing::textAnswer;
using testing::toolCallAnswer;
namespace stdfs = std::filesystem;

using Kinds = std::vector<std::string>;

// Four tool calls and a closing text answer. Each tool turn emits the same six events; the text
// turn adds its own stream events, then "done", and last "restore" because files were changed.
TEST_F(LocalRunTest, ScriptedRunReportsEveryStepInOrder) {
  write_file(ws_ / "a.txt", "alpha");
  write_file(ws_ / "old.txt", "gone soon");
  runner_.add(toolCallAnswer("list_files", Json::object(), "c1"));
  runner_.add(toolCallAnswer("read_file", {{"path", "a.txt"}}, "c2"));
  runner_.add(toolCallAnswer("write_file", {{"path", "src/b.txt"}, {"contents", "beta"}}, "c3"));
  runner_.add(toolCallAnswer("delete_file", {{"path", "old.txt"}}, "c4"));
  runner_.add(textAnswer("All done"));
  LocalSessionResult result = run();

  const Kinds toolTurn = {"local_state", "tool_call", "messages", "local_state", "tool_result", "messages"};
  Kinds expected = {"local_state"};
  for (int i = 0; i < 4; ++i) expected.insert(expected.end(), toolTurn.begin(), toolTurn.end());
  expected.insert(expected.end(), {"assistant_delta", "local_state", "assistant_stream_done", "messages", "local_state",
                                   "done", "restore"});
  EXPECT_EQ(kinds(), expected);

  auto states = eventsOf("local_state");
  EXPECT_EQ(states.front().payload["status"], "starting");
  EXPECT_EQ(states.back().payload["status"], "done");
  const std::string runId = states.front().payload["runId"];
  EXPECT_FALSE(runId.empty());
  auto results = eventsOf("tool_result");
  EXPECT_EQ(results[0].payload["text"], "a.txt\nold.txt");
  EXPECT_EQ(results[1].payload["text"], "alpha");
  EXPECT_EQ(results[2].payload["text"], "Wrote src/b.txt.");
  EXPECT_EQ(results[3].payload["text"], "Deleted old.txt.");
  EXPECT_EQ(eventsOf("done")[0].payload, Json({{"text", "All done"}, {"responseRendered", true}}));
  Json restore = eventsOf("restore")[0].payload;
  EXPECT_EQ(restore["runId"], runId);
  // The run id from the first state event ties the restore event to the snapshot that
  // restoreLocalRun uses below.
  EXPECT_EQ(restore["affected"], Json({"src/b.txt", "old.txt"}));  // in the order of the changes
  EXPECT_EQ(read_file(ws_ / "src/b.txt"), "beta");
  EXPECT_FALSE(stdfs::exists(ws_ / "old.txt"));
  EXPECT_FALSE(result.stopped);
  EXPECT_EQ(result.outcome.type, StepOutcomeType::Done);
  EXPECT_EQ(result.messages.back().content, "All done");

  // Undoing the run by its id removes the written file and brings back the deleted one with its
  // old contents.
  restoreLocalRun(rootId_, runId, &registryFiles_);
  EXPECT_FALSE(stdfs::exists(ws_ / "src/b.txt"));
  EXPECT_EQ(read_file(ws_ / "old.txt"), "gone soon");
}

// Nothing was changed, so no "restore" event follows "done".
TEST_F(LocalRunTest, RunWithoutChangesOffersNoRestore) {
  runner_.add(textAnswer("Nothing to do"));
  run();
  EXPECT_EQ(kinds(), (Kinds{"local_state", "assistant_delta", "local_state", "assistant_stream_done", "messages",
                            "local_state", "done"}));
}

// Deleting a single file goes ahead without asking, while deleting the folder asks exactly once.
// Denying keeps the folder and records APPROVAL_DENIED_MESSAGE as the tool result; approving
// deletes it. In both cases a paused state is reported.
TEST_F(LocalRunTest, FoldersAlwaysAskBeforeDeletionFilesDoNotUnderAuto) {
  struct Case {
    std::string decision;
    bool folderKept;
    std::string result;
  } cases[] = {{"denied", true, APPROVAL_DENIED_MESSAGE}, {"approved", false, "Deleted dir."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.decision);
    // Events are cleared and both paths written again each case, so each case starts with the same
    // files and its own events.
    events_.clear();
    write_file(ws_ / "dir/x.txt", "x");
    write_file(ws_ / "f.txt", "f");
    runner_.add(toolCallAnswer("delete_file", {{"path", "f.txt"}}, "c1"));
    runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c2"));
    runner_.add(textAnswer("ok"));
    onApproval_ = [&](const Json& payload, const DecideFn& decide) {
      EXPECT_EQ(payload,
                Json({{"id", "c2"}, {"name", "delete_file"}, {"arguments", R"({"path":"dir"})"}, {"local", true}}));
      decide(c.decision);
    };
    run();
    EXPECT_EQ(eventsOf("approval").size(), 1u);
    EXPECT_FALSE(stdfs::exists(ws_ / "f.txt"));
    EXPECT_EQ(stdfs::exists(ws_ / "dir/x.txt"), c.folderKept);
    EXPECT_EQ(eventsOf("tool_result")[1].payload["text"], c.result);
    auto states = eventsOf("local_state");
    bool paused = false;
    for (const auto& s : states) paused |= s.payload["status"] == "awaiting_approval";
    EXPECT_TRUE(paused);
  }
}

// A malformed decision throws without consuming the approval. After the stop, decide throws
// "stopped", the run ends without "restore" (nothing changed), and the last state keeps call c1
// both as pendingApproval and in pendingToolCalls so the run can be resumed.
TEST_F(LocalRunTest, StopDuringApprovalKeepsTheCallPending) {
  write_file(ws_ / "dir/x.txt", "x");
  runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c1"));
  std::vector<std::string> decideErrors;
  onApproval_ = [&](const Json&, const DecideFn& decide) {
    decideErrors.push_back(thrownText([&] { decide("maybe"); }));
    controller_.abort();
    decideErrors.push_back(thrownText([&] { decide("approved"); }));
  };
  LocalSessionResult result = run();
  EXPECT_EQ(decideErrors, (std::vector<std::string>{"Invalid approval decision", "stopped"}));
  Kinds all = kinds();
  EXPECT_EQ(Kinds(all.end() - 4, all.end()), (Kinds{"approval", "approval_cancelled", "local_state", "stopped"}));
  Json last = eventsOf("local_state").back().payload;
  EXPECT_EQ(last["status"], "stopped");
  EXPECT_EQ(last["pendingApproval"]["id"], "c1");
  EXPECT_EQ(last["state"]["pendingToolCalls"][0]["id"], "c1");
  EXPECT_EQ(eventsOf("approval_cancelled")[0].payload, Json({{"id", "c1"}}));
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(stdfs::exists(ws_ / "dir/x.txt"));
}

// A decision can be taken only once: a second call throws at once, and so does a copy of the
// callback kept until after the run.
TEST_F(LocalRunTest, DecisionsAreTakenOnce) {
  write_file(ws_ / "dir/x.txt", "x");
  runner_.add(toolCallAnswer("delete_file", {{"path", "dir"}}, "c1"));
  runner_.add(textAnswer("done"));
  DecideFn kept;
  onApproval_ = [&](const Json&, const DecideFn& decide) {
    decide("denied");
    EXPECT_THROW_TEXT(decide("approved"), "This approval is no longer pending");
    kept = decide;
  };
  run();
  EXPECT_THROW_TEXT(kept("denied"), "This approval is no longer pending");
}

// The saved state already holds an approval for c9, so the call runs without asking, the first
// state is "running" with the saved run id, and the tool result comes before any model request.
// Only one completion is needed after that.
TEST_F(LocalRunTest, ResumedApprovalRunsThePendingCallAtOnce) {
  ToolCall call{"c9", "write_file", R"({"path":"r.txt","contents":"resumed"})", std::nullopt};
  AgentState saved = newAgentState("sys", "do it");
  saved.messages.push_back({"assistant", std::nullopt, {call}});
  saved.pendingToolCalls = {call};
  saved.turns = 3;
  saved.approval = ApprovalDecision{"approved", "c9"};
  session_.agentState = toJson(saved);
  session_.approvalPolicy = "supervised";
  session_.runId = "run-7";
  runner_.add(textAnswer("finished"));
  run();
  EXPECT_TRUE(eventsOf("approval").empty());
  EXPECT_EQ(read_file(ws_ / "r.txt"), "resumed");
  auto states = eventsOf("local_state");
  EXPECT_EQ(states.front().payload["status"], "running");
  EXPECT_EQ(states.front().payload["runId"], "run-7");
  EXPECT_EQ(kinds()[1], "local_state");
  EXPECT_EQ(kinds()[2], "tool_result");
  EXPECT_EQ(runner_.completions, 1u);
  EXPECT_EQ(eventsOf("restore")[0].payload["runId"], "run-7");
}

// Lets each command finish, but fires the stop while fs_write runs.
struct StopDuringWrite : LocalFiles {
  LocalFiles& inner;
  AbortController& controller;
  StopDuringWrite(LocalFiles& inner, AbortController& controller) : inner(inner), controller(controller) {}
  OrderedJson call(const std::string& command, const Json& args) override {
    OrderedJson result = inner.call(command, args);
    if (command == "fs_write") controller.abort();
    return result;
  }
};

// The completed write is kept and reported with the stop as its error result, and because a file
// changed the run still ends with "restore" after "stopped".
TEST_F(LocalRunTest, StopDuringAFileToolRecordsTheStopAsItsResult) {
  StopDuringWrite files(registryFiles_, controller_);
  files_ = &files;
  runner_.add(toolCallAnswer("write_file", {{"path", "w.txt"}, {"contents", "w"}}, "c1"));
  LocalSessionResult result = run();
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(read_file(ws_ / "w.txt"), "w");
  EXPECT_EQ(result.messages.back().content, "Error executing write_file: stopped");
  Kinds all = kinds();
  EXPECT_EQ(Kinds(all.end() - 6, all.end()),
            (Kinds{"local_state", "tool_result", "messages", "local_state", "stopped", "restore"}));
}

TEST_F(LocalRunTest, StopDuringAResearchRequestLeavesTheCallUnanswered) {
  // Checks that the run's abort signal reaches the web request, then stops the run while the
  // request is under way.
  runner_.web = [this](const HttpRequest& request) -> HttpResponse {
    EXPECT_EQ(request.signal, controller_.signal());
    controller_.abort();
    throw AbortError();
  };
  runner_.add(toolCallAnswer("fetch_url", {{"url", "https://docs.example"}}, "c1"));
  LocalSessionResult result = run();
  // No tool result is recorded, so the fetch call stays pending for a later resume and "stopped"
  // is the last event.
  EXPECT_TRUE(result.stopped);
  EXPECT_TRUE(eventsOf("tool_result").empty());
  Json last = eventsOf("local_state").back().payload;
  EXPECT_EQ(last["status"], "stopped");
  EXPECT_EQ(last["pendingApproval"]["id"], "c1");
  EXPECT_EQ(kinds().back(), "stopped");
}

// A 402 ends the run awaiting credits. Billing comes from the body when given, and otherwise is
// "workers-ai" for a "@cf/" model. A model named in the body replaces the session's model in the
// event.
TEST_F(LocalRunTest, ExhaustedAllowanceEndsWithCredits) {
  struct Case {
    std::optional<std::string> model;
    std::string body;
    Json billing;
    Json model_;
  } cases[] = {
      {"@cf/m", R"({"error":"Out of credits","billing":"ai-gateway"})", "ai-gateway", "@cf/m"},
      {"@cf/m", R"({"error":"Out of credits"})", "workers-ai", "@cf/m"},
      {"openai/gpt", R"({"error":"Out of credits","model":"openai/gpt-x"})", "ai-gateway", "openai/gpt-x"},
  };
  for (const auto& c : cases) {
    events_.clear();
    session_.model = c.model;
    runner_.add(c.body, 402);
    LocalSessionResult result = run();
    EXPECT_EQ(result.outcome.type, StepOutcomeType::AwaitingCredits);
    EXPECT_EQ(eventsOf("local_state").back().payload["status"], "awaiting_credits");
    EXPECT_EQ(eventsOf("credits")[0].payload,
              Json({{"text", "Out of credits"}, {"billing", c.billing}, {"model", c.model_}}))
        << c.body;
  }
}

// The transient error mid-stream makes the page drop "Hel": the reset event sits between the two
// deltas, and the second delta carries only "Hi".
TEST_F(LocalRunTest, RetriedStreamIsResetBeforeNewText) {
  runner_.add(R"({"type":"delta","text":"Hel"})"
              "\n"
              R"({"type":"error","error":"overloaded","transient":true})"
              "\n");
  runner_.add(textAnswer("Hi"));
  run();
  Kinds all = kinds();
  EXPECT_EQ(Kinds(all.begin() + 1, all.begin() + 4),
            (Kinds{"assistant_delta", "assistant_stream_reset", "assistant_delta"}));
  EXPECT_EQ(eventsOf("assistant_delta")[1].payload, Json({{"text", "Hi"}}));
}

// The runner check fails before any completion request: a single "error" state with a null agent
// state is emitted, and the error is then rethrown to the caller.
TEST_F(LocalRunTest, FailedRunnerCheckReportsErrorAndRethrows) {
  checkFailure_ = std::make_exception_ptr(RunnerCompatibilityError("Runner is too old", "deploy-worker"));
  session_.runId = "r1";
  EXPECT_THROW_TEXT(run(), "Runner is too old");
  ASSERT_EQ(kinds(), Kinds{"local_state"});
  EXPECT_EQ(events_[0].payload, Json({{"runId", "r1"}, {"rootId", rootId_}, {"status", "error"}, {"state", nullptr}}));
  EXPECT_EQ(runner_.completions, 0u);
}

// A non-transient model failure is rethrown after an "error" state has been reported.
TEST_F(LocalRunTest, ModelFailureReportsErrorWithThePendingCall) {
  runner_.add(R"({"error":"bad request"})", 400);
  EXPECT_THROW_TEXT(run(), "bad request");
  EXPECT_EQ(eventsOf("local_state").back().payload["status"], "error");
}

// A run aborted before it starts emits only "stopped" and hands back the session's messages
// unchanged.
TEST_F(LocalRunTest, AlreadyStoppedRunReportsOnlyStopped) {
  session_.messages = {{"user", "hello"}};
  controller_.abort();
  LocalSessionResult result = run();
  EXPECT_EQ(kinds(), Kinds{"stopped"});
  EXPECT_TRUE(result.stopped);
  EXPECT_EQ(result.messages, session_.messages);
}

// In the fresh case a system message is added and the second message carries the session prompt
// "do it", not the stored "hello". A stored system message is kept as the first message, and a
// trailing assistant tool call with no result, together with what follows it, leaves only two
// messages in the request.
TEST_F(LocalRunTest, InitialStateFollowsTheSession) {
  ToolCall open{"c1", "list_files", "{}", std::nullopt};
  ChatMessage system{"system", "earlier prompt"};
  struct Case {
    std::string name;
    std::vector<ChatMessage> messages;
    std::size_t sentMessages;  // in the first completion request
    std::string firstContent;
  } cases[] = {
      {"fresh", {{"user", "hello"}}, 2, ""},
      {"continued", {system, {"user", "hello"}}, 2, "earlier prompt"},
      {"incomplete tail trimmed",
       {system, {"user", "a"}, {"assistant", std::nullopt, {open}}, {"user", "b"}},
       2,
       "earlier prompt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runner accumulates requests across cases, so this index picks out the first request of
    // the current case.
    std::size_t before = runner_.http.requests().size();
    session_.messages = c.messages;
    runner_.add(textAnswer("ok"));
    run();
    Json sent = Json::parse(runner_.http.requests()[before].body);
    EXPECT_EQ(sent["messages"].size(), c.sentMessages);
    if (!c.firstContent.empty())
      EXPECT_EQ(sent["messages"][0]["content"], c.firstContent);
    else
      EXPECT_EQ(sent["messages"][1]["content"], "do it");
    // Every request is tagged as a local workspace session.
    EXPECT_EQ(sent["metadata"], Json({{"runtime", "local"}, {"mode", "workspace"}, {"session", "local"}}));
  }
}

}  // namespace
}  // namespace tavrine::app
