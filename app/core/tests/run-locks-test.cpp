/*
 * Tests the workspace run locks. Roots are normalized, a chat's workspace identity is read from
 * JSON, a plain ActiveRuns map allows one run per chat and per folder, and the process-wide table
 * from activeRuns() claims, checks and releases. Identities are compared only after normalization,
 * so raw handles and paths with padding or doubled slashes still collide.
 */
#include "app/core/run-locks.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tavrine::app {
namespace {

// Stores the values raw, so claimWorkspaceRun itself must trim and normalize them, as the first
// claim's checks show.
ActiveRun run(std::optional<std::string> rootId, std::optional<std::string> root) {
  ActiveRun r;
  r.rootId = std::move(rootId);
  r.root = std::move(root);
  return r;
}

// Spaces are trimmed, runs of slashes collapse and a trailing slash is dropped except for the root
// itself. A non-string value gives "".
TEST(RunLocks, NormalizeWorkspaceRoot) {
  struct Case {
    Json in;
    const char* out;
  } cases[] = {
      {"/Users/me//proj/", "/Users/me/proj"},
      {"/", "/"},
      {"///", "/"},
      {"  /a///b//  ", "/a/b"},
      {"", ""},
      {5, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeWorkspaceRoot(c.in), c.out) << c.in.dump();
}

// rootId is taken before id and root before path. A null falls back to the other field, while a
// blank or non-string value gives no identity.
TEST(RunLocks, WorkspaceIdentity) {
  struct Case {
    Json in;
    std::optional<std::string> rootId, root;
  } cases[] = {
      {{{"rootId", " h1 "}, {"id", "h2"}, {"root", "/a/"}, {"path", "/b"}}, "h1", "/a"},
      {{{"id", "h2"}, {"path", "/b//c"}}, "h2", "/b/c"},
      {{{"rootId", nullptr}, {"id", "h3"}, {"root", nullptr}, {"path", "/p"}}, "h3", "/p"},
      {{{"rootId", "  "}, {"root", 7}}, std::nullopt, std::nullopt},
      {{{"rootId", 4}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = workspaceIdentity(c.in);
    EXPECT_EQ(id.rootId, c.rootId) << c.in.dump();
    EXPECT_EQ(id.root, c.root) << c.in.dump();
  }
}

// A claim fails when the chat already runs, or when its handle or normalized folder matches
// another chat's run. A run with neither handle nor folder holds nothing and always succeeds.
TEST(RunLocks, ClaimAllowsOneRunPerChatAndPerFolder) {
  ActiveRuns runs;
  ASSERT_TRUE(claimWorkspaceRun(runs, "a", run(" h1 ", "/Users/me//proj/")));
  EXPECT_EQ(runs["a"].root, "/Users/me/proj");
  EXPECT_EQ(runs["a"].rootId, "h1");
  struct Case {
    const char* chat;
    ActiveRun run;
    bool claimed;
  } cases[] = {
      {"a", run("other", "/elsewhere"), false},   // the chat already runs
      {"b", run("h2", "/Users/me/proj"), false},  // same folder under another handle
      {"b", run("h1", "/moved"), false},          // same handle
      {"b", run(std::nullopt, "/Users/me/proj/"), false},
      {"b", run("h2", "/Users/me/proj2"), true},
      {"c", run(std::nullopt, std::nullopt), true},  // no workspace: nothing to hold
  };
  for (const auto& c : cases) EXPECT_EQ(claimWorkspaceRun(runs, c.chat, c.run), c.claimed) << c.chat;
}

TEST(RunLocks, HasWorkspaceRun) {
  ActiveRuns runs;
  ASSERT_TRUE(claimWorkspaceRun(runs, "a", run("h1", "/w")));
  EXPECT_TRUE(hasWorkspaceRun(runs, workspaceIdentity(Json{{"path", "/w/"}})));
  // The third argument leaves that chat's own run out of the check.
  EXPECT_FALSE(hasWorkspaceRun(runs, workspaceIdentity(Json{{"path", "/w/"}}), "a"));
  EXPECT_FALSE(hasWorkspaceRun(runs, workspaceIdentity(Json::object())));
  EXPECT_FALSE(hasWorkspaceRun(runs, workspaceIdentity(Json{{"id", "h2"}, {"root", "/x"}})));
}

// The table is shared by the whole process, so the test uses a handle of its own and releases both
// claims before it ends.
TEST(RunLocks, ProcessTableReleases) {
  auto& table = activeRuns();
  ASSERT_TRUE(table.claim("t1", run("lock-test", std::nullopt)));
  EXPECT_FALSE(table.claim("t2", run("lock-test", std::nullopt)));
  EXPECT_TRUE(table.has({"lock-test", std::nullopt}));
  EXPECT_TRUE(table.release("t1"));
  EXPECT_FALSE(table.release("t1"));
  EXPECT_TRUE(table.claim("t2", run("lock-test", std::nullopt)));
  // with() runs the callback on the underlying map and returns the callback's result.
  EXPECT_TRUE(table.with([](ActiveRuns& runs) { return runs.count("t2") == 1; }));
  table.release("t2");
}

}  // namespace
}  // namespace tavrine::app
