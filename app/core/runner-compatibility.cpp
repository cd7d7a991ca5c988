/*
 * Checks a runner deployment over HTTP in a fixed order: authenticate at /api/auth, fetch and
 * verify /api/config, then, for the readiness check, read /api/readiness. Every read goes through
 * fetchReadWithRetry. That loop bounds each attempt with its own timeout signal. It retries
 * throttling answers, gateway answers and network failures after a delay taken from the answer's
 * header or chosen at random. Answers are read as size-capped, depth-limited JSON, and anything
 * unreadable becomes an empty object, so the later checks fail with their own messages rather than
 * with parse errors.
 */
#include "app/core/runner-compatibility.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "app/core/desktop-http.h"
#include "base/abort.h"
#include "base/random.h"
#include "base/text.h"
#include "base/timer.h"
#include "contracts/compat.h"

namespace tavrine::app {
namespace {

// Counts the first try too, so at most three retries follow it.
constexpr int MAX_READ_ATTEMPTS = 4;
constexpr std::int64_t MAX_RETRY_AFTER_MS = 30000;
// Byte cap handed to every answer read in readJson.
constexpr std::size_t MAX_ANSWER_BYTES = 1024 * 1024;

// Throttling (429) and gateway errors (502, 503, 504) are the only statuses retried; every other
// status goes back to the caller at once.
bool isRetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// A decimal number written alone (white space around it allowed).
std::optional<double> numberIn(std::string_view text) {
  text = trimText(text);
  double value = 0;
  // from_chars must consume the whole trimmed text, so "2.5s" gives nullopt because of the
  // trailing 's'; infinities and NaN are rejected by isfinite.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::int64_t> retryAfterMs(std::string_view value) {
  auto seconds = numberIn(value);
  if (!seconds) return std::nullopt;
  // Examples: "1.5" gives 1500 ms, "120" is clamped to 30000, and "-3" is clamped to 0.
  return static_cast<std::int64_t>(std::clamp(*seconds * 1000.0, 0.0, static_cast<double>(MAX_RETRY_AFTER_MS)));
}

Task<void> defaultSleep(std::int64_t ms) { co_await sleepFor(ms); }

std::string joinUrl(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

HttpRequest runnerRead(const RunnerDeployment& deployment, std::string_view path) {
  HttpRequest request;
  request.url = joinUrl(deployment.url, path);
  // An empty password sends no authorization header, which is what an open runner expects.
  if (!deployment.password.empty()) request.headers.set("authorization", "Bearer " + deployment.password);
  return request;
}

// The answer's JSON text parsed; anything unreadable counts as empty.
template <typename J>
Task<J> readJson(HttpResponse& response) {
  std::string text;
  try {
    text = co_await response.text(MAX_ANSWER_BYTES);
  } catch (const std::exception&) {
    co_return J::object();
  }
  // Text nested deeper than 64 levels is refused before parsing; parsing with exceptions off marks
  // bad text as discarded rather than throwing.
  if (!jsonNestingWithin(text, 64)) co_return J::object();
  J value = J::parse(text, nullptr, false);
  co_return value.is_discarded() ? J::object() : value;
}

std::string bodyError(const Json& body) {
  // Gives an empty string when the body is not an object or has no usable "error".
  auto error = body.is_object() ? jsonString(body, "error") : std::nullopt;
  return error ? *error : std::string();
}

// The compatibility rules plus, when asked, the same-release rule.
Json checkConfiguration(const Json& config, const RunnerCheckOptions& options) {
  CompatibilityVerdict verdict = checkDesktopWorkerCompatibility(config);
  if (!verdict.compatible) {
    // Any action other than "update-desktop" gets the redeploy remedy; the error keeps the
    // verdict's action so the UI can offer it.
    const char* remedy = verdict.action == "update-desktop"
                             ? "Update Tavrine for Mac before running again."
                             : "Deploy the latest Tavrine Worker from this app before running again.";
    throw RunnerCompatibilityError(verdict.reason + " " + remedy, verdict.action);
  }
  if (options.requireCurrent) {
    const std::string release = jsonString(config, "releaseVersion").value_or("");
    const std::int64_t schema = jsonInt(config, "apiSchemaVersion").value_or(0);
    // Both the release and the schema must equal this build's own; missing fields show up in the
    // message as an empty release and schema 0.
    if (release != TAVRINE_RELEASE_VERSION || schema != TAVRINE_API_SCHEMA_VERSION) {
      throw RunnerCompatibilityError("The deployment is still serving Tavrine " + release + " (API schema " +
                                     std::to_string(schema) + "). Wait for the newly deployed Worker and retry.");
    }
  }
  return config;
}

std::string notReadyMessage(const OrderedJson& body) {
  std::string message;
  if (auto error = body.find("error"); error != body.end() && error->is_string()) message = error->get<std::string>();
  if (message.empty()) message = "The Tavrine Worker is not ready.";
  std::vector<std::string> failed;
  if (auto checks = body.find("checks"); checks != body.end() && checks->is_object()) {
    // Any check whose value is not exactly true counts as failed; for example {"kv": true, "ai":
    // "missing"} adds " Missing or unavailable: ai." in the order the runner listed them.
    for (const auto& [name, value] : checks->items()) {
      if (value != true) failed.push_back(name);
    }
  }
  if (!failed.empty()) {
    message += " Missing or unavailable: ";
    for (std::size_t i = 0; i < failed.size(); ++i) message += (i ? ", " : "") + failed[i];
    message += ".";
  }
  return message;
}

}  // namespace

RunnerCompatibilityError::RunnerCompatibilityError(const std::string& message, std::string action)
    : Error(message), action(std::move(action)) {}

std::int64_t retryDelayMs(const HttpHeaders* headers, int attempt) {
  if (headers) {
    if (auto value = headers->get("retry-after")) {
      if (auto ms = retryAfterMs(*value)) return *ms;
    }
  }
  // Full jitter with a doubling ceiling: attempt 0 waits below 250 ms, 1 below 500, 2 below 1000,
  // 3 below 2000; the shift stops at 4, so the ceiling never passes 4000.
  const std::uint32_t ceiling = std::min<std::uint32_t>(250u << std::min(attempt, 4), 4000u);
  std::uint32_t random = 0;
  randomBytes(&random, sizeof random);
  // The ceiling is at least 250, so the modulo is never by zero and the wait falls in 0..ceiling-1
  // ms.
  return random % ceiling;
}

Task<HttpResponse> fetchReadWithRetry(HttpClient& client, const HttpRequest& request,
                                      const std::function<Task<void>(std::int64_t)>& sleep,
                                      std::int64_t attemptTimeoutMs) {
  for (int attempt = 0;; ++attempt) {
    // With four attempts, attempt 3 is the last one; its answer comes back whatever its status.
    const bool last = attempt + 1 == MAX_READ_ATTEMPTS;
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    HttpRequest attemptRequest = request;
    if (attemptTimeoutMs > 0) {
      // Each attempt gets its own timeout joined to the caller's signal, so a runner that hangs
      // fails only that attempt and is retried.
      attemptRequest.signal = AbortSignal::any({request.signal, AbortSignal::timeout(attemptTimeoutMs)});
    }
    try {
      response.emplace(co_await client.fetch(std::move(attemptRequest)));
    } catch (const BlockedRequestError& blocked) {
      // Outside the client's scope: no retry can change that.
      throw RunnerCompatibilityError(std::string("Could not reach the Tavrine Worker: ") + blocked.what());
    } catch (...) {
      // Only the caller's own abort escapes unchanged; a per-attempt timeout lands here as a
      // retryable failure.
      if (request.signal && request.signal->aborted()) throw;
      failure = std::current_exception();
    }
    std::int64_t delay = 0;
    if (response) {
      if (last || !isRetryableStatus(response->status)) co_return std::move(*response);
      delay = retryDelayMs(&response->headers, attempt);
      // The unread body of an answer about to be retried is cancelled before the wait.
      response->body->cancel();
    } else {
      if (last) {
        // On the last attempt a network failure becomes a RunnerCompatibilityError carrying its
        // text, or a generic reason when the error has none.
        std::string reason = errorText(failure, "");
        if (reason.empty()) reason = "network request failed";
        throw RunnerCompatibilityError("Could not reach the Tavrine Worker: " + reason + ".");
      }
      delay = retryDelayMs(nullptr, attempt);
    }
    // Uses the caller's sleep when one is given, otherwise a plain timer wait that no signal can
    // cut short.
    co_await (sleep ? sleep(delay) : defaultSleep(delay));
  }
}

Task<Json> authenticateAndCheckRunner(const RunnerDeployment& deployment, RunnerCheckOptions options) {
  if (trimText(deployment.url).empty()) throw RunnerCompatibilityError("Cloud deployment is not configured.");
  // A configuration verified earlier is checked against the rules again without any request,
  // unless forceRefresh asks for a fresh read.
  if (deployment.compatibility && !options.forceRefresh)
    co_return checkConfiguration(*deployment.compatibility, options);
  HttpClient& client = options.fetchImpl ? *options.fetchImpl : desktopHttpClient();

  HttpResponse auth =
      co_await fetchReadWithRetry(client, runnerRead(deployment, "/api/auth"), options.sleep, options.attemptTimeoutMs);
  if (!auth.ok()) {
    auth.body->cancel();
    throw RunnerCompatibilityError("Could not authenticate with the Tavrine Worker (" + std::to_string(auth.status) +
                                   ").");
  }
  Json probe = co_await readJson<Json>(auth);
  // The runner counts as open only when /api/auth answers an object whose "required" is exactly
  // false; anything else needs a saved password.
  const bool open = probe.is_object() && probe.contains("required") && probe["required"] == false;
  if (!open && deployment.password.empty()) {
    throw RunnerCompatibilityError("The Tavrine Worker requires a password. Reconnect this deployment before running.");
  }

  HttpResponse answer = co_await fetchReadWithRetry(client, runnerRead(deployment, "/api/config"), options.sleep,
                                                    options.attemptTimeoutMs);
  Json config = co_await readJson<Json>(answer);
  // The body is read before the status checks so that a failing answer can still supply its
  // "error" text; 401 gets its own message.
  if (answer.status == 401) {
    throw RunnerCompatibilityError(
        "The saved Tavrine Worker password was rejected. Reconnect this deployment before running.");
  }
  if (!answer.ok()) {
    std::string error = bodyError(config);
    throw RunnerCompatibilityError(
        !error.empty() ? error : "Compatibility check failed (" + std::to_string(answer.status) + ").");
  }
  co_return checkConfiguration(config, options);
}

Task<RunnerReadiness> checkRunnerReadiness(const RunnerDeployment& deployment, RunnerCheckOptions options) {
  Json config = co_await authenticateAndCheckRunner(deployment, options);
  HttpClient& client = options.fetchImpl ? *options.fetchImpl : desktopHttpClient();
  HttpResponse answer = co_await fetchReadWithRetry(client, runnerRead(deployment, "/api/readiness"), options.sleep,
                                                    options.attemptTimeoutMs);
  OrderedJson body = co_await readJson<OrderedJson>(answer);
  const bool ready = body.is_object() && body.contains("ready") && body["ready"] == true;
  if (!answer.ok() || !ready) throw RunnerCompatibilityError(notReadyMessage(body));
  // Parsed again into plain Json so that the report can pass the same compatibility rules. Its
  // buildIdentity must match the one from /api/config; both being absent counts as a match.
  Json readiness = Json::parse(body.dump());
  checkConfiguration(readiness, options);
  if (readiness.value("buildIdentity", Json()) != config.value("buildIdentity", Json())) {
    throw RunnerCompatibilityError("The Worker readiness response does not match its compatibility configuration.");
  }
  co_return RunnerReadiness{std::move(config), std::move(readiness)};
}

bool runnerSupportsProviderStreaming(const Json& config) {
  if (!config.is_object()) return false;
  auto limit = config.find("providerStreamLimitBytes");
  if (limit == config.end()) return false;
  std::optional<double> bytes;
  if (limit->is_number()) bytes = limit->get<double>();
  // The limit may be a number or a numeric string: "8388608" passes, while "8 MiB" yields nullopt
  // and fails.
  if (limit->is_string()) bytes = numberIn(limit->get_ref<const std::string&>());
  return bytes && *bytes >= static_cast<double>(REQUIRED_PROVIDER_STREAM_LIMIT_BYTES);
}

}  // namespace tavrine::app
