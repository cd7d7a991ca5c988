// Reading a request: its body within a cap, the body as a JSON object, and
// numbers given as text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "runner/platform/platform.h"
#include "runner/router.h"

namespace tavrine::runner {

inline constexpr std::size_t MAX_SMALL_JSON_BYTES = 65536;
inline constexpr std::size_t MAX_AGENT_JSON_BYTES = 2097152;
inline constexpr std::size_t MAX_WORKSPACE_MANIFEST_JSON_BYTES = 4194304;

// The whole body, refused with BodyTooLargeError past `maxBytes` (a declared
// content-length over the cap is refused before reading).
Task<std::string> readRequestBytes(Request& request, std::size_t maxBytes);

struct JsonBody {
  Json value = Json::object();
  std::optional<Response> refusal;
  explicit operator bool() const { return !refusal; }
};

// The body as a JSON object ({} when empty), or a ready refusal.
Task<JsonBody> jsonBody(RouteContext& context, std::size_t maxBytes);
Task<JsonBody> jsonBody(Request& request, std::size_t maxBytes);

// The query parameter's numeric value, or the fallback when absent, empty or
// not a finite number.
double finiteOr(const std::optional<std::string>& value, double fallback);

}  // namespace tavrine::runner
