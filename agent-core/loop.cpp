#include "agent-core/loop.h"

#include <regex>

#include "base/text.h"

namespace tavrine {

const char* const APPROVAL_DENIED_MESSAGE =
    "The user DENIED this action. Do not retry it. Explain what you would have done and "
    "continue or finish.";

const char* const TOOLLESS_FIRST_TURN_NUDGE =
    "The previous assistant response only described planned work instead of using the "
    "available tools. Continue the task now. If inspection or research is needed, call the "
    "appropriate tools. Only provide a final answer when the task is actually complete.";

const char* const PLAN_MODE_PROMPT =
    "\n\nPLAN MODE \u2014 read-only:\n"
    "- You are in plan mode. Every tool that changes state has been removed; only "
    "read/research tools are available.\n"
    "- Investigate thoroughly (list/read files, research), then produce a concrete, "
    "reviewable plan.\n"
    "- Your final message IS the deliverable: number the steps, name the exact files to "
    "change and how, call out risks and open questions, and describe how the result should "
    "be verified.\n"
    "- Do NOT claim to have made changes \u2014 you cannot. The user will review the plan "
    "and may run it in a follow-up session.";

const char* stepOutcomeTypeName(StepOutcomeType type) {
  switch (type) {
    case StepOutcomeType::Continue: return "continue";
    case StepOutcomeType::AwaitingApproval: return "awaiting_approval";
    case StepOutcomeType::AwaitingCredits: return "awaiting_credits";
    case StepOutcomeType::Done: return "done";
    case StepOutcomeType::Error: return "error";
  }
  return "error";
}

Json toJson(const StepOutcome& o) {
  Json out = {{"type", o.typeName()}};
  switch (o.type) {
    case StepOutcomeType::AwaitingApproval:
      if (o.toolCall) out["toolCall"] = toJson(*o.toolCall);
      break;
    case StepOutcomeType::AwaitingCredits:
      out["message"] = o.message;
      if (o.billing) out["billing"] = *o.billing;
      if (o.model) out["model"] = *o.model;
      break;
    case StepOutcomeType::Done: out["message"] = o.message; break;
    case StepOutcomeType::Error: out["error"] = o.error; break;
    case StepOutcomeType::Continue: break;
  }
  return out;
}

AgentState newAgentState(const std::string& systemPrompt, const std::string& userPrompt) {
  AgentState s;
  s.messages.push_back(ChatMessage{.role = "system", .content = systemPrompt});
  s.messages.push_back(ChatMessage{.role = "user", .content = userPrompt});
  return s;
}

namespace {

const std::regex& planningPatternA() {
  static const std::regex re(
      "^(?:i(?:'|\xE2\x80\x99)?ll|i will|i am going to|i(?:'|\xE2\x80\x99)?m going to)\\s+"
      "(?:start|begin)\\s+by\\s+(?:explor|investigat|search|research|look|check|inspect|read|"
      "review|fetch|crawl|examin|analy[sz]|go(?:ing)? through)",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

const std::regex& planningPatternB() {
  static const std::regex re(
      "^(?:i(?:'|\xE2\x80\x99)?ll|i will|let me)\\s+(?:look into|check|inspect|explore|"
      "investigate|research|search|fetch|read|review|examine|analy[sz]e)\\b",
      std::regex::ECMAScript | std::regex::icase);
  return re;
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string parseErrorMessage(const std::string& what) {
  if (!what.empty() && what[0] == '[') {
    auto end = what.find("] ");
    if (end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

const ToolDefinition* findTool(const std::vector<ToolDefinition>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return &t;
  return nullptr;
}

StepOutcome recordAndAdvance(AgentState& state, std::string text) {
  const ToolCall& call = state.pendingToolCalls.front();
  ChatMessage message{.role = "tool", .content = std::move(text)};
  message.tool_call_id = call.id;
  message.name = call.name;
  state.messages.push_back(std::move(message));
  state.pendingToolCalls.erase(state.pendingToolCalls.begin());
  state.approval.reset();
  return StepOutcome{.type = StepOutcomeType::Continue};
}

std::string toolResultText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_discarded()) return "";
  return toJsonText(value);
}

Task<StepOutcome> runPendingCall(AgentState& state, const std::vector<ToolDefinition>& tools,
                                 const StepOptions& options) {
  const ToolCall call = state.pendingToolCalls.front();
  const ToolDefinition* tool = findTool(tools, call.name);
  if (!tool) co_return recordAndAdvance(state, "Error: unknown tool \"" + call.name + "\".");

  // Arguments nested too deep to parse safely are refused like unparsable ones.
  if (!jsonNestingWithin(call.arguments, MAX_JSON_BODY_DEPTH))
    co_return recordAndAdvance(state, "Error: invalid JSON tool arguments: nesting deeper than " +
                                          std::to_string(MAX_JSON_BODY_DEPTH) + " levels");
  Json args;
  try {
    args = Json::parse(call.arguments.empty() ? std::string("{}") : call.arguments);
  } catch (const Json::exception& e) {
    co_return recordAndAdvance(state, "Error: invalid JSON tool arguments: " + parseErrorMessage(e.what()));
  }
  if (!args.is_object()) co_return recordAndAdvance(state, "Error: tool arguments must be a JSON object.");

  ToolContext context{.signal = options.signal,
                      .toolCallId = call.id,
                      .toolName = call.name,
                      .runId = options.runId,
                      .executionId = call.executionId};

  bool needsApproval = options.approvalPolicy == "supervised" && tool->mutates;
  if (!needsApproval) {
    if (tool->requiresApprovalPredicate) {
      std::exception_ptr failure;
      try {
        needsApproval = co_await tool->requiresApprovalPredicate(args, context);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (isAbortError(failure)) std::rethrow_exception(failure);
        co_return recordAndAdvance(state, "Error checking approval for " + call.name + ": " + errorText(failure));
      }
    } else {
      needsApproval = tool->requiresApproval;
    }
  }

  bool approved = false;
  if (needsApproval) {
    std::optional<std::string> decision;
    if (state.approval) {
      if (!state.approval->toolCallId || *state.approval->toolCallId == call.id) decision = state.approval->decision;
    }
    if (!decision) {
      state.approval.reset();
      co_return StepOutcome{.type = StepOutcomeType::AwaitingApproval, .toolCall = call};
    }
    if (*decision == "denied") co_return recordAndAdvance(state, APPROVAL_DENIED_MESSAGE);
    approved = true;
  }

  context.approved = approved;
  std::string text;
  std::exception_ptr failure;
  try {
    if (!tool->execute) throw Error("tool has no implementation");
    Json value = co_await tool->execute(args, context);
    text = toolResultText(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (isAbortError(failure)) std::rethrow_exception(failure);
    text = "Error executing " + call.name + ": " + errorText(failure);
  }
  co_return recordAndAdvance(state, truncateToolResult(text, options.maxToolResultChars));
}

void throwIfAborted(const AbortSignalPtr& signal) {
  if (signal && signal->aborted()) throw AbortError("aborted");
}

}  // namespace

bool isToollessPlanningText(const std::optional<std::string>& content) {
  std::string_view text = trimText(content ? std::string_view(*content) : std::string_view());
  if (text.empty()) return false;
  std::string owned(text);
  // Both patterns are anchored at the start: only try a match there.
  const auto flags = std::regex_constants::match_continuous;
  return std::regex_search(owned, planningPatternA(), flags) || std::regex_search(owned, planningPatternB(), flags);
}

bool isToollessPlanningResponse(const std::optional<std::string>& content, const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) return false;
  return isToollessPlanningText(content);
}

std::string truncateToolResult(std::string_view text, std::size_t limit) {
  std::size_t length = utf16Length(text);
  if (length <= limit) return std::string(text);
  std::string_view head = cutUtf16(text, limit);
  std::size_t dropped = length - utf16Length(head);
  std::string out(head);
  out += "\n\u2026[truncated ";
  out += std::to_string(dropped);
  out += " chars]";
  return out;
}

Task<StepOutcome> step(AgentState& state, ModelProvider& provider, const EnvAdapter& adapter,
                       const StepOptions& options) {
  const std::vector<ToolDefinition> tools = adapter.tools ? adapter.tools() : std::vector<ToolDefinition>{};
  throwIfAborted(options.signal);

  if (!state.pendingToolCalls.empty()) co_return co_await runPendingCall(state, tools, options);

  if (state.turns >= options.maxTurns)
    co_return StepOutcome{.type = StepOutcomeType::Error,
                          .error = "Reached maximum of " + std::to_string(options.maxTurns) + " model turns."};

  ModelResult result;
  std::exception_ptr failure;
  try {
    result = co_await provider.complete(state.messages, tools, CompleteOptions{options.signal, options.onToken});
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const QuotaExhaustedError& e) {
      StepOutcome out{.type = StepOutcomeType::AwaitingCredits, .message = e.what()};
      if (e.billing && (*e.billing == "workers-ai" || *e.billing == "ai-gateway")) out.billing = e.billing;
      if (e.model && !e.model->empty()) out.model = e.model;
      co_return out;
    }
  }
  throwIfAborted(options.signal);

  const bool firstCall = state.turns == 0;
  ++state.turns;
  ChatMessage assistant{.role = "assistant", .content = result.content};
  assistant.tool_calls = result.toolCalls;
  assistant.ai_gateway_log_id = result.aiGatewayLogId;
  assistant.ai_gateway_id = result.aiGatewayId;
  state.messages.push_back(std::move(assistant));

  if (!result.toolCalls.empty()) {
    state.pendingToolCalls = result.toolCalls;
    co_return StepOutcome{.type = StepOutcomeType::Continue};
  }

  if (firstCall && isToollessPlanningResponse(result.content, tools)) {
    state.messages.push_back(ChatMessage{.role = "system", .content = TOOLLESS_FIRST_TURN_NUDGE});
    co_return StepOutcome{.type = StepOutcomeType::Continue};
  }

  std::string content = result.content.value_or("");
  co_return StepOutcome{.type = StepOutcomeType::Done, .message = hasVisibleText(content) ? content : "Finished."};
}

Task<StepOutcome> runLoop(AgentState& state, ModelProvider& provider, const EnvAdapter& adapter,
                          const StepOptions& options) {
  for (;;) {
    StepOutcome outcome = co_await step(state, provider, adapter, options);
    if (options.onStep) co_await options.onStep(outcome, state);
    if (outcome.type != StepOutcomeType::Continue) co_return outcome;
  }
}

EnvAdapter planAdapter(const EnvAdapter& adapter) {
  EnvAdapter out = adapter;
  out.name = adapter.name + "+plan";
  auto tools = adapter.tools;
  out.tools = [tools]() {
    std::vector<ToolDefinition> kept;
    if (!tools) return kept;
    for (auto& t : tools())
      if (!t.mutates) kept.push_back(std::move(t));
    return kept;
  };
  auto prompt = adapter.systemPrompt;
  out.systemPrompt = [prompt]() { return (prompt ? prompt() : std::string()) + PLAN_MODE_PROMPT; };
  return out;
}

}  // namespace tavrine
