// JSON on nlohmann-json, plus the few helpers every layer needs.
// Interfaces that only pass JSON around include <nlohmann/json_fwd.hpp>.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrine {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses `text`; nullopt when it is not JSON.
std::optional<Json> parseJson(std::string_view text);

// Whether the arrays and objects of the JSON text nest at most `maxDepth`
// deep (strings skipped). Text from outside is checked before it is parsed:
// walking a very deep document exhausts the stack, in wasm a trap.
bool jsonNestingWithin(std::string_view text, int maxDepth);

// A string member of an object, or nullopt when absent or not a string.
std::optional<std::string> jsonString(const Json& object, std::string_view key);
// A number member as int64 (integers only), or nullopt.
std::optional<std::int64_t> jsonInt(const Json& object, std::string_view key);
// A boolean member, or nullopt.
std::optional<bool> jsonBool(const Json& object, std::string_view key);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string toJsonText(const Json& value);
std::string toJsonText(const OrderedJson& value);
// Two-space indented JSON text, as the files the shell writes.
std::string toPrettyJsonText(const Json& value);

}  // namespace tavrine
