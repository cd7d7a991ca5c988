#include "runner/registry.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

Json report(const std::string& id, const std::string& status, std::int64_t created,
            const Json& extra = Json::object()) {
  Json r{{"id", id},         {"repo", "o/r"},        {"prompt", "p-" + id},
         {"status", status}, {"createdAt", created}, {"updatedAt", created}};
  r.update(extra);
  return r;
}

class Registry : public ::testing::Test {
 protected:
  testing::FakeSql sql;
  std::int64_t now = 1000;
  RegistryStore store{sql, [this] { return now; }};
};

TEST_F(Registry, UpsertKeepsFirstFieldsAndTurns) {
  store.upsert(report("s1", "queued", 10, {{"turns", 2}, {"prompt", std::string(250, 'x')}}));
  store.rename("s1", "  My title  ");
  store.upsert(report("s1", "running", 99, {{"prompt", "changed"}, {"modelId", "@cf/m"}, {"billing", "odd"}}));
  Json s = store.get("s1");
  EXPECT_EQ(s["prompt"], std::string(200, 'x'));
  EXPECT_EQ(s["createdAt"], 10);
  EXPECT_EQ(s["updatedAt"], 99);
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["title"], "My title");
  EXPECT_EQ(s["turns"], 2);  // kept without a report of turns
  EXPECT_EQ(s["modelId"], "@cf/m");
  EXPECT_FALSE(s.contains("billing"));
  EXPECT_FALSE(s.contains("mode"));
  store.rename("s1", "   ");
  EXPECT_FALSE(store.get("s1").contains("title"));
  EXPECT_TRUE(store.get("nope").is_null());
}

TEST_F(Registry, ListOrderAndActiveQueries) {
  store.upsert(report("old", "done", 1));
  store.upsert(report("new", "running", 50, {{"workspaceId", "w1"}, {"mode", "workspace"}}));
  store.upsert(report("mid", "awaiting_approval", 20, {{"workspaceId", "w1"}}));
  store.setPinned("old", true);
  Json page = store.list(0, 200);
  EXPECT_EQ(page["total"], 3);
  std::vector<std::string> order;
  for (auto& s : page["sessions"]) order.push_back(s["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"old", "new", "mid"}));
  EXPECT_EQ(store.list(1, 0)["sessions"].size(), 1u);  // limit clamps to 1
  EXPECT_EQ(store.list(-5, 1000)["sessions"].size(), 3u);
  EXPECT_TRUE(store.listActiveForWorkspace("").empty());
  EXPECT_EQ(store.listActiveForWorkspace("w1").size(), 2u);
  store.registerWorkspace("w2");
  Json inv = store.usageInventory();
  EXPECT_EQ(inv["activeSessionIds"].size(), 2u);
  EXPECT_EQ(inv["workspaceIds"], Json::array({"w1", "w2"}));
  store.remove("new");
  store.removeWorkspace("w2");
  EXPECT_EQ(store.usageInventory()["workspaceIds"], Json::array({"w1"}));
}

TEST(RegistryObject, NotifiesEverySocketOnEachChange) {
  testing::FakeEnv env;
  auto& ns =
      env.bindObjects("REGISTRY", [](DurableObjectState& s, Env& e) { return std::make_unique<RegistryDO>(s, e); });
  auto& state = ns.state("main");
  EXPECT_EQ(state.autoResponse, std::make_pair(std::string("ping"), std::string("pong")));
  auto a = state.acceptWebSocket({"sessions"});
  auto b = state.acceptWebSocket({"sessions"});
  syncWait(ns.call("main", "upsert", report("s1", "queued", 1)));
  syncWait(ns.call("main", "rename", {{"id", "s1"}, {"title", "t"}}));
  syncWait(ns.call("main", "setPinned", {{"id", "s1"}, {"pinned", true}}));
  syncWait(ns.call("main", "registerWorkspace", {{"id", "w"}}));  // no notice
  syncWait(ns.call("main", "remove", {{"id", "s1"}}));
  EXPECT_EQ(a->sent.size(), 4u);
  EXPECT_EQ(b->sent, a->sent);
  EXPECT_EQ(a->sent[0], R"({"type":"sessions_changed"})");
  EXPECT_EQ(syncWait(ns.call("main", "get", {{"id", "s1"}})), nullptr);
  EXPECT_EQ(syncWait(ns.call("main", "usageInventory", Json::object()))["workspaceIds"], Json::array({"w"}));
  EXPECT_THROW_TYPED_TEXT(Error, syncWait(ns.call("main", "Remove", {{"id", "w"}})), "unknown method Remove");
  EXPECT_EQ(a->sent.size(), 4u);
  auto plain = testing::makeRequest("GET", "/api/sessions/ws");
  auto res = syncWait(ns.object("main").fetch(plain));
  EXPECT_EQ(res.status, 426);
  EXPECT_EQ(res.body, "expected websocket");
}

}  // namespace
}  // namespace tavrine::runner

namespace tavrine::runner {
namespace {

TEST(RegistryMigration, OlderSessionsTableKeepsWorking) {
  testing::FakeSql sql;
  sql.run(
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, repo TEXT NOT NULL, prompt TEXT NOT NULL, "
      "status TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)");
  sql.run("INSERT INTO sessions VALUES ('s0', 'o/r', 'p', 'running', 1, 1)");
  RegistryStore store(sql, [] { return std::int64_t{5}; });
  Json s = store.get("s0");
  EXPECT_EQ(s["pinned"], false);
  EXPECT_EQ(s["turns"], 0);
  store.upsert(report("s0", "done", 1, {{"turns", 3}}));
  EXPECT_EQ(store.get("s0")["turns"], 3);
  EXPECT_TRUE(store.usageInventory()["activeSessionIds"].empty());
}

}  // namespace
}  // namespace tavrine::runner
