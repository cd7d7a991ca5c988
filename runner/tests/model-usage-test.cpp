#include "runner/model-usage.h"

#include <gtest/gtest.h>

#include "agent-core/testing/scripted-provider.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/owner-usage.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

std::string errorOf(ModelProvider& p, bool stream = false) {
  CompleteOptions options;
  std::string streamed;
  if (stream)
    options.onToken = [&](const std::string& t) -> Task<void> {
      streamed += t;
      co_return;
    };
  try {
    syncWait(p.complete({}, {}, options));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(BoundedModelProvider, EnforcesEachLimit) {
  ModelResponseLimits limits;
  limits.contentBytes = 10;
  limits.toolCalls = 1;
  limits.argumentBytes = 8;
  limits.responseBytes = 200;
  auto scripted = std::make_shared<fakes::ScriptedProvider>();
  scripted->replyText("0123456789");
  scripted->replyText("0123456789X");
  scripted->replyText("0123456789X");
  scripted->replyToolCall("a", "{}");
  ModelResult two;
  two.toolCalls = {{"1", "a", "{}", {}}, {"2", "b", "{}", {}}};
  scripted->reply(two);
  scripted->replyToolCall("", R"({"x":"long"})");
  scripted->replyToolCall("write", R"({"x":"long"})");
  ModelResult huge;
  huge.toolCalls = {{std::string(300, 'i'), "t", "{}", {}}};
  scripted->reply(huge);
  auto bounded = boundedModelProvider(limits, scripted);
  EXPECT_EQ(errorOf(*bounded), "");
  EXPECT_EQ(errorOf(*bounded), "model response content limit exceeded");
  EXPECT_EQ(errorOf(*bounded, true), "model response content limit exceeded");  // while streaming
  EXPECT_EQ(errorOf(*bounded), "");                                             // one tool call is within the limit
  EXPECT_EQ(errorOf(*bounded), "model response tool-call limit exceeded");
  EXPECT_EQ(errorOf(*bounded), "model tool arguments limit exceeded for unnamed tool");
  EXPECT_EQ(errorOf(*bounded), "model tool arguments limit exceeded for write");
  EXPECT_EQ(errorOf(*bounded), "model response byte limit exceeded");
}

TEST(ControlledModelProvider, MetersEachCallAndReleasesOnFailure) {
  testing::FakeEnv env;
  env.vars["TAVRINE_MAX_DAILY_MODEL_REQUESTS"] = "2";
  auto& ns = env.bindObjects("OWNER_USAGE",
                             [](DurableObjectState& s, Env& e) { return std::make_unique<OwnerUsageDO>(s, e); });
  auto scripted = std::make_shared<fakes::ScriptedProvider>();
  scripted->fail(Error("upstream broke")).replyText("ok");
  auto controlled = controlledModelProvider(env, scripted);
  EXPECT_EQ(errorOf(*controlled), "upstream broke");
  EXPECT_EQ(errorOf(*controlled), "");
  auto snapshot = syncWait(ns.call("main", "usageSnapshot", Json::object()));
  EXPECT_EQ(snapshot["modelToday"], 2);
  EXPECT_EQ(snapshot["modelInFlight"], 0);
  auto refused = ::tavrine::testing::thrownBy<UsageLimitError>([&] { syncWait(controlled->complete({}, {}, {})); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason(), "budget");
  EXPECT_STREQ(refused->what(), "daily model request budget exhausted");
  Response r = usageErrorResponse(std::make_exception_ptr(*refused));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parseJson(r.body).value()["code"], "budget_exhausted");
  EXPECT_EQ(scripted->remaining(), 0u);
}

TEST(UsageRefusals, ConcurrencyAndResourceAnswers) {
  auto concurrency = std::make_exception_ptr(UsageLimitError("too many concurrent model requests", "concurrency", 1));
  Response r = usageErrorResponse(concurrency);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("retry-after"), "1");
  EXPECT_THROW(usageErrorResponse(std::make_exception_ptr(Error("other"))), Error);
  Response cap = resourceLimitResponse({{"ok", false}, {"reason", "capacity"}});
  EXPECT_EQ(cap.status, 429);
  EXPECT_EQ(cap.headers.get("retry-after"), "30");
  EXPECT_EQ(parseJson(cap.body).value()["error"], "active session limit reached");
  Response budget = resourceLimitResponse({{"ok", false}, {"reason", "budget"}});
  EXPECT_EQ(budget.status, 403);
  EXPECT_EQ(parseJson(budget.body).value(),
            Json({{"error", "owner resource budget exhausted"}, {"code", "budget_exhausted"}}));
}

}  // namespace
}  // namespace tavrine::runner
