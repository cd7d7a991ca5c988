#include "runner/front-door.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/sync-wait.h"
#include "contracts/push.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/testing/frontdoor-test-routes.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::makeRequest;
using testing::responseBody;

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
  Response fetch(std::string method, const std::string& path, HttpHeaders headers = {}, std::string body = {}) {
    if (!headers.has("cf-connecting-ip")) headers.set("cf-connecting-ip", client);
    auto req = makeRequest(std::move(method), path, std::move(headers), std::move(body));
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
