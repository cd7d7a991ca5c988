/*
 * Sends chat completions to the remote /api/complete endpoint and reads the answer either as one
 * JSON object or as newline-separated JSON events of type "delta", "final" and "error". complete
 * walks the model candidates: the configured model, followed by the fallbacks when the model is
 * unset or a Workers AI model. It retries each candidate with doubling sleeps while failures are
 * transient. Stops and quota refusals propagate at once. Other transient or paid-plan failures
 * move on to the next candidate, and the last of them is rethrown when all candidates are used up.
 * If a streamed attempt already forwarded tokens, streamReset_ runs before the next attempt.
 */
#include "app/core/remote-provider.h"

#include <cstdio>
#include <cstring>
#include <regex>

#include "agent-core/completion-stream.h"
#include "base/text.h"
#include "base/timer.h"

namespace tavrine::app {

// Tried in this order after the configured model, when that model is unset or a Workers AI model.
const std::vector<std::string> MODEL_FALLBACKS = {"@cf/zai-org/glm-4.7-flash",
                                                  "@cf/meta/llama-3.3-70b-instruct-fp8-fast"};

namespace {

// Bounds of what one answer may bring; the runner's own limits are far lower.
constexpr std::size_t MAX_JSON_ANSWER_BYTES = 16 * 1024 * 1024;
// Limits the refusal body read by readErrorBody.
constexpr std::size_t MAX_ERROR_BODY_BYTES = 1024 * 1024;
// Limits the unfinished line held between chunks.
constexpr std::size_t MAX_STREAM_LINE_BYTES = 8 * 1024 * 1024;
// Limits all bytes read from one stream, counted across every chunk.
constexpr std::size_t MAX_STREAM_BYTES = 64 * 1024 * 1024;
// Length of a malformed line kept for the log and for the final error message.
constexpr std::size_t SKIPPED_LINE_KEPT_CHARS = 120;

// Case-insensitive and matched anywhere in the message, so "Request timeout" or "HTTP 429" counts
// as transient, as does any message containing "fetch".
const std::regex& transientPattern() {
  static const std::regex pattern(R"(capacity|temporar(?:y|ily)|rate.?limit|\b429\b|\b503\b|overloaded|timeout|fetch)",
                                  std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

// Wording that means the model needs a paid Workers plan. complete then moves to the next
// candidate instead of failing the call.
const std::regex& paidPlanPattern() {
  static const std::regex pattern(
      R"(\b5035\b|workers\s*paid|not available on the (?:workers\s*)?free|requires?\s+(?:a\s+)?(?:workers\s*)?paid)",
      std::regex::ECMAScript | std::regex::icase);
  return pattern;
}

// JavaScript truthiness of a JSON member.
bool truthy(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  const Json& v = *it;
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_number()) return v.get<double>() != 0;
  return true;
}

// A non-empty string member, else nullopt.
std::optional<std::string> text(const Json& object, const char* key) {
  // An empty string counts as absent, so the callers' value_or fallbacks apply.
  auto value = jsonString(object, key);
  if (value && value->empty()) return std::nullopt;
  return value;
}

ModelResult resultFromRecord(const Json& body) {
  ModelResult r;
  r.content = jsonString(body, "content");
  // Tool calls that are not objects are dropped.
  if (auto it = body.find("toolCalls"); it != body.end() && it->is_array())
    for (const auto& call : *it)
      if (call.is_object()) r.toolCalls.push_back(toolCallFromJson(call));
  r.aiGatewayLogId = jsonString(body, "aiGatewayLogId");
  r.aiGatewayId = jsonString(body, "aiGatewayId");
  return r;
}

// A truthy "quota" raises QuotaExhaustedError, keeping billing only when it is one of the two
// known kinds. Any other event raises CompletionError with its own transient flag.
[[noreturn]] void throwStreamError(const Json& event) {
  if (truthy(event, "quota")) {
    QuotaExhaustedError::Details details;
    auto billing = jsonString(event, "billing");
    if (billing && (*billing == "workers-ai" || *billing == "ai-gateway")) details.billing = billing;
    details.model = text(event, "model");
    throw QuotaExhaustedError(text(event, "error").value_or("Out of model allocation"), details);
  }
  throw CompletionError(text(event, "error").value_or("Model stream failed"), truthy(event, "transient"),
                        jsonString(event, "billing"), jsonString(event, "model"));
}

std::string joinUrl(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// An aborted signal's own reason is thrown in place of the caught error.
[[noreturn]] void throwStop(const AbortSignalPtr& signal, const std::exception_ptr& error) {
  if (signal && signal->aborted()) std::rethrow_exception(signal->reason());
  std::rethrow_exception(error);
}

// Also true for an abort error when the signal itself is not aborted.
bool isStop(const std::exception_ptr& error, const AbortSignalPtr& signal) {
  return (signal && signal->aborted()) || isAbortError(error);
}

// The body of a refusal as JSON; anything unreadable counts as empty.
Task<Json> readErrorBody(HttpResponse& response) {
  // An empty object is the answer for an unreadable, non-JSON or non-object body, and read errors
  // are swallowed.
  Json body = Json::object();
  try {
    std::string raw = co_await response.text(MAX_ERROR_BODY_BYTES);
    if (auto parsed = parseShallowJson(raw); parsed && parsed->is_object()) body = std::move(*parsed);
  } catch (...) {
  }
  co_return body;
}

// Consumes one stream line at a time. It keeps the last "final" event and counts malformed lines,
// remembering the latest one.
struct LineReader {
  const OnToken& onToken;
  std::optional<ModelResult> final;
  std::size_t skipped = 0;
  std::string lastSkipped;

  Task<void> take(std::string_view raw) {
    std::string_view line = trimText(raw);
    // Lines that are empty after trimming are ignored.
    if (line.empty()) co_return;
    // The line is made valid UTF-8 before parsing.
    auto event = parseShallowJson(toValidUtf8(line));
    if (!event) {
      ++skipped;
      // Each malformed line is logged to stderr as JSON, but only the latest is kept for the error
      // message.
      lastSkipped = std::string(cutUtf16(line, SKIPPED_LINE_KEPT_CHARS));
      Json log = {{"event", "completion_stream_line_skipped"},
                  {"message", "[tavrine] skipped malformed completion stream line"},
                  {"line", lastSkipped}};
      std::fprintf(stderr, "%s\n", toJsonText(log).c_str());
      co_return;
    }
    // Valid JSON that is not an object is ignored, as are events of any type other than the three
    // handled.
    if (!event->is_object()) co_return;
    auto type = jsonString(*event, "type");
    if (type == "delta") {
      auto piece = jsonString(*event, "text");
      if (piece && onToken) co_await onToken(*piece);
    } else if (type == "final") {
      // A later "final" replaces an earlier one.
      final = resultFromRecord(*event);
    } else if (type == "error") {
      throwStreamError(*event);
    }
  }
};

}  // namespace

bool isWorkersAIModel(std::string_view model) {
  // rfind from position 0 is a prefix test, so both "@cf/..." and "workers-ai/@cf/..." count.
  return model.rfind("@cf/", 0) == 0 || model.rfind("workers-ai/@cf/", 0) == 0;
}

// Any model that is not Workers AI is billed as "ai-gateway".
std::string billingKindOf(std::string_view model) { return isWorkersAIModel(model) ? "workers-ai" : "ai-gateway"; }

// Deduplicates by name, with an unset model keyed as "default", so a configured model equal to a
// fallback is tried once. An unset model gives [unset, glm-4.7-flash, llama-3.3]; "openai/gpt-x"
// gives only itself.
std::vector<std::optional<std::string>> modelCandidates(const std::optional<std::string>& model) {
  std::vector<std::optional<std::string>> out;
  std::vector<std::string> keys;
  auto add = [&](const std::optional<std::string>& candidate) {
    std::string key = candidate ? *candidate : "default";
    for (const auto& k : keys)
      if (k == key) return;
    keys.push_back(key);
    out.push_back(candidate);
  };
  add(model);
  if (!model || isWorkersAIModel(*model))
    for (const auto& fallback : MODEL_FALLBACKS) add(fallback);
  return out;
}

bool isTransientModelFailure(std::string_view message) {
  return std::regex_search(message.begin(), message.end(), transientPattern());
}

bool isPaidPlanRefusal(std::string_view message) {
  return std::regex_search(message.begin(), message.end(), paidPlanPattern());
}

Task<ModelResult> readRemoteCompletion(HttpResponse& response, const OnToken& onToken, const AbortSignalPtr& signal) {
  StreamCancelGuard guard(*response.body);
  // A JSON content type means a single answer, read whole. A truthy "error" member is raised as
  // the stream error would be.
  if (asciiLower(response.headers.get("content-type").value_or("")).find("application/json") != std::string::npos) {
    std::string raw = co_await readAll(*response.body, MAX_JSON_ANSWER_BYTES, "model response is too large");
    auto body = parseShallowJson(raw);
    if (!body || !body->is_object()) throw Error("Model response is not a JSON object");
    if (truthy(*body, "error")) throwStreamError(*body);
    co_return resultFromRecord(*body);
  }

  LineReader reader{onToken, std::nullopt, 0, {}};
  std::string buffer;
  std::size_t total = 0;
  for (;;) {
    // The signal is checked between chunks.
    if (signal) signal->throwIfAborted();
    auto chunk = co_await response.body->read();
    if (!chunk) break;
    total += chunk->size();
    if (total > MAX_STREAM_BYTES) throw BodyTooLargeError("model stream is too large");
    buffer += *chunk;
    std::size_t start = 0;
    for (;;) {
      // NOLINTNEXTLINE(bugprone-not-null-terminated-result): a byte search, not a C string
      const void* nl = std::memchr(buffer.data() + start, '\n', buffer.size() - start);
      if (!nl) break;
      std::size_t end = static_cast<const char*>(nl) - buffer.data();
      co_await reader.take(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    // Only the unfinished tail is kept. Its size is checked after removing complete lines, so a
    // long line split across chunks fails only once the tail itself exceeds the limit.
    buffer.erase(0, start);
    if (buffer.size() > MAX_STREAM_LINE_BYTES) throw BodyTooLargeError("model stream line is too large");
  }
  // The last line may lack a trailing newline.
  co_await reader.take(buffer);
  if (reader.final) co_return std::move(*reader.final);
  std::string message = "Model stream ended without a final response";
  // For example: "Model stream ended without a final response (skipped 2 malformed lines; last:
  // ...)".
  if (reader.skipped > 0)
    message += " (skipped " + std::to_string(reader.skipped) + " malformed line" + (reader.skipped == 1 ? "" : "s") +
               "; last: " + (reader.lastSkipped.empty() ? "n/a" : reader.lastSkipped) + ")";
  throw Error(message);
}

RemoteProvider::RemoteProvider(RemoteProviderConfig config) : config_(std::move(config)) {
  // Without an injected sleep, the delay between retries uses sleepFor.
  if (!config_.sleep)
    config_.sleep = [](std::int64_t ms, AbortSignalPtr signal) { return sleepFor(ms, std::move(signal)); };
}

std::string RemoteProvider::id() const { return "tavrine-remote:" + config_.model.value_or("default"); }

Task<ModelResult> RemoteProvider::complete(const std::vector<ChatMessage>& messages,
                                           const std::vector<ToolDefinition>& tools, CompleteOptions options) {
  // Streaming is chosen only when the caller passed onToken.
  const bool streaming = static_cast<bool>(options.onToken);
  std::size_t forwarded = 0;
  OnToken counted;
  if (streaming)
    counted = [&forwarded, &options](const std::string& piece) -> Task<void> {
      ++forwarded;
      co_await options.onToken(piece);
    };
  const AbortSignalPtr& signal = options.signal;

  std::exception_ptr remembered;
  for (const auto& candidate : modelCandidates(config_.model)) {
    for (int attempt = 0; attempt < MODEL_ATTEMPTS_PER_CANDIDATE; ++attempt) {
      if (signal) signal->throwIfAborted();
      // A retry after tokens were already shown lets the owner of streamReset_ discard them first.
      if (forwarded > 0) {
        forwarded = 0;
        if (streamReset_) streamReset_();
      }
      std::exception_ptr failure;
      bool transient = false;
      try {
        CompletionRequest body{
            messages,         tools,    candidate, config_.reasoning, config_.gatewayId, config_.gatewayProviderAliases,
            config_.metadata, streaming};
        HttpRequest request;
        request.method = "POST";
        request.url = joinUrl(config_.baseUrl, "/api/complete");
        request.headers.set("content-type", "application/json");
        if (!config_.password.empty()) request.headers.set("authorization", "Bearer " + config_.password);
        request.body = toJsonText(toJson(body));
        request.signal = signal;
        HttpResponse response = co_await config_.http->fetch(std::move(request));
        // A streamed success returns directly, and errors raised while reading reach the catch
        // below.
        if (response.ok() && streaming) co_return co_await readRemoteCompletion(response, counted, signal);
        if (response.ok()) {
          std::string raw = co_await response.text(MAX_JSON_ANSWER_BYTES);
          auto answer = parseShallowJson(raw);
          if (!answer || !answer->is_object()) throw Error("Model response is not a JSON object");
          ModelResult result = resultFromRecord(*answer);
          // The configured gateway id fills in when the answer names none.
          if (!result.aiGatewayId) result.aiGatewayId = config_.gatewayId;
          co_return result;
        }
        Json refusal = co_await readErrorBody(response);
        std::string message =
            text(refusal, "error").value_or("Model request failed (" + std::to_string(response.status) + ")");
        // A refusal is transient when it says so, when the status is 503, or when its text matches
        // the transient pattern.
        transient = truthy(refusal, "transient") || response.status == 503 || isTransientModelFailure(message);
        // A non-transient 402 is a quota refusal and leaves complete at once. Its model is the
        // refusal's, else the candidate.
        if (response.status == 402 && !transient)
          throw QuotaExhaustedError(
              text(refusal, "error").value_or("Out of model allocation"),
              {jsonString(refusal, "billing"), text(refusal, "model") ? text(refusal, "model") : candidate});
        // Held instead of thrown, so it goes through the same retry decision as a caught
        // exception.
        failure = std::make_exception_ptr(
            CompletionError(message, transient, jsonString(refusal, "billing"), jsonString(refusal, "model")));
      } catch (...) {
        // Stops and quota errors propagate at once. For the rest, transient means a
        // CompletionError marked transient or text matching the pattern.
        failure = std::current_exception();
        if (isStop(failure, signal)) throwStop(signal, failure);
        if (isQuotaExhaustedError(failure)) throw;
        bool marked = false;
        try {
          std::rethrow_exception(failure);
        } catch (const CompletionError& e) {
          marked = e.transient;
        } catch (...) {
        }
        transient = marked || isTransientModelFailure(errorText(failure));
      }
      const std::string message = errorText(failure);
      if (transient && attempt < MODEL_RETRY_ATTEMPTS) {
        // Waits MODEL_RETRY_BASE_MS shifted left by the attempt: the base, then twice it, then
        // four times, and so on.
        co_await config_.sleep(MODEL_RETRY_BASE_MS << attempt, signal);
        continue;
      }
      // A transient failure with no retries left, or a paid-plan refusal, moves on to the next
      // candidate and is kept for reporting.
      if (transient || isPaidPlanRefusal(message)) {
        remembered = failure;
        break;
      }
      // Any other failure ends the whole call.
      std::rethrow_exception(failure);
    }
  }
  if (remembered) std::rethrow_exception(remembered);
  // Reached only when the candidates' attempts ran out without recording a failure to rethrow.
  throw Error("Model request failed");
}

std::unique_ptr<RemoteProvider> remoteProvider(RemoteProviderConfig config) {
  return std::make_unique<RemoteProvider>(std::move(config));
}

}  // namespace tavrine::app
