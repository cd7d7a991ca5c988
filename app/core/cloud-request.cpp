/*
 * Implements the request path of CloudClient: request builds a call against the deployment URL
 * with the bearer password, fetch sends it through a bounded retry loop, and json adds the body,
 * the idempotency key and the mapping of refusals to errors. In each attempt, fetch either returns
 * the answer or records the transport failure. It then waits for the time cloudRetryDelayMs gives
 * before the next attempt. readJsonObject caps how much of the body is read and turns any
 * unreadable answer into an empty object, so json always hands back an object.
 */
#include "app/core/cloud-request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include "app/core/run-utils.h"
#include "base/random.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine::app {
namespace {

// Upper bound for a wait the server asks for: a larger retry-after, whether in seconds or as a
// date, is cut down to 30 s.
constexpr std::int64_t MAX_RETRY_AFTER_MS = 30000;
// Read limit handed to response.text; any read that throws makes readJsonObject answer an empty
// object.
constexpr std::size_t MAX_ANSWER_BYTES = 32 * 1024 * 1024;

bool isRetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// The whole trimmed text must parse as a finite number: "2.5" gives 2.5, while "2s", "" or "inf"
// give nullopt, and the caller then tries the date form. "-5" parses, and clampWait turns it into
// 0.
std::optional<double> secondsIn(std::string_view text) {
  text = trimText(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as milliseconds since the
// epoch.
std::optional<std::int64_t> httpDateMs(const std::string& text) {
  std::tm tm{};
  // Only this exact format is accepted, and strptime must consume the whole string, so trailing
  // text rejects it.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, so the result does not depend on the local time zone.
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(t) * 1000;
}

// A date already in the past gives a negative wait and becomes 0; 45000 becomes 30000.
std::int64_t clampWait(double ms) {
  return static_cast<std::int64_t>(std::clamp(ms, 0.0, static_cast<double>(MAX_RETRY_AFTER_MS)));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

CloudRequestError cloudStatusError(int status, const std::string& detail, const HttpHeaders* headers) {
  std::optional<std::string> retryAfter = headers ? headers->get("retry-after") : std::nullopt;
  auto make = [&](const char* kind, std::string fallback) {
    return CloudRequestError(kind, detail.empty() ? fallback : detail, status, retryAfter);
  };
  // Matching ignores case, and the budget check runs first because a 403 would otherwise be caught
  // as "auth"; a 403 reading "Budget exhausted" is "budget".
  const std::string d = lower(detail);
  if (status == 403 && (d.find("budget") != std::string::npos || d.find("exhausted") != std::string::npos))
    return make("budget", "Tavrine usage budget exhausted");
  if (status == 401 || status == 403) return make("auth", "Cloud authentication failed");
  if (status == 429) return make("rate_limit", "Tavrine request limit reached");
  if (status >= 500) return make("server", "Tavrine server error (" + std::to_string(status) + ")");
  return make("request", "Cloud workspace request failed (" + std::to_string(status) + ")");
}

std::int64_t cloudRetryDelayMs(const HttpHeaders* headers, int attempt, std::int64_t nowMs) {
  if (headers) {
    if (auto value = headers->get("retry-after")) {
      if (auto seconds = secondsIn(*value)) return clampWait(*seconds * 1000.0);
      if (auto at = httpDateMs(std::string(trimText(*value)))) return clampWait(static_cast<double>(*at - nowMs));
    }
  }
  // The shift is capped at 4, so large attempts cannot overflow. Attempt 0 gives 250, 1 gives 500,
  // 2 gives 1000, 3 gives 2000 and 4 or more gives 4000; the wait is 0 to ceiling-1 ms.
  const std::uint32_t ceiling = std::min<std::uint32_t>(250u << std::min(attempt, 4), 4000u);
  std::uint32_t random = 0;
  randomBytes(&random, sizeof random);
  return random % ceiling;
}

std::string encodeWorkspacePath(const std::string& path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // For the last segment slash is npos, so the count wraps to a huge value, which substr clamps
    // to the rest. "a b/c" becomes "a%20b/c", and an empty segment from "//" stays empty.
    out += encodeUriComponent(std::string_view(path).substr(start, slash - start));
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

HttpRequest CloudClient::request(const std::string& method, const std::string& path) const {
  HttpRequest r;
  r.method = method;
  std::string base = deployment.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  r.url = base + path;
  if (!deployment.password.empty()) r.headers.set("authorization", "Bearer " + deployment.password);
  return r;
}

Task<HttpResponse> CloudClient::fetch(HttpRequest request, bool retryable) const {
  const bool canRetry = retryable || request.method == "GET" || request.method == "HEAD" ||
                        request.method == "DELETE" || request.headers.has("idempotency-key");
  std::exception_ptr failure;
  for (int attempt = 0; attempt < CLOUD_MAX_REQUEST_ATTEMPTS; ++attempt) {
    if (signal && signal->aborted()) throw stoppedError();
    const bool last = attempt + 1 == CLOUD_MAX_REQUEST_ATTEMPTS;
    // The request is copied for each attempt because the copy is moved into http->fetch. Each copy
    // gets a fresh signal that joins the run's stop with a per-attempt time-out.
    HttpRequest attemptRequest = request;
    attemptRequest.signal =
        attemptTimeoutMs > 0 ? AbortSignal::any({signal, AbortSignal::timeout(attemptTimeoutMs)}) : signal;
    std::optional<HttpResponse> response;
    try {
      response.emplace(co_await http->fetch(std::move(attemptRequest)));
    } catch (...) {
      // A stop of the run during the call counts as stopped. A per-attempt time-out does not fire
      // `signal`, so it is kept as a failure and may be retried.
      if (signal && signal->aborted()) throw stoppedError();
      failure = std::current_exception();
    }
    std::int64_t delay = 0;
    if (response) {
      // A 429 that carries retry-after is retried even when canRetry is false.
      const bool retryAnswer = isRetryableStatus(response->status) &&
                               (canRetry || (response->status == 429 && response->headers.has("retry-after")));
      // On the last attempt any answer, even a 503, goes back to the caller instead of an error.
      if (last || !retryAnswer) co_return std::move(*response);
      delay = cloudRetryDelayMs(&response->headers, attempt, nowMs());
      // The dropped answer's body is cancelled before the wait.
      response->body->cancel();
    } else {
      // A transport failure of a request that may not be repeated ends the loop at once, giving
      // the "offline" error below.
      if (!canRetry || last) break;
      delay = cloudRetryDelayMs(nullptr, attempt, nowMs());
    }
    if (sleep)
      co_await sleep(delay, signal);
    else
      co_await app::sleep(delay, signal);
  }
  // failure holds the last transport exception, or none when the loop ran out on answers only.
  std::string reason = errorText(failure, "");
  if (reason.empty()) reason = "network request failed";
  throw CloudRequestError("offline", "Tavrine is offline or unreachable: " + reason);
}

Task<Json> readJsonObject(HttpResponse& response) {
  std::string text;
  try {
    text = co_await response.text(MAX_ANSWER_BYTES);
  } catch (const std::exception&) {
    co_return Json::object();
  }
  auto parsed = parseShallowJson(text);
  co_return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

Task<Json> CloudClient::json(const std::string& method, const std::string& path, const std::optional<Json>& body,
                             const std::optional<std::string>& key, bool retryable) const {
  HttpRequest r = request(method, path);
  if (body) {
    r.headers.set("content-type", "application/json");
    r.body = toJsonText(*body);
  }
  if (key) r.headers.set("idempotency-key", *key);
  HttpResponse response = co_await fetch(std::move(r), retryable);
  // The body is read before the status check, so a refusal can take its text from the answer's
  // "error" field.
  Json answer = co_await readJsonObject(response);
  if (!response.ok())
    throw cloudStatusError(response.status, jsonString(answer, "error").value_or(""), &response.headers);
  co_return answer;
}

}  // namespace tavrine::app
