/*
 * Normalizes chat transcripts into one fixed message shape and caps them by message count and JSON
 * size, keeping tool-call groups whole, and derives titles, folder names, folder groupings,
 * relative times and token estimates from chats. jsString and truthy read values the way
 * JavaScript's String() and truthiness would, and normalization is built on them. serializedChars
 * counts a value's JSON text in UTF-16 units without writing it, so capMessages and cappedLength
 * can add per-item sizes. cappedLength answers how many leading messages capMessages would keep
 * when the array is already in normalized form, or nullopt when that cannot be known without
 * running it.
 */
#include "app/core/chat-utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace tavrine::app {

namespace {

// The only roles normalizeMessage keeps; a message with any other role is dropped.
const std::set<std::string, std::less<>> ROLES = {"system", "user", "assistant", "tool"};

// Whole numbers print without a fraction, so 3.0 reads "3" as in JavaScript. NaN and infinities
// get JavaScript's spellings, and any other number uses the library's text.
std::string numberText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (v == std::floor(v) && std::fabs(v) < 1e21) return Json(static_cast<std::int64_t>(v)).dump();
  return Json(v).dump();
}

// A missing or non-string role matches no role.
bool isRole(const Json& message, std::string_view role) {
  auto it = message.find("role");
  return it != message.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// Only an assistant message with a non-empty tool_calls array opens a protocol group.
bool hasToolCalls(const Json& message) {
  auto it = message.find("tool_calls");
  return isRole(message, "assistant") && it != message.end() && it->is_array() && !it->empty();
}

// Answers "" for non-objects, missing keys and non-string values, and callers treat "" as absent.
std::string stringField(const Json& object, std::string_view key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number field as JavaScript's `Number(x || 0)` would read a time.
double timeField(const Json& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0;
}

// A time as a JSON number, integral when it is whole.
Json timeJson(double t) {
  // The 9e15 bound keeps the cast within doubles' exact integers, so 1234.0 is stored as the
  // integer 1234.
  if (t == std::floor(t) && std::fabs(t) < 9e15) return static_cast<std::int64_t>(t);
  return t;
}

// Falls back to createdAt when updatedAt is missing, non-numeric or zero.
double chatTime(const Json& chat) {
  double t = timeField(chat, "updatedAt");
  return t != 0 ? t : timeField(chat, "createdAt");
}

// Callers pass normalized messages, whose calls all carry a string id. Repeated ids collapse into
// one entry.
std::set<std::string> callIds(const Json& message) {
  std::set<std::string> ids;
  for (const auto& call : message["tool_calls"]) ids.insert(call["id"].get<std::string>());
  return ids;
}

// End (exclusive) of the run of "tool" messages that follows index `i`.
std::size_t toolRunEnd(const Json& messages, std::size_t i) {
  // For [assistant, tool, tool, user] and i = 0 this answers 3.
  std::size_t j = i + 1;
  while (j < messages.size() && isRole(messages[j], "tool")) ++j;
  return j;
}

// Whether the tool messages in [i + 1, end) answer every call of message i,
// each a distinct one (`exact`), or at least every call (`!exact`).
bool answersCalls(const Json& messages, std::size_t i, std::size_t end, bool exact) {
  // Suppose the calls are {a, b} and the tool messages answer a, a, b. Exact mode fails at the
  // second a, while the non-exact mode answers true. A tool message with an unknown id fails exact
  // mode and is ignored otherwise.
  auto ids = callIds(messages[i]);
  std::set<std::string> answered;
  for (std::size_t j = i + 1; j < end; ++j) {
    std::string id = stringField(messages[j], "tool_call_id");
    bool known = ids.count(id) > 0;
    if (exact && (!known || answered.count(id))) return false;
    if (known) answered.insert(id);
  }
  return answered.size() == ids.size();
}

// Splits on whitespace runs as leadingWhitespaceLength measures them, so no word is ever empty and
// outer whitespace is dropped: "  a  b " yields "a" and "b".
void forEachWord(std::string_view text, const std::function<void(std::string_view)>& word) {
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (std::size_t n = leadingWhitespaceLength(text.substr(i))) {
      if (i > start) word(text.substr(start, i - start));
      i += n;
      start = i;
    } else {
      ++i;
    }
  }
  if (i > start) word(text.substr(start, i - start));
}

}  // namespace

// Arrays join their items with commas and write null items as nothing, and objects become "[object
// Object]". For example, [1, null, "x"] reads "1,,x".
std::string jsString(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return value.dump();
    case Json::value_t::number_float: return numberText(value.get<double>());
    case Json::value_t::array: {
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ',';
        if (!value[i].is_null()) out += jsString(value[i]);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

// As in JavaScript, "", 0, NaN and null are false, while every array and object is true, even an
// empty one.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: {
      double d = value.get<double>();
      return d != 0 && !std::isnan(d);
    }
    default: return true;
  }
}

namespace {

// UTF-16 units of a string's JSON text as toJsonText writes it, counted
// without writing it.
std::size_t jsonStringUnits(const std::string& text) {
  // The byte-wise count below assumes well-formed sequences, so invalid UTF-8 is written out and
  // then measured.
  if (!isValidUtf8(text)) return utf16Length(toJsonText(Json(text)));
  // Starts at two for the quotes.
  std::size_t units = 2;
  constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGH = 0x8080808080808080ull;
  // Nonzero exactly when some byte of w is zero. XOR with a repeated character turns that
  // character's bytes into zeros, which is how quotes and backslashes are found.
  auto anyZero = [](std::uint64_t w) { return (w - ONES) & ~w & HIGH; };
  for (std::size_t i = 0; i < text.size();) {
    // Eight plain ASCII bytes (no control character, quote or backslash)
    // at a time: one unit each. The tests are exact for the word as a
    // whole.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // Subtracting 0x20 from each byte sets its high bit where the byte was below 0x20. Bytes
      // that already had the high bit are excluded by the separate `word & HIGH` test.
      const std::uint64_t control = (word - 0x20 * ONES) & ~word & HIGH;
      if (!((word & HIGH) | control | anyZero(word ^ ('"' * ONES)) | anyZero(word ^ ('\\' * ONES)))) {
        units += 8;
        i += 8;
        continue;
      }
    }
    // The byte-by-byte path handles a tail shorter than eight bytes and any word the fast test
    // rejected.
    auto c = static_cast<unsigned char>(text[i++]);
    if (c >= 0x80) {
      // A lead byte starts one unit (two from four-byte sequences, which
      // are surrogate pairs); continuation bytes add none.
      if (c >= 0xF0)
        units += 2;
      else if (c >= 0xC0)
        ++units;
    } else if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      // A quote, a backslash and the five short escapes are written as two characters, such as \n.
      units += 2;
    } else {
      units += c < 0x20 ? 6 : 1;
    }
  }
  return units;
}

}  // namespace

// Matches toJsonText's length in UTF-16 units for strings, null, booleans, arrays and objects;
// numbers and any other type are written and measured. For example, ["ab",true] counts 1 + 2 for
// its brackets and comma, 4 for "ab" and 4 for true, 11 in all.
std::size_t serializedChars(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return jsonStringUnits(value.get_ref<const std::string&>());
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      // n items need two brackets and n − 1 commas, which is 1 + n.
      std::size_t units = items.empty() ? 2 : 1 + items.size();
      for (const auto& item : items) units += serializedChars(item);
      return units;
    }
    case Json::value_t::object: {
      const auto& fields = value.get_ref<const Json::object_t&>();
      // Braces, commas, and a colon per field.
      std::size_t units = fields.empty() ? 2 : 1 + 2 * fields.size();
      for (const auto& [key, item] : fields) units += jsonStringUnits(key) + serializedChars(item);
      return units;
    }
    default: return utf16Length(toJsonText(value));
  }
}

std::string randomId() { return randomUuid(); }

// A call without a truthy name is dropped (null), and a falsy id is replaced by a fresh random
// one. String arguments are kept as they are, other arguments are stored as their JSON text, and
// missing or null arguments become an empty object's text.
Json normalizeToolCall(const Json& call) {
  if (!call.is_object()) return nullptr;
  Json name = call.value("name", Json());
  if (!truthy(name)) return nullptr;
  Json id = call.value("id", Json());
  Json args = call.value("arguments", Json());
  Json out = Json::object();
  out["id"] = truthy(id) ? jsString(id) : randomId();
  out["name"] = jsString(name);
  out["arguments"] = args.is_string() ? args.get<std::string>() : toJsonText(args.is_null() ? Json::object() : args);
  return out;
}

// The result has exactly role and content, where non-null content is coerced with jsString (5
// becomes "5"). tool_calls is added only when a valid call survives, and each of the four optional
// fields only when truthy; every other member is dropped.
Json normalizeMessage(const Json& message) {
  if (!message.is_object()) return nullptr;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || !ROLES.count(role->get_ref<const std::string&>())) return nullptr;
  Json out = Json::object();
  out["role"] = *role;
  Json content = message.value("content", Json());
  out["content"] = content.is_null() ? Json() : Json(jsString(content));
  if (auto calls = message.find("tool_calls"); calls != message.end() && calls->is_array()) {
    Json valid = Json::array();
    for (const auto& call : *calls)
      if (Json c = normalizeToolCall(call); !c.is_null()) valid.push_back(std::move(c));
    if (!valid.empty()) out["tool_calls"] = std::move(valid);
  }
  for (const char* key : {"tool_call_id", "name", "ai_gateway_log_id", "ai_gateway_id"}) {
    auto it = message.find(key);
    if (it != message.end() && truthy(*it)) out[key] = jsString(*it);
  }
  return out;
}

// A non-array gives an empty array, and invalid items are left out without notice.
Json normalizeMessages(const Json& list) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  for (const auto& m : list)
    if (Json n = normalizeMessage(m); !n.is_null()) out.push_back(std::move(n));
  return out;
}

Json chatMessages(const Json& chat) {
  if (!chat.is_object()) return Json::array();
  return normalizeMessages(chat.value("messages", Json()));
}

// Floors a positive number and caps it at 1e15, so 7.9 gives 7. Non-numbers, zero, negatives and
// NaN give 0.
std::int64_t messageLimit(const Json& max) {
  if (!max.is_number()) return 0;
  double d = std::floor(max.get<double>());
  if (!(d > 0)) return 0;
  return d > 1e15 ? static_cast<std::int64_t>(1e15) : static_cast<std::int64_t>(d);
}

// Truncates over-long contents first, then keeps a leading system message as the head when the
// limit allows any message. Whole protocol groups are then taken newest first while both the
// message limit and the serialized-size ceiling hold.
Json capMessages(const Json& messages, std::int64_t max) {
  Json all = normalizeMessages(messages);
  for (auto& m : all) {
    if (!m["content"].is_string()) continue;
    const auto& text = m["content"].get_ref<const std::string&>();
    std::size_t units = utf16Length(text);
    if (units <= MAX_MESSAGE_CHARS) continue;
    std::string kept(cutUtf16(text, MAX_MESSAGE_CHARS));
    // The count is measured on the text actually kept rather than assumed from the limit.
    std::size_t removed = units - utf16Length(kept);
    m["content"] = kept + "\n…[truncated " + std::to_string(removed) + " chars]";
  }
  std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max));

  std::size_t bodyStart = 0;
  Json head = Json::array();
  // With a limit of 0 even the system message is dropped and the answer is empty.
  if (!all.empty() && isRole(all[0], "system") && limit > 0) {
    head.push_back(all[0]);
    bodyStart = 1;
  }

  // Protocol groups as [begin, end) ranges of `all`, oldest first.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t i = bodyStart; i < all.size();) {
    // A tool message that does not directly follow a calling assistant is an orphan and is
    // dropped.
    if (isRole(all[i], "tool")) {
      ++i;
      continue;
    }
    if (!hasToolCalls(all[i])) {
      groups.emplace_back(i, i + 1);
      ++i;
      continue;
    }
    std::size_t end = toolRunEnd(all, i);
    // An assistant whose tool run answers its calls only partly or twice is dropped along with
    // that run, so [user, assistant(calls a), tool(a), tool(b)] keeps only the user message.
    if (answersCalls(all, i, end, true)) groups.emplace_back(i, end);
    i = end;
  }

  // The array's JSON length is its brackets, its items and the commas
  // between them, so sizes add up without serialising again.
  std::vector<std::size_t> sizes(all.size());
  // Sizes are taken after truncation, so they measure what will be written.
  for (std::size_t i = 0; i < all.size(); ++i) sizes[i] = serializedChars(all[i]);
  std::size_t count = head.size();
  std::size_t chars = head.empty() ? 0 : sizes[0];
  std::size_t firstKept = groups.size();
  // The walk stops at the first group that does not fit, so the kept groups are always a
  // contiguous newest tail, never older groups skipped past a large one.
  for (std::size_t g = groups.size(); g-- > 0;) {
    auto [begin, end] = groups[g];
    std::size_t n = end - begin;
    std::size_t groupChars = 0;
    for (std::size_t i = begin; i < end; ++i) groupChars += sizes[i];
    if (count + n > limit) break;
    std::size_t total = count + n;
    // Two brackets, the items and total − 1 commas: items of 10 and 20 units make 2 + 30 + 1 = 33.
    if (2 + chars + groupChars + (total - 1) > MAX_CHAT_SERIALIZED_CHARS) break;
    count = total;
    chars += groupChars;
    firstKept = g;
  }
  Json out = std::move(head);
  for (std::size_t g = firstKept; g < groups.size(); ++g)
    for (std::size_t i = groups[g].first; i < groups[g].second; ++i) out.push_back(std::move(all[i]));
  return out;
}

namespace {

bool isNonEmptyString(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Whether normalizeToolCall gives the call back as it is.
bool isNormalizedCall(const Json& call) {
  if (!call.is_object() || call.size() != 3 || !isNonEmptyString(call, "id") || !isNonEmptyString(call, "name"))
    return false;
  auto args = call.find("arguments");
  return args != call.end() && args->is_string();
}

// Whether normalizeMessage gives the message back as it is.
bool isNormalizedMessage(const Json& message) {
  if (!message.is_object()) return false;
  auto role = message.find("role");
  if (role == message.end() || !role->is_string() || !ROLES.count(role->get_ref<const std::string&>())) return false;
  auto content = message.find("content");
  if (content == message.end() || !(content->is_null() || content->is_string())) return false;
  // Counts role and content, so the final size test rejects any extra member.
  std::size_t fields = 2;
  if (auto calls = message.find("tool_calls"); calls != message.end()) {
    if (!calls->is_array() || calls->empty()) return false;
    for (const auto& call : *calls)
      if (!isNormalizedCall(call)) return false;
    ++fields;
  }
  for (const char* key : {"tool_call_id", "name", "ai_gateway_log_id", "ai_gateway_id"}) {
    if (!message.contains(key)) continue;
    // normalizeMessage writes these only when truthy, so present ones must be non-empty strings.
    if (!isNonEmptyString(message, key)) return false;
    ++fields;
  }
  return message.size() == fields;
}

}  // namespace

// Answers nullopt for anything capMessages would change other than dropping a trailing incomplete
// group: unnormalized messages, an over-long content, an orphan tool message, an incomplete group
// before the end, too many messages or too much text.
std::optional<std::size_t> cappedLength(const Json& messages, std::int64_t max) {
  if (!messages.is_array()) return std::nullopt;
  for (const auto& m : messages) {
    if (!isNormalizedMessage(m)) return std::nullopt;
    const Json& content = m["content"];
    if (!content.is_string()) continue;
    const auto& text = content.get_ref<const std::string&>();
    // UTF-16 units never exceed UTF-8 bytes, so the byte size screens out short texts before any
    // counting.
    if (text.size() > MAX_MESSAGE_CHARS && utf16Length(text) > MAX_MESSAGE_CHARS) return std::nullopt;
  }
  // Every protocol group complete but perhaps the last (the head, when there
  // is one, is a system message, which no check below drops).
  std::size_t kept = messages.size();
  std::size_t i = !messages.empty() && isRole(messages[0], "system") ? 1 : 0;
  while (i < messages.size()) {
    // capMessages drops a tool message found here, which would change more than the tail.
    if (isRole(messages[i], "tool")) return std::nullopt;
    if (!hasToolCalls(messages[i])) {
      ++i;
      continue;
    }
    std::size_t end = toolRunEnd(messages, i);
    if (!answersCalls(messages, i, end, true)) {
      // An incomplete group before the end would be cut out of the middle, not the tail.
      if (end != messages.size()) return std::nullopt;
      kept = i;
    }
    i = end;
  }
  const std::size_t limit = static_cast<std::size_t>(std::max<std::int64_t>(0, max));
  // More messages than the limit means capMessages would drop older groups too.
  if (kept > limit) return std::nullopt;
  // The kept messages' JSON text: brackets, items and the commas between.
  std::size_t chars = kept == 0 ? 2 : 1 + kept;
  // The loop stops once the ceiling is passed, since the answer is then nullopt anyway.
  for (std::size_t k = 0; k < kept && chars <= MAX_CHAT_SERIALIZED_CHARS; ++k) chars += serializedChars(messages[k]);
  if (chars > MAX_CHAT_SERIALIZED_CHARS) return std::nullopt;
  return kept;
}

bool isCapped(const Json& messages, std::int64_t max) {
  auto kept = cappedLength(messages, max);
  // True only when capping would keep every message, leaving the array as it is.
  return kept && *kept == messages.size();
}

bool hasAgentContext(const Json& messages) {
  return messages.is_array() && !messages.empty() && isRole(messages[0], "system");
}

// The prompt is appended as given, even when it is empty.
Json appendUserMessage(const Json& messages, std::string_view prompt) {
  Json out = normalizeMessages(messages);
  out.push_back({{"role", "user"}, {"content", std::string(prompt)}});
  return out;
}

// Cuts at the first assistant whose following tool run leaves a call unanswered, dropping it and
// everything after. Extra or repeated answers are tolerated, so [user, assistant(a, b), tool(a),
// user] becomes [user].
Json trimIncompleteToolTail(const Json& messages) {
  Json all = normalizeMessages(messages);
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!hasToolCalls(all[i]) || answersCalls(all, i, toolRunEnd(all, i), false)) continue;
    Json out = Json::array();
    for (std::size_t k = 0; k < i; ++k) out.push_back(std::move(all[k]));
    return out;
  }
  return all;
}

std::string lastUserPrompt(const Json& messages) {
  Json all = normalizeMessages(messages);
  // Walks from the newest message and answers the latest user message with non-empty content, or
  // "" when there is none.
  for (std::size_t i = all.size(); i-- > 0;) {
    const Json& content = all[i]["content"];
    if (isRole(all[i], "user") && content.is_string() && !content.get_ref<const std::string&>().empty())
      return content.get<std::string>();
  }
  return "";
}

// Collapses whitespace runs to single spaces. Over 48 UTF-16 units the title is cut to 45 units
// plus a one-unit ellipsis, so a 60-unit prompt gives 46 units.
std::string chatTitleFromPrompt(std::string_view prompt) {
  std::string text;
  forEachWord(prompt, [&](std::string_view word) {
    if (!text.empty()) text += ' ';
    text += word;
  });
  if (text.empty()) return "Untitled chat";
  if (utf16Length(text) > 48) return std::string(cutUtf16(text, 45)) + "…";
  return text;
}

// A non-object is never blank. A chat is blank when its prompt has no visible text and no message
// survives normalization.
bool isBlankChat(const Json& chat) {
  if (!chat.is_object()) return false;
  if (hasVisibleText(stringField(chat, "prompt"))) return false;
  return chatMessages(chat).empty();
}

// Answers the last non-empty slash-separated segment, so "/a/b/" gives "b". A path with no
// segment, such as "/", is answered whole.
std::string folderNameFromPath(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end > start) last = path.substr(start, end - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(last.empty() ? path : last);
}

// Groups are seeded from projects in order, and only the first project per root counts. A chat
// without a root goes to ungrouped, and an unknown root opens a group with null rootId and
// folderName. A group takes the first truthy rootId and folderName its chats offer and the newest
// chat time above the project's.
Json groupChatsByFolder(const Json& chats, const Json& projects) {
  Json ungrouped = Json::array();
  std::vector<Json> groups;
  auto groupFor = [&](const std::string& root) -> Json* {
    for (auto& g : groups)
      if (g["root"] == root) return &g;
    return nullptr;
  };
  if (projects.is_array()) {
    for (const auto& p : projects) {
      std::string root = stringField(p, "root");
      if (root.empty() || groupFor(root)) continue;
      Json rootId = p.value("rootId", Json());
      std::string name = stringField(p, "folderName");
      groups.push_back({{"root", root},
                        {"rootId", truthy(rootId) ? rootId : Json()},
                        {"folderName", name.empty() ? folderNameFromPath(root) : name},
                        {"chats", Json::array()},
                        {"updatedAt", timeJson(timeField(p, "updatedAt"))}});
    }
  }
  if (chats.is_array()) {
    for (const auto& chat : chats) {
      std::string root = stringField(chat, "root");
      if (root.empty()) {
        ungrouped.push_back(chat);
        continue;
      }
      Json* group = groupFor(root);
      if (!group) {
        groups.push_back(
            {{"root", root}, {"rootId", nullptr}, {"folderName", nullptr}, {"chats", Json::array()}, {"updatedAt", 0}});
        group = &groups.back();
      }
      Json& g = *group;
      if (!truthy(g["rootId"]) && truthy(chat.value("rootId", Json()))) g["rootId"] = chat["rootId"];
      if (double t = chatTime(chat); t > g["updatedAt"].get<double>()) g["updatedAt"] = timeJson(t);
      if (!truthy(g["folderName"]) && truthy(chat.value("folderName", Json()))) g["folderName"] = chat["folderName"];
      g["chats"].push_back(chat);
    }
  }
  // Stable sorts keep the project order, and then chat order, among equal times.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const Json& a, const Json& b) { return timeField(a, "updatedAt") > timeField(b, "updatedAt"); });
  Json out = {{"ungrouped", std::move(ungrouped)}, {"groups", Json::array()}};
  for (auto& g : groups) {
    auto& list = g["chats"].get_ref<Json::array_t&>();
    std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return chatTime(a) > chatTime(b); });
    out["groups"].push_back(std::move(g));
  }
  return out;
}

// Lowercases ASCII and keeps only letters, digits, hyphens and whitespace, then joins the first
// four words with hyphens. "Fix the Login bug, now!" gives "fix-the-login-bug", and text that
// keeps no word gives "tavrine-session".
std::string deriveFolderName(std::string_view prompt) {
  std::string kept;
  std::string lower = asciiLower(prompt);
  std::string_view text = lower;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = leadingWhitespaceLength(text.substr(i))) {
      kept.append(text.substr(i, n));
      i += n;
      continue;
    }
    char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') kept += c;
    ++i;
  }
  std::string out;
  int words = 0;
  forEachWord(kept, [&](std::string_view word) {
    if (words++ >= 4) return;
    if (!out.empty()) out += '-';
    out += word;
  });
  return out.empty() ? "tavrine-session" : out;
}

std::string relativeTime(double ms, std::int64_t nowMs) {
  double seconds = std::floor((static_cast<double>(nowMs) - ms) / 1000);
  // Times under a minute old, times in the future and NaN all read "just now".
  if (!(seconds >= 60)) return "just now";
  auto whole = [](double v) { return std::to_string(static_cast<std::int64_t>(std::floor(v))); };
  double minutes = std::floor(seconds / 60);
  if (minutes < 60) return whole(minutes) + "m ago";
  double hours = std::floor(minutes / 60);
  if (hours < 24) return whole(hours) + "h ago";
  double days = std::floor(hours / 24);
  if (days < 7) return whole(days) + "d ago";
  // Weeks are used up to 35 days and months are 30-day blocks, so 20 days reads "2w ago" and 40
  // days reads "1mo ago".
  if (days < 35) return whole(days / 7) + "w ago";
  return whole(days / 30) + "mo ago";
}

// About four UTF-16 units per token, rounded up and at least one: 10 units give 3, and empty text
// gives 1.
std::int64_t estimateTokenCount(std::string_view text) {
  auto units = static_cast<std::int64_t>(utf16Length(text));
  return std::max<std::int64_t>(1, (units + 3) / 4);
}

}  // namespace tavrine::app
