/*
 * Unit tests for the chat helpers that work on JSON transcripts: normalising messages and tool
 * calls, capping a transcript by message count, body length, serialised size and completeness of
 * tool-call groups, counting serialised characters, and deriving titles, folder names, relative
 * times and folder groupings. The helpers `msg`, `callMsg` and `toolMsg` build messages already in
 * the normalised form, and `shape` reduces a result to a short string so that whole transcripts
 * can be compared in one line.
 */
#include "app/core/chat-utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <regex>
#include <string>

#include "base/json.h"
#include "base/text.h"

namespace tavrine::app {
namespace {

// Builds a plain message. The default content "x" is one of the two bodies `shape` leaves out, so
// untouched messages print as their role letter alone.
Json msg(const char* role, Json content = "x") { return {{"role", role}, {"content", std::move(content)}}; }

// An assistant message with null content and one call per id, each with a name and string
// arguments. Together with `toolMsg` it forms a tool-call group that capping keeps whole only when
// every id is answered exactly once.
Json callMsg(std::initializer_list<const char*> ids) {
  Json calls = Json::array();
  for (const char* id : ids) calls.push_back({{"id", id}, {"name", "read"}, {"arguments", "{}"}});
  return {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
}

// A tool answer to call `id`. Its body "ok" is hidden by `shape`, so it prints as "t" followed by
// the id.
Json toolMsg(const char* id) { return {{"role", "tool"}, {"content", "ok"}, {"tool_call_id", id}, {"name", "read"}}; }

// The roles and first call / answer ids of a list, for compact comparisons.
std::string shape(const Json& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += ' ';
    // The first letter of the role comes first, so "user" gives 'u' and "tool" gives 't'.
    out += m["role"].get<std::string>()[0];
    if (m.contains("tool_call_id")) out += m["tool_call_id"].get<std::string>();
    // Only the first call's id is printed: callMsg({"c1", "c2"}) shows as "ac1", the same as
    // callMsg({"c1"}).
    if (m.contains("tool_calls")) out += m["tool_calls"][0]["id"].get<std::string>();
    // Call messages have null content and fail `is_string`, so only real bodies appear;
    // msg("user", "q") gives "uq".
    if (m["content"].is_string() && m["content"] != "x" && m["content"] != "ok") out += m["content"].get<std::string>();
  }
  return out;
}

// The pattern takes lowercase hex only, with '4' as the version digit and 8, 9, a or b as the
// variant digit. The second draw must differ from the first.
TEST(ChatUtils, RandomIdIsAVersion4Uuid) {
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::string a = randomId();
  EXPECT_TRUE(std::regex_match(a, uuid)) << a;
  EXPECT_NE(a, randomId());
}

// Each case is a message and its normalised form, or null when it is rejected. Unknown roles and
// non-objects are rejected. Missing content becomes null. A number becomes its text and an array
// is joined with commas, with null joined as empty. Unknown fields and empty names are dropped,
// and a numeric log id becomes text. A nameless call is dropped, and so is `tool_calls` once it is
// empty. Object arguments are serialised, missing ones become "{}", and `type` is removed.
TEST(ChatUtils, NormalizeMessage) {
  struct Case {
    Json in;
    Json out;
  } cases[] = {
      {{{"role", "robot"}, {"content", "x"}}, nullptr},
      {"text", nullptr},
      {{{"role", "user"}}, {{"role", "user"}, {"content", nullptr}}},
      {{{"role", "user"}, {"content", 5}, {"extra", 1}}, {{"role", "user"}, {"content", "5"}}},
      {{{"role", "user"}, {"content", Json::array({1, nullptr, "a"})}}, {{"role", "user"}, {"content", "1,,a"}}},
      {{{"role", "tool"}, {"content", "r"}, {"tool_call_id", "c1"}, {"name", ""}, {"ai_gateway_log_id", 7}},
       {{"role", "tool"}, {"content", "r"}, {"tool_call_id", "c1"}, {"ai_gateway_log_id", "7"}}},
      {{{"role", "assistant"}, {"content", "a"}, {"tool_calls", Json::array({{{"id", "c"}}})}},
       {{"role", "assistant"}, {"content", "a"}}},
      {{{"role", "assistant"},
        {"tool_calls", Json::array({{{"id", "c"}, {"name", "ls"}, {"arguments", {{"p", 1}}}, {"type", "function"}},
                                    {{"id", "d"}, {"name", "rm"}}})}},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({{{"id", "c"}, {"name", "ls"}, {"arguments", "{\"p\":1}"}},
                                    {{"id", "d"}, {"name", "rm"}, {"arguments", "{}"}}})}}},
  };
  // The input's dump names the failing case.
  for (const auto& c : cases) EXPECT_EQ(normalizeMessage(c.in), c.out) << c.in.dump();
}

// An empty id and a missing id both get a fresh 36-character id, and no two are the same. An empty
// name makes the call invalid (null) even when its id is set.
TEST(ChatUtils, ToolCallWithoutIdGetsAFreshOne) {
  Json a = normalizeToolCall({{"id", ""}, {"name", "ls"}});
  Json b = normalizeToolCall({{"name", "ls"}});
  EXPECT_EQ(a["id"].get<std::string>().size(), 36u);
  EXPECT_NE(a["id"], b["id"]);
  EXPECT_TRUE(normalizeToolCall({{"id", "x"}, {"name", ""}}).is_null());
}

// Capping walks from the newest message back, taking whole groups: a call message together with
// its answers. A group whose call ids are not each answered exactly once is dropped whole, and so
// is a tool answer with no call. A leading system message is kept even under a limit of 1, but a
// limit of 0 keeps nothing. With a limit of 3, "new" takes one place and the three-message group
// would make four, so the walk stops there; "old" would still fit but is not reached.
TEST(ChatUtils, CapMessagesKeepsTheNewestCompleteGroups) {
  struct Case {
    const char* what;
    Json messages;
    std::int64_t max;
    const char* expected;
  } cases[] = {
      {"two calls, one answer: the group goes",
       Json::array({msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c1"), msg("assistant", "done")}), 200,
       "uq adone"},
      {"a tool message without its call goes", Json::array({toolMsg("c9"), msg("user", "q")}), 200, "uq"},
      {"a call answered twice is invalid",
       Json::array({msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c1"), toolMsg("c1")}), 200, "uq"},
      {"complete groups stay whole",
       Json::array({msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c2"), toolMsg("c1")}), 200, "uq ac1 tc2 tc1"},
      {"the system head survives a limit of 1",
       Json::array({msg("system", "s"), msg("user", "q"), callMsg({"c1"}), toolMsg("c1")}), 1, "ss"},
      {"a limit of 0 keeps nothing", Json::array({msg("system", "s"), msg("user", "q")}), 0, ""},
      {"the walk stops at the first group that does not fit",
       Json::array({msg("user", "old"), callMsg({"c1", "c2"}), toolMsg("c1"), toolMsg("c2"), msg("user", "new")}), 3,
       "unew"},
      {"limit counts messages", Json::array({msg("user", "1"), msg("user", "2"), msg("user", "3")}), 2, "u2 u3"},
  };
  // Compares only roles, first ids and unusual bodies, through `shape`.
  for (const auto& c : cases) EXPECT_EQ(shape(capMessages(c.messages, c.max)), c.expected) << c.what;
}

TEST(ChatUtils, CapMessagesCutsLongBodies) {
  // The tool message has no call, so only the user message survives, and its body is cut.
  Json capped = capMessages(Json::array({toolMsg("c"), msg("user", std::string(100'000, 'a'))}));
  ASSERT_EQ(capped.size(), 1u);
  // A 100,000-character body keeps its first 80,000 characters. The marker that follows gives the
  // 20,000 characters dropped.
  EXPECT_EQ(capped[0]["content"], std::string(80'000, 'a') + "\n…[truncated 20000 chars]");

  // Characters are UTF-16 code units, and a surrogate pair is never split.
  std::string text = std::string(79'999, 'a') + "😀" + std::string(10, 'b');
  // 79,999 + 2 + 10 = 80,011 code units. A cut at 80,000 would split the emoji's pair, so the cut
  // falls back to 79,999 and reports 2 + 10 = 12 dropped.
  EXPECT_EQ(capMessages(Json::array({msg("user", text)}))[0]["content"],
            std::string(79'999, 'a') + "\n…[truncated 12 chars]");
}

TEST(ChatUtils, CapMessagesKeepsTheTranscriptUnderItsSerialisedCeiling) {
  Json list = Json::array();
  list.push_back(msg("system", std::string(70'000, 's')));
  // A leading digit marks each user body, so the test can tell which of them survive.
  for (int i = 0; i < 6; ++i) list.push_back(msg("user", std::to_string(i) + std::string(70'000, 'u')));
  Json capped = capMessages(list);
  // Head plus 4 bodies is about 350,000 characters; a fifth would pass 400,000.
  ASSERT_EQ(capped.size(), 5u);
  // The newest four user messages survive (bodies 2 to 5), so the first one after the system head
  // starts with '2'.
  EXPECT_EQ(capped[1]["content"].get<std::string>()[0], '2');
  EXPECT_LE(serializedChars(capped), MAX_CHAT_SERIALIZED_CHARS);
  // Adding one more body of about the same size (about 70,020 serialised characters) would pass
  // the ceiling, so no further message could have been kept.
  EXPECT_GT(serializedChars(capped) + 70'020, MAX_CHAT_SERIALIZED_CHARS);
}

// The count made without serialising agrees with the serializer's text.
TEST(ChatUtils, SerializedCharsCountsTheSerializersText) {
  // The values cover JSON escapes, control characters and DEL, two-, three- and four-byte UTF-8,
  // invalid and truncated UTF-8, extreme and non-finite numbers, empty containers, odd object
  // keys, and a normalised call message.
  const Json values[] = {
      "",
      "plain",
      "\"quoted\" \\ /",
      "\b\f\n\r\t",
      std::string("\x01\x1f\x7f\0", 4),
      "caf\u00e9 \xe2\x82\xac \xF0\x9F\x98\x80",
      "\xff\xfe not UTF-8",
      "cut \xe2\x82",
      nullptr,
      true,
      false,
      Json::array(),
      Json::object(),
      Json::array({1, -2, 18446744073709551615u, 1.5, 0.1, 1e300, std::nan(""), nullptr}),
      {{"k\xF0\x9F\x98\x80\n", {{"", Json::array({"x", Json::object()})}}}, {"\xff", 1}},
      {{"role", "assistant"},
       {"content", nullptr},
       {"tool_calls", Json::array({{{"id", "c"}, {"name", "ls"}, {"arguments", "{\"p\":1}"}}})}},
  };
  // The expected count is the UTF-16 length of the serializer's actual text, so any difference in
  // escaping or code-unit counting fails here.
  for (const auto& v : values) EXPECT_EQ(serializedChars(v), utf16Length(toJsonText(v))) << toJsonText(v);
  // Each kind of character at every place of a run of plain ones, counted
  // eight bytes at a time where it can be.
  for (std::string special : {"\"", "\\", "\n", "\x01", "\x1f", " ", "~", "\x7f", "\u00e9", "\xF0\x9F\x98\x80"})
    for (std::size_t at = 0; at <= 17; ++at) {
      // The special character lands at positions 0 through 17 of 24 plain letters, so it falls at
      // many offsets relative to an eight-byte block.
      const Json text = std::string(24, 'a').insert(at, special);
      EXPECT_EQ(serializedChars(text), utf16Length(toJsonText(text))) << toJsonText(text);
    }
}

// isCapped answers whether capping gives the messages back as they are.
TEST(ChatUtils, IsCappedWhenCappingChangesNothing) {
  // Returns a copy of the message with one field set.
  auto with = [](Json m, const char* key, Json value) {
    m[key] = std::move(value);
    return m;
  };
  // The next three messages are forms that normalisation changes: a call with `type`, a call
  // without `arguments`, and a message with no content.
  Json typedCall = callMsg({"c1"});
  typedCall["tool_calls"][0]["type"] = "function";
  Json noArguments = callMsg({"c1"});
  noArguments["tool_calls"][0].erase("arguments");
  Json noContent = msg("user");
  noContent.erase("content");
  // A transcript exactly at the serialised ceiling, and one character over.
  auto atCeiling = [](std::size_t extra) {
    Json list = Json::array();
    for (int i = 0; i < 5; ++i) list.push_back(msg("user", std::string(70'000, 'a')));
    // The list's own size, plus an empty user message's size, plus 1 for the comma that joins it,
    // is subtracted. A body of `fill` characters therefore brings the list exactly to the ceiling,
    // as the assertion below checks.
    std::size_t fill = MAX_CHAT_SERIALIZED_CHARS - serializedChars(list) - serializedChars(msg("user", "")) - 1;
    list.push_back(msg("user", std::string(fill + extra, 'b')));
    return list;
  };
  ASSERT_EQ(serializedChars(atCeiling(0)), MAX_CHAT_SERIALIZED_CHARS);
  // "Capped" means capping returns the input unchanged. An empty list counts as capped even with a
  // limit of 0, and a non-array does not. A system message placed later is allowed. The case with
  // two é characters at the cut passes because é is one UTF-16 unit though two UTF-8 bytes, which
  // shows the cut is counted in code units.
  const struct Case {
    const char* what;
    Json messages;
    std::int64_t max;
    bool capped;
  } cases[] = {
      {"empty", Json::array(), 200, true},
      {"empty with a limit of 0", Json::array(), 0, true},
      {"not an array", nullptr, 200, false},
      {"complete groups",
       Json::array({msg("system", "s"), msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c2"), toolMsg("c1"),
                    with(msg("assistant", "a"), "ai_gateway_log_id", "log")}),
       200, true},
      {"a call not answered", Json::array({msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c1")}), 200, false},
      {"a call answered twice", Json::array({callMsg({"c1"}), toolMsg("c1"), toolMsg("c1")}), 200, false},
      {"a tool message without its call", Json::array({toolMsg("c9"), msg("user", "q")}), 200, false},
      {"a system message later on", Json::array({msg("user", "q"), msg("system", "s")}), 200, true},
      {"more messages than the limit", Json::array({msg("user", "1"), msg("user", "2")}), 1, false},
      {"as many as the limit", Json::array({msg("user", "1"), msg("user", "2")}), 2, true},
      {"a limit of 0", Json::array({msg("user", "1")}), 0, false},
      {"an unknown role", Json::array({msg("robot")}), 200, false},
      {"an unknown field", Json::array({with(msg("user"), "extra", 1)}), 200, false},
      {"no content", Json::array({noContent}), 200, false},
      {"content that is not text", Json::array({msg("user", 5)}), 200, false},
      {"an empty optional field", Json::array({with(msg("user"), "name", "")}), 200, false},
      {"an optional field that is not text", Json::array({with(msg("user"), "ai_gateway_id", 7)}), 200, false},
      {"no calls", Json::array({with(msg("assistant"), "tool_calls", Json::array())}), 200, false},
      {"a call with a field of its kind", Json::array({typedCall, toolMsg("c1")}), 200, false},
      {"a call without arguments", Json::array({noArguments, toolMsg("c1")}), 200, false},
      {"a body at its cut", Json::array({msg("user", std::string(MAX_MESSAGE_CHARS, 'a'))}), 200, true},
      {"a body over its cut", Json::array({msg("user", std::string(MAX_MESSAGE_CHARS + 1, 'a'))}), 200, false},
      {"a body of long characters at its cut",
       Json::array({msg("user", std::string(MAX_MESSAGE_CHARS - 2, 'a') + "\u00e9\u00e9")}), 200, true},
      {"at the serialised ceiling", atCeiling(0), 200, true},
      {"over the serialised ceiling", atCeiling(1), 200, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCapped(c.messages, c.max), c.capped) << c.what;
    // isCapped must agree with comparing the capped result to its input, in every case.
    EXPECT_EQ(capMessages(c.messages, c.max) == c.messages, c.capped) << c.what;
    // And on what capping made of them (a cut body is cut again).
    Json capped = capMessages(c.messages, c.max);
    // The second capping's output is not required to equal its input. The check only asks that
    // isCapped agree with whatever it does.
    EXPECT_EQ(isCapped(capped, c.max), capMessages(capped, c.max) == capped) << c.what;
  }
}

// cappedLength answers how many leading messages capping keeps as they are
// when that is all it keeps: a run's transcript between two tool calls of
// one answer loses only its unanswered last group.
TEST(ChatUtils, CappedLengthIsTheHeadCappingKeeps) {
  Json typedCall = callMsg({"c1"});
  typedCall["tool_calls"][0]["type"] = "function";
  Json atCeiling = Json::array();
  for (int i = 0; i < 5; ++i) atCeiling.push_back(msg("user", std::string(70'000, 'a')));
  atCeiling.push_back(msg(
      "user",
      std::string(MAX_CHAT_SERIALIZED_CHARS - serializedChars(atCeiling) - serializedChars(msg("user", "")) - 1, 'b')));
  Json overCeiling = atCeiling;
  // One more character puts the list one over the ceiling.
  overCeiling.back()["content"] = overCeiling.back()["content"].get<std::string>() + "b";
  // Returns a copy of the list with one message appended.
  auto then = [](Json list, const Json& m) {
    list.push_back(m);
    return list;
  };
  // `kept` is the length of the leading run that capping returns unchanged, or nullopt when
  // capping does more than drop a trailing incomplete group. For a call of c1 and c2 answered only
  // by c1, the call and its answer go, leaving 2. An incomplete group earlier in the list, a kept
  // head over the limit, a system head under a limit of 0, or a head over the ceiling gives
  // nullopt.
  const struct Case {
    const char* what;
    Json messages;
    std::int64_t max;
    std::optional<std::size_t> kept;
  } cases[] = {
      {"complete groups", Json::array({msg("system", "s"), msg("user", "q"), callMsg({"c1"}), toolMsg("c1")}), 200, 4},
      {"between two calls of an answer",
       Json::array({msg("system", "s"), msg("user", "q"), callMsg({"c1", "c2"}), toolMsg("c1")}), 200, 2},
      {"calls not answered yet", Json::array({msg("user", "q"), callMsg({"c1", "c2"})}), 200, 1},
      {"only an unanswered call", Json::array({callMsg({"c1"})}), 200, 0},
      {"the last call answered twice", Json::array({msg("user", "q"), callMsg({"c1"}), toolMsg("c1"), toolMsg("c1")}),
       200, 1},
      {"the last call answered by another id", Json::array({msg("user", "q"), callMsg({"c1"}), toolMsg("c9")}), 200, 1},
      {"an unanswered call before the last message", Json::array({msg("user", "q"), callMsg({"c1"}), msg("user")}), 200,
       std::nullopt},
      {"an unanswered call before a complete group",
       Json::array({callMsg({"c1", "c2"}), toolMsg("c1"), msg("user"), callMsg({"c3"}), toolMsg("c3")}), 200,
       std::nullopt},
      {"an unanswered call not normalised", Json::array({msg("user", "q"), typedCall}), 200, std::nullopt},
      {"the kept messages over the limit", Json::array({msg("user", "1"), msg("user", "2"), callMsg({"c1"})}), 1,
       std::nullopt},
      {"the kept messages at the limit", Json::array({msg("user", "1"), msg("user", "2"), callMsg({"c1"})}), 2, 2},
      {"a system head with a limit of 0", Json::array({msg("system", "s"), callMsg({"c1"})}), 0, std::nullopt},
      {"the kept messages at the serialised ceiling", then(atCeiling, callMsg({"c1"})), 200, 6},
      {"the kept messages over the serialised ceiling", then(overCeiling, callMsg({"c1"})), 200, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cappedLength(c.messages, c.max), c.kept) << c.what;
    if (!c.kept) continue;
    // The first `kept` messages, exactly as given.
    Json head(c.messages.begin(), c.messages.begin() + static_cast<std::ptrdiff_t>(*c.kept));
    // Wherever a length is reported, capping must return exactly that head, with no body cut.
    EXPECT_EQ(capMessages(c.messages, c.max), head) << c.what;
  }
}

TEST(ChatUtils, MessageLimitTakesTheWholePart) {
  // Fractions are truncated toward zero. Negatives, strings and null all give 0.
  EXPECT_EQ(messageLimit(2.9), 2);
  EXPECT_EQ(messageLimit(-3), 0);
  EXPECT_EQ(messageLimit("5"), 0);
  EXPECT_EQ(messageLimit(nullptr), 0);
}

TEST(ChatUtils, TrimIncompleteToolTail) {
  Json done = Json::array({msg("user", "q"), callMsg({"c1"}), toolMsg("c1"), msg("assistant", "a")});
  // A finished transcript comes back unchanged.
  EXPECT_EQ(shape(trimIncompleteToolTail(done)), "uq ac1 tc1 aa");
  Json cut = Json::array({msg("user", "q"), callMsg({"c1"}), toolMsg("c1"), callMsg({"c2", "c3"}), toolMsg("c2")});
  // The last group calls c2 and c3 but answers only c2, so that call and its answer are removed.
  // The complete c1 group before it stays.
  EXPECT_EQ(shape(trimIncompleteToolTail(cut)), "uq ac1 tc1");
}

TEST(ChatUtils, TranscriptHelpers) {
  Json list = Json::array({msg("system", "s"), msg("user", "first"), msg("user", ""), msg("assistant", "a")});
  EXPECT_TRUE(hasAgentContext(list));
  EXPECT_FALSE(hasAgentContext(Json::array({msg("user")})));
  // The later user message is empty and is passed over, so the last non-empty prompt, "first", is
  // returned. A non-array gives "".
  EXPECT_EQ(lastUserPrompt(list), "first");
  EXPECT_EQ(lastUserPrompt("nope"), "");
  // The message with an unknown role is dropped before the new user message is appended.
  EXPECT_EQ(shape(appendUserMessage(Json::array({msg("robot"), msg("user", "a")}), "b")), "ua ub");
}

// Titles longer than 48 UTF-16 units become 45 units plus an ellipsis. Runs of whitespace,
// including tabs, newlines and no-break spaces, collapse to single spaces and are trimmed, and a
// blank prompt gives the fallback title.
TEST(ChatUtils, ChatTitleFromPrompt) {
  std::string emoji47 = std::string(47, 'e') + "😀";  // 49 code units
  struct Case {
    std::string prompt;
    std::string title;
  } cases[] = {
      {std::string(49, 'x'), std::string(45, 'x') + "…"},
      {std::string(48, 'x'), std::string(48, 'x')},
      {"    ", "Untitled chat"},
      {"  fix\n\tthe \u00a0 bug ", "fix the bug"},
      {emoji47, std::string(45, 'e') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(chatTitleFromPrompt(c.prompt), c.title) << c.prompt;
}

// Names are lowercased, punctuation is removed, and at most four words are joined by hyphens.
// Non-ASCII letters are dropped, so "Héllo" becomes "hllo", while a hyphen and digits inside a
// word stay. With no words left, the fallback name is used.
TEST(ChatUtils, DeriveFolderName) {
  struct Case {
    const char* prompt;
    const char* name;
  } cases[] = {
      {"Build a Snake game!!", "build-a-snake-game"},
      {"?!., ;:", "tavrine-session"},
      {"one two three four five", "one-two-three-four"},
      {"Héllo  wörld-2", "hllo-wrld-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveFolderName(c.prompt), c.name) << c.prompt;
}

TEST(ChatUtils, RelativeTime) {
  const std::int64_t now = 1'700'000'000'000;
  // Durations are in milliseconds.
  const std::int64_t s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
  struct Case {
    std::int64_t ago;
    const char* text;
  } cases[] = {
      {59 * s + 999, "just now"},   {-5 * d, "just now"},  {60 * s, "1m ago"},
      {59 * m + 59 * s, "59m ago"}, {h, "1h ago"},         {23 * h, "23h ago"},
      {6 * d + 23 * h, "6d ago"},   {7 * d, "1w ago"},     {34 * d, "4w ago"},
      {35 * d, "1mo ago"},          {400 * d, "13mo ago"},
  };
  // The timestamp is passed as a double, the same kind of number a JSON field holds.
  for (const auto& c : cases) EXPECT_EQ(relativeTime(static_cast<double>(now - c.ago), now), c.text) << c.ago;
}

TEST(ChatUtils, SmallFormatters) {
  // The count is the number of UTF-16 units divided by four, rounded up, with a minimum of 1: 5
  // units give 2, and three emoji are six units, also 2.
  EXPECT_EQ(estimateTokenCount(""), 1);
  EXPECT_EQ(estimateTokenCount("abcd"), 1);
  EXPECT_EQ(estimateTokenCount("abcde"), 2);
  EXPECT_EQ(estimateTokenCount("😀😀😀"), 2);  // six code units
  // A trailing slash is ignored. A bare "/" and a name with no slash are returned as they are.
  EXPECT_EQ(folderNameFromPath("/Users/me/proj/"), "proj");
  EXPECT_EQ(folderNameFromPath("/"), "/");
  EXPECT_EQ(folderNameFromPath("proj"), "proj");
}

TEST(ChatUtils, IsBlankChat) {
  // A message with an unknown role does not stop a chat from being blank. A user message or a
  // non-empty prompt does, and null is never blank.
  EXPECT_TRUE(isBlankChat({{"prompt", ""}, {"messages", Json::array({msg("robot")})}}));
  EXPECT_FALSE(isBlankChat({{"prompt", "hi"}}));
  EXPECT_FALSE(isBlankChat({{"prompt", ""}, {"messages", Json::array({msg("user")})}}));
  EXPECT_FALSE(isBlankChat(nullptr));
}

TEST(ChatUtils, GroupChatsByFolder) {
  // The third project has no root and is skipped. The empty project still gets a group with no
  // chats.
  Json projects = Json::array({
      {{"root", "/p/a"}, {"rootId", "ra"}, {"updatedAt", 10}},
      {{"root", "/p/empty"}, {"folderName", "Empty"}, {"updatedAt", 50}},
      {{"rootId", "skipped"}},
  });
  Json chats = Json::array({
      {{"id", "1"}, {"root", "/p/a"}, {"updatedAt", 100}},
      {{"id", "2"}, {"root", nullptr}},
      {{"id", "3"}, {"root", "/p/b"}, {"rootId", "rb"}, {"folderName", "B"}, {"createdAt", 70}},
      {{"id", "4"}, {"root", "/p/a"}, {"rootId", "other"}, {"updatedAt", 200}},
      {{"id", "5"}},
  });
  // Chats with a null or missing root are ungrouped, in input order. Chat 3 makes its own group
  // from its rootId and folderName, with `createdAt` standing in for `updatedAt`. Chat 4 joins
  // /p/a by root despite its other rootId. That group keeps the project's rootId, takes the newest
  // time (200) and is named after the last part of its path, "a". Groups are ordered by time,
  // newest first: 200, 70, 50.
  Json out = groupChatsByFolder(chats, projects);
  EXPECT_EQ(out["ungrouped"].size(), 2u);
  EXPECT_EQ(out["ungrouped"][1]["id"], "5");
  Json expected = Json::array({
      {{"root", "/p/a"}, {"rootId", "ra"}, {"folderName", "a"}, {"updatedAt", 200}},
      {{"root", "/p/b"}, {"rootId", "rb"}, {"folderName", "B"}, {"updatedAt", 70}},
      {{"root", "/p/empty"}, {"rootId", nullptr}, {"folderName", "Empty"}, {"updatedAt", 50}},
  });
  ASSERT_EQ(out["groups"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    Json g = out["groups"][i];
    g.erase("chats");
    EXPECT_EQ(g, expected[i]);
  }
  EXPECT_EQ(out["groups"][0]["chats"][0]["id"], "4");
  // Within a group, chats are ordered newest first.
  EXPECT_EQ(out["groups"][0]["chats"][1]["id"], "1");
  EXPECT_TRUE(out["groups"][2]["chats"].empty());
}

}  // namespace
}  // namespace tavrine::app
