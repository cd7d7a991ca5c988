// JSON on nlohmann-json, plus the few helpers every layer needs.
// Interfaces that only pass JSON around include base/json-fwd.h instead.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json-fwd.h"

namespace tavrine {

// How deep the arrays and objects of JSON from clients and models may nest
// (request bodies, tool-call arguments).
inline constexpr int MAX_JSON_BODY_DEPTH = 100;

// Parses `text`; nullopt when it is not JSON.
std::optional<Json> parseJson(std::string_view text);

// Whether the arrays and objects of the JSON text nest at most `maxDepth`
// deep (strings skipped). Text from outside is checked before it is parsed:
// walking a very deep document exhausts the stack, in wasm a trap.
bool jsonNestingWithin(std::string_view text, int maxDepth);

// Parses JSON text from outside: nesting deeper than `maxDepth` counts as
// not JSON (parsing or serialising such a value would recurse that deep).
// nullopt when the text is not JSON.
std::optional<Json> parseShallowJson(std::string_view text, int maxDepth = 256);

// A string member of an object, or nullopt when absent or not a string.
std::optional<std::string> jsonString(const Json& object, std::string_view key);
// A number member as int64 (integers only), or nullopt.
std::optional<std::int64_t> jsonInt(const Json& object, std::string_view key);
// A boolean member, or nullopt.
std::optional<bool> jsonBool(const Json& object, std::string_view key);

// Compact JSON text; invalid UTF-8 in strings is replaced, never thrown on.
std::string toJsonText(const Json& value);
std::string toJsonText(const OrderedJson& value);
// Appends `text` as a JSON string value (quoted, escaped) exactly as
// toJsonText writes it, without building a Json; for long text on hot paths.
void appendJsonString(std::string& out, std::string_view text);
// The length of what appendJsonString appends for `text`.
std::size_t jsonStringSize(std::string_view text);
// Two-space indented JSON text, as the files the shell writes.
std::string toPrettyJsonText(const Json& value);

}  // namespace tavrine
