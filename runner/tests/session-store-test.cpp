// The session object's storage decisions over the fake platform's SQLite and
// key-value storage.
#include <gtest/gtest.h>

#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/session/session-store.h"

namespace tavrine::runner {
namespace {

const std::string SESSION_ID = "5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";

Json config() { return {{"id", SESSION_ID}, {"mode", "github"}, {"repo", "o/r"}, {"prompt", "Fix it"}}; }

class SessionStoreTest : public ::testing::Test {
 protected:
  testing::FakeObjectState state{SESSION_ID};
  std::int64_t clock = 1000;
  SessionStore store{state.sql(), state.kv(), [this] { return clock; }};

  PreparedStep prepare(const std::string& candidate = "step-1") {
    auto prepared = store.prepare(candidate, [] { return std::string("system prompt"); });
    EXPECT_TRUE(prepared);
    return *prepared;
  }
  std::string status() { return store.read()->meta.status; }
};

TEST_F(SessionStoreTest, StartWritesDefaultMetaAndMirrorsAndRefusesASecondStart) {
  store.insert(config());
  auto row = store.read();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->meta, (SessionMeta{.status = "queued", .updatedAt = 1000}));
  EXPECT_EQ(state.kv().get("config"), config());
  EXPECT_EQ(state.kv().get("meta"), toJson(row->meta));
  EXPECT_THROW_TEXT(store.insert(config()), "Session " + SESSION_ID + " already started");
}

TEST_F(SessionStoreTest, OlderTranscriptTableGetsTheStepColumns) {
  testing::FakeObjectState old{"old"};
  old.sql().run("CREATE TABLE messages (seq INTEGER PRIMARY KEY AUTOINCREMENT, json TEXT NOT NULL)");
  old.sql().run("INSERT INTO messages (json) VALUES ('{\"role\":\"system\",\"content\":\"s\"}')");
  SessionStore upgraded(old.sql(), old.kv());
  old.sql().run("INSERT INTO messages (json, step_id, step_ordinal) VALUES ('{}', 'x', 0)");
  EXPECT_THROW(old.sql().run("INSERT INTO messages (json, step_id, step_ordinal) VALUES ('{}', 'x', 0)"),
               std::exception);
  EXPECT_EQ(upgraded.transcript().size(), 2u);
}

TEST_F(SessionStoreTest, PrepareWritesTheSeedOnceAndKeepsTheStepIdAcrossRetries) {
  store.insert(config());
  auto first = prepare("step-1");
  ASSERT_EQ(first.seedRows.size(), 2u);
  EXPECT_EQ(first.seedRows[0].message["content"], "system prompt");
  EXPECT_EQ(first.seedRows[1].message["content"], "Fix it");
  EXPECT_EQ(first.kind, "model");
  EXPECT_TRUE(first.preparedNow);
  auto retry = prepare("step-2");
  EXPECT_TRUE(retry.seedRows.empty());
  EXPECT_EQ(retry.id, "step-1");
  EXPECT_FALSE(retry.preparedNow);
  EXPECT_EQ(retry.messages.size(), 2u);
}

TEST_F(SessionStoreTest, SeedTranscriptGetsTheSystemPromptUnlessItStartsWithOne) {
  struct Case {
    Json seed;
    std::vector<std::string> contents;
  } cases[] = {
      {Json::array({{{"role", "user"}, {"content", "hi"}}}), {"system prompt", "hi"}},
      {Json::array({{{"role", "system"}, {"content", "own"}}, {{"role", "user"}, {"content", "hi"}}}), {"own", "hi"}},
  };
  for (const auto& c : cases) {
    testing::FakeObjectState fresh{"s"};
    SessionStore s(fresh.sql(), fresh.kv());
    Json cfg = config();
    cfg["initialMessages"] = c.seed;
    s.insert(cfg);
    auto prepared = s.prepare("x", [] { return std::string("system prompt"); });
    std::vector<std::string> contents;
    for (const auto& row : prepared->seedRows) contents.push_back(row.message["content"]);
    EXPECT_EQ(contents, c.contents);
  }
}

TEST_F(SessionStoreTest, CommitAppendsOnceQueuesCallsWithIdentitiesAndIsRefusedWhenSuperseded) {
  store.insert(config());
  auto prepared = prepare();
  AgentState state{prepared.messages, {}, 0, std::nullopt};
  state.messages.push_back(
      {.role = "assistant", .content = "on it", .tool_calls = {{"c1", "read", "{}", std::nullopt}}});
  state.pendingToolCalls = {{"c1", "read", "{}", std::nullopt}};
  state.turns = 1;
  StepOutcome outcome{.type = StepOutcomeType::Continue};

  EXPECT_FALSE(store.commit("other", "model", state, 2, outcome));
  auto committed = store.commit(prepared.id, "model", state, 2, outcome);
  ASSERT_TRUE(committed);
  ASSERT_EQ(committed->appended.size(), 1u);
  EXPECT_EQ(committed->appended[0].seq, 3);
  EXPECT_EQ(committed->meta.status, "running");
  ASSERT_EQ(committed->meta.pendingToolCalls.size(), 1u);
  auto executionId = committed->meta.pendingToolCalls[0].executionId;
  ASSERT_TRUE(executionId);
  // The same step cannot commit twice.
  EXPECT_FALSE(store.commit(prepared.id, "model", state, 2, outcome));
  EXPECT_EQ(store.transcript().size(), 3u);

  auto tool = prepare("unused");
  EXPECT_EQ(tool.kind, "tool");
  EXPECT_EQ(tool.id, *executionId);
}

TEST_F(SessionStoreTest, CommitOfAStepOfACancelledSessionIsRefused) {
  store.insert(config());
  auto prepared = prepare();
  store.update([](SessionRow& row) {
    row.meta.status = "cancelled";
    return true;
  });
  AgentState state{prepared.messages, {}, 1, std::nullopt};
  state.messages.push_back({.role = "assistant", .content = "done"});
  EXPECT_FALSE(store.commit(prepared.id, "model", state, 2, {.type = StepOutcomeType::Done, .message = "done"}));
  EXPECT_EQ(store.transcript().size(), 2u);
}

TEST_F(SessionStoreTest, RecordErrorTransitions) {
  using Kind = StepFailure::Kind;
  struct Case {
    Kind kind;
    std::string status;
    std::string error;
    std::int64_t errorCount;
    bool prepared;
  };
  const std::vector<Case> transient = {
      {Kind::Other, "running", "transient (attempt 1/3): boom", 1, true},
      {Kind::Other, "running", "transient (attempt 2/3): boom", 2, true},
      {Kind::Concurrency, "running", "throttled: boom", 2, true},
      {Kind::Other, "running", "transient (attempt 3/3): boom", 3, true},
      {Kind::Other, "failed", "boom", 4, false},
  };
  store.insert(config());
  prepare();
  for (const auto& c : transient) {
    clock += 10;
    auto meta = store.recordError({.kind = c.kind, .message = "boom"}, "workers-ai", "@cf/m");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->status, c.status);
    EXPECT_EQ(meta->error, c.error);
    EXPECT_EQ(meta->errorCount, c.errorCount);
    EXPECT_EQ(meta->updatedAt, clock);
    EXPECT_EQ(store.read()->preparedStepId.has_value(), c.prepared);
  }
  auto failed = store.read()->meta;
  EXPECT_EQ(failed.billing, "workers-ai");
  EXPECT_EQ(failed.errorModel, "@cf/m");
  // A terminal session records nothing.
  EXPECT_FALSE(store.recordError({.message = "late"}, "workers-ai", "@cf/m"));

  testing::FakeObjectState other{"b"};
  SessionStore budget(other.sql(), other.kv());
  budget.insert(config());
  auto meta = budget.recordError(
      {.kind = Kind::Budget, .message = "daily model request budget exhausted", .billing = "ai-gateway", .model = "m"},
      "workers-ai", "@cf/m");
  EXPECT_EQ(meta->status, "failed");
  EXPECT_EQ(meta->error, "daily model request budget exhausted");
  EXPECT_EQ(meta->errorCount, 0);
}

TEST_F(SessionStoreTest, ErrorOfTheFourthAttemptKeepsTheErrorsOwnBillingAndModel) {
  store.insert(config());
  for (int i = 0; i < 4; ++i)
    store.recordError({.message = "quota", .billing = "ai-gateway", .model = "anthropic/x"}, "workers-ai", "@cf/m");
  auto meta = store.read()->meta;
  EXPECT_EQ(meta.billing, "ai-gateway");
  EXPECT_EQ(meta.errorModel, "anthropic/x");
}

TEST_F(SessionStoreTest, LargeMessageIsAPlaceholderInItsPageAndTheNextPageContinues) {
  store.insert(config());
  prepare();
  const std::string big(3 * 1024 * 1024, 'x');
  auto prepared = prepare();
  AgentState state{prepared.messages, {}, 1, std::nullopt};
  state.messages.push_back({.role = "assistant", .content = big, .tool_calls = {{"c1", "read", "{}", std::nullopt}}});
  state.pendingToolCalls = {{"c1", "read", "{}", std::nullopt}};
  ASSERT_TRUE(store.commit(prepared.id, "model", state, 2, {}));
  auto tool = prepare();
  state.messages.push_back({.role = "tool", .content = "ok", .tool_call_id = "c1", .name = "read"});
  state.pendingToolCalls.clear();
  ASSERT_TRUE(store.commit(tool.id, "tool", state, 3, {}));

  const std::int64_t bytes = static_cast<std::int64_t>(toJsonText(toJson(state.messages[2])).size());
  auto first = store.page(2);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0].seq, 3);
  EXPECT_EQ(first.messages[0].message, (Json{{"role", "assistant"},
                                             {"content", "[message omitted from snapshot: " + std::to_string(bytes) +
                                                             " bytes; retained in durable transcript]"}}));
  EXPECT_EQ(first.messages[1].message["content"], "ok");
  EXPECT_EQ(first.lastSeq, 4);
  EXPECT_FALSE(first.hasMoreMessages);
  // The agent itself still reads the whole message.
  EXPECT_EQ(store.transcript()[2].content, big);
}

TEST_F(SessionStoreTest, PagesStopAtTheMessageAndByteLimitsAndAlwaysAdvance) {
  store.insert(config());
  auto prepared = prepare();
  AgentState state{prepared.messages, {}, 0, std::nullopt};
  for (int i = 0; i < 250; ++i) state.messages.push_back({.role = "user", .content = std::to_string(i)});
  const std::string half(300 * 1024, 'y');
  state.messages.push_back({.role = "user", .content = half});
  state.messages.push_back({.role = "user", .content = half});
  ASSERT_TRUE(store.commit(prepared.id, "model", state, 2, {}));

  std::vector<std::size_t> sizes;
  std::int64_t since = 0;
  std::int64_t last = 0;
  while (true) {
    auto page = store.page(since);
    sizes.push_back(page.messages.size());
    for (const auto& m : page.messages) {
      EXPECT_GT(m.seq, last);
      last = m.seq;
    }
    if (!page.hasMoreMessages) break;
    EXPECT_GT(page.lastSeq, since);
    since = page.lastSeq;
  }
  // 254 rows: 200, then 52 plus the first large one, then the second.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 53, 1}));
  EXPECT_EQ(last, 254);
}

TEST_F(SessionStoreTest, SequenceNumbersOnlyGrowAfterRowsAreDeleted) {
  store.insert(config());
  prepare();
  const auto before = store.page(0).lastSeq;
  store.wipe();
  store.insert(config());
  auto prepared = prepare();
  EXPECT_GT(prepared.seedRows.front().seq, before);
}

TEST_F(SessionStoreTest, ToolRunIsClaimedOnceUntilItsLeaseLapsesAndCompletedOnlyByItsRun) {
  EXPECT_TRUE(store.claimToolRun("e1", "write", "r1", "rt-a"));
  EXPECT_FALSE(store.claimToolRun("e1", "write", "r2", "rt-b"));
  clock += TOOL_LEASE_MS;
  EXPECT_TRUE(store.claimToolRun("e1", "write", "r2", "rt-b"));
  EXPECT_FALSE(store.completeToolRun("e1", "r1", "write", "stale"));
  EXPECT_TRUE(store.completeToolRun("e1", "r2", "write", "Wrote a."));
  auto run = store.toolRun("e1");
  EXPECT_EQ(run->status, "completed");
  EXPECT_EQ(run->result, "Wrote a.");
  EXPECT_EQ(run->leaseUntil, std::nullopt);
  EXPECT_FALSE(store.claimToolRun("e1", "write", "r3", "rt-c"));
}

}  // namespace
}  // namespace tavrine::runner
