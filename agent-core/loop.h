// The agent loop: one `step` advances a conversation by one model call or one
// tool call; `runLoop` repeats it until something other than "continue".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/types.h"

namespace tavrine {

inline constexpr std::int64_t DEFAULT_MAX_TURNS = 40;
inline constexpr std::size_t DEFAULT_MAX_TOOL_RESULT_CHARS = 16384;

extern const char* const APPROVAL_DENIED_MESSAGE;
extern const char* const TOOLLESS_FIRST_TURN_NUDGE;
extern const char* const PLAN_MODE_PROMPT;

enum class StepOutcomeType { Continue, AwaitingApproval, AwaitingCredits, Done, Error };

// "continue", "awaiting_approval", "awaiting_credits", "done", "error".
const char* stepOutcomeTypeName(StepOutcomeType type);

struct StepOutcome {
  StepOutcomeType type = StepOutcomeType::Continue;
  std::optional<ToolCall> toolCall;    // awaiting_approval
  std::string message;                 // awaiting_credits, done
  std::optional<std::string> billing;  // awaiting_credits
  std::optional<std::string> model;    // awaiting_credits
  std::string error;                   // error

  std::string typeName() const { return stepOutcomeTypeName(type); }
};

Json toJson(const StepOutcome& outcome);

struct StepOptions {
  std::int64_t maxTurns = DEFAULT_MAX_TURNS;
  std::size_t maxToolResultChars = DEFAULT_MAX_TOOL_RESULT_CHARS;
  AbortSignalPtr signal;
  OnToken onToken;
  std::string approvalPolicy = "auto";  // "auto" or "supervised"
  std::string runId;
  // runLoop only: awaited after every outcome.
  std::function<Task<void>(const StepOutcome& outcome, AgentState& state)> onStep;
};

AgentState newAgentState(const std::string& systemPrompt, const std::string& userPrompt);

// One unit of work on `state` (mutated in place). Throws AbortError("aborted")
// when the signal is aborted at entry or after the model call, re-throws abort
// errors of tools and approval predicates and every non-quota provider error.
// All arguments are referenced until the returned task ends.
Task<StepOutcome> step(AgentState& state, ModelProvider& provider, const EnvAdapter& adapter,
                       const StepOptions& options = {});

Task<StepOutcome> runLoop(AgentState& state, ModelProvider& provider, const EnvAdapter& adapter,
                          const StepOptions& options = {});

// Plan mode: only tools without `mutates`, the plan prompt appended.
EnvAdapter planAdapter(const EnvAdapter& adapter);

// A response that only announces the work it is about to do.
bool isToollessPlanningText(const std::optional<std::string>& content);
// The same, and false when no tools were offered.
bool isToollessPlanningResponse(const std::optional<std::string>& content, const std::vector<ToolDefinition>& tools);

// The text cut to `limit` UTF-16 code units with a truncation note.
std::string truncateToolResult(std::string_view text, std::size_t limit);

}  // namespace tavrine
