#include "runner/ai-binding.h"

#include "agent-core/types.h"
#include "base/errors.h"
#include "base/json.h"

namespace tavrine::runner {

namespace {

// Rethrows a platform failure as the error type the provider tells apart.
[[noreturn]] void rethrowBindingError(const BindingError& e) {
  if (e.name() == QuotaExhaustedError::name) throw QuotaExhaustedError(e.what(), {e.billing(), e.model()});
  throw Error(e.what());
}

}  // namespace

std::optional<Json> parseBindingJson(std::string_view text) {
  if (!jsonNestingWithin(text, MAX_JSON_BODY_DEPTH)) return std::nullopt;
  return parseJson(text);
}

Task<tavrine::AiRunResult> PlatformAiBinding::run(const std::string& model, const Json& input,
                                                  const AiRunOptions& options) {
  Json gateway{{"id", options.gatewayId}};
  if (options.gatewayMetadata.is_object() && !options.gatewayMetadata.empty())
    gateway["metadata"] = Json::parse(options.gatewayMetadata.dump());
  runner::AiRunResult out;
  try {
    out = co_await ai_.run(model, input, Json{{"gateway", std::move(gateway)}}, options.signal);
  } catch (const BindingError& e) {
    rethrowBindingError(e);
  }
  logId_ = out.aiGatewayLogId;
  tavrine::AiRunResult result;
  if (out.stream) {
    result.stream = std::move(out.stream);
  } else if (out.response) {
    if (!logId_) logId_ = out.response->headers.get("cf-aig-log-id");
    result.stream = std::move(out.response->body);
  } else {
    const std::string& text = out.valueText ? *out.valueText : std::string("null");
    if (static_cast<std::int64_t>(text.size()) > maxValueBytes_)
      throw Error("model provider response byte limit exceeded");
    auto value = parseBindingJson(text);
    if (!value) throw Error("Workers AI returned a malformed response");
    result.value = std::move(*value);
  }
  co_return result;
}

Task<HttpResponse> PlatformAiBinding::gatewayRun(const std::string& gatewayId, const Json& request,
                                                 AbortSignalPtr signal) {
  try {
    co_return co_await ai_.gatewayRun(gatewayId, request, std::move(signal));
  } catch (const BindingError& e) {
    rethrowBindingError(e);
  }
}

}  // namespace tavrine::runner
