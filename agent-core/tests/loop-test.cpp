#include "agent-core/loop.h"

#include <gtest/gtest.h>

#include "agent-core/testing/scripted-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/text.h"

using namespace tavrine;
using tavrine::fakes::makeAdapter;
using tavrine::fakes::makeTool;
using tavrine::fakes::ScriptedProvider;

namespace {

AgentState withPending(std::vector<ToolCall> calls) {
  AgentState s = newAgentState("sys", "do it");
  s.turns = 1;
  ChatMessage a{.role = "assistant", .content = std::nullopt};
  a.tool_calls = calls;
  s.messages.push_back(a);
  s.pendingToolCalls = std::move(calls);
  return s;
}

StepOutcome runStep(AgentState& s, ModelProvider& p, const EnvAdapter& a, const StepOptions& o = {}) {
  return syncWait(step(s, p, a, o));
}

// A tool that records how it was called and returns `value`.
struct Recorder {
  std::vector<Json> args;
  std::vector<ToolContext> contexts;
  ToolDefinition tool(std::string name, Json value, bool mutates = false) {
    return makeTool(
        std::move(name),
        [this, value = std::move(value)](const Json& a, const ToolContext& c) {
          args.push_back(a);
          contexts.push_back(c);
          return value;
        },
        mutates);
  }
};

}  // namespace

TEST(NewAgentState, HoldsSystemAndUserMessages) {
  AgentState s = newAgentState("S", "U");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].role, "system");
  EXPECT_EQ(s.messages[0].content, "S");
  EXPECT_EQ(s.messages[1].role, "user");
  EXPECT_EQ(s.messages[1].content, "U");
  EXPECT_TRUE(s.pendingToolCalls.empty());
  EXPECT_EQ(s.turns, 0);
}

struct ToolResultCase {
  const char* label;
  std::string toolName;
  std::string arguments;
  Json returns;
  std::string expected;
  bool executes;
};

TEST(Step, PendingCallResults) {
  const std::vector<ToolResultCase> cases = {
      {"unknown tool", "nope", "{}", "x", "Error: unknown tool \"nope\".", false},
      {"array arguments", "t", "[]", "x", "Error: tool arguments must be a JSON object.", false},
      {"null arguments", "t", "null", "x", "Error: tool arguments must be a JSON object.", false},
      {"number arguments", "t", "5", "x", "Error: tool arguments must be a JSON object.", false},
      {"string result", "t", "{\"a\":1}", "hello", "hello", true},
      {"empty arguments", "t", "", "ok", "ok", true},
      {"null result", "t", "{}", nullptr, "", true},
      {"object result", "t", "{}", Json{{"n", 1}, {"s", "x"}}, "{\"n\":1,\"s\":\"x\"}", true},
      {"number result", "t", "{}", 42, "42", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    auto adapter = makeAdapter({rec.tool("t", c.returns)});
    ScriptedProvider provider;
    AgentState s = withPending({ToolCall{"c1", c.toolName, c.arguments}});
    auto outcome = runStep(s, provider, adapter);
    EXPECT_EQ(outcome.type, StepOutcomeType::Continue);
    ASSERT_EQ(s.messages.size(), 4u);
    const auto& m = s.messages.back();
    EXPECT_EQ(m.role, "tool");
    EXPECT_EQ(m.tool_call_id, "c1");
    EXPECT_EQ(m.name, c.toolName);
    EXPECT_EQ(m.content, c.expected);
    EXPECT_TRUE(s.pendingToolCalls.empty());
    EXPECT_EQ(rec.args.size(), c.executes ? 1u : 0u);
    EXPECT_TRUE(provider.calls().empty());
  }
}

TEST(Step, EmptyArgumentsRunWithEmptyObject) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", ""}});
  StepOptions o;
  o.runId = "run-7";
  auto sig = AbortSignal::create();
  o.signal = sig;
  s.pendingToolCalls[0].executionId = "exec-1";
  runStep(s, provider, adapter, o);
  ASSERT_EQ(rec.args.size(), 1u);
  EXPECT_EQ(rec.args[0], Json::object());
  const auto& ctx = rec.contexts[0];
  EXPECT_EQ(ctx.toolCallId, "c1");
  EXPECT_EQ(ctx.toolName, "t");
  EXPECT_EQ(ctx.runId, "run-7");
  EXPECT_EQ(ctx.executionId, "exec-1");
  EXPECT_EQ(ctx.signal, sig);
  EXPECT_EQ(ctx.approved, false);
}

TEST(Step, InvalidJsonArgumentsNameTheParserError) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", "{\"a\":"}, ToolCall{"c2", "t", "{}"}});
  EXPECT_EQ(runStep(s, provider, adapter).type, StepOutcomeType::Continue);
  const std::string text = *s.messages.back().content;
  EXPECT_EQ(text.rfind("Error: invalid JSON tool arguments: ", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("Error: invalid JSON tool arguments: ").size());
  EXPECT_EQ(text.find("[json.exception"), std::string::npos);
  // The loop goes on with the next call.
  runStep(s, provider, adapter);
  EXPECT_EQ(s.messages.back().content, "ok");
  EXPECT_EQ(rec.args.size(), 1u);
}

TEST(Step, TooDeepArgumentsAreInvalidArguments) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  ScriptedProvider provider;
  // Parsing this recursively would exhaust the stack (in wasm, a trap).
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string limit =
      "{\"a\":" + std::string(MAX_JSON_BODY_DEPTH - 1, '[') + std::string(MAX_JSON_BODY_DEPTH - 1, ']') + "}";
  AgentState s = withPending({ToolCall{"c1", "t", deep}, ToolCall{"c2", "t", limit}});
  EXPECT_EQ(runStep(s, provider, adapter).type, StepOutcomeType::Continue);
  EXPECT_EQ(s.messages.back().content, "Error: invalid JSON tool arguments: nesting deeper than 100 levels");
  EXPECT_TRUE(rec.args.empty());
  // As deep as the limit allows still runs.
  runStep(s, provider, adapter);
  EXPECT_EQ(s.messages.back().content, "ok");
  ASSERT_EQ(rec.args.size(), 1u);
}

TEST(Step, ToolErrorsBecomeResults) {
  auto adapter =
      makeAdapter({makeTool("t", [](const Json&, const ToolContext&) -> Json { throw Error("disk full"); })});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", "{}"}});
  runStep(s, provider, adapter);
  EXPECT_EQ(s.messages.back().content, "Error executing t: disk full");
  EXPECT_TRUE(s.pendingToolCalls.empty());
}

TEST(Step, ToolAbortIsRethrownAndCallStaysPending) {
  auto adapter = makeAdapter(
      {makeTool("t", [](const Json&, const ToolContext&) -> Json { throw AbortError("stopped by user"); })});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", "{}"}});
  AgentState before = s;
  EXPECT_THROW_TYPED_TEXT(AbortError, runStep(s, provider, adapter), "stopped by user");
  EXPECT_EQ(s, before);
}

TEST(Step, AbortedAtEntryThrowsWithoutWork) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  ScriptedProvider provider;
  provider.replyText("hi");
  AbortController ctl;
  ctl.abort();
  StepOptions o;
  o.signal = ctl.signal();
  for (bool pending : {true, false}) {
    AgentState s = pending ? withPending({ToolCall{"c1", "t", "{}"}}) : newAgentState("s", "u");
    AgentState before = s;
    EXPECT_THROW_TYPED_TEXT(AbortError, runStep(s, provider, adapter, o), "aborted");
    EXPECT_EQ(s, before);
  }
  EXPECT_TRUE(rec.args.empty());
  EXPECT_TRUE(provider.calls().empty());
}

TEST(Step, AbortDuringModelCallThrowsAndRecordsNothing) {
  AbortController ctl;
  ScriptedProvider provider;
  provider.handle([&](const auto&, const auto&, const auto&) -> Task<ModelResult> {
    ctl.abort();
    co_return ModelResult{.content = "late"};
  });
  auto adapter = makeAdapter({});
  AgentState s = newAgentState("s", "u");
  StepOptions o;
  o.signal = ctl.signal();
  EXPECT_THROW(runStep(s, provider, adapter, o), AbortError);
  EXPECT_EQ(s.turns, 0);
  EXPECT_EQ(s.messages.size(), 2u);
}

TEST(Step, ApprovalPredicate) {
  ScriptedProvider provider;
  {
    SCOPED_TRACE("predicate error becomes a result");
    ToolDefinition t = makeTool("rm", [](const Json&, const ToolContext&) { return Json("x"); });
    t.requiresApprovalPredicate = [](const Json&, const ToolContext&) -> Task<bool> {
      throw Error("cannot stat");
      co_return true;
    };
    auto adapter = makeAdapter({t});
    AgentState s = withPending({ToolCall{"c1", "rm", "{}"}});
    runStep(s, provider, adapter);
    EXPECT_EQ(s.messages.back().content, "Error checking approval for rm: cannot stat");
  }
  {
    SCOPED_TRACE("predicate abort is rethrown");
    ToolDefinition t = makeTool("rm", [](const Json&, const ToolContext&) { return Json("x"); });
    t.requiresApprovalPredicate = [](const Json&, const ToolContext&) -> Task<bool> {
      throw AbortError("aborted");
      co_return true;
    };
    auto adapter = makeAdapter({t});
    AgentState s = withPending({ToolCall{"c1", "rm", "{}"}});
    EXPECT_THROW(runStep(s, provider, adapter), AbortError);
    EXPECT_EQ(s.pendingToolCalls.size(), 1u);
  }
  {
    SCOPED_TRACE("predicate sees arguments and decides per call");
    Recorder rec;
    ToolDefinition t = rec.tool("rm", "deleted");
    std::vector<std::optional<bool>> seenApproved;
    t.requiresApprovalPredicate = [&](const Json& args, const ToolContext& ctx) -> Task<bool> {
      seenApproved.push_back(ctx.approved);
      co_return args.value("dir", false);
    };
    auto adapter = makeAdapter({t});
    AgentState s = withPending({ToolCall{"c1", "rm", "{\"dir\":false}"}, ToolCall{"c2", "rm", "{\"dir\":true}"}});
    EXPECT_EQ(runStep(s, provider, adapter).type, StepOutcomeType::Continue);
    EXPECT_EQ(rec.args.size(), 1u);
    auto outcome = runStep(s, provider, adapter);
    EXPECT_EQ(outcome.type, StepOutcomeType::AwaitingApproval);
    ASSERT_TRUE(outcome.toolCall);
    EXPECT_EQ(outcome.toolCall->id, "c2");
    EXPECT_EQ(seenApproved, (std::vector<std::optional<bool>>{std::nullopt, std::nullopt}));
  }
}

struct ApprovalCase {
  const char* label;
  std::string policy;
  bool mutates;
  bool requiresApproval;
  std::optional<ApprovalDecision> approval;
  StepOutcomeType expected;
  std::optional<std::string> result;  // tool message content when recorded
  bool executes;
};

TEST(Step, ApprovalDecisions) {
  const std::vector<ApprovalCase> cases = {
      {"auto mutating runs", "auto", true, false, std::nullopt, StepOutcomeType::Continue, "done", true},
      {"supervised mutating pauses despite requiresApproval false", "supervised", true, false, std::nullopt,
       StepOutcomeType::AwaitingApproval, std::nullopt, false},
      {"supervised read-only runs", "supervised", false, false, std::nullopt, StepOutcomeType::Continue, "done", true},
      {"requiresApproval true pauses", "auto", false, true, std::nullopt, StepOutcomeType::AwaitingApproval,
       std::nullopt, false},
      {"record for other call pauses", "supervised", true, false, ApprovalDecision{"approved", "other"},
       StepOutcomeType::AwaitingApproval, std::nullopt, false},
      {"record for this call runs", "supervised", true, false, ApprovalDecision{"approved", "c1"},
       StepOutcomeType::Continue, "done", true},
      {"bare approved runs", "supervised", true, false, ApprovalDecision{"approved", std::nullopt},
       StepOutcomeType::Continue, "done", true},
      {"denied record is answered", "auto", false, true, ApprovalDecision{"denied", "c1"}, StepOutcomeType::Continue,
       APPROVAL_DENIED_MESSAGE, false},
      {"bare denied is answered", "supervised", true, false, ApprovalDecision{"denied", std::nullopt},
       StepOutcomeType::Continue, APPROVAL_DENIED_MESSAGE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder rec;
    ToolDefinition t = rec.tool("w", "done", c.mutates);
    t.requiresApproval = c.requiresApproval;
    auto adapter = makeAdapter({t});
    ScriptedProvider provider;
    AgentState s = withPending({ToolCall{"c1", "w", "{}"}, ToolCall{"c2", "w", "{}"}});
    s.approval = c.approval;
    StepOptions o;
    o.approvalPolicy = c.policy;
    auto outcome = runStep(s, provider, adapter, o);
    EXPECT_EQ(outcome.type, c.expected);
    EXPECT_FALSE(s.approval.has_value());  // cleared in every case
    EXPECT_EQ(rec.args.size(), c.executes ? 1u : 0u);
    if (c.executes) EXPECT_EQ(rec.contexts[0].approved, c.approval.has_value());
    if (c.result) {
      EXPECT_EQ(s.messages.back().content, *c.result);
      EXPECT_EQ(s.pendingToolCalls.size(), 1u);
      EXPECT_EQ(s.pendingToolCalls[0].id, "c2");
    } else {
      EXPECT_EQ(s.messages.size(), 3u);  // nothing appended
      EXPECT_EQ(s.pendingToolCalls.size(), 2u);
      ASSERT_TRUE(outcome.toolCall);
      EXPECT_EQ(outcome.toolCall->id, "c1");
    }
  }
}

TEST(Step, DeniedCallThenNextCallPausesAgain) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("w", "done", true)});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "w", "{}"}, ToolCall{"c2", "w", "{}"}});
  StepOptions o;
  o.approvalPolicy = "supervised";
  EXPECT_EQ(runStep(s, provider, adapter, o).type, StepOutcomeType::AwaitingApproval);
  s.approval = ApprovalDecision{"denied", "c1"};
  EXPECT_EQ(runStep(s, provider, adapter, o).type, StepOutcomeType::Continue);
  auto next = runStep(s, provider, adapter, o);
  EXPECT_EQ(next.type, StepOutcomeType::AwaitingApproval);
  EXPECT_EQ(next.toolCall->id, "c2");
  EXPECT_TRUE(rec.args.empty());
}

TEST(TruncateToolResult, CutsAtUtf16Units) {
  const std::string exact(16384, 'a');
  EXPECT_EQ(truncateToolResult(exact, 16384), exact);
  const std::string over(16385, 'a');
  EXPECT_EQ(truncateToolResult(over, 16384), std::string(16384, 'a') + "\n\u2026[truncated 1 chars]");
  // The 16384th unit is the first half of a surrogate pair (U+1F600).
  const std::string pair = std::string(16383, 'a') + "\U0001F600" + "b";
  ASSERT_EQ(utf16Length(pair), 16386u);
  EXPECT_EQ(truncateToolResult(pair, 16384), std::string(16383, 'a') + "\n\u2026[truncated 3 chars]");
  const std::string pairAtEnd = std::string(16383, 'a') + "\U0001F600";
  EXPECT_EQ(truncateToolResult(pairAtEnd, 16384), std::string(16383, 'a') + "\n\u2026[truncated 2 chars]");
}

TEST(Step, LongToolResultIsTruncatedToOption) {
  auto adapter =
      makeAdapter({makeTool("t", [](const Json&, const ToolContext&) { return Json(std::string(30, 'x')); })});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", "{}"}});
  StepOptions o;
  o.maxToolResultChars = 10;
  runStep(s, provider, adapter, o);
  EXPECT_EQ(s.messages.back().content, std::string(10, 'x') + "\n\u2026[truncated 20 chars]");
}

TEST(Step, ThreeToolCallsRunInOrderBeforeNextModelCall) {
  std::vector<std::string> order;
  auto tool = [&](const std::string& name) {
    return makeTool(name, [&order, name](const Json&, const ToolContext&) {
      order.push_back(name);
      return Json(name + "!");
    });
  };
  auto adapter = makeAdapter({tool("a"), tool("b"), tool("c")});
  ScriptedProvider provider;
  ModelResult r;
  r.toolCalls = {{"1", "b", "{}"}, {"2", "a", "{}"}, {"3", "c", "{}"}};
  provider.reply(r).replyText("all done");
  AgentState s = newAgentState("s", "u");
  std::vector<std::string> types;
  StepOptions o;
  o.onStep = [&](const StepOutcome& out, AgentState&) -> Task<void> {
    types.push_back(out.typeName());
    co_return;
  };
  auto outcome = syncWait(runLoop(s, provider, adapter, o));
  EXPECT_EQ(outcome.type, StepOutcomeType::Done);
  EXPECT_EQ(outcome.message, "all done");
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(types, (std::vector<std::string>{"continue", "continue", "continue", "continue", "done"}));
  ASSERT_EQ(s.messages.size(), 7u);
  EXPECT_EQ(s.messages[2].tool_calls.size(), 3u);
  EXPECT_EQ(s.messages[3].tool_call_id, "1");
  EXPECT_EQ(s.messages[4].tool_call_id, "2");
  EXPECT_EQ(s.messages[5].tool_call_id, "3");
  EXPECT_EQ(s.turns, 2);
  ASSERT_EQ(provider.calls().size(), 2u);
  EXPECT_EQ(provider.calls()[1].messages.size(), 6u);
}

TEST(Step, TurnBudget) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  ScriptedProvider provider;
  AgentState s = withPending({ToolCall{"c1", "t", "{}"}});
  s.turns = 40;
  // Pending calls still run after the budget is spent.
  EXPECT_EQ(runStep(s, provider, adapter).type, StepOutcomeType::Continue);
  EXPECT_EQ(rec.args.size(), 1u);
  auto outcome = runStep(s, provider, adapter);
  EXPECT_EQ(outcome.type, StepOutcomeType::Error);
  EXPECT_EQ(outcome.error, "Reached maximum of 40 model turns.");
  EXPECT_TRUE(provider.calls().empty());
  StepOptions o;
  o.maxTurns = 3;
  s.turns = 3;
  EXPECT_EQ(runStep(s, provider, adapter, o).error, "Reached maximum of 3 model turns.");
}

TEST(Step, AssistantMessageCarriesGatewayFields) {
  ScriptedProvider provider;
  ModelResult r{.content = "hi", .aiGatewayLogId = "log-1", .aiGatewayId = "gw"};
  provider.reply(r).replyText("plain");
  auto adapter = makeAdapter({});
  AgentState s = newAgentState("s", "u");
  runStep(s, provider, adapter);
  EXPECT_EQ(s.messages.back().ai_gateway_log_id, "log-1");
  EXPECT_EQ(s.messages.back().ai_gateway_id, "gw");
  Json j = toJson(s.messages.back());
  EXPECT_FALSE(j.contains("tool_calls"));
  EXPECT_EQ(j["ai_gateway_log_id"], "log-1");
  AgentState s2 = newAgentState("s", "u");
  runStep(s2, provider, adapter);
  Json j2 = toJson(s2.messages.back());
  EXPECT_FALSE(j2.contains("ai_gateway_log_id"));
  EXPECT_FALSE(j2.contains("ai_gateway_id"));
}

struct QuotaCase {
  std::optional<std::string> billing;
  std::optional<std::string> model;
  std::optional<std::string> expectedBilling;
  std::optional<std::string> expectedModel;
};

TEST(Step, QuotaPauseLeavesStateUntouched) {
  const std::vector<QuotaCase> cases = {
      {"workers-ai", "@cf/m", "workers-ai", "@cf/m"},
      {"ai-gateway", "", "ai-gateway", std::nullopt},
      {"something-else", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedProvider provider;
    provider.fail(QuotaExhaustedError("Workers AI allocation exhausted: x", {c.billing, c.model}))
        .replyText("after top-up");
    auto adapter = makeAdapter({});
    AgentState s = newAgentState("s", "u");
    s.turns = 2;
    AgentState before = s;
    auto outcome = runStep(s, provider, adapter);
    EXPECT_EQ(outcome.type, StepOutcomeType::AwaitingCredits);
    EXPECT_EQ(outcome.message, "Workers AI allocation exhausted: x");
    EXPECT_EQ(outcome.billing, c.expectedBilling);
    EXPECT_EQ(outcome.model, c.expectedModel);
    EXPECT_EQ(s, before);
    // Stepping again repeats the same model call.
    auto again = runStep(s, provider, adapter);
    EXPECT_EQ(again.type, StepOutcomeType::Done);
    EXPECT_EQ(provider.calls()[0].messages, provider.calls()[1].messages);
  }
}

TEST(Step, OtherProviderErrorsPropagate) {
  ScriptedProvider provider;
  provider.fail(Error("Model request failed (500): boom"));
  auto adapter = makeAdapter({});
  AgentState s = newAgentState("s", "u");
  AgentState before = s;
  EXPECT_THROW(runStep(s, provider, adapter), Error);
  EXPECT_EQ(s, before);
}

TEST(Step, PlanningNudgeFiresOnceOnFirstTurn) {
  Recorder rec;
  auto adapter = makeAdapter({rec.tool("t", "ok")});
  const std::string planning = "I'll start by exploring the repository structure.";
  {
    ScriptedProvider provider;
    provider.replyText(planning).replyText(planning);
    AgentState s = newAgentState("s", "u");
    auto first = runStep(s, provider, adapter);
    EXPECT_EQ(first.type, StepOutcomeType::Continue);
    ASSERT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[3].role, "system");
    EXPECT_EQ(s.messages[3].content, TOOLLESS_FIRST_TURN_NUDGE);
    auto second = runStep(s, provider, adapter);
    EXPECT_EQ(second.type, StepOutcomeType::Done);
    EXPECT_EQ(second.message, planning);
  }
  {
    ScriptedProvider provider;
    provider.replyText(planning);
    auto empty = makeAdapter({});
    AgentState s = newAgentState("s", "u");
    auto outcome = runStep(s, provider, empty);
    EXPECT_EQ(outcome.type, StepOutcomeType::Done);
    EXPECT_EQ(s.messages.size(), 3u);
  }
}

TEST(Step, FinalMessage) {
  auto adapter = makeAdapter({});
  for (auto [content, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "Finished."}, {"  \n\t", "Finished."}, {"  Answer \n", "  Answer \n"}}) {
    ScriptedProvider provider;
    provider.reply(ModelResult{.content = content});
    AgentState s = newAgentState("s", "u");
    EXPECT_EQ(runStep(s, provider, adapter).message, expected);
  }
}

TEST(Step, StreamsTokensThroughOnToken) {
  ScriptedProvider provider;
  provider.replyText("Hello streaming world");
  auto adapter = makeAdapter({});
  AgentState s = newAgentState("s", "u");
  std::string streamed;
  StepOptions o;
  o.onToken = [&](const std::string& t) -> Task<void> {
    streamed += t;
    co_return;
  };
  runStep(s, provider, adapter, o);
  EXPECT_EQ(streamed, "Hello streaming world");
  EXPECT_TRUE(provider.calls()[0].streamed);
}

TEST(ToollessPlanning, Detection) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"I'll start by exploring the code", true},
      {"  i will begin by looking at files", true},
      {"I\u2019ll start by reading the README", true},
      {"Ill start by checking", true},
      {"I'm going to start by analyzing", true},
      {"I am going to begin by going through the logs", true},
      {"I will start by investigating", true},
      {"Let me check the tests", true},
      {"LET ME LOOK INTO this", true},
      {"I'll analyse the logs", true},
      {"Let me checkout the branch", false},  // word boundary after "check"
      {"Here is the summary", false},
      {"Sure. Let me check", false},  // anchored at the start
      {"I'll start working", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.value_or("<null>"));
    EXPECT_EQ(isToollessPlanningText(text), expected);
  }
}

TEST(PlanAdapter, FiltersMutatingToolsAndAppendsPrompt) {
  Recorder rec;
  auto base = makeAdapter({rec.tool("read", "r"), rec.tool("write", "w", true)}, "local", "P");
  EnvAdapter plan = planAdapter(base);
  EXPECT_EQ(plan.name, "local+plan");
  auto tools = plan.tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "read");
  EXPECT_EQ(plan.systemPrompt(),
            "P\n\nPLAN MODE \u2014 read-only:\n"
            "- You are in plan mode. Every tool that changes state has been removed; only "
            "read/research tools are available.\n"
            "- Investigate thoroughly (list/read files, research), then produce a concrete, "
            "reviewable plan.\n"
            "- Your final message IS the deliverable: number the steps, name the exact files to "
            "change and how, call out risks and open questions, and describe how the result "
            "should be verified.\n"
            "- Do NOT claim to have made changes \u2014 you cannot. The user will review the "
            "plan and may run it in a follow-up session.");
  EXPECT_EQ(base.tools().size(), 2u);
}

TEST(QuotaClassification, InstancesAndRecords) {
  QuotaExhaustedError e;
  EXPECT_STREQ(e.what(), "Model quota exhausted");
  EXPECT_TRUE(isQuotaExhaustedError(std::make_exception_ptr(e)));
  EXPECT_FALSE(isQuotaExhaustedError(std::make_exception_ptr(Error("x"))));
  EXPECT_TRUE(isQuotaExhaustedError(Json{{"name", "QuotaExhaustedError"}}));
  EXPECT_TRUE(isQuotaExhaustedError(Json{{"kind", "quota_exhausted"}, {"message", "m"}}));
  EXPECT_FALSE(isQuotaExhaustedError(Json{{"name", "Error"}}));
  EXPECT_FALSE(isQuotaExhaustedError(Json::array()));
  EXPECT_TRUE(isRecord(Json::object()));
  EXPECT_FALSE(isRecord(Json::array()));
  EXPECT_FALSE(isRecord(Json(nullptr)));
}

TEST(AgentStateJson, RoundTrips) {
  AgentState s = withPending({ToolCall{"c1", "t", "{\"a\":1}", "exec"}});
  s.approval = ApprovalDecision{"approved", "c1"};
  s.messages.push_back(ChatMessage{.role = "tool", .content = "r", .tool_call_id = "c0", .name = "t"});
  Json j = toJson(s);
  EXPECT_EQ(agentStateFromJson(Json::parse(j.dump())), s);
  s.approval = ApprovalDecision{"denied", std::nullopt};
  EXPECT_EQ(toJson(s)["approval"], "denied");
  EXPECT_EQ(agentStateFromJson(toJson(s)), s);
}
