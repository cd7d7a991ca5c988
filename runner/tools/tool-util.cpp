#include "runner/tools/tool-util.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace tavrine::runner {

Json member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

std::string argText(const Json& args, std::string_view key) { return jsonString(args, key).value_or(""); }

namespace {

std::optional<double> numberFrom(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = trimText(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // strtod: the wasm C++ library has no floating-point from_chars.
  const std::string copy(text);
  char* end = nullptr;
  double out = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return out;
}

}  // namespace

std::int64_t argCount(const Json& args, std::string_view key, std::int64_t low, std::int64_t high,
                      std::int64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  auto number = numberFrom(*it);
  if (!number || !std::isfinite(*number)) return fallback;
  double whole = std::trunc(*number);
  return static_cast<std::int64_t>(std::clamp(whole, static_cast<double>(low), static_cast<double>(high)));
}

std::string firstChars(std::string_view text, std::size_t units) { return std::string(cutUtf16(text, units)); }

std::string cutForModel(std::string_view text, std::size_t units) {
  if (utf16Length(text) <= units) return std::string(text);
  std::string out(cutUtf16(text, units));
  out += TRUNCATION_MARKER;
  return out;
}

std::string runToken(std::string_view runId) {
  std::string out;
  for (char c : runId) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) continue;
    out += c;
    if (out.size() == 96) break;
  }
  return out;
}

std::string joinedErrorMessages(const Json& answer) {
  std::string out;
  const Json errors = member(answer, "errors");
  if (!errors.is_array()) return out;
  for (const auto& error : errors) {
    const Json message = member(error, "message");
    if (!message.is_string()) continue;
    if (!out.empty()) out += "; ";
    out += message.get<std::string>();
  }
  return out;
}

Task<CappedBody> readCapped(ByteStream& stream, std::size_t limit, AbortSignalPtr signal) {
  StreamCancelGuard guard(stream);
  CappedBody out;
  while (out.bytes.size() < limit) {
    if (signal) signal->throwIfAborted();
    auto chunk = co_await stream.read();
    if (!chunk) break;
    out.bytes.append(*chunk, 0, std::min(chunk->size(), limit - out.bytes.size()));
  }
  if (signal) signal->throwIfAborted();
  out.capped = out.bytes.size() >= limit;
  co_return out;
}

std::optional<Json> parseOutsideJson(std::string_view text) { return parseShallowJson(text, MAX_OUTSIDE_JSON_DEPTH); }

Task<Json> textResult(Task<std::string> text) { co_return Json(co_await std::move(text)); }

}  // namespace tavrine::runner
