// What every model provider shares: the response limits and their checks,
// truncation at the output-token limit, bounded body readers, and the
// quota classifier of OpenAI-compatible endpoints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/types.h"
#include "base/http.h"

namespace tavrine {

struct ProviderResponseLimits {
  std::int64_t responseBytes = 1048576;  // a body, an error body, one stream event
  std::int64_t streamBytes = 8388608;    // all raw bytes of one stream
  std::int64_t contentBytes = 524288;    // UTF-8 bytes of the response text
  std::int64_t toolCalls = 16;           // distinct tool calls in one response
  std::int64_t argumentBytes = 65536;    // UTF-8 bytes of one call's arguments

  bool operator==(const ProviderResponseLimits&) const = default;
};

inline constexpr ProviderResponseLimits DEFAULT_PROVIDER_RESPONSE_LIMITS{};

// Each field from `input` when it is a safe integer above 0, else the default.
std::int64_t positiveLimit(const Json& value, std::int64_t fallback);
ProviderResponseLimits responseLimits(const Json& input);
// The same from optional values (configuration read elsewhere).
ProviderResponseLimits responseLimits(std::optional<std::int64_t> responseBytes,
                                      std::optional<std::int64_t> streamBytes, std::optional<std::int64_t> contentBytes,
                                      std::optional<std::int64_t> toolCalls, std::optional<std::int64_t> argumentBytes);

// Two line feeds and the note appended to a text cut at the output limit.
extern const char* const TRUNCATION_MARKER;
extern const char* const TRUNCATED_TOOL_CALL_MESSAGE;

// Throws on a blank tool-call name, or with `emptyResponseMessage` when there
// is neither visible content nor a tool call; returns the result otherwise.
const ModelResult& validateModelResult(const ModelResult& result, const std::string& emptyResponseMessage);
const ModelResult& validateProviderResult(const ModelResult& result, const ProviderResponseLimits& limits);
void assertProviderValueSize(const Json& value, std::int64_t maxBytes);
ModelResult applyLengthTruncation(ModelResult result, bool truncated, const ProviderResponseLimits& limits);

// The longest prefix of at most `maxBytes` UTF-8 bytes that splits no
// character.
std::string trimToUtf8Bytes(std::string_view text, std::int64_t maxBytes);
// The first `units` UTF-16 code units (JavaScript's slice(0, units)).
std::string firstChars(std::string_view text, std::size_t units);

bool isProviderQuotaError(std::string_view text);

// Whether the text, compared without regard to ASCII case, contains any of
// the given lower-case words. A cheap test before a regular expression that
// cannot match without one of them.
bool containsAnyWord(std::string_view text, std::initializer_list<std::string_view> lowerWords);

// A copy of the result with the gateway log id (and, when given, the gateway
// id) set; the result unchanged without a log id.
ModelResult withGatewayLog(ModelResult result, const std::optional<std::string>& logId,
                           const std::optional<std::string>& gatewayId = std::nullopt);
std::optional<std::string> logIdFromResponse(const HttpResponse& response);

// Bounded body readers; the body is always cancelled at the end.
Task<std::string> readResponseTextCapped(HttpResponse& response, std::int64_t maxBytes);
// Throws Error when the text is not JSON.
Task<Json> readResponseJsonCapped(HttpResponse& response, std::int64_t maxBytes);

// Fixed error texts.
inline constexpr const char* STREAM_BYTE_LIMIT_MESSAGE = "model provider stream byte limit exceeded";
inline constexpr const char* RESPONSE_BYTE_LIMIT_MESSAGE = "model provider response byte limit exceeded";
inline constexpr const char* CONTENT_LIMIT_MESSAGE = "model response content limit exceeded";
inline constexpr const char* TOOL_CALL_LIMIT_MESSAGE = "model response tool-call limit exceeded";
std::string argumentsLimitMessage(const std::string& name);

}  // namespace tavrine
