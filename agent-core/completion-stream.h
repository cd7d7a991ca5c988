// The completion endpoint's wire format between the desktop and the runner:
// the request body, the line-delimited JSON answer ("delta", "final",
// "error"), the non-streamed answer and the refusals. Both the writer (the
// runner's route) and the reader (the desktop's client) live here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/types.h"
#include "base/http.h"

namespace tavrine {

inline constexpr std::int64_t MAX_COMPLETION_REQUEST_BYTES = 2097152;
inline constexpr std::int64_t COMPLETION_STREAM_TIMEOUT_MS = 600000;
inline constexpr std::int64_t COMPLETION_TIMEOUT_MS = 180000;
inline constexpr const char* COMPLETION_STREAM_CONTENT_TYPE = "application/x-ndjson; charset=utf-8";

struct CompletionRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;  // name, description, parameters, mutates
  std::optional<std::string> model;
  std::optional<std::string> reasoning;  // "low", "medium", "high"
  std::optional<std::string> gatewayId;
  Json gatewayProviderAliases;  // record or null
  OrderedJson metadata;         // record {runtime, mode, session} or null
  bool stream = false;
};

Json toJson(const CompletionRequest& request);

// A parsed request, or the refusal to send back (status and message).
struct CompletionRequestParse {
  std::optional<CompletionRequest> request;
  int status = 0;
  std::string error;
};
CompletionRequestParse parseCompletionRequest(std::string_view body);

// Writer: each returns one JSON object followed by one line feed.
std::string encodeCompletionDelta(const std::string& text);
std::string encodeCompletionFinal(const ModelResult& result, const std::string& model);
struct CompletionFailure {
  std::string error;
  bool quota = false;
  bool transient = false;
  std::optional<std::string> billing;
  std::string model;
};
std::string encodeCompletionError(const CompletionFailure& failure);
// Classifies a failed model call: quota errors by type (with their billing),
// transient ones by text; `billing` is the model's source otherwise.
CompletionFailure completionFailureFrom(const std::exception_ptr& error, const std::string& model,
                                        const std::optional<std::string>& billing);
// The non-streamed answer, and the refusal (503 transient, 402 quota, 502
// otherwise) for a failure.
Json completionResultJson(const ModelResult& result, const std::string& model);
struct CompletionRefusal {
  int status = 502;
  Json body;
};
CompletionRefusal completionRefusal(const CompletionFailure& failure);

// A failure the runner reported; `transient` tells whether retrying may help.
class CompletionError : public Error {
 public:
  CompletionError(const std::string& message, bool transient, std::optional<std::string> billing,
                  std::optional<std::string> model)
      : Error(message), transient(transient), billing(std::move(billing)), model(std::move(model)) {}
  bool transient;
  std::optional<std::string> billing;
  std::optional<std::string> model;
};

struct CompletionOutcome {
  ModelResult result;
  std::optional<std::string> model;
};

struct CompletionStreamLimits {
  std::int64_t lineBytes = 4 * 1024 * 1024;
  std::int64_t streamBytes = 64 * 1024 * 1024;
};

// Reader: awaits `onToken` with every delta, returns the final result, throws
// QuotaExhaustedError or CompletionError for an "error" object, and Error when
// the stream ends without either or breaks a limit.
Task<CompletionOutcome> readCompletionStream(ByteStream& stream, OnToken onToken, CompletionStreamLimits limits = {});
// Reads a non-streamed answer body (already bounded by the caller).
CompletionOutcome parseCompletionResult(const Json& body);
// Turns a refusal body with its status into the matching exception.
[[noreturn]] void throwCompletionRefusal(int status, const Json& body);

}  // namespace tavrine
