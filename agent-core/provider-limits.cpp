#include "agent-core/provider-limits.h"

#include <charconv>
#include <cmath>
#include <regex>

#include "agent-core/chunk-scanner.h"
#include "base/text.h"

namespace tavrine {

const char* const TRUNCATION_MARKER = "\n\n\u2026[response truncated: the model hit its maximum output tokens]";
const char* const TRUNCATED_TOOL_CALL_MESSAGE =
    "Model response was truncated at the provider's maximum output tokens mid tool call; "
    "retry, simplify the request, or use a model with a larger output budget";

std::string argumentsLimitMessage(const std::string& name) {
  return "model tool arguments limit exceeded for " + (name.empty() ? "unnamed tool" : name);
}

std::int64_t positiveLimit(const Json& value, std::int64_t fallback) {
  constexpr std::int64_t maxSafe = 9007199254740991;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      return v > 0 && v <= static_cast<std::uint64_t>(maxSafe) ? static_cast<std::int64_t>(v) : fallback;
    }
    auto v = value.get<std::int64_t>();
    return v > 0 && v <= maxSafe ? v : fallback;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::isfinite(d) && d == std::floor(d) && d > 0 && d <= static_cast<double>(maxSafe))
      return static_cast<std::int64_t>(d);
  }
  return fallback;
}

ProviderResponseLimits responseLimits(const Json& input) {
  ProviderResponseLimits d;
  if (!input.is_object()) return d;
  auto field = [&](const char* key, std::int64_t fallback) {
    auto it = input.find(key);
    return it == input.end() ? fallback : positiveLimit(*it, fallback);
  };
  return ProviderResponseLimits{field("responseBytes", d.responseBytes), field("streamBytes", d.streamBytes),
                                field("contentBytes", d.contentBytes), field("toolCalls", d.toolCalls),
                                field("argumentBytes", d.argumentBytes)};
}

ProviderResponseLimits responseLimits(std::optional<std::int64_t> responseBytes,
                                      std::optional<std::int64_t> streamBytes, std::optional<std::int64_t> contentBytes,
                                      std::optional<std::int64_t> toolCalls,
                                      std::optional<std::int64_t> argumentBytes) {
  ProviderResponseLimits d;
  auto pick = [](std::optional<std::int64_t> v, std::int64_t fallback) {
    return v && *v > 0 && *v <= 9007199254740991 ? *v : fallback;
  };
  return ProviderResponseLimits{pick(responseBytes, d.responseBytes), pick(streamBytes, d.streamBytes),
                                pick(contentBytes, d.contentBytes), pick(toolCalls, d.toolCalls),
                                pick(argumentBytes, d.argumentBytes)};
}

const ModelResult& validateModelResult(const ModelResult& result, const std::string& emptyResponseMessage) {
  for (const auto& call : result.toolCalls)
    if (!hasVisibleText(call.name)) throw Error("Malformed model response: tool call name is empty");
  if (result.toolCalls.empty() && !hasVisibleText(result.content.value_or(""))) throw Error(emptyResponseMessage);
  return result;
}

const ModelResult& validateProviderResult(const ModelResult& result, const ProviderResponseLimits& limits) {
  if (result.content && static_cast<std::int64_t>(result.content->size()) > limits.contentBytes)
    throw Error(CONTENT_LIMIT_MESSAGE);
  if (static_cast<std::int64_t>(result.toolCalls.size()) > limits.toolCalls) throw Error(TOOL_CALL_LIMIT_MESSAGE);
  for (const auto& call : result.toolCalls)
    if (static_cast<std::int64_t>(call.arguments.size()) > limits.argumentBytes)
      throw Error(argumentsLimitMessage(call.name));
  return result;
}

void assertProviderValueSize(const Json& value, std::int64_t maxBytes) {
  std::string text;
  try {
    text = value.dump();
  } catch (const Json::exception&) {
    throw Error("model provider returned a non-serializable response");
  }
  if (static_cast<std::int64_t>(text.size()) > maxBytes) throw Error(RESPONSE_BYTE_LIMIT_MESSAGE);
}

std::string trimToUtf8Bytes(std::string_view text, std::int64_t maxBytes) {
  if (maxBytes < 0) maxBytes = 0;
  if (static_cast<std::int64_t>(text.size()) <= maxBytes) return std::string(text);
  return std::string(cutUtf8(text, static_cast<std::size_t>(maxBytes)));
}

std::string firstChars(std::string_view text, std::size_t units) {
  std::string_view head = cutUtf16(text, units);
  // JavaScript's slice may keep the first half of a surrogate pair; a
  // UTF-8 text cannot, so such a character is left out whole.
  return std::string(head);
}

ModelResult applyLengthTruncation(ModelResult result, bool truncated, const ProviderResponseLimits& limits) {
  if (!truncated) return result;
  if (!result.toolCalls.empty()) throw Error(TRUNCATED_TOOL_CALL_MESSAGE);
  const std::int64_t markerBytes = static_cast<std::int64_t>(std::string_view(TRUNCATION_MARKER).size());
  std::string content =
      trimToUtf8Bytes(result.content.value_or(""), std::max<std::int64_t>(0, limits.contentBytes - markerBytes));
  content += TRUNCATION_MARKER;
  result.content = std::move(content);
  return result;
}

bool containsAnyWord(std::string_view text, std::initializer_list<std::string_view> lowerWords) {
  const std::string lower = asciiLower(text);
  for (std::string_view word : lowerWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool isProviderQuotaError(std::string_view text) {
  if (!containsAnyWord(text, {"insufficient", "quota", "credit"})) return false;
  static const std::regex re(
      "insufficient_quota|insufficient[_ -]credits?|quota[_ -]?exceeded|"
      "exceeded[\\s\\w]*\\bquota\\b|out of[\\s\\w]*\\b(?:quota|credits?)\\b",
      std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(text.begin(), text.end(), re);
}

ModelResult withGatewayLog(ModelResult result, const std::optional<std::string>& logId,
                           const std::optional<std::string>& gatewayId) {
  if (!logId || logId->empty()) return result;
  result.aiGatewayLogId = logId;
  if (gatewayId) result.aiGatewayId = gatewayId;
  return result;
}

std::optional<std::string> logIdFromResponse(const HttpResponse& response) {
  if (auto v = response.headers.get("cf-aig-log-id"); v && !v->empty()) return v;
  if (auto v = response.headers.get("x-cf-aig-log-id"); v && !v->empty()) return v;
  return std::nullopt;
}

Task<std::string> readResponseTextCapped(HttpResponse& response, std::int64_t maxBytes) {
  if (auto declared = response.headers.get("content-length")) {
    std::string_view v = trimAscii(*declared);
    std::uint64_t length = 0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
    bool whole = ptr == v.data() + v.size() && !v.empty();
    bool tooLarge = (ec == std::errc::result_out_of_range && whole) ||
                    (ec == std::errc() && whole && length > static_cast<std::uint64_t>(maxBytes));
    if (tooLarge) {
      if (response.body) response.body->cancel();
      throw BodyTooLargeError(RESPONSE_BYTE_LIMIT_MESSAGE);
    }
  }
  if (!response.body) co_return std::string();
  StreamCancelGuard guard(*response.body);
  std::string text;
  while (auto chunk = co_await response.body->read()) {
    if (static_cast<std::int64_t>(text.size() + chunk->size()) > maxBytes)
      throw BodyTooLargeError(RESPONSE_BYTE_LIMIT_MESSAGE);
    text += *chunk;
  }
  if (!isValidUtf8(text)) text = toValidUtf8(text);
  co_return text;
}

Task<Json> readResponseJsonCapped(HttpResponse& response, std::int64_t maxBytes) {
  std::string text = co_await readResponseTextCapped(response, maxBytes);
  // Nesting is bounded: serialising a deeply nested value recurses as deep.
  auto value = parseShallowJson(text);
  if (!value) throw Error("invalid JSON response");
  co_return std::move(*value);
}

}  // namespace tavrine
