/*
 * Tests how the chat store reads and writes its keys in LocalStorage. It covers corrupt values,
 * the caps on chat count, transcript length and total size, and shrinking under a storage write
 * limit. It also covers the cleaning of projects, recents and collapsed lists, and stored text
 * that must match toJsonText byte for byte. The ChatStoreWrites part replays a list of steps
 * twice: once forgetting the store's remembered write before every step, once keeping it. Both
 * passes must give the same answers and stored text, while lastChatsWriteStats reports whether the
 * remembering pass read storage and how many records it parsed.
 */
#include "app/core/chat-store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/chat-utils.h"
#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"
#include "base/text.h"

namespace tavrine::app {
namespace {

class ChatStore : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "local-storage.sqlite3"};

  // Parses the raw text under key, without the load functions' cleaning, and gives a null Json
  // when the key is absent.
  Json stored(const char* key) {
    auto text = storage.getItem(key);
    return text ? Json::parse(*text) : Json();
  }
  std::vector<std::string> storedIds() {
    std::vector<std::string> ids;
    for (const auto& c : stored(CHATS_KEY)) ids.push_back(c["id"].get<std::string>());
    return ids;
  }
};

// Each message's content starts with its index and then has chars 'm's, so a test can tell from
// the leading digits which messages survived.
Json chat(const std::string& id, int messages = 0, std::size_t chars = 10) {
  Json list = Json::array();
  for (int i = 0; i < messages; ++i)
    list.push_back({{"role", "user"}, {"content", std::to_string(i) + std::string(chars, 'm')}});
  return {{"id", id}, {"title", id}, {"prompt", "p"}, {"messages", list}};
}

Json chats(int n, int messages = 0, std::size_t chars = 10) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(chat("c" + std::to_string(i), messages, chars));
  return list;
}

// Ids c{from} to c{to-1}; the end is excluded.
std::vector<std::string> ids(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("c" + std::to_string(i));
  return out;
}

TEST_F(ChatStore, CorruptValuesReadAsEmptyAndTheNextSaveOverwrites) {
  for (const char* key : {CHATS_KEY, PROJECTS_KEY, RECENTS_KEY, COLLAPSED_PROJECTS_KEY})
    storage.setItem(key, "[{\"broken\":");
  EXPECT_EQ(loadChats(storage), Json::array());
  EXPECT_EQ(loadProjects(storage), Json::array());
  EXPECT_EQ(loadRecents(storage), Json::array());
  EXPECT_TRUE(loadCollapsedProjects(storage).empty());
  // Valid JSON that is not an array also loads as an empty list.
  storage.setItem(CHATS_KEY, "{\"not\":\"an array\"}");
  EXPECT_EQ(loadChats(storage), Json::array());

  // The save overwrites the corrupt text instead of failing on it.
  EXPECT_TRUE(saveChats(storage, chats(1)));
  EXPECT_EQ(storedIds(), ids(0, 1));
}

TEST_F(ChatStore, SavesAtMostFiftyKeepingTheCurrentChat) {
  struct Case {
    const char* current;
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, ids(0, 50)},
      {"c50",
       [] {
         auto v = ids(0, 49);
         v.emplace_back("c50");
         return v;
       }()},
      {"c3", ids(0, 50)},
  };
  // Each case saves 51 chats. With no current chat the first 50 are kept. With c50 current, the
  // one past the cap, c50 takes the last place and c49 is dropped. With c3 current nothing
  // changes, since c3 is already among the first 50.
  for (const auto& c : cases) {
    // Nullopt clears the current id left by the previous case.
    setCurrentChatId(storage, c.current ? std::optional<std::string>(c.current) : std::nullopt);
    EXPECT_TRUE(saveChats(storage, chats(51)));
    EXPECT_EQ(storedIds(), c.expected) << (c.current ? c.current : "none");
  }
}

TEST_F(ChatStore, StoresTranscriptsCapped) {
  Json input = chats(1, 3);
  // An unknown role and a tool answer with no matching call. The expected messages are the three
  // user messages passed through normalizeMessages, so both extras must be dropped.
  input[0]["messages"].push_back({{"role", "robot"}});
  input[0]["messages"].push_back({{"role", "tool"}, {"content", "orphan"}, {"tool_call_id", "x"}});
  // A field the store does not know is kept as it is.
  input[0]["extra"] = {{"kept", true}};
  ASSERT_TRUE(saveChats(storage, input));
  Json saved = stored(CHATS_KEY)[0];
  EXPECT_EQ(saved["messages"], normalizeMessages(chats(1, 3)[0]["messages"]));
  EXPECT_EQ(saved["extra"], input[0]["extra"]);
  // Loading gives back exactly the stored records.
  EXPECT_EQ(loadChats(storage), stored(CHATS_KEY));
}

TEST_F(ChatStore, RecordsAreWrittenAsTheSerializerWritesThem) {
  // Strings with escapes, control characters, a NUL, and invalid or cut-short UTF-8; integers at
  // the 64-bit limits; minus zero, NaN and infinity; keys that are empty or not UTF-8.
  Json record = {{"id", "c0"},
                 {"strings",
                  {"", "plain", "\"quoted\" \\ /", "\b\f\n\r\t", std::string("\x01\x1f\x7f", 3), std::string(1, '\0'),
                   "caf\u00e9 \xF0\x9F\x98\x80", "\xff\xfe not UTF-8", "\xe2\x82"}},
                 {"numbers",
                  {0, -1, 18446744073709551615u, -9223372036854775807 - 1, 1.5, -0.0, 0.1, 5.0, 1e300, 2.5e-8,
                   std::nan(""), HUGE_VAL}},
                 {"other", {true, false, nullptr, Json::array(), Json::object(), {{"", {{"a\n\xff", 1}}}}}}};
  ASSERT_TRUE(saveChats(storage, Json::array({record})));
  // The record had no messages and the save adds an empty array, so the expected record gets one
  // too.
  record["messages"] = Json::array();
  EXPECT_EQ(*storage.getItem(CHATS_KEY), toJsonText(Json::array({record})));
}

// A run's record holds its transcript twice (in "messages" and in the run's
// agent state); the text is the serializer's whether the two agree or not.
TEST_F(ChatStore, RunRecordsAreWrittenAsTheSerializerWritesThem) {
  const Json transcript = Json::array(
      {{{"role", "user"}, {"content", "caf\u00e9 \"q\" \n\t \xF0\x9F\x98\x80"}},
       {{"role", "assistant"},
        {"content", nullptr},
        {"tool_calls", Json::array({{{"id", "c1"}, {"name", "read_file"}, {"arguments", "{\"path\":\"a\"}"}}})}},
       {{"role", "tool"}, {"content", std::string("\x01 ok", 4)}, {"tool_call_id", "c1"}, {"name", "read_file"}}});
  // Builds a record whose transcript sits both in messages and in localRun.agentState.messages,
  // with a snapshot and a key that sorts after every other.
  auto run = [&](Json stateMessages, const Json& messages) {
    Json record = chat("c0");
    record["messages"] = messages;
    record["localRun"] = {{"runId", "r"},
                          {"agentState",
                           {{"approval", "allow"},
                            {"messages", std::move(stateMessages)},
                            {"pendingToolCalls", Json::array()},
                            {"turns", 2}}},
                          {"status", "running"},
                          {"updatedAt", 5}};
    record["localSnapshot"] = {{"runId", "r"}, {"affected", {"a"}}};
    record["zz"] = "after every other key";
    return record;
  };
  // Removes the tool answer, leaving the assistant's call unanswered.
  Json shorter = transcript;
  shorter.erase(2);
  Json notUtf8 = transcript;
  notUtf8[0]["content"] = "\xff";
  // agentState set to null: a record with a run but no state object.
  Json stateNotObject = run(transcript, transcript);
  stateNotObject["localRun"]["agentState"] = nullptr;
  const Json head = Json::array({transcript[0]});
  const Json headNotUtf8 = Json::array({notUtf8[0]});
  const struct {
    const char* what;
    Json record;
  } cases[] = {
      {"the same transcript twice", run(transcript, transcript)},
      {"a state transcript that differs", run(shorter, transcript)},
      {"a state transcript that is not UTF-8", run(notUtf8, transcript)},
      {"the same transcript twice, not UTF-8", run(notUtf8, notUtf8)},
      {"no agent state", stateNotObject},
      {"a transcript that is the head of the state's", run(transcript, head)},
      {"a head of the state's, not UTF-8", run(notUtf8, headNotUtf8)},
      // The save drops the unanswered call from "messages" only.
      {"the state's transcript with a call unanswered", run(shorter, shorter)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(saveChats(storage, Json::array({c.record}))) << c.what;
    Json expected = c.record;
    // Only messages goes through capMessages; the agent state's copy is expected word for word.
    expected["messages"] = capMessages(expected["messages"]);
    EXPECT_EQ(*storage.getItem(CHATS_KEY), toJsonText(Json::array({expected}))) << c.what;
  }
}

// assignKeeping leaves what target and source share in place; the result
// has the source's text in every case, numbers of another kind included.
TEST(ChatStoreValues, AssignKeepingGivesTheSourcesText) {
  const Json user = {{"role", "user"}, {"content", "a"}};
  const Json call = {{"role", "assistant"}, {"content", nullptr}};
  const Json tool = {{"role", "tool"}, {"content", "c"}, {"tool_call_id", "1"}};
  const struct {
    const char* what;
    Json target, source;
  } cases[] = {
      {"a transcript grown by one", Json::array({user, call}), Json::array({user, call, tool})},
      {"a transcript cut short", Json::array({user, call, tool}), Json::array({user, call})},
      {"an item changed in the middle", Json::array({user, tool, user}), Json::array({user, call, user})},
      {"an integer that becomes a float", Json::array({1, 2}), Json::array({1.0, 2})},
      {"zero that becomes minus zero", Json::array({0.0}), Json::array({-0.0})},
      {"a signed integer that becomes unsigned", Json::array({Json(std::int64_t{3})}),
       Json::array({Json(std::uint64_t{3})})},
      {"members added, changed and gone", Json{{"a", 1}, {"b", Json::array({user})}, {"gone", true}},
       Json{{"a", 1.5}, {"b", Json::array({user, call})}, {"new", nullptr}}},
      {"an agent state a step on",
       Json{{"messages", Json::array({user})}, {"pendingToolCalls", Json::array()}, {"turns", 1}},
       Json{{"messages", Json::array({user, call, tool})}, {"pendingToolCalls", Json::array({"1"})}, {"turns", 2}}},
      {"another kind of value", "text", Json{{"a", Json::array({1})}}},
      {"null from an array", Json::array({user}), nullptr},
  };
  // cases is const, so each target is copied before assignKeeping changes it in place.
  for (const auto& c : cases) {
    Json target = c.target;
    assignKeeping(target, c.source);
    // Compared as text, so a change of number kind (1 to 1.0, 0.0 to -0.0, signed to unsigned)
    // must show even where the two Json values may compare equal.
    EXPECT_EQ(toJsonText(target), toJsonText(c.source)) << c.what;
  }
}

TEST_F(ChatStore, OversizedHistoryDropsTheOldestUnprotectedChats) {
  // Ten chats of about 390,000 characters each; five fit under 2,000,000.
  setCurrentChatId(storage, "c9");
  ASSERT_TRUE(saveChats(storage, chats(10, 39, 10'000)));
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"c0", "c1", "c2", "c3", "c9"}));
  // The cap is counted in UTF-16 units of the stored text.
  EXPECT_LE(utf16Length(*storage.getItem(CHATS_KEY)), MAX_CHATS_SERIALIZED_CHARS);
}

TEST_F(ChatStore, ASingleOversizedChat) {
  // big's prompt alone reaches the cap. small's prompt leaves 200 characters, which the three
  // messages of about 100 characters overrun but which hold the record once messages is empty.
  Json big = chat("c0", 3, 100);
  big["prompt"] = std::string(MAX_CHATS_SERIALIZED_CHARS, 'p');
  Json small = chat("c0", 3, 100);
  small["prompt"] = std::string(MAX_CHATS_SERIALIZED_CHARS - 200, 'p');
  struct Case {
    const char* what;
    Json input;
    bool protect;
    bool result;
    Json stored;
  } cases[] = {
      {"messages emptied until it fits", small, true, true,
       [&] {
         Json c = small;
         c["messages"] = Json::array();
         return Json::array({c});
       }()},
      {"unprotected and still too large: an empty history", big, false, true, Json::array()},
      {"protected and still too large: nothing written", big, true, false, "before"},
  };
  // Each case starts from the JSON string "before", so a failed save shows as that text staying.
  for (const auto& c : cases) {
    storage.setItem(CHATS_KEY, "\"before\"");
    // Protect makes c0 the current chat, which the save may not drop.
    setCurrentChatId(storage, c.protect ? std::optional<std::string>("c0") : std::nullopt);
    EXPECT_EQ(saveChats(storage, Json::array({c.input})), c.result) << c.what;
    EXPECT_EQ(stored(CHATS_KEY), c.stored) << c.what;
  }
}

TEST_F(ChatStore, FullStorageDegradesOldestFirst) {
  // Each chat is about 10,300 bytes; two fit under the limit.
  storage.setWriteLimit(25'000);
  setCurrentChatId(storage, "c4");
  ASSERT_TRUE(saveChats(storage, chats(5, 10, 1000)));
  // c4 is current and is kept whole with its 10 messages; of the others only c0 fits beside it,
  // and c1..c3 go.
  EXPECT_EQ(storedIds(), (std::vector<std::string>{"c0", "c4"}));
  EXPECT_EQ(stored(CHATS_KEY)[1]["messages"].size(), 10u);
}

TEST_F(ChatStore, FullStorageHalvesTheLastChatsTranscript) {
  storage.setWriteLimit(5'000);
  // Under 5,000 bytes one chat of 16 messages of about 1,000 characters cannot fit, so its
  // transcript is halved, keeping the newest half, until it does.
  ASSERT_TRUE(saveChats(storage, chats(1, 16, 1000)));
  Json messages = stored(CHATS_KEY)[0]["messages"];
  ASSERT_EQ(messages.size(), 4u);                                // 16, 8, then 4
  EXPECT_EQ(messages[0]["content"].get<std::string>()[0], '1');  // "12mmm...": the newest four
  EXPECT_EQ(messages[3]["content"].get<std::string>().substr(0, 2), "15");
}

TEST_F(ChatStore, FullStorageAtTheEnd) {
  struct Case {
    const char* what;
    std::size_t limit;
    bool protect;
    bool result;
    Json stored;
  } cases[] = {
      {"an unprotected chat gives way to an empty history", 2, false, true, Json::array()},
      {"the current chat without messages cannot go", 2, true, false, "before"},
      {"not even an empty history fits", 1, false, false, "before"},
  };
  // Each case lifts the limit to store "before", then sets its own limit before saving.
  for (const auto& c : cases) {
    storage.setWriteLimit(std::nullopt);
    storage.setItem(CHATS_KEY, "\"before\"");
    storage.setWriteLimit(c.limit);
    setCurrentChatId(storage, c.protect ? std::optional<std::string>("c0") : std::nullopt);
    // A limit of 2 leaves room only for an empty history. It is written when c0 is unprotected,
    // and a protected c0 makes the save fail. A limit of 1 leaves out even that, and the old text
    // stays.
    EXPECT_EQ(saveChats(storage, chats(1, 2)), c.result) << c.what;
    EXPECT_EQ(stored(CHATS_KEY), c.stored) << c.what;
  }
}

TEST_F(ChatStore, ProjectsAreCleanedOnLoadAndMergedOnSave) {
  // On load, an empty rootId becomes null, and an empty root or a non-object is dropped.
  // folderName falls back to the last part of root. An updatedAt that is not a number is replaced
  // by a number, checked here only to exceed 1,600,000,000,000.
  storage.setItem(PROJECTS_KEY, R"([{"root":"/a/x","rootId":"","updatedAt":5},{"root":""},"junk",
    {"root":"/b/","folderName":"B","rootId":"rb","updatedAt":"soon"}])");
  Json loaded = loadProjects(storage);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], Json({{"root", "/a/x"}, {"rootId", nullptr}, {"folderName", "x"}, {"updatedAt", 5}}));
  EXPECT_EQ(loaded[1]["folderName"], "B");
  EXPECT_GT(loaded[1]["updatedAt"].get<std::int64_t>(), 1'600'000'000'000);

  // The three /p entries merge into one: rootId "new" from the entry after "old", folderName "P"
  // because the later empty name does not replace it, and updatedAt 2 because "bad" is not a
  // number. The entry without a root is dropped, and /q at 3 goes ahead of /p at 2.
  saveProjects(storage, Json::array({
                            {{"root", "/p"}, {"rootId", "old"}, {"folderName", "P"}, {"updatedAt", 1}},
                            {{"root", "/q"}, {"updatedAt", 3}},
                            {{"rootId", "no root"}},
                            {{"root", "/p"}, {"rootId", "new"}, {"updatedAt", "bad"}},
                            {{"root", "/p"}, {"folderName", ""}, {"updatedAt", 2}},
                        }));
  EXPECT_EQ(stored(PROJECTS_KEY),
            Json::array({{{"root", "/q"}, {"rootId", nullptr}, {"folderName", "q"}, {"updatedAt", 3}},
                         {{"root", "/p"}, {"rootId", "new"}, {"folderName", "P"}, {"updatedAt", 2}}}));
}

TEST_F(ChatStore, RecentsAreCleanedOnLoadAndSavedAsGiven) {
  // A numeric rootId is dropped, and so is an entry whose path is a number. A missing name comes
  // from the path without its trailing slash, and a null t becomes a number.
  storage.setItem(RECENTS_KEY, R"([{"path":"/w/one/","rootId":7,"t":9},{"path":5},{"path":"/w/two","rootId":"r",
    "name":"Two","t":null}])");
  Json loaded = loadRecents(storage);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], Json({{"path", "/w/one/"}, {"name", "one"}, {"t", 9}}));
  EXPECT_EQ(loaded[1]["rootId"], "r");
  EXPECT_EQ(loaded[1]["name"], "Two");
  EXPECT_TRUE(loaded[1]["t"].is_number());

  Json odd = Json::array({{{"path", 1}}, "x"});
  // Saving recents does no cleaning: malformed entries are stored as given.
  saveRecents(storage, odd);
  EXPECT_EQ(stored(RECENTS_KEY), odd);
}

TEST_F(ChatStore, CollapsedProjects) {
  // Non-strings are dropped, and a repeated path is kept once, in its first place.
  storage.setItem(COLLAPSED_PROJECTS_KEY, R"(["/a", 3, "/b", "/a"])");
  EXPECT_EQ(loadCollapsedProjects(storage), (std::vector<std::string>{"/a", "/b"}));
  saveCollapsedProjects(storage, {"/c"});
  EXPECT_EQ(stored(COLLAPSED_PROJECTS_KEY), Json::array({"/c"}));
}

// These saves throw StorageError when the write does not fit, where saveChats answers false.
TEST_F(ChatStore, StorageErrorsReachTheCallersOfTheOtherSaves) {
  storage.setWriteLimit(1);
  EXPECT_THROW(saveProjects(storage, Json::array({{{"root", "/p"}}})), StorageError);
  EXPECT_THROW(saveRecents(storage, Json::array()), StorageError);
  EXPECT_THROW(saveCollapsedProjects(storage, {"/a"}), StorageError);
}

// A change writes the same bytes whether the store still knows the text it
// wrote last (and so parses only what it must) or reads storage afresh.
// Each store's steps run twice, afresh before every step and then with what
// the store remembers; the stored text and the answers must agree.
struct Step {
  const char* what;
  // Runs the step on the given handle and returns the answer that both passes must give alike.
  std::function<Json(LocalStorage&)> run;
  // Records the remembering run must parse for this step's write.
  std::optional<std::size_t> parsed = std::nullopt;
};
struct Store {
  const char* what;
  // Raw text put under the chats key before the first step of each pass.
  std::string text;
  // Current chat id set before the steps; nullopt leaves none.
  std::optional<std::string> current;
  std::vector<Step> steps;
};

class ChatStoreWrites : public ChatStore {
 protected:
  void check(const Store& store) {
    std::vector<std::pair<Json, std::string>> afresh;
    // The first pass forgets before every step, so each step reads storage afresh, and its answer
    // and text are recorded. The second pass keeps what the store remembers between steps and must
    // match those records.
    for (bool remembering : {false, true}) {
      // Both passes start from the same stored text with an empty memory.
      forgetWrittenChats();
      storage.setItem(CHATS_KEY, store.text);
      setCurrentChatId(storage, store.current);
      for (std::size_t i = 0; i < store.steps.size(); ++i) {
        const Step& step = store.steps[i];
        if (!remembering) forgetWrittenChats();
        Json answer = step.run(storage);
        std::string text = storage.getItem(CHATS_KEY).value_or("");
        if (!remembering) {
          afresh.emplace_back(answer, text);
          continue;
        }
        SCOPED_TRACE(std::string(store.what) + ": " + step.what);
        EXPECT_EQ(answer, afresh[i].first);
        EXPECT_EQ(text, afresh[i].second);
        // Parse counts are checked only in the remembering pass, where they show how much the
        // store reused.
        if (step.parsed) EXPECT_EQ(lastChatsWriteStats().parsed, *step.parsed);
      }
    }
  }
};

Step change(const char* what, const std::string& id, std::function<ChatSave(Json&)> fn,
            std::optional<std::size_t> parsed = std::nullopt) {
  // changeChat's result is wrapped in Json so the two passes can compare it.
  return {what, [id, fn](LocalStorage& s) { return Json(changeChat(s, id, fn)); }, parsed};
}

Step set(const std::string& id, const std::string& key, Json value, std::optional<std::size_t> parsed = std::nullopt) {
  return change(
      "set a field", id,
      [key, value](Json& c) {
        c[key] = value;
        // InPlace: the edit leaves the chat where it sits in the list.
        return ChatSave::InPlace;
      },
      parsed);
}

Step touch(const std::string& id, double at, std::optional<std::size_t> parsed = std::nullopt) {
  return change(
      "touch", id,
      [at](Json& c) {
        c["updatedAt"] = at;
        // Sorted: updatedAt changed, so the chat's place in the list may change too.
        return ChatSave::Sorted;
      },
      parsed);
}

// A run's write: its transcript, grown by one message, stored twice.
Step runStep(const std::string& id, std::size_t chars = 100, std::optional<std::size_t> parsed = std::nullopt) {
  return change(
      "a run's step", id,
      [chars](Json& c) {
        // The grown transcript goes into messages and into the agent state, so the record holds it
        // twice.
        Json messages = c["messages"].is_array() ? c["messages"] : Json::array();
        messages.push_back({{"role", "assistant"}, {"content", std::string(chars, 'a')}});
        c["messages"] = messages;
        c["localRun"] = {{"runId", "r"}, {"agentState", {{"messages", messages}, {"turns", messages.size()}}}};
        return ChatSave::InPlace;
      },
      parsed);
}

// Notes what the chat's odd fields read as.
Step seen(const std::string& id) {
  return change("read the odd fields back", id, [](Json& c) {
    // Appends three readings: whether nan reads back as null, the byte length of bad, and whether
    // n is an unsigned number. The afresh pass sees these values after a trip through text, so
    // both passes must read them the same way.
    c["seen"].push_back(
        {c.value("nan", Json(0)).is_null(), c.value("bad", "").size(), c.value("n", Json()).is_number_unsigned()});
    return ChatSave::InPlace;
  });
}

TEST_F(ChatStoreWrites, RememberingWritesWhatReadingAfreshWrites) {
  Json many = chats(20, 3);
  // Times from 100 down to 81, so the list order is already newest first.
  for (int i = 0; i < 20; ++i) many[i]["updatedAt"] = 100 - i;
  // A prompt holding quotes, brackets and a backslash, text that looks like the boundary between
  // records.
  many[6]["prompt"] = "a \"], [{\" \\";
  Json overLimit = chats(52);
  Json truncated = chats(3, 2);
  // One message longer than MAX_MESSAGE_CHARS, which the saves cut.
  truncated[1]["messages"].push_back({{"role", "user"}, {"content", std::string(MAX_MESSAGE_CHARS + 5, 'x')}});

  // In the first store the parsed counts trace the memory. The first step reads afresh and parses
  // all 20 records, and repeating it on c5 parses none. A change to c12 parses one, touching c12
  // again parses none, and touching c7 parses one.
  const Store stores[] = {
      {"many chats",
       toJsonText(many),
       "c4",
       {
           runStep("c5", 100, 20),  // read afresh: every record parsed
           runStep("c5", 100, 0),   // the same chat again: nothing parsed
           set("c12", "title", "renamed", 1),
           touch("c12", 1000, 0),
           touch("c7", 50, 1),
           change("nothing to save", "c3",
                  [](Json& c) {
                    c["lost"] = true;
                    return ChatSave::Nothing;
                  }),
           set("c3", "title", "after nothing", 1),
           change("an unknown chat", "nobody", [](Json&) { return ChatSave::InPlace; }),
           {"another process writes",
            [](LocalStorage& s) {
              // Rewrites c9's title through this handle but outside the store; the 12 replaced
              // characters are "title":"c9" with its quotes.
              std::string text = *s.getItem(CHATS_KEY);
              auto at = text.find("\"title\":\"c9\"");
              s.setItem(CHATS_KEY, text.replace(at, 12, "\"title\":\"elsewhere\""));
              return Json();
            }},
           set("c10", "title", "after the other process"),
           {"another handle writes",
            [](LocalStorage& s) {
              // The same edit, to c8, through a second handle on the file.
              LocalStorage other(s.path());
              std::string text = *other.getItem(CHATS_KEY);
              auto at = text.find("\"title\":\"c8\"");
              other.setItem(CHATS_KEY, text.replace(at, 12, "\"title\":\"elsewhere\""));
              return Json();
            }},
           set("c10", "title", "after the other handle"),
           {"a transaction rolled back",
            [](LocalStorage& s) {
              // A change made inside a transaction that then throws, so the rollback discards it;
              // the following set shows the store does not carry it over.
              try {
                s.transaction([&] {
                  changeChat(s, "c11", [](Json& c) {
                    c["title"] = "rolled back";
                    return ChatSave::InPlace;
                  });
                  throw StorageError("later step failed");
                });
              } catch (const StorageError&) {
              }
              return Json();
            }},
           set("c2", "title", "after the rollback"),
           {"a save of given chats", [](LocalStorage& s) { return Json(saveChats(s, chats(4, 1))); }},
           set("c1", "title", "after a save"),
           set("c2", "title", "the next"),
       }},
      {"a chat that keeps growing past the ceiling",
       toJsonText(chats(6, 39, 8'000)),
       "c5",
       {
           runStep("c0", 60'000),
           runStep("c0", 60'000),
           runStep("c0", 60'000),
           set("c5", "title", "current"),
           runStep("c5", 79'000),
       }},
      {"one chat alone over the ceiling",
       toJsonText(chats(1, 30, 30'000)),
       "c0",
       {
           set("c0", "prompt", std::string(1'990'000, 'p')),
           runStep("c0"),
           set("c0", "prompt", std::string(MAX_CHATS_SERIALIZED_CHARS, 'p')),
       }},
      {"an over-long message, cut again on each save until its note stays the same",
       toJsonText(truncated),
       std::nullopt,
       {set("c0", "n", 1), set("c0", "n", 2), set("c0", "n", 3), set("c0", "n", 4, 1), set("c0", "n", 5, 0)}},
      {"more chats than are kept, the current one beyond them",
       toJsonText(overLimit),
       "c51",
       {set("c51", "title", "kept"), set("c0", "title", "first"), touch("c49", 1)}},
      {"unparseable",
       "[{\"broken\":",
       std::nullopt,
       {set("c0", "title", "x"),
        {"a save", [](LocalStorage& s) { return Json(saveChats(s, chats(2))); }},
        set("c1", "title", "y")}},
      {"written elsewhere",
       R"( [ {"id":"f0", "title":"caf\u00e9", "updatedAt":1.50, "messages":[{"role":"user","content":"hi","x":1},
             {"role":"robot"}]}, 5, "x", {"id":"f1","updatedAt":2}, {"messages":[]},
             {"id":"f2","messages":[],"big":18446744073709551615,"neg":-3,"f":1e3} ] )",
       "f2",
       {set("f1", "title", "one"), touch("f0", 3), set("f2", "title", "two"), set("f1", "title", "three")}},
      {"values a text cannot give back",
       toJsonText(chats(2, 1)),
       std::nullopt,
       {set("c0", "nan", std::nan("")), seen("c0"), set("c0", "bad", "\xff\xfe"), seen("c0"), set("c0", "n", 7),
        seen("c0")}},
  };
  for (const auto& store : stores) check(store);
}

// The stored chats are read back only when something else may have written
// them since the store's last write.
TEST_F(ChatStoreWrites, ReadsTheChatsOnlyAfterOtherWrites) {
  // Three chats are saved. Each case runs something, then retitles c0 and reads
  // lastChatsWriteStats().read to see whether the store went back to storage.
  ASSERT_TRUE(saveChats(storage, chats(3, 2)));
  auto retitle = [](const char* title) {
    return [title](Json& c) {
      c["title"] = title;
      return ChatSave::InPlace;
    };
  };
  struct Case {
    const char* what;
    std::function<void()> before;
    bool read;
  } cases[] = {
      {"nothing in between", [] {}, false},
      {"a change that saved nothing", [&] { changeChat(storage, "c1", [](Json&) { return ChatSave::Nothing; }); },
       false},
      {"another key written", [&] { setCurrentChatId(storage, "c1"); }, true},
      {"another handle's write", [&] { LocalStorage(storage.path()).setItem("x", "1"); }, true},
      {"a rolled back change",
       [&] {
         try {
           storage.transaction([&] {
             changeChat(storage, "c2", retitle("undone"));
             throw StorageError("later step failed");
           });
         } catch (const StorageError&) {
         }
       },
       true},
      {"forgotten", [] { forgetWrittenChats(); }, true},
  };
  // Makes a remembered write before the first case.
  ASSERT_TRUE(changeChat(storage, "c0", retitle("first")));
  for (const auto& c : cases) {
    c.before();
    ASSERT_TRUE(changeChat(storage, "c0", retitle(c.what)));
    // A change that saved nothing keeps the memory in use. Another key, another handle, a rollback
    // or forgetWrittenChats each force a read.
    EXPECT_EQ(lastChatsWriteStats().read, c.read) << c.what;
    EXPECT_EQ(loadChats(storage)[0]["title"], c.what);
  }
  // c2 still has its seeded title, so the rolled-back retitle left no trace.
  EXPECT_EQ(loadChats(storage)[2]["title"], "c2");
}

TEST_F(ChatStoreWrites, AFullStorageShrinksAlike) {
  // Wraps a step so that the write limit holds only while it runs and is lifted afterwards,
  // leaving later steps unlimited.
  auto limited = [](std::size_t bytes, Step step) {
    return Step{step.what, [bytes, run = step.run](LocalStorage& s) {
                  s.setWriteLimit(bytes);
                  Json answer = run(s);
                  s.setWriteLimit(std::nullopt);
                  return answer;
                }};
  };
  // With c4 current, unlimited steps grow c4 and c0, limited steps shrink them under 25,000 and
  // 5,000 bytes, and the last step runs under a 2-byte limit; both passes must shrink alike.
  check({"full",
         toJsonText(chats(5, 10, 1000)),
         "c4",
         {runStep("c4"), limited(25'000, runStep("c4")), runStep("c0"), limited(5'000, runStep("c0")),
          limited(2, set("c4", "title", "t"))}});
}

}  // namespace
}  // namespace tavrine::app
