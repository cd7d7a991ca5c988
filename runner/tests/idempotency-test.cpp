#include "runner/idempotency.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/sha256.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/owner-usage.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;

TEST(StableJson, Examples) {
  auto a = parseJson(R"({"b":1,"a":[1,{"d":2,"c":null}]})").value();
  auto b = parseJson(R"({"a":[1,{"c":null,"d":2}],"b":1})").value();
  EXPECT_EQ(stableJson(a), R"({"a":[1,{"c":null,"d":2}],"b":1})");
  EXPECT_EQ(operationFingerprint(a), operationFingerprint(b));
  EXPECT_EQ(operationFingerprint(a), sha256Hex(R"({"a":[1,{"c":null,"d":2}],"b":1})"));
  // The key fields never change the fingerprint; other values do.
  Json keyed = a;
  keyed["idempotencyKey"] = "k-12345678";
  keyed["operationId"] = "k-12345678";
  EXPECT_EQ(operationFingerprint(keyed), operationFingerprint(a));
  Json changed = a;
  changed["b"] = 2;
  EXPECT_NE(operationFingerprint(changed), operationFingerprint(a));
  // Numbers as JavaScript writes them; keys in locale order.
  EXPECT_EQ(stableJson(parseJson(R"([1.0, 2.5, "x"])").value()), R"([1,2.5,"x"])");
  EXPECT_EQ(stableJson(parseJson(R"({"b":1,"B":2,"a":3,"_":4,"1":5})").value()), R"({"_":4,"1":5,"a":3,"b":1,"B":2})");
}

class ApiOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    env.bindObjects("OWNER_USAGE", [](DurableObjectState& s, Env& e) { return std::make_unique<OwnerUsageDO>(s, e); });
  }
  ApiOperation begin(HttpHeaders headers, Json payload, bool requireKey = false) {
    auto req = makeRequest("POST", "/api/sessions", std::move(headers));
    return syncWait(beginApiOperation(env, req, "create-session", std::move(payload), std::nullopt, requireKey));
  }
  std::string errorOf(HttpHeaders headers, Json payload, bool requireKey = false) {
    auto e =
        ::tavrine::testing::thrownBy<HttpError>([&] { begin(std::move(headers), std::move(payload), requireKey); });
    if (!e) return "<nothing thrown>";
    EXPECT_EQ(e->status(), 400);
    return e->what();
  }
  FakeEnv env;
};

TEST_F(ApiOperations, KeyErrors) {
  EXPECT_EQ(errorOf({{"idempotency-key", "key-aaaa1"}}, {{"idempotencyKey", "key-bbbb2"}}),
            "conflicting idempotency keys");
  EXPECT_EQ(errorOf({}, {{"idempotencyKey", "key-aaaa1"}, {"operationId", "key-bbbb2"}}),
            "conflicting idempotency keys");
  EXPECT_EQ(errorOf({}, {{"prompt", "x"}}, true), "idempotency key is required");
  EXPECT_EQ(errorOf({{"idempotency-key", "abc-123"}}, Json::object()), "invalid idempotency key");
  EXPECT_EQ(errorOf({{"idempotency-key", "abcd/1234"}}, Json::object()), "invalid idempotency key");
  // The same key in two places is accepted; a non-string field is ignored.
  EXPECT_EQ(begin({{"idempotency-key", " key-aaaa1 "}}, {{"idempotencyKey", "key-aaaa1"}}).state, "execute");
  EXPECT_EQ(begin({}, {{"idempotencyKey", 12345678}}).state, "unprotected");
}

TEST_F(ApiOperations, ReplayConflictAndOperationId) {
  Json payload{{"prompt", "fix it"}};
  auto first = begin({{"idempotency-key", "key-00000001"}}, payload);
  ASSERT_EQ(first.state, "execute");
  syncWait(completeApiOperation(env, first, 201, {{"id", first.resourceId}}));
  Json viaBody = payload;
  viaBody["operationId"] = "key-00000001";
  auto again = begin({}, viaBody);
  ASSERT_EQ(again.state, "complete");
  EXPECT_EQ(again.replay->status, 201);
  EXPECT_EQ(again.replay->body, toJsonText(Json{{"id", first.resourceId}}));
  EXPECT_EQ(again.replay->headers.get("content-type"), "application/json; charset=UTF-8");
  EXPECT_EQ(begin({{"idempotency-key", "key-00000001"}}, {{"prompt", "other"}}).state, "conflict");
}

TEST_F(ApiOperations, UnprotectedAndWaits) {
  auto plain = begin({}, {{"x", 1}});
  EXPECT_EQ(plain.state, "unprotected");
  EXPECT_EQ(plain.resourceId.size(), 36u);
  syncWait(completeApiOperation(env, plain, 200, Json::object()));  // nothing stored
  EXPECT_THROW(syncWait(waitForApiOperation(env, plain)), Error);

  auto exec = begin({{"idempotency-key", "key-00000002"}}, {{"x", 1}});
  auto pending = begin({{"idempotency-key", "key-00000002"}}, {{"x", 1}});
  ASSERT_EQ(pending.state, "pending");
  // The route's probe sees the effect: its answer wins.
  int probes = 0;
  auto recovered = syncWait(
      waitForApiOperation(env, pending, [&](const std::string& id) -> Task<std::optional<std::pair<int, Json>>> {
        EXPECT_EQ(id, exec.resourceId);
        if (++probes < 3) co_return std::nullopt;
        co_return std::make_pair(201, Json{{"id", id}});
      }));
  EXPECT_EQ(recovered.status, 201);
  EXPECT_EQ(probes, 3);
  // Without an answer the wait gives up after its rounds.
  auto late = syncWait(waitForApiOperation(env, pending));
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.headers.get("retry-after"), "1");
  EXPECT_EQ(parseJson(late.body).value()["error"], "idempotency operation is still in progress");
}

TEST_F(ApiOperations, StaleCompletionIsLogged) {
  auto exec = begin({{"idempotency-key", "key-00000003"}}, {{"x", 1}});
  ApiOperation stale = exec;
  stale.token = "not-the-token";
  ::testing::internal::CaptureStdout();
  syncWait(completeApiOperation(env, stale, 200, Json::object()));
  auto out = ::testing::internal::GetCapturedStdout();
  auto line = parseJson(out.substr(0, out.find('\n')));
  ASSERT_TRUE(line) << out;
  EXPECT_EQ((*line)["event"], "idempotency_completion_stale");
  EXPECT_EQ((*line)["resourceId"], exec.resourceId);
  ApiOperation tokenless = exec;
  tokenless.token.reset();
  EXPECT_THROW(syncWait(completeApiOperation(env, tokenless, 200, Json::object())), Error);
  // The abort releases the record so that a retry executes afresh.
  syncWait(abortApiOperation(env, exec));
  EXPECT_EQ(begin({{"idempotency-key", "key-00000003"}}, {{"x", 1}}).state, "execute");
}

}  // namespace
}  // namespace tavrine::runner
