// Pure functions over chats and transcripts: message normalising, capping
// and trimming, titles, folder names, grouping, relative times and token
// estimates. Records are JSON values in their stored shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json-fwd.h"

namespace tavrine::app {

inline constexpr int MAX_CHATS = 50;
inline constexpr std::size_t MAX_CHATS_SERIALIZED_CHARS = 2'000'000;
inline constexpr std::int64_t MAX_CHAT_MESSAGES = 200;
inline constexpr std::size_t MAX_MESSAGE_CHARS = 80'000;
inline constexpr std::size_t MAX_CHAT_SERIALIZED_CHARS = 400'000;

// A random version-4 UUID.
std::string randomId();

// {id, name, arguments} of a tool call, or null when it has no name.
Json normalizeToolCall(const Json& call);
// The message with only its known fields, or null when its role is unknown.
Json normalizeMessage(const Json& message);
// The valid messages, normalised; a non-array gives an empty array.
Json normalizeMessages(const Json& list);
// The chat's messages, normalised.
Json chatMessages(const Json& chat);

// The newest complete protocol groups that fit `max` messages and the
// per-chat serialised size, after an always-kept leading system message;
// over-long message bodies are cut.
Json capMessages(const Json& messages, std::int64_t max = MAX_CHAT_MESSAGES);
// Whether capMessages(messages, max) gives the messages back unchanged:
// they are normalised, every protocol group is complete and they fit both
// limits. Checks without copying or serialising them.
bool isCapped(const Json& messages, std::int64_t max = MAX_CHAT_MESSAGES);
// How many leading messages capMessages(messages, max) gives back as they
// are and nothing else: all of them when isCapped, or those before a last
// tool-call message whose calls are not all answered yet (a run between its
// tool calls), as capping drops that group and keeps the rest. nullopt when
// capping changes anything more.
std::optional<std::size_t> cappedLength(const Json& messages, std::int64_t max = MAX_CHAT_MESSAGES);
// The whole part of a JSON `max` argument: non-numbers count as 0.
std::int64_t messageLimit(const Json& max);

bool hasAgentContext(const Json& messages);
Json appendUserMessage(const Json& messages, std::string_view prompt);
// The messages before the first assistant tool-call message whose calls are
// not all answered right after it.
Json trimIncompleteToolTail(const Json& messages);
std::string lastUserPrompt(const Json& messages);

std::string chatTitleFromPrompt(std::string_view prompt);
bool isBlankChat(const Json& chat);
std::string folderNameFromPath(std::string_view path);
// {ungrouped: [chat...], groups: [{root, rootId, folderName, chats, updatedAt}...]}
Json groupChatsByFolder(const Json& chats, const Json& projects);
std::string deriveFolderName(std::string_view prompt);
std::string relativeTime(double ms, std::int64_t nowMs);
std::int64_t estimateTokenCount(std::string_view text);

// JavaScript's String(value) for JSON values: the text a non-text field is
// converted to.
std::string jsString(const Json& value);
// JavaScript truthiness of a JSON value.
bool truthy(const Json& value);
// The number of UTF-16 code units of the value's JSON text.
std::size_t serializedChars(const Json& value);

}  // namespace tavrine::app
