#include "base/json.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace tavrine {

std::optional<Json> parseJson(std::string_view text) {
  auto j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> parseShallowJson(std::string_view text, int maxDepth) {
  if (!jsonNestingWithin(text, maxDepth)) return std::nullopt;
  return parseJson(text);
}

bool jsonNestingWithin(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
      continue;
    }
    if (c == '"')
      inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;  // a stray closer is invalid JSON; it buys no depth
    }
  }
  return true;
}

std::optional<std::string> jsonString(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> jsonInt(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) return i;
  }
  return std::nullopt;
}

std::optional<bool> jsonBool(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string toJsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string toJsonText(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

namespace {
// The escape of a byte that JSON strings cannot hold as it is, or nullptr.
// Control characters without a short form become \u00XX.
const char* shortEscape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
  }
}
bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether any of the eight bytes of `text` from `at` needs an escape. Each
// test is exact as a whole: a borrow that crosses into the next byte comes
// only from a byte that matched.
bool wordNeedsEscape(std::string_view text, std::size_t at) {
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, text.data() + at, 8);
  auto anyZero = [](std::uint64_t w) { return (w - ONES) & ~w & HIGH; };
  const std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGH;
  return (control | anyZero(word ^ ('"' * ONES)) | anyZero(word ^ ('\\' * ONES))) != 0;
}
}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  // Invalid UTF-8 is rare; the serializer's replacement rules apply to it.
  if (!isValidUtf8(text)) {
    out += toJsonText(Json(std::string(text)));
    return;
  }
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && !wordNeedsEscape(text, i)) {
      i += 8;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i++]);
    if (!needsEscape(c)) continue;
    out.append(text.substr(run, i - 1 - run));
    if (const char* e = shortEscape(c)) {
      out += e;
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
    run = i;
  }
  out.append(text.substr(run));
  out += '"';
}

std::size_t jsonStringSize(std::string_view text) {
  if (!isValidUtf8(text)) return toJsonText(Json(std::string(text))).size();
  std::size_t size = text.size() + 2;
  for (std::size_t i = 0; i < text.size();) {
    if (i + 8 <= text.size() && !wordNeedsEscape(text, i)) {
      i += 8;
      continue;
    }
    auto c = static_cast<unsigned char>(text[i++]);
    if (needsEscape(c)) size += shortEscape(c) ? 1 : 5;
  }
  return size;
}

std::string toPrettyJsonText(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

}  // namespace tavrine
