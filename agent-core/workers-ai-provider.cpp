#include "agent-core/workers-ai-provider.h"

#include <regex>

#include "agent-core/chunk-scanner.h"
#include "agent-core/openai-stream.h"
#include "base/text.h"

namespace tavrine {

const std::vector<std::pair<std::string, std::string>> LEGACY_GATEWAY_MODEL_ALIASES = {
    {"@cf/qwen/qwen3-coder-30b-a3b-instruct", "qwen/qwen3-coder-30b-a3b-instruct"},
    {"@cf/qwen/qwen3-coder-480b-a35b-instruct", "qwen/qwen3-coder-480b-a35b-instruct"},
    {"anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4.5"},
    {"anthropic/claude-4-5-sonnet", "anthropic/claude-sonnet-4.5"},
};

namespace {

std::regex icase(const char* pattern) { return std::regex(pattern, std::regex::ECMAScript | std::regex::icase); }

bool matches(std::string_view text, const std::regex& re) { return std::regex_search(text.begin(), text.end(), re); }

// The part of an error text that the classifiers read.
std::string_view classified(std::string_view text) { return text.substr(0, MAX_CLASSIFIED_ERROR_BYTES); }

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const std::string* stringMember(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// JavaScript's String(value) for the values a binding returns.
std::string plainText(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) return "[object Object]";
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      if (!value[i].is_null()) out += plainText(value[i]);
    }
    return out;
  }
  return toJsonText(value);
}

}  // namespace

std::string modelForAiBinding(std::string_view model) {
  for (const auto& [stored, runs] : LEGACY_GATEWAY_MODEL_ALIASES)
    if (model == stored) return runs;
  if (model.size() >= 5 && asciiLower(model.substr(0, 5)) == "z-ai/")
    return std::string(OPENROUTER_GATEWAY_PREFIX) + "z-ai/" + std::string(model.substr(5));
  if (std::string_view(model).starts_with(std::string(WORKERS_AI_GATEWAY_PREFIX) + "@cf/"))
    return std::string(model.substr(std::string_view(WORKERS_AI_GATEWAY_PREFIX).size()));
  return std::string(model);
}

std::string billingForModel(std::string_view runModel) {
  return std::string_view(runModel).starts_with("@cf/") ? "workers-ai" : "ai-gateway";
}

bool isAnthropicModel(std::string_view m) {
  return std::string_view(m).starts_with(ANTHROPIC_GATEWAY_PREFIX) &&
         m.size() > std::string_view(ANTHROPIC_GATEWAY_PREFIX).size();
}

bool isOpenRouterModel(std::string_view m) {
  return std::string_view(m).starts_with(OPENROUTER_GATEWAY_PREFIX) &&
         m.size() > std::string_view(OPENROUTER_GATEWAY_PREFIX).size();
}

std::string anthropicProviderModel(std::string_view runModel) {
  static const std::regex dotted("\\b(\\d+)\\.(\\d+)\\b");
  std::string rest(runModel.substr(std::string_view(ANTHROPIC_GATEWAY_PREFIX).size()));
  return std::regex_replace(rest, dotted, "$1-$2");
}

OrderedJson sanitizeGatewayMetadata(const OrderedJson& metadata) {
  OrderedJson out = OrderedJson::object();
  if (!metadata.is_object()) return out;
  for (auto it = metadata.begin(); it != metadata.end() && out.size() < 5; ++it) {
    if (it.key().empty()) continue;
    const auto& v = it.value();
    if (v.is_string() || v.is_number() || v.is_boolean()) out[it.key()] = v;
  }
  return out;
}

OrderedJson buildGatewayMetadata(const std::string& billing, const OrderedJson& callerMetadata) {
  OrderedJson all = OrderedJson::object();
  all["app"] = "tavrine";
  all["model_source"] = billing;
  if (callerMetadata.is_object())
    for (auto it = callerMetadata.begin(); it != callerMetadata.end(); ++it) all[it.key()] = it.value();
  return sanitizeGatewayMetadata(all);
}

bool isWorkersAITransientError(std::string_view text) {
  text = classified(text);
  if (!containsAnyWord(text, {"capacity", "temporar", "limit", "429", "503", "overloaded", "timeout"})) return false;
  static const std::regex re = icase("capacity|temporar(?:y|ily)|rate.?limit|\\b429\\b|\\b503\\b|overloaded|timeout");
  return matches(text, re);
}

bool isWorkersAIQuotaError(std::string_view text) {
  text = classified(text);
  if (!containsAnyWord(text,
                       {"quota", "allocation", "credit", "neurons", "insufficient funds", "payment required", "402"}))
    return false;
  static const std::regex re =
      icase("quota|allocation|credits?|out of .*neurons|insufficient funds|payment required|\\b402\\b");
  return matches(text, re);
}

bool isGatewayCreditsError(std::string_view text) {
  text = classified(text);
  if (!containsAnyWord(text, {"gateway", "unified billing", "insufficient", "credit"})) return false;
  static const std::regex re = icase(
      "ai[-_ ]?gateway.{0,40}\\b(?:credits?|billing|balance|funds|quota|wallet)\\b|"
      "\\b(?:credits?|billing|balance|funds|quota|wallet)\\b.{0,40}ai[-_ ]?gateway|"
      "unified billing.{0,40}\\b(?:credits?|balance|funds|wallet|exhaust|insufficient|empty|exceeded)\\b|"
      "\\b(?:insufficient|out of|no remaining|exhausted)\\b.{0,30}\\bunified billing\\b|"
      "insufficient (?:credits?|funds)|credit (?:balance|wallet)");
  return matches(text, re);
}

bool isWorkersAIQuotaErrorText(std::string_view text) {
  text = classified(text);
  if (!containsAnyWord(text, {"quota", "allocation", "out of", "insufficient", "no remaining", "no more", "gateway",
                              "unified billing", "credit"}))
    return false;
  static const std::regex re = icase(
      "\\b(?:quota|allocation)s?\\b.{0,40}\\b(?:exhaust|exceed|reach|used|hit)|"
      "\\b(?:exhaust|exceed|reach)\\w*\\b.{0,40}\\b(?:quota|allocation)s?\\b|"
      "\\b(?:daily|free[- ]tier)\\b.{0,20}\\bquota\\b|"
      "\\bout of\\b.{0,30}\\b(?:neurons?|credits?|quota)\\b|"
      "\\binsufficient\\b.{0,20}\\b(?:credits?|funds|quota|balance)\\b|"
      "\\bno (?:remaining|more)\\b.{0,20}\\b(?:credits?|neurons?|quota)\\b|"
      "\\binsufficient_quota\\b|\\bquota_exceeded\\b");
  return matches(text, re) || isGatewayCreditsError(text);
}

QuotaExhaustedError quotaError(const std::string& message, const std::string& billing, const std::string& model) {
  std::string source = billing;
  if (source == "workers-ai" && isGatewayCreditsError(message)) source = "ai-gateway";
  const char* prefix =
      source == "workers-ai" ? "Workers AI allocation exhausted" : "AI Gateway credits or provider quota exhausted";
  return QuotaExhaustedError(std::string(prefix) + ": " + message, {source, model});
}

ToolCall normalizeWorkersAIToolCall(const Json& raw, std::size_t index) {
  ToolCall call;
  const Json* fn = member(raw, "function");
  const Json* name = fn ? member(*fn, "name") : nullptr;
  if (!name) name = member(raw, "name");
  call.name = name && name->is_string() ? name->get<std::string>() : "";
  const Json* args = fn ? member(*fn, "arguments") : nullptr;
  if (!args) args = member(raw, "arguments");
  call.arguments = !args ? "{}" : args->is_string() ? args->get<std::string>() : toJsonText(*args);
  const std::string* id = stringMember(raw, "id");
  call.id = id && !id->empty() ? *id : "call_" + std::to_string(index) + "_" + call.name;
  return call;
}

WorkersAIProvider::WorkersAIProvider(AiBinding& ai, std::string model, WorkersAIOptions options)
    : ai_(ai), model_(std::move(model)), options_(std::move(options)) {
  runModel_ = modelForAiBinding(model_);
  billing_ = billingForModel(runModel_);
}

std::string WorkersAIProvider::id() const {
  std::string id = "workers-ai:" + model_;
  if (options_.reasoningEffort) id += ":" + *options_.reasoningEffort;
  return id;
}

std::string WorkersAIProvider::gatewayId() const {
  return options_.gatewayId && !options_.gatewayId->empty() ? *options_.gatewayId : "default";
}

OrderedJson WorkersAIProvider::gatewayMetadata() const {
  return buildGatewayMetadata(billing_, options_.gatewayMetadata);
}

std::optional<std::string> WorkersAIProvider::aliasFor(const char* provider) const {
  if (!options_.gatewayProviderAliases.is_object()) return std::nullopt;
  auto alias = jsonString(options_.gatewayProviderAliases, provider);
  if (!alias) return std::nullopt;
  std::string trimmed(trimAscii(*alias));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Task<ModelResult> WorkersAIProvider::complete(const std::vector<ChatMessage>& messages,
                                              const std::vector<ToolDefinition>& tools, CompleteOptions options) {
  if (isAnthropicModel(runModel_)) co_return co_await completeAnthropic(messages, tools, options);
  if (isOpenRouterModel(runModel_)) co_return co_await completeOpenRouter(messages, tools, options);
  co_return co_await completeBinding(messages, tools, options);
}

Task<ModelResult> WorkersAIProvider::completeBinding(const std::vector<ChatMessage>& messages,
                                                     const std::vector<ToolDefinition>& tools,
                                                     const CompleteOptions& options) {
  const ProviderResponseLimits& limits = options_.limits;
  const bool streaming = bool(options.onToken);
  Json input = {{"messages", toWireMessages(messages)}};
  if (!tools.empty()) input["tools"] = toOpenAITools(tools);
  if (streaming) input["stream"] = true;
  if (options_.reasoningEffort && std::string_view(runModel_).starts_with("@cf/"))
    input["reasoning_effort"] = *options_.reasoningEffort;
  AiRunOptions runOptions{gatewayId(), gatewayMetadata(), options.signal};

  AiRunResult returned;
  std::exception_ptr failure;
  try {
    returned = co_await ai_.run(runModel_, input, runOptions);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!isAbortError(failure)) {
      std::string message = errorText(failure, "");
      if (!isWorkersAITransientError(message) && isWorkersAIQuotaErrorText(message))
        throw quotaError(message, billing_, runModel_);
    }
    std::rethrow_exception(failure);
  }

  const auto logId = ai_.aiGatewayLogId();
  const std::string gateway = gatewayId();

  if (returned.stream) {
    ModelResult result;
    std::exception_ptr quota;
    try {
      result = co_await readOpenAICompatibleStream(*returned.stream, options.onToken, limits);
    } catch (const QuotaExhaustedError& e) {
      quota = std::make_exception_ptr(quotaError(e.what(), billing_, runModel_));
    }
    if (quota) std::rethrow_exception(quota);
    co_return withGatewayLog(std::move(result), logId, gateway);
  }

  const Json& value = returned.value;
  assertProviderValueSize(value, limits.responseBytes);
  if (!value.is_object()) throw Error("Workers AI returned a non-object response: " + plainText(value));
  const Json* body = &value;
  if (const Json* success = member(value, "success"); success && success->is_boolean() && !success->get<bool>()) {
    std::string message;
    if (const Json* errors = member(value, "errors"); errors && errors->is_array()) {
      for (const auto& e : *errors) {
        std::string text = e.is_object() && stringMember(e, "message") ? *stringMember(e, "message") : plainText(e);
        if (!message.empty()) message += "; ";
        message += text;
      }
    }
    if (message.empty()) message = "Workers AI request failed";
    if (isWorkersAITransientError(message)) throw Error(message);
    if (isWorkersAIQuotaErrorText(message)) throw quotaError(message, billing_, runModel_);
    throw Error(message);
  }
  if (const Json* result = member(value, "result"); result && result->is_object()) body = result;

  ModelResult result;
  const Json* choice0 = nullptr;
  if (const Json* choices = member(*body, "choices"); choices && choices->is_array() && !choices->empty())
    choice0 = &(*choices)[0];
  const Json* message = choice0 ? member(*choice0, "message") : nullptr;
  if (const std::string* c = message ? stringMember(*message, "content") : nullptr)
    result.content = *c;
  else if (const std::string* r = stringMember(*body, "response"))
    result.content = *r;
  const Json* calls = message ? member(*message, "tool_calls") : nullptr;
  if (!calls) calls = member(*body, "tool_calls");
  if (calls && calls->is_array()) {
    std::size_t i = 0;
    for (const auto& raw : *calls) result.toolCalls.push_back(normalizeWorkersAIToolCall(raw, i++));
  }
  validateModelResult(
      result, "Workers AI returned an empty or malformed model response: " + firstChars(toJsonText(value), 300));
  validateProviderResult(result, limits);
  const std::string* finish = choice0 ? stringMember(*choice0, "finish_reason") : nullptr;
  result = applyLengthTruncation(std::move(result), finish && *finish == "length", limits);
  co_return withGatewayLog(std::move(result), logId, gateway);
}

namespace {

// The failure of a provider-native request: 402 is always an exhausted
// allowance; otherwise the transient test comes before the quota test.
Task<void> throwGatewayFailure(HttpResponse& response, const ProviderResponseLimits& limits, const std::string& label,
                               const std::string& model) {
  std::string body = co_await readResponseTextCapped(response, limits.responseBytes);
  const int status = response.status;
  const std::string providerText = "Provider returned " + std::to_string(status) + ": " + firstChars(body, 300);
  const std::string failedText =
      label + " model request failed (" + std::to_string(status) + "): " + firstChars(body, 500);
  if (status == 402) throw quotaError(providerText, "ai-gateway", model);
  if (isWorkersAITransientError(body)) throw Error(failedText);
  if ((status == 403 || status == 429) && isWorkersAIQuotaError(body))
    throw quotaError(providerText, "ai-gateway", model);
  throw Error(failedText);
}

void throwBodyError(const Json& body, const std::string& model) {
  const Json* error = member(body, "error");
  if (!error) return;
  const std::string* message = stringMember(*error, "message");
  if (!message) return;
  if (isWorkersAITransientError(*message)) throw Error(*message);
  if (isWorkersAIQuotaErrorText(*message)) throw quotaError(*message, "ai-gateway", model);
  throw Error(*message);
}

bool isJsonResponse(const HttpResponse& response) {
  return response.headers.get("content-type").value_or("").find("application/json") != std::string::npos;
}

Task<Json> readJsonOrNull(HttpResponse& response, const ProviderResponseLimits& limits) {
  std::string text = co_await readResponseTextCapped(response, limits.responseBytes);
  co_return parseShallowJson(text).value_or(Json(nullptr));
}

}  // namespace

Task<ModelResult> WorkersAIProvider::completeAnthropic(const std::vector<ChatMessage>& messages,
                                                       const std::vector<ToolDefinition>& tools,
                                                       const CompleteOptions& options) {
  if (!ai_.hasGateway()) throw Error("AI Gateway provider-native binding is unavailable for Anthropic models");
  const ProviderResponseLimits& limits = options_.limits;
  const bool streaming = bool(options.onToken);
  AnthropicRequestParts parts = toAnthropicMessages(messages);
  Json headers = {{"content-type", "application/json"},
                  {"anthropic-version", ANTHROPIC_VERSION},
                  {"cf-aig-metadata", toJsonText(gatewayMetadata())}};
  if (auto alias = aliasFor("anthropic")) headers["cf-aig-byok-alias"] = *alias;
  Json query = {{"model", anthropicProviderModel(runModel_)},
                {"max_tokens", ANTHROPIC_MAX_TOKENS},
                {"messages", std::move(parts.messages)}};
  if (parts.system) query["system"] = *parts.system;
  if (!tools.empty()) query["tools"] = toAnthropicTools(tools);
  if (streaming) query["stream"] = true;
  Json request = {{"provider", "anthropic"}, {"endpoint", "v1/messages"}, {"headers", headers}, {"query", query}};

  HttpResponse response = co_await ai_.gatewayRun(gatewayId(), request, options.signal);
  if (!response.ok()) co_await throwGatewayFailure(response, limits, "Anthropic", runModel_);
  const auto logId = logIdFromResponse(response);

  if (streaming && response.body && !isJsonResponse(response)) {
    ModelResult result;
    std::exception_ptr quota;
    try {
      result = co_await readAnthropicStream(*response.body, options.onToken, limits);
    } catch (const QuotaExhaustedError& e) {
      quota = std::make_exception_ptr(quotaError(e.what(), "ai-gateway", runModel_));
    }
    if (quota) std::rethrow_exception(quota);
    co_return withGatewayLog(std::move(result), logId, gatewayId());
  }

  Json body = co_await readJsonOrNull(response, limits);
  if (!body.is_object()) throw Error("Anthropic returned a malformed non-object response");
  throwBodyError(body, runModel_);
  co_return withGatewayLog(anthropicResultFromResponse(body, limits), logId, gatewayId());
}

Task<ModelResult> WorkersAIProvider::completeOpenRouter(const std::vector<ChatMessage>& messages,
                                                        const std::vector<ToolDefinition>& tools,
                                                        const CompleteOptions& options) {
  if (!ai_.hasGateway()) throw Error("AI Gateway provider-native binding is unavailable for OpenRouter BYOK models");
  const ProviderResponseLimits& limits = options_.limits;
  const bool streaming = bool(options.onToken);
  Json headers = {{"content-type", "application/json"}, {"cf-aig-metadata", toJsonText(gatewayMetadata())}};
  if (auto alias = aliasFor("openrouter")) headers["cf-aig-byok-alias"] = *alias;
  Json query = {{"model", runModel_.substr(std::string_view(OPENROUTER_GATEWAY_PREFIX).size())},
                {"messages", toWireMessages(messages)}};
  if (!tools.empty()) query["tools"] = toOpenAITools(tools);
  if (streaming) query["stream"] = true;
  Json request = {
      {"provider", "openrouter"}, {"endpoint", "v1/chat/completions"}, {"headers", headers}, {"query", query}};

  HttpResponse response = co_await ai_.gatewayRun(gatewayId(), request, options.signal);
  if (!response.ok()) co_await throwGatewayFailure(response, limits, "OpenRouter", runModel_);
  const auto logId = logIdFromResponse(response);

  if (streaming && response.body && !isJsonResponse(response)) {
    ModelResult result;
    std::exception_ptr quota;
    try {
      result = co_await readOpenAICompatibleStream(*response.body, options.onToken, limits);
    } catch (const QuotaExhaustedError& e) {
      quota = std::make_exception_ptr(quotaError(e.what(), "ai-gateway", runModel_));
    }
    if (quota) std::rethrow_exception(quota);
    co_return withGatewayLog(std::move(result), logId, gatewayId());
  }

  Json body = co_await readJsonOrNull(response, limits);
  if (!body.is_object()) throw Error("OpenRouter returned a malformed non-object response");
  throwBodyError(body, runModel_);
  const Json* choice = nullptr;
  if (const Json* choices = member(body, "choices"); choices && choices->is_array())
    for (const auto& c : *choices)
      if (c.is_object()) {
        choice = &c;
        break;
      }
  const Json* message = choice ? member(*choice, "message") : nullptr;
  if (!message || !message->is_object())
    throw Error("Malformed OpenRouter response: " + firstChars(toJsonText(body), 300));
  ModelResult result;
  if (const std::string* c = stringMember(*message, "content")) result.content = *c;
  if (const Json* calls = member(*message, "tool_calls"); calls && calls->is_array()) {
    std::size_t i = 0;
    for (const auto& raw : *calls) result.toolCalls.push_back(normalizeWorkersAIToolCall(raw, i++));
  }
  validateModelResult(result, "Malformed OpenRouter response: empty content and no valid tool calls: " +
                                  firstChars(toJsonText(body), 300));
  validateProviderResult(result, limits);
  // A cut-off answer is marked (or refused mid tool call) as on every other road.
  const std::string* finish = stringMember(*choice, "finish_reason");
  result = applyLengthTruncation(std::move(result), finish && *finish == "length", limits);
  co_return withGatewayLog(std::move(result), logId, gatewayId());
}

}  // namespace tavrine
