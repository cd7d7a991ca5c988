#include "runner/front-door.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "contracts/push.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/testing/frontdoor-test-routes.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;
using testing::responseBody;

TEST(FrontDoorFormats, Identifiers) {
  struct Case {
    const char* text;
    bool uuid;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", true},   {"123E4567-E89B-12D3-B456-426614174000", true},
      {"123e4567-e89b-52d3-9456-426614174000", true},   {"123e4567-e89b-62d3-a456-426614174000", false},  // version 6
      {"123e4567-e89b-02d3-a456-426614174000", false},                                                    // version 0
      {"123e4567-e89b-42d3-c456-426614174000", false},                                                    // variant c
      {"123e4567e89b-42d3-a456-426614174000-", false},  {"123e4567-e89b-42d3-a456-42661417400g", false},
      {"123e4567-e89b-42d3-a456-4266141740001", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUuidId(c.text), c.uuid) << c.text;
  EXPECT_TRUE(isUuidId(randomUuid()));

  EXPECT_TRUE(isSha256Hex(std::string(64, 'a')));
  EXPECT_TRUE(isSha256Hex(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a')));
  EXPECT_FALSE(isSha256Hex(std::string(63, 'a') + "g"));

  EXPECT_TRUE(isIdempotencyKey("abcd-123"));
  EXPECT_TRUE(isIdempotencyKey("op:1.2_x-y"));
  EXPECT_TRUE(isIdempotencyKey(std::string(200, 'k')));
  EXPECT_FALSE(isIdempotencyKey("abc-123"));  // 7 characters
  EXPECT_FALSE(isIdempotencyKey(std::string(201, 'k')));
  EXPECT_FALSE(isIdempotencyKey("abcd/1234"));
  EXPECT_FALSE(isIdempotencyKey("abcd 1234"));
}

TEST(FrontDoorSettings, CsvAndBypassAndNumbers) {
  FakeEnv env;
  EXPECT_TRUE(egressAllowlist(env).empty());
  env.vars["EGRESS_ALLOWLIST"] = " github.com, ,api.github.com ,,";
  EXPECT_EQ(egressAllowlist(env), (std::vector<std::string>{"github.com", "api.github.com"}));

  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"TRUE", true}, {"Yes", true}, {"on", false}, {" true", false}, {"", false}}) {
    env.vars["ALLOW_UNAUTHENTICATED_DEV"] = value;
    EXPECT_EQ(devBypassOn(env), on) << value;
  }

  EXPECT_EQ(finiteOr(std::nullopt, 7), 7);
  EXPECT_EQ(finiteOr(std::string(""), 7), 7);
  EXPECT_EQ(finiteOr(std::string("abc"), 7), 7);
  EXPECT_EQ(finiteOr(std::string("inf"), 7), 7);
  EXPECT_EQ(finiteOr(std::string(" 12.5 "), 7), 12.5);
  EXPECT_TRUE(isConflictMessage("Conflict: file changed"));
  EXPECT_FALSE(isConflictMessage("a conflict"));
  EXPECT_TRUE(isWorkspaceRetryableMessage("workspace is busy"));
  EXPECT_FALSE(isWorkspaceRetryableMessage("workspace is busy!"));
}

TEST(FrontDoorAuth, FailureLimiterWindow) {
  AuthFailureLimiter limiter;
  const std::int64_t t0 = 1'000'000;
  for (int i = 1; i < 20; ++i) EXPECT_FALSE(limiter.recordFailure("k", t0 + i)) << i;
  auto locked = limiter.recordFailure("k", t0 + 20);
  ASSERT_TRUE(locked);
  EXPECT_EQ(*locked, 60);
  EXPECT_EQ(limiter.retryAfter("k", t0 + 30'500), 30);
  EXPECT_EQ(limiter.retryAfter("k", t0 + 59'999), 1);
  EXPECT_FALSE(limiter.retryAfter("k", t0 + 60'001));  // the window ended
  EXPECT_EQ(limiter.size(), 0u);
  EXPECT_FALSE(limiter.retryAfter("other", t0));
  // A clear before the 20th failure starts the count again.
  for (int i = 0; i < 19; ++i) limiter.recordFailure("c", t0);
  limiter.clear("c");
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(limiter.recordFailure("c", t0));
}

TEST(FrontDoorAuth, FailureLimiterForgetsEndedWindows) {
  AuthFailureLimiter limiter;
  for (int i = 0; i < 5000; ++i) limiter.recordFailure("old-" + std::to_string(i), 0);
  limiter.recordFailure("fresh", 60'000);
  EXPECT_LT(limiter.size(), 1000u);
}

TEST(FrontDoorAuth, ClientKey) {
  auto r = makeRequest("GET", "/", {{"x-forwarded-for", " 10.0.0.1 , 10.0.0.2"}});
  EXPECT_EQ(authClientKey(r), "10.0.0.1");
  r.headers.set("cf-connecting-ip", "1.2.3.4");
  EXPECT_EQ(authClientKey(r), "1.2.3.4");
  EXPECT_EQ(authClientKey(makeRequest("GET", "/")), "anon");
}

TEST(FrontDoorAuth, PresentedPassword) {
  struct Case {
    HttpHeaders headers;
    Gate gate;
    const char* expected;
  } cases[] = {
      {{{"authorization", "Bearer pw"}}, Gate::Api, "pw"},
      {{{"authorization", "bearer   pw"}}, Gate::Api, "pw"},
      {{{"authorization", "pw"}}, Gate::Api, "pw"},
      {{}, Gate::Api, ""},
      {{{"sec-websocket-protocol", "tavrine, " + encodeWsBearerProtocol("pw")}}, Gate::Api, ""},
      {{{"sec-websocket-protocol", "tavrine, " + encodeWsBearerProtocol("p\xC3\xA4")}}, Gate::WebSocket, "p\xC3\xA4"},
      {{{"authorization", "Bearer a"}, {"sec-websocket-protocol", encodeWsBearerProtocol("b")}}, Gate::WebSocket, "a"},
  };
  for (auto& c : cases) {
    auto r = makeRequest("GET", "/api/x", c.headers);
    EXPECT_EQ(presentedPassword(r, c.gate), c.expected);
  }
}

Task<std::string> readCapped(std::string body, std::size_t cap, std::optional<std::string> declared,
                             std::size_t chunk) {
  HttpHeaders h;
  if (declared) h.set("content-length", *declared);
  auto r = makeRequest("POST", "/api/x", h, std::move(body), chunk);
  co_return co_await readRequestBytes(r, cap);
}

TEST(FrontDoorBodies, ReadRequestBytesCountsWhileStreaming) {
  EXPECT_EQ(syncWait(readCapped(std::string(100, 'x'), 100, std::nullopt, 7)).size(), 100u);
  EXPECT_THROW(syncWait(readCapped(std::string(101, 'x'), 100, std::nullopt, 7)), BodyTooLargeError);
  // A declared length over the cap is refused before reading; a lying small
  // declaration is still caught while streaming.
  EXPECT_THROW(syncWait(readCapped("", 100, std::string("101"), 7)), BodyTooLargeError);
  EXPECT_THROW(syncWait(readCapped(std::string(101, 'x'), 100, std::string("5"), 7)), BodyTooLargeError);
  EXPECT_EQ(syncWait(readCapped("", 100, std::nullopt, 7)), "");
  EXPECT_THROW_TYPED_TEXT(BodyTooLargeError, syncWait(readCapped(std::string(101, 'x'), 100, std::nullopt, 100)),
                          "request body too large (max 100 bytes)");
}

class FrontDoorFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry, registerFrontDoorTestRoutes);
    env.bindRunnerClasses(registry);
    env.vars["TAVRINE_PASSWORD"] = "s3cret";
    env.vars["TAVRINE_OWNERSHIP"] = "dev.tavrine.runner/v1";
    env.vars["TAVRINE_DEPLOYMENT_NAME"] = "tavrine";
    env.vars["TAVRINE_VERSION"] = "0.2.5";
    client = "client-" + randomUuid();
  }
  Response fetch(std::string method, std::string path, HttpHeaders headers = {}, std::string body = {}) {
    if (!headers.has("cf-connecting-ip")) headers.set("cf-connecting-ip", client);
    auto req = makeRequest(std::move(method), std::move(path), std::move(headers), std::move(body));
    return syncWait(registry.fetchHandler()(req, env));
  }
  Json bodyOf(Response& r) { return parseJson(responseBody(r)).value_or(Json()); }

  RunnerRegistry registry;
  FakeEnv env;
  std::string client;
};

TEST_F(FrontDoorFetch, AuthProbeNeedsNoPasswordNorRateLimit) {
  env.limiters["API_RATE_LIMITER"] = std::make_unique<testing::FakeRateLimiter>();
  env.limiters["API_RATE_LIMITER"]->admit = [](std::string_view) { return false; };
  auto r = fetch("GET", "/api/auth");
  EXPECT_EQ(r.status, 200);
  Json b = bodyOf(r);
  EXPECT_EQ(b["required"], true);
  EXPECT_EQ(b["configured"], true);
  EXPECT_EQ(b["devBypass"], false);
  EXPECT_EQ(b["ownershipMarker"], "dev.tavrine.runner/v1");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  // Every other route is refused by the coarse limiter.
  auto limited = fetch("GET", "/api/config", {{"authorization", "Bearer s3cret"}});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers.get("retry-after"), "60");
  EXPECT_EQ(bodyOf(limited)["error"], "request rate limit exceeded");
  EXPECT_EQ(env.limiters["API_RATE_LIMITER"]->keys.back(), "api:" + client);
}

TEST_F(FrontDoorFetch, ErrorEnvelope) {
  auto auth = HttpHeaders{{"authorization", "s3cret"}};
  auto http = fetch("POST", "/api/__test/throw?kind=http", auth);
  EXPECT_EQ(http.status, 418);
  EXPECT_EQ(bodyOf(http)["error"], "teapot refused");
  auto large = fetch("POST", "/api/__test/throw?kind=large", auth);
  EXPECT_EQ(large.status, 413);
  ::testing::internal::CaptureStderr();
  auto other = fetch("POST", "/api/__test/throw", auth);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(other.status, 500);
  EXPECT_EQ(bodyOf(other), Json({{"error", "internal error"}}));
  auto line = parseJson(log.substr(0, log.find('\n')));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["event"], "api_error");
  EXPECT_EQ((*line)["path"], "/api/__test/throw");
  EXPECT_EQ((*line)["error"], "secret internal detail");
  // Other methods on the probe's path pass the gate unauthenticated and
  // end as not found.
  auto postProbe = fetch("POST", "/api/auth");
  EXPECT_EQ(postProbe.status, 404);
  EXPECT_EQ(bodyOf(postProbe), Json({{"error", "not found"}}));
  auto missing = fetch("GET", "/api/nope", auth);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(bodyOf(missing), Json({{"error", "not found"}}));
}

TEST_F(FrontDoorFetch, SecurityHeadersAndAssets) {
  env.fetchers["ASSETS"] = std::make_unique<testing::FakeFetcher>([](const HttpRequest& req) {
    HttpResponse res;
    res.status = req.url.find("/index.html") != std::string::npos ? 200 : 404;
    res.headers.set("content-type", "text/html");
    res.body = std::make_unique<StringByteStream>(res.status == 200 ? "<html>" : "missing");
    return res;
  });
  auto page = fetch("GET", "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(responseBody(page), "<html>");
  EXPECT_EQ(page.headers.get("x-frame-options"), "DENY");
  EXPECT_FALSE(page.headers.has("cache-control"));
  EXPECT_EQ(page.headers.get("content-security-policy"),
            "default-src 'self'; base-uri 'none'; connect-src 'self' wss://runner.test ws://runner.test; "
            "form-action 'self'; frame-ancestors 'none'; img-src 'self' data:; object-src 'none'; "
            "script-src 'self'; style-src 'self'; upgrade-insecure-requests");
  auto absent = fetch("GET", "/nothing.css");
  EXPECT_EQ(absent.status, 404);
  EXPECT_EQ(responseBody(absent), "missing");
}

TEST_F(FrontDoorFetch, RegistrySocketIsForwardedWithoutHeaders) {
  auto r =
      fetch("GET", "/api/sessions/ws",
            {{"upgrade", "websocket"}, {"sec-websocket-protocol", "tavrine, " + encodeWsBearerProtocol("s3cret")}});
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.headers.get("sec-websocket-protocol"), "tavrine");
  EXPECT_FALSE(r.headers.has("content-security-policy"));
  auto& state = env.namespaces["REGISTRY"]->state("main");
  ASSERT_EQ(state.sockets.size(), 1u);
  EXPECT_EQ(state.sockets[0]->sent, std::vector<std::string>{R"({"type":"sessions_changed"})"});

  auto wrong = fetch("GET", "/api/sessions/ws", {{"upgrade", "websocket"}, {"authorization", "Bearer nope"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(responseBody(wrong), "unauthorized");
  auto unknown = fetch("GET", "/api/other/ws", {{"upgrade", "WebSocket"}, {"authorization", "Bearer s3cret"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(responseBody(unknown), "not found");
}

TEST_F(FrontDoorFetch, AgentsGate) {
  env.vars.erase("TAVRINE_PASSWORD");
  auto r = fetch("GET", "/agents/x/y");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(bodyOf(r)["error"], "TAVRINE_PASSWORD is not configured.");
  env.vars["ALLOW_UNAUTHENTICATED_DEV"] = "yes";
  auto open = fetch("GET", "/agents/x/y");
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(responseBody(open), "Agent not found");
}

}  // namespace
}  // namespace tavrine::runner

namespace tavrine::runner {
namespace {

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

TEST_F(FrontDoorFetch, ResolveWorkspaceRepairsBookkeeping) {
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

namespace tavrine::runner {
namespace {

TEST(FrontDoorBodies, NestingDepth) {
  auto deep = [](int n) { return "{\"a\":" + std::string(n - 1, '[') + std::string(n - 1, ']') + "}"; };
  auto parse = [](std::string body) {
    auto req = makeRequest("POST", "/api/x", {}, std::move(body));
    return syncWait(jsonBody(req, MAX_AGENT_JSON_BYTES));
  };
  EXPECT_TRUE(parse(deep(MAX_JSON_BODY_DEPTH)));
  auto refused = parse(deep(MAX_JSON_BODY_DEPTH + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal->status, 400);
  EXPECT_EQ(parseJson(refused.refusal->body).value()["error"], "invalid JSON body");
}

}  // namespace
}  // namespace tavrine::runner
