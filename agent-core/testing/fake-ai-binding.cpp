#include "agent-core/testing/fake-ai-binding.h"

namespace tavrine::fakes {

Task<AiRunResult> FakeAiBinding::run(const std::string& model, const Json& input, const AiRunOptions& options) {
  if (options.signal) options.signal->throwIfAborted();
  runs.push_back({model, input, options});
  if (!onRun) throw Error("no model behind this fake binding");
  co_return onRun(runs.back());
}

Task<HttpResponse> FakeAiBinding::gatewayRun(const std::string& gatewayId, const Json& request, AbortSignalPtr signal) {
  if (signal) signal->throwIfAborted();
  gatewayCalls.push_back({gatewayId, request});
  co_return onGateway(gatewayCalls.back());
}

}  // namespace tavrine::fakes
