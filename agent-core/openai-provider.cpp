#include "agent-core/openai-provider.h"

#include "agent-core/openai-stream.h"

namespace tavrine {

namespace {
std::string endpointUrl(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

QuotaExhaustedError gatewayQuota(const std::string& message, const std::string& model) {
  return QuotaExhaustedError(message, {std::string("ai-gateway"), model});
}
}  // namespace

Task<ModelResult> OpenAICompatProvider::complete(const std::vector<ChatMessage>& messages,
                                                 const std::vector<ToolDefinition>& tools, CompleteOptions options) {
  const ProviderResponseLimits& limits = config_.limits;
  const bool streaming = bool(options.onToken);

  Json body = {{"model", config_.model}, {"messages", toWireMessages(messages)}};
  if (!tools.empty()) body["tools"] = toOpenAITools(tools);
  if (streaming) body["stream"] = true;

  HttpRequest request;
  request.method = "POST";
  request.url = endpointUrl(config_.baseUrl);
  request.signal = options.signal;
  request.headers.set("content-type", "application/json");
  request.headers.set("authorization", "Bearer " + config_.apiKey);
  for (const auto& [name, value] : config_.headers) request.headers.set(name, value);
  request.body = toJsonText(body);

  HttpResponse response = co_await http_.fetch(std::move(request));

  if (!response.ok()) {
    std::string text = co_await readResponseTextCapped(response, limits.responseBytes);
    const int status = response.status;
    if (status == 402 || ((status == 403 || status == 429) && isProviderQuotaError(text)))
      throw gatewayQuota("Provider returned " + std::to_string(status) + ": " + firstChars(text, 300), config_.model);
    throw Error("Model request failed (" + std::to_string(status) + "): " + firstChars(text, 500));
  }

  const auto logId = logIdFromResponse(response);
  const std::string contentType = response.headers.get("content-type").value_or("");

  if (streaming && response.body && contentType.find("application/json") == std::string::npos) {
    ModelResult result;
    std::exception_ptr failure;
    try {
      result = co_await readOpenAICompatibleStream(*response.body, options.onToken, limits);
    } catch (const QuotaExhaustedError& e) {
      failure = std::make_exception_ptr(gatewayQuota(e.what(), config_.model));
    }
    if (failure) std::rethrow_exception(failure);
    co_return withGatewayLog(std::move(result), logId);
  }

  Json json = co_await readResponseJsonCapped(response, limits.responseBytes);
  if (json.is_object()) {
    auto err = json.find("error");
    if (err != json.end() && !err->is_null()) {
      std::string message;
      if (auto m = jsonString(*err, "message"))
        message = *m;
      else
        message = firstChars(toJsonText(*err), 300);
      if (isProviderQuotaError(message))
        throw gatewayQuota(message.empty() ? "Model quota exhausted" : message, config_.model);
      throw Error(message.empty() ? "Model request failed" : message);
    }
  }

  const Json* message = nullptr;
  if (json.is_object()) {
    auto choices = json.find("choices");
    if (choices != json.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object()) {
      auto m = (*choices)[0].find("message");
      if (m != (*choices)[0].end() && m->is_object()) message = &*m;
    }
  }
  if (!message) throw Error("Malformed model response: " + firstChars(toJsonText(json), 300));

  ModelResult result;
  if (auto c = message->find("content"); c != message->end() && c->is_string()) result.content = c->get<std::string>();
  if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
    std::size_t i = 0;
    for (const auto& raw : *calls) result.toolCalls.push_back(normalizeToolCall(raw, i++));
  }
  validateModelResult(
      result, "Malformed model response: empty content and no valid tool calls: " + firstChars(toJsonText(json), 300));
  validateProviderResult(result, limits);
  bool truncated = false;
  if (const Json& choice = json["choices"][0]; choice.is_object())
    truncated = jsonString(choice, "finish_reason") == std::string("length");
  co_return withGatewayLog(applyLengthTruncation(std::move(result), truncated, limits), logId);
}

}  // namespace tavrine
