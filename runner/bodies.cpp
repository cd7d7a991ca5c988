#include "runner/bodies.h"

#include <cmath>
#include <cstdlib>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"
#include "runner/error-envelope.h"

namespace tavrine::runner {

namespace {
// JavaScript's Number(text) for a header value: trimmed decimal, "" is 0.
std::optional<double> headerNumber(std::string_view raw) {
  auto t = std::string(trimAscii(raw));
  if (t.empty()) return 0.0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

std::string tooLargeMessage(std::size_t maxBytes) {
  return "request body too large (max " + std::to_string(maxBytes) + " bytes)";
}
}  // namespace

Task<std::string> readRequestBytes(Request& request, std::size_t maxBytes) {
  if (auto declared = request.headers.get("content-length")) {
    auto n = headerNumber(*declared);
    if (n && std::isfinite(*n) && *n > static_cast<double>(maxBytes)) {
      request.body->cancel();
      throw BodyTooLargeError(tooLargeMessage(maxBytes));
    }
  }
  std::string out;
  while (auto chunk = co_await request.body->read()) {
    if (out.size() + chunk->size() > maxBytes) {
      request.body->cancel();
      throw BodyTooLargeError(tooLargeMessage(maxBytes));
    }
    out += *chunk;
  }
  co_return out;
}

Task<JsonBody> jsonBody(Request& request, std::size_t maxBytes) {
  JsonBody out;
  std::string bytes;
  std::exception_ptr failure;
  try {
    bytes = co_await readRequestBytes(request, maxBytes);
  } catch (const BodyTooLargeError& e) {
    out.refusal = jsonError(413, e.what());
    co_return out;
  }
  if (bytes.empty()) co_return out;
  if (!jsonNestingWithin(bytes, MAX_JSON_BODY_DEPTH)) {
    out.refusal =
        Response::json(400, {{"error", "invalid JSON body"},
                             {"detail", "nesting deeper than " + std::to_string(MAX_JSON_BODY_DEPTH) + " levels"}});
    co_return out;
  }
  try {
    out.value = Json::parse(toValidUtf8(bytes));
  } catch (const std::exception& e) {
    out.refusal = Response::json(400, {{"error", "invalid JSON body"}, {"detail", e.what()}});
    co_return out;
  }
  if (!out.value.is_object()) out.refusal = jsonError(400, "JSON body must be an object");
  co_return out;
}

Task<JsonBody> jsonBody(RouteContext& context, std::size_t maxBytes) { return jsonBody(context.request, maxBytes); }

double finiteOr(const std::optional<std::string>& value, double fallback) {
  if (!value || trimAscii(*value).empty()) return fallback;
  auto n = headerNumber(*value);
  return n && std::isfinite(*n) ? *n : fallback;
}

}  // namespace tavrine::runner
