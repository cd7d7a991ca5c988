// The agent core's AiBinding (what WorkersAIProvider needs) over the
// platform's Workers AI binding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent-core/workers-ai-provider.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

// One per provider call chain: it remembers the gateway log id of its last
// run. Values the binding answers are refused above `maxValueBytes` and
// above the JSON body nesting limit before they are parsed; a platform error
// named "QuotaExhaustedError" is thrown as QuotaExhaustedError.
class PlatformAiBinding final : public AiBinding {
 public:
  PlatformAiBinding(WorkersAi& ai, std::int64_t maxValueBytes) : ai_(ai), maxValueBytes_(maxValueBytes) {}

  Task<tavrine::AiRunResult> run(const std::string& model, const Json& input, const AiRunOptions& options) override;
  std::optional<std::string> aiGatewayLogId() const override { return logId_; }
  bool hasGateway() const override { return ai_.hasGateway(); }
  Task<HttpResponse> gatewayRun(const std::string& gatewayId, const Json& request, AbortSignalPtr signal) override;

 private:
  WorkersAi& ai_;
  std::int64_t maxValueBytes_;
  std::optional<std::string> logId_;
};

// Parses JSON text a binding answered: nullopt when it nests deeper than the
// runner accepts or is not JSON.
std::optional<Json> parseBindingJson(std::string_view text);

}  // namespace tavrine::runner
