// The Workers AI provider: every model through the Worker's AI binding and AI
// Gateway. From the model id it picks one of three roads: the binding's model
// runner (Workers AI and gateway-catalogue models), the gateway's
// provider-native Anthropic Messages endpoint, or its OpenRouter
// chat-completions endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent-core/provider-limits.h"
#include "agent-core/types.h"
#include "base/http.h"

namespace tavrine {

inline constexpr const char* WORKERS_AI_GATEWAY_PREFIX = "workers-ai/";
inline constexpr const char* ANTHROPIC_GATEWAY_PREFIX = "anthropic/";
inline constexpr const char* OPENROUTER_GATEWAY_PREFIX = "openrouter/";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr int ANTHROPIC_MAX_TOKENS = 8192;
// Stored id -> the id that runs.
extern const std::vector<std::pair<std::string, std::string>> LEGACY_GATEWAY_MODEL_ALIASES;

// What the provider needs of the Worker's AI binding; the runner implements
// it over its host bridge, tests with fakes.
struct AiRunOptions {
  std::string gatewayId;
  OrderedJson gatewayMetadata;  // sanitised, `app` and `model_source` first
  AbortSignalPtr signal;
};

// What `run` returned: a byte stream (the value itself, a response's body, or
// a record's `result`), or else a JSON value.
struct AiRunResult {
  std::unique_ptr<ByteStream> stream;
  Json value;
};

class AiBinding {
 public:
  virtual ~AiBinding() = default;
  // ai.run(model, input, {gateway: {id, metadata}, signal}). Failures throw
  // Error with the platform's message.
  virtual Task<AiRunResult> run(const std::string& model, const Json& input, const AiRunOptions& options) = 0;
  // ai.aiGatewayLogId after the last run.
  virtual std::optional<std::string> aiGatewayLogId() const = 0;
  // Whether ai.gateway exists.
  virtual bool hasGateway() const = 0;
  // ai.gateway(id).run({provider, endpoint, headers, query}, {signal}).
  virtual Task<HttpResponse> gatewayRun(const std::string& gatewayId, const Json& request, AbortSignalPtr signal) = 0;
};

struct WorkersAIOptions {
  std::optional<std::string> reasoningEffort;  // "low", "medium", "high"
  std::optional<std::string> gatewayId;        // absent or empty: "default"
  OrderedJson gatewayMetadata;                 // record; runtime, mode, session
  Json gatewayProviderAliases;                 // record provider -> key alias
  ProviderResponseLimits limits = DEFAULT_PROVIDER_RESPONSE_LIMITS;
};

class WorkersAIProvider : public ModelProvider {
 public:
  WorkersAIProvider(AiBinding& ai, std::string model, WorkersAIOptions options = {});

  std::string id() const override;
  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override;

  // The id that runs, its billing source and the gateway in use.
  const std::string& runModel() const { return runModel_; }
  const std::string& billing() const { return billing_; }
  std::string gatewayId() const;
  OrderedJson gatewayMetadata() const;

 private:
  Task<ModelResult> completeBinding(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                                    const CompleteOptions& options);
  Task<ModelResult> completeAnthropic(const std::vector<ChatMessage>& messages,
                                      const std::vector<ToolDefinition>& tools, const CompleteOptions& options);
  Task<ModelResult> completeOpenRouter(const std::vector<ChatMessage>& messages,
                                       const std::vector<ToolDefinition>& tools, const CompleteOptions& options);
  std::optional<std::string> aliasFor(const char* provider) const;

  AiBinding& ai_;
  std::string model_;
  WorkersAIOptions options_;
  std::string runModel_;
  std::string billing_;
};

std::string modelForAiBinding(std::string_view model);
std::string billingForModel(std::string_view runModel);
bool isAnthropicModel(std::string_view runModel);
bool isOpenRouterModel(std::string_view runModel);
// "anthropic/claude-sonnet-4.5" -> "claude-sonnet-4-5".
std::string anthropicProviderModel(std::string_view runModel);
OrderedJson sanitizeGatewayMetadata(const OrderedJson& metadata);
// `app`, `model_source`, then the caller's entries, sanitised.
OrderedJson buildGatewayMetadata(const std::string& billing, const OrderedJson& callerMetadata);

// The error classifiers read only the first MAX_CLASSIFIED_ERROR_BYTES of a
// text. The platforms put the reason first, and a regular expression costs
// time in proportion to what it scans: a whole error body of up to 1 MiB
// took seconds of CPU in the runner module.
inline constexpr std::size_t MAX_CLASSIFIED_ERROR_BYTES = 4096;
bool isWorkersAITransientError(std::string_view text);
bool isWorkersAIQuotaError(std::string_view text);
bool isWorkersAIQuotaErrorText(std::string_view text);
bool isGatewayCreditsError(std::string_view text);
// The prefixed QuotaExhaustedError for the billing source that ran out.
QuotaExhaustedError quotaError(const std::string& message, const std::string& billing, const std::string& model);
ToolCall normalizeWorkersAIToolCall(const Json& raw, std::size_t index);

// Anthropic Messages wire form.
struct AnthropicRequestParts {
  std::optional<std::string> system;
  Json messages = Json::array();
};
AnthropicRequestParts toAnthropicMessages(const std::vector<ChatMessage>& messages);
Json toAnthropicTools(const std::vector<ToolDefinition>& tools);
ModelResult anthropicResultFromResponse(const Json& response, const ProviderResponseLimits& limits);
Task<ModelResult> readAnthropicStream(ByteStream& stream, OnToken onToken, const ProviderResponseLimits& limits);

}  // namespace tavrine
