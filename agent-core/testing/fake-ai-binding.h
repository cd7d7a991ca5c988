// An AiBinding answered by handlers, for tests of the Workers AI provider.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/workers-ai-provider.h"

namespace tavrine::fakes {

class FakeAiBinding : public AiBinding {
 public:
  struct RunCall {
    std::string model;
    Json input;
    AiRunOptions options;
  };
  struct GatewayCall {
    std::string gatewayId;
    Json request;
  };
  // Either may throw to simulate a platform failure.
  std::function<AiRunResult(const RunCall&)> onRun;
  std::function<HttpResponse(const GatewayCall&)> onGateway;  // null: no gateway
  std::optional<std::string> logId;

  Task<AiRunResult> run(const std::string& model, const Json& input, const AiRunOptions& options) override;
  std::optional<std::string> aiGatewayLogId() const override { return logId; }
  bool hasGateway() const override { return bool(onGateway); }
  Task<HttpResponse> gatewayRun(const std::string& gatewayId, const Json& request, AbortSignalPtr signal) override;

  std::vector<RunCall> runs;
  std::vector<GatewayCall> gatewayCalls;
};

}  // namespace tavrine::fakes
