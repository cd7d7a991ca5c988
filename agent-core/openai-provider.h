// A provider for any OpenAI-compatible chat-completions endpoint.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent-core/provider-limits.h"
#include "agent-core/types.h"
#include "base/http.h"

namespace tavrine {

struct OpenAICompatConfig {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  ProviderResponseLimits limits = DEFAULT_PROVIDER_RESPONSE_LIMITS;
};

class OpenAICompatProvider : public ModelProvider {
 public:
  OpenAICompatProvider(HttpClient& http, OpenAICompatConfig config) : http_(http), config_(std::move(config)) {}

  std::string id() const override { return "openai-compat:" + config_.model; }
  Task<ModelResult> complete(const std::vector<ChatMessage>& messages, const std::vector<ToolDefinition>& tools,
                             CompleteOptions options) override;

 private:
  HttpClient& http_;
  OpenAICompatConfig config_;
};

}  // namespace tavrine
