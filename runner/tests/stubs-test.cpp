#include "runner/stubs.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/sync-wait.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;

// The production runner's objects (the registry and owner usage) with a
// workspace object of the test's own.
class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
  }
  RunnerRegistry registry;
  FakeEnv env;
};

// A workspace object that exists when its name says so and counts back-fills.
class StubWorkspace final : public DurableObject {
 public:
  using DurableObject::DurableObject;
  Task<Json> call(const std::string& method, const Json&) override {
    if (method == "exists") co_return state().name()->back() != '0';
    if (method == "backfillUsage") {
      state().kv().put("backfills", state().kv().get("backfills").value_or(Json(0)).get<int>() + 1);
      co_return nullptr;
    }
    throw Error("unexpected " + method);
  }
};

TEST_F(Stubs, ResolveWorkspaceRepairsBookkeeping) {
  env.bindObjects("WORKSPACE", [](DurableObjectState& s, Env& e) { return std::make_unique<StubWorkspace>(s, e); });
  auto resolve = [&](std::string id) {
    auto req = makeRequest("GET", "/api/workspaces/" + id);
    RouteContext ctx{req, env, {{"id", id}}};
    return syncWait(resolveWorkspace(ctx));
  };
  EXPECT_EQ(resolve("not-an-id").refusal->status, 400);
  EXPECT_EQ(resolve("123e4567-e89b-42d3-a456-426614174000").refusal->status, 404);
  const std::string id = "123e4567-e89b-42d3-a456-426614174001";
  auto found = resolve(id);
  ASSERT_FALSE(found.refusal);
  EXPECT_EQ(found.id, id);
  EXPECT_EQ(env.namespaces["WORKSPACE"]->state(id).kv().get("backfills"), Json(1));
  auto inventory = syncWait(env.durableObjects("REGISTRY")->call("main", "usageInventory", Json::object()));
  EXPECT_EQ(inventory["workspaceIds"], Json::array({id}));
  auto usage = syncWait(env.durableObjects("OWNER_USAGE")->call("main", "usageSnapshot", Json::object()));
  EXPECT_EQ(usage["workspaces"], 1);
  EXPECT_THROW(workspaceStub(env, "bad"), HttpError);
}

}  // namespace
}  // namespace tavrine::runner
