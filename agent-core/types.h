// The records the agent loop works on and the interfaces it is given: the
// conversation, tools, environment adapter and model provider.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/abort.h"
#include "base/errors.h"
#include "base/json.h"  // ToolDefinition and EnvAdapter hold Json values
#include "base/task.h"

namespace tavrine {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text of the argument object
  std::optional<std::string> executionId;

  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant", "tool"
  std::optional<std::string> content;
  std::vector<ToolCall> tool_calls;  // assistant only
  std::optional<std::string> ai_gateway_log_id;
  std::optional<std::string> ai_gateway_id;
  std::optional<std::string> tool_call_id;  // tool only
  std::optional<std::string> name;          // tool only

  bool operator==(const ChatMessage&) const = default;
};

// The user's decision for a pending call: a record bound to one call id, or
// a bare decision that applies to whichever call is pending.
struct ApprovalDecision {
  std::string decision;                   // "approved" or "denied"
  std::optional<std::string> toolCallId;  // absent for a bare decision
  bool operator==(const ApprovalDecision&) const = default;
};

struct AgentState {
  std::vector<ChatMessage> messages;
  std::vector<ToolCall> pendingToolCalls;
  std::int64_t turns = 0;
  std::optional<ApprovalDecision> approval;

  bool operator==(const AgentState&) const = default;
};

struct ToolContext {
  AbortSignalPtr signal;
  std::string toolCallId;
  std::string toolName;
  std::string runId;
  std::optional<std::string> executionId;
  std::optional<bool> approved;  // set for execute only
};

struct ToolDefinition {
  std::string name;
  std::string description;
  Json parameters = Json::object();
  bool mutates = false;
  // Either a fixed answer or a per-call predicate (the predicate wins when set).
  bool requiresApproval = false;
  std::function<Task<bool>(const Json& args, const ToolContext& context)> requiresApprovalPredicate;
  // Returns a string (used as is) or any JSON value (sent as its JSON text).
  std::function<Task<Json>(const Json& args, const ToolContext& context)> execute;
};

struct EnvAdapter {
  std::string name;
  std::function<std::vector<ToolDefinition>()> tools;
  std::function<std::string()> systemPrompt;
  std::optional<Json> capabilities;  // informational
};

struct ModelResult {
  std::optional<std::string> content;
  std::vector<ToolCall> toolCalls;
  std::optional<std::string> aiGatewayLogId;
  std::optional<std::string> aiGatewayId;

  bool operator==(const ModelResult&) const = default;
};

// Receives each streamed text fragment; awaited before the next one.
using OnToken = std::function<Task<void>(const std::string& text)>;

struct CompleteOptions {
  AbortSignalPtr signal;
  OnToken onToken;  // streaming is requested exactly when set
};

class ModelProvider {
 public:
  virtual ~ModelProvider() = default;
  virtual std::string id() const = 0;
  virtual Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                     CompleteOptions options) = 0;
};

// An exhausted model allowance. `billing` is "workers-ai" or "ai-gateway"
// when known.
class QuotaExhaustedError : public Error {
 public:
  struct Details {
    std::optional<std::string> billing;
    std::optional<std::string> model;
  };
  explicit QuotaExhaustedError(const std::string& message = "Model quota exhausted", Details details = {})
      : Error(message.empty() ? "Model quota exhausted" : message),
        billing(std::move(details.billing)),
        model(std::move(details.model)) {}
  static constexpr const char* name = "QuotaExhaustedError";
  static constexpr const char* kind = "quota_exhausted";
  std::optional<std::string> billing;
  std::optional<std::string> model;
};

// True for a QuotaExhaustedError, and for an error record (such as one that
// crossed a process boundary as JSON) whose `name` is "QuotaExhaustedError"
// or whose `kind` is "quota_exhausted".
bool isQuotaExhaustedError(const std::exception_ptr& error);
bool isQuotaExhaustedError(const std::exception& error);
bool isQuotaExhaustedError(const Json& value);

// An error named "AbortError": an AbortError, or an error record so named.
bool isAbortError(const std::exception_ptr& error);

// True for a non-null object that is not an array.
bool isRecord(const Json& value);

// JSON forms, as stored and sent on the wire. Optional fields are written
// only when present; `tool_calls` only when non-empty.
Json toJson(const ToolCall& call);
Json toJson(const ChatMessage& message);
Json toJson(const AgentState& state);
Json toJson(const ModelResult& result);
// Readers are lenient with absent fields and throw Error on wrong shapes.
ToolCall toolCallFromJson(const Json& value);
ChatMessage chatMessageFromJson(const Json& value);
AgentState agentStateFromJson(const Json& value);
ModelResult modelResultFromJson(const Json& value);
std::vector<ChatMessage> chatMessagesFromJson(const Json& value);

}  // namespace tavrine
