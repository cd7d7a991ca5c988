// The status, completion and AI Gateway routes over the fake platform.
#include "runner/routes/routes.h"

#include <gtest/gtest.h>

#include "base/random.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "contracts/compat.h"
#include "runner/ai-binding.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;
using testing::FakeWorkersAi;
using testing::makeRequest;
using testing::responseBody;

HttpResponse jsonAnswer(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::make_unique<StringByteStream>(body.dump());
  return r;
}

std::string sse(const std::vector<Json>& events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// A bucket whose listing fails.
class BrokenBucket final : public R2Bucket {
 public:
  Task<R2ObjectMeta> put(std::string_view, std::string, const Json&) override { throw Error("broken"); }
  Task<std::optional<R2Object>> get(std::string_view) override { throw Error("broken"); }
  Task<void> remove(const std::vector<std::string>&) override { throw Error("broken"); }
  Task<R2ListResult> list(const Json&) override { throw Error("bucket listing failed"); }
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    auto compiled = currentCompatibilityContract();
    env.vars = {{"TAVRINE_PASSWORD", "s3cret"},
                {"TAVRINE_OWNERSHIP", compiled.ownershipMarker},
                {"TAVRINE_VERSION", compiled.releaseVersion},
                {"TAVRINE_DEPLOYMENT_NAME", "tavrine"},
                {"TAVRINE_MODEL", "@cf/test/default"},
                {"TAVRINE_AGENT_RUNTIME", "legacy"}};
    env.ais["AI"] = std::make_unique<FakeWorkersAi>();
    client = "client-" + randomUuid();
  }
  FakeWorkersAi& ai() { return *env.ais["AI"]; }
  Response fetch(std::string method, std::string path, std::string body = {}) {
    HttpHeaders headers{{"authorization", "Bearer s3cret"}, {"cf-connecting-ip", client}};
    auto req = makeRequest(std::move(method), std::move(path), std::move(headers), std::move(body));
    return syncWait(registry.fetchHandler()(req, env));
  }
  static Json bodyOf(Response& r) { return parseJson(responseBody(r)).value_or(Json()); }
  static Json bodyOf(Response&& r) { return bodyOf(r); }
  // The stream's lines as JSON objects.
  static std::vector<Json> lines(Response& r) {
    std::vector<Json> out;
    std::string text = responseBody(r);
    for (std::size_t start = 0; start < text.size();) {
      auto end = text.find('\n', start);
      out.push_back(parseJson(text.substr(start, end - start)).value_or(Json()));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  std::int64_t leasesHeld() {
    auto& state = env.namespaces["OWNER_USAGE"]->state("main");
    return state.sql().exec("SELECT COUNT(*) AS n FROM request_leases", Json::array()).one()["n"].get<std::int64_t>();
  }
  void bindEverything() {
    env.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
    env.fetchers["ASSETS"] = std::make_unique<testing::FakeFetcher>([](const HttpRequest&) { return HttpResponse(); });
    env.limiters["API_RATE_LIMITER"] = std::make_unique<testing::FakeRateLimiter>();
    env.browsers["BROWSER"] = std::make_unique<testing::FakeBrowser>(
        [](std::string_view, const Json&) { return jsonAnswer(200, Json::object()); });
    env.searches["AI_SEARCH"] = std::make_unique<testing::FakeAiSearch>([](const Json&) { return "{}"; });
  }

  RunnerRegistry registry;
  FakeEnv env;
  std::string client;
};

// ---------------------------------------------------------------- status

TEST_F(RoutesTest, ReadinessPassesOnlyWithEveryBindingAndAListableBucket) {
  auto missing = fetch("GET", "/api/readiness");
  EXPECT_EQ(missing.status, 503);
  Json report = bodyOf(missing);
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["error"], READINESS_ERROR);
  EXPECT_EQ(report["checks"]["ownership"], true);
  EXPECT_EQ(report["checks"]["authentication"], true);
  EXPECT_EQ(report["checks"]["browser"], false);
  EXPECT_EQ(report["deploymentName"], "tavrine");

  bindEverything();
  auto ready = fetch("GET", "/api/readiness");
  EXPECT_EQ(ready.status, 200);
  report = bodyOf(ready);
  EXPECT_EQ(report["ready"], true);
  EXPECT_FALSE(report.contains("error"));
  for (const auto& [name, ok] : report["checks"].items()) EXPECT_EQ(ok, true) << name;
  EXPECT_EQ(report["checks"].size(), 14u);

  env.vars["TAVRINE_VERSION"] = "0.0.0";
  auto stale = fetch("GET", "/api/readiness");
  EXPECT_EQ(stale.status, 503);
  EXPECT_EQ(bodyOf(stale)["checks"]["releaseVersion"], false);
}

TEST_F(RoutesTest, ReadinessCountsAFailedBucketListingAsMissing) {
  bindEverything();
  class BrokenEnv final : public Env {
   public:
    explicit BrokenEnv(FakeEnv& inner) : inner_(inner) {}
    std::optional<std::string> var(std::string_view n) const override { return inner_.var(n); }
    DurableObjectNamespace* durableObjects(std::string_view b) override { return inner_.durableObjects(b); }
    R2Bucket* r2(std::string_view) override { return &bucket_; }
    WorkersAi* ai(std::string_view b) override { return inner_.ai(b); }
    BrowserBinding* browser(std::string_view b) override { return inner_.browser(b); }
    AiSearchBinding* aiSearch(std::string_view b) override { return inner_.aiSearch(b); }
    RateLimiter* rateLimiter(std::string_view b) override { return inner_.rateLimiter(b); }
    HttpClient* fetcher(std::string_view b) override { return inner_.fetcher(b); }
    HttpClient& http() override { return inner_.http(); }
    bool hasBinding(std::string_view b) const override { return inner_.hasBinding(b); }

   private:
    FakeEnv& inner_;
    BrokenBucket bucket_;
  } broken(env);
  Json report = syncWait(readinessReport(broken));
  EXPECT_EQ(report["ready"], false);
  EXPECT_EQ(report["checks"]["workspacesBucket"], false);
  EXPECT_EQ(report["error"], READINESS_ERROR);
}

TEST_F(RoutesTest, AuthProbeWithoutPasswordOrBypass) {
  env.vars.erase("TAVRINE_PASSWORD");
  Json probe = authProbe(env);
  EXPECT_EQ(probe["required"], true);
  EXPECT_EQ(probe["configured"], false);
  EXPECT_EQ(probe["devBypass"], false);
  env.vars["ALLOW_UNAUTHENTICATED_DEV"] = "true";
  EXPECT_EQ(authProbe(env)["required"], false);
  EXPECT_EQ(authProbe(env)["devBypass"], true);
}

TEST_F(RoutesTest, ConfigReportShowsOptionalPartsAsFlags) {
  Json c = bodyOf(fetch("GET", "/api/config"));
  EXPECT_EQ(c["browserRunConfigured"], false);
  EXPECT_EQ(c["aiSearchConfigured"], false);
  EXPECT_EQ(c["byokModel"], nullptr);
  EXPECT_EQ(c["providerStreamLimitBytes"], 8388608);
  bindEverything();
  env.vars["AI_SEARCH_INSTANCE_IDS"] = "docs, ,blog";
  env.vars["TAVRINE_MAX_PROVIDER_STREAM_BYTES"] = "1024";
  c = bodyOf(fetch("GET", "/api/config"));
  EXPECT_EQ(c["browserRunConfigured"], true);
  EXPECT_EQ(c["aiSearchConfigured"], true);
  EXPECT_EQ(c["providerStreamLimitBytes"], 1024);
  env.vars.erase("TAVRINE_OWNERSHIP");
  EXPECT_FALSE(compatibilityConfig(env).contains("ownershipMarker"));
}

// ---------------------------------------------------------------- completion

TEST(CompletionOptions, GatewayMetadataDefaultsAndCuts) {
  struct Case {
    OrderedJson in;
    OrderedJson out;
  } cases[] = {
      {nullptr, {{"runtime", "local"}, {"mode", "workspace"}, {"session", "local"}}},
      {{{"runtime", "cloud"}, {"mode", "github"}, {"session", "s-1"}},
       {{"runtime", "cloud"}, {"mode", "github"}, {"session", "s-1"}}},
      {{{"runtime", "other"}, {"mode", ""}, {"session", 7}},
       {{"runtime", "local"}, {"mode", "workspace"}, {"session", "local"}}},
      {{{"mode", std::string(40, 'm')}, {"session", std::string(70, 's')}},
       {{"runtime", "local"}, {"mode", std::string(32, 'm')}, {"session", std::string(64, 's')}}},
  };
  for (const auto& c : cases) EXPECT_EQ(completionGatewayMetadata(c.in), c.out) << c.in.dump();
}

TEST(CompletionOptions, ProviderAliasesAreNormalized) {
  EXPECT_EQ(gatewayProviderAliasesFromRequest(nullptr), nullptr);
  EXPECT_EQ(gatewayProviderAliasesFromRequest({{"anthropic", "default"}, {"x", " "}, {"y", 3}}), nullptr);
  Json in{{" Open_Router ", "  or-key "}, {"anthropic", std::string(90, 'k')}};
  Json out{{"open-router", "or-key"}, {"anthropic", std::string(80, 'k')}};
  EXPECT_EQ(gatewayProviderAliasesFromRequest(in), out);
}

TEST_F(RoutesTest, CompletionRefusesBadRequestsBeforeAnyModelCall) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "messages are required"},
      {R"({"messages":[]})", 400, "messages are required"},
      {"{", 400, "invalid JSON body"},
      {"[1]", 400, "JSON body must be an object"},
      {std::string(200, '[') + std::string(200, ']'), 400, "invalid JSON body"},
  };
  for (const auto& c : cases) {
    auto r = fetch("POST", "/api/complete", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body;
  }
  auto big = fetch("POST", "/api/complete", std::string(2097153, ' '));
  EXPECT_EQ(big.status, 413);
  EXPECT_TRUE(ai().runs.empty());
}

const char* kHello = R"({"messages":[{"role":"user","content":"hi"}],"stream":true,
  "metadata":{"runtime":"cloud","mode":"chat","session":"s1"},"gatewayId":" gw ","reasoning":"high"})";

TEST_F(RoutesTest, StreamedCompletionRelaysDeltasThenFinalAndReleasesItsLease) {
  ai().onRun = [](const FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.stream = std::make_unique<StringByteStream>(sse({{{"response", "Hel"}}, {{"response", "lo"}}}), 7);
    out.aiGatewayLogId = "log-9";
    return out;
  };
  auto r = fetch("POST", "/api/complete", kHello);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(r.headers.get("content-encoding"), "identity");
  EXPECT_EQ(r.headers.get("cache-control"), "no-store");
  EXPECT_EQ(leasesHeld(), 1);  // held from before the first byte
  auto out = lines(r);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], Json({{"type", "delta"}, {"text", "Hel"}}));
  EXPECT_EQ(out[1]["text"], "lo");
  EXPECT_EQ(out[2]["type"], "final");
  EXPECT_EQ(out[2]["content"], "Hello");
  EXPECT_EQ(out[2]["model"], "@cf/test/default");
  EXPECT_EQ(out[2]["aiGatewayLogId"], "log-9");
  EXPECT_EQ(out[2]["aiGatewayId"], "gw");
  EXPECT_EQ(leasesHeld(), 0);
  const auto& run = ai().runs.at(0);
  EXPECT_EQ(run.model, "@cf/test/default");
  EXPECT_EQ(run.input["reasoning_effort"], "high");
  EXPECT_EQ(run.options["gateway"]["id"], "gw");
  EXPECT_EQ(run.options["gateway"]["metadata"]["mode"], "chat");
  EXPECT_EQ(run.options["gateway"]["metadata"]["runtime"], "cloud");
}

TEST_F(RoutesTest, StreamFailingAfterFragmentsEndsWithOneErrorLine) {
  ai().onRun = [](const FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.stream = std::make_unique<StringByteStream>(
        "data: {\"response\":\"part\"}\n\ndata: {\"error\":{\"message\":\"Capacity temporarily exceeded\"}}\n\n");
    return out;
  };
  auto r = fetch("POST", "/api/complete", kHello);
  auto out = lines(r);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["type"], "delta");
  EXPECT_EQ(out[1], Json({{"type", "error"},
                          {"error", "Capacity temporarily exceeded"},
                          {"transient", true},
                          {"quota", false},
                          {"billing", "workers-ai"},
                          {"model", "@cf/test/default"}}));
  EXPECT_EQ(leasesHeld(), 0);
}

TEST_F(RoutesTest, StreamOverTheContentLimitIsCutWithTheErrorLine) {
  env.vars["TAVRINE_MAX_MODEL_CONTENT_BYTES"] = "10";
  auto reads = std::make_shared<int>(0);
  class CountingStream final : public ByteStream {
   public:
    explicit CountingStream(std::shared_ptr<int> reads) : reads_(std::move(reads)) {}
    Task<std::optional<std::string>> read() override {
      if (++*reads_ > 1000) co_return std::nullopt;
      co_return "data: {\"response\":\"abcdef\"}\n\n";
    }

   private:
    std::shared_ptr<int> reads_;
  };
  ai().onRun = [reads](const FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.stream = std::make_unique<CountingStream>(reads);
    return out;
  };
  auto r = fetch("POST", "/api/complete", kHello);
  auto out = lines(r);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]["type"], "error");
  EXPECT_EQ(out[1]["error"], "model response content limit exceeded");
  EXPECT_LE(*reads, 3);  // cut while streaming, never read whole
}

TEST_F(RoutesTest, StreamedRequestOverTheBudgetIsRefusedAsJson) {
  env.vars["TAVRINE_MAX_DAILY_MODEL_REQUESTS"] = "0";
  auto r = fetch("POST", "/api/complete", kHello);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(bodyOf(r), Json({{"error", "daily model request budget exhausted"}, {"code", "budget_exhausted"}}));
  env.vars["TAVRINE_MAX_DAILY_MODEL_REQUESTS"] = "5";
  env.vars["TAVRINE_MAX_CONCURRENT_COMPLETIONS"] = "0";
  auto busy = fetch("POST", "/api/complete", kHello);
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.headers.get("retry-after"), "1");
  EXPECT_TRUE(ai().runs.empty());
}

TEST_F(RoutesTest, WholeCompletionAnswersTheResultOrAClassifiedRefusal) {
  ai().onRun = [](const FakeWorkersAi::Run& run) {
    runner::AiRunResult out;
    out.valueText = Json{{"response", "echo " + run.model}}.dump();
    out.aiGatewayLogId = "log-1";
    return out;
  };
  auto ok = fetch("POST", "/api/complete", R"({"messages":[{"role":"user","content":"hi"}],"model":" openai/gpt "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bodyOf(ok), Json({{"content", "echo openai/gpt"},
                              {"toolCalls", Json::array()},
                              {"aiGatewayLogId", "log-1"},
                              {"aiGatewayId", "default"},
                              {"model", "openai/gpt"}}));
  EXPECT_EQ(leasesHeld(), 0);

  struct Case {
    std::function<runner::AiRunResult()> answer;
    int status;
    Json expected;
  } cases[] = {
      {[]() -> runner::AiRunResult {
         throw BindingError("credits exhausted", "QuotaExhaustedError", "ai-gateway", "openai/gpt");
       },
       402,
       {{"error", "credits exhausted"}, {"quota", true}, {"billing", "ai-gateway"}, {"model", "openai/gpt"}}},
      {[]() -> runner::AiRunResult { throw BindingError("Capacity temporarily exceeded", "Error"); },
       503,
       {{"error", "Capacity temporarily exceeded"},
        {"transient", true},
        {"billing", "workers-ai"},
        {"model", "@cf/x"}}},
      {[]() -> runner::AiRunResult {
         runner::AiRunResult deep;
         deep.valueText = std::string(150, '[') + std::string(150, ']');
         return deep;
       },
       502,
       {{"error", "Workers AI returned a malformed response"}, {"billing", "workers-ai"}, {"model", "@cf/x"}}},
  };
  for (auto& c : cases) {
    ai().onRun = [&c](const FakeWorkersAi::Run&) { return c.answer(); };
    auto r = fetch("POST", "/api/complete", R"({"messages":[{"role":"user","content":"hi"}],"model":"@cf/x"})");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(bodyOf(r), c.expected);
  }
  EXPECT_EQ(leasesHeld(), 0);
}

// ---------------------------------------------------------------- gateway

TEST(GatewayStatus, LinksAndGatewayIds) {
  EXPECT_EQ(statusGatewayId(std::nullopt), "default");
  EXPECT_EQ(statusGatewayId(std::string("  ")), "default");
  EXPECT_EQ(statusGatewayId(std::string(" gw ")), "gw");
  EXPECT_EQ(statusGatewayId(std::string(70, 'g')), std::string(64, 'g'));
  Json with = gatewayLinks(std::string("acc"), "my gw/1");
  EXPECT_EQ(with["overview"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways/my%20gw%2F1/overview");
  EXPECT_EQ(with["providerKeys"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways/my%20gw%2F1/integrations");
  EXPECT_EQ(with["dynamicRoutes"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways/my%20gw%2F1/routing");
  Json without = gatewayLinks(std::nullopt, "gw");
  EXPECT_EQ(without.size(), 5u);
  for (const auto& [name, link] : without.items())
    EXPECT_EQ(link, "https://dash.cloudflare.com/?to=/:account/ai/ai-gateway");
}

TEST(GatewayStatus, HealthFromTheGatewayRecord) {
  Json none = gatewayHealth(Json::object());
  for (const auto& [name, on] : none.items()) EXPECT_EQ(on, false) << name;
  Json full{{"collect_logs", true},
            {"authentication", true},
            {"rate_limiting_limit", 10},
            {"rate_limiting_interval", 60},
            {"spend_limits", {{"enabled", 1}, {"rules", Json::array({Json{{"enabled", false}}, Json::object()})}}},
            {"retry_max_attempts", 2},
            {"cache_ttl", 5},
            {"zdr", true}};
  for (const auto& [name, on] : gatewayHealth(full).items()) EXPECT_EQ(on, true) << name;
  Json half = full;
  half["rate_limiting_interval"] = 0;
  half["retry_max_attempts"] = 1;
  half["spend_limits"]["rules"] = Json::array({Json{{"enabled", false}}});
  half["collect_logs"] = "yes";
  Json h = gatewayHealth(half);
  EXPECT_EQ(h["rateLimits"], false);
  EXPECT_EQ(h["retries"], false);
  EXPECT_EQ(h["spendLimits"], false);
  EXPECT_EQ(h["logs"], false);
  EXPECT_EQ(h["cache"], true);
}

TEST_F(RoutesTest, GatewayStatusReadsTheCloudflareApi) {
  auto unconfigured = bodyOf(fetch("GET", "/api/ai-gateway/status?gatewayId=gw"));
  EXPECT_EQ(unconfigured["healthReadable"], false);
  EXPECT_EQ(unconfigured["reason"], "CLOUDFLARE_ACCOUNT_ID/CLOUDFLARE_API_TOKEN are not configured on this Worker.");
  EXPECT_EQ(unconfigured["defaultBilling"], "workers-ai");

  env.vars["CLOUDFLARE_ACCOUNT_ID"] = "acc";
  env.vars["CLOUDFLARE_API_TOKEN"] = "tok";
  env.vars["CLOUDFLARE_API_BASE_URL"] = "http://cf.test/";
  int status = 200;
  env.outbound = std::make_unique<testing::FakeFetcher>([&status](const HttpRequest& req) {
    if (req.url.find("/routes") != std::string::npos) {
      Json routes = Json::array({Json{{"name", "r1"}}, Json{{"id", "r2"}}, Json{{"name", ""}}});
      return jsonAnswer(200, {{"success", true}, {"result", {{"routes", routes}}}});
    }
    if (req.url.find("/provider_configs") != std::string::npos)
      return jsonAnswer(200, {{"success", true}, {"result", Json::array({1, 2})}});
    if (status != 200) return jsonAnswer(status, {{"success", false}, {"errors", Json::array()}});
    return jsonAnswer(200, {{"success", true}, {"result", {{"collect_logs", true}}}});
  });
  auto ok = bodyOf(fetch("GET", "/api/ai-gateway/status?gatewayId=gw"));
  EXPECT_EQ(ok["healthReadable"], true);
  EXPECT_FALSE(ok.contains("reason"));
  EXPECT_EQ(ok["health"]["logs"], true);
  EXPECT_EQ(ok["routeCount"], 3);
  EXPECT_EQ(ok["routes"], Json({"r1", "r2"}));
  EXPECT_EQ(ok["providerKeyCount"], 2);
  const auto& sent = env.outbound->requests.at(0);
  EXPECT_EQ(sent.url, "http://cf.test/client/v4/accounts/acc/ai-gateway/gateways/gw");
  EXPECT_EQ(sent.headers.get("authorization"), "Bearer tok");

  for (auto [code, reason] :
       std::vector<std::pair<int, std::string>>{{403, "Cloudflare API token cannot read AI Gateway settings."},
                                                {404, "Selected AI Gateway was not found."},
                                                {500, "Cloudflare API 500"}}) {
    status = code;
    auto r = fetch("GET", "/api/ai-gateway/status");
    EXPECT_EQ(r.status, 200);
    Json b = bodyOf(r);
    EXPECT_EQ(b["healthReadable"], false);
    EXPECT_EQ(b["reason"], reason);
    EXPECT_EQ(b["health"], nullptr);
  }
}

TEST(GatewayFeedback, MetadataKeepsFourPrimitivesAfterApp) {
  OrderedJson in =
      OrderedJson::parse(R"({"z":1,"app":"x","":"e","obj":{},"a":"s","b":true,"c":2.5,"d":"late","e":"later"})");
  OrderedJson out = gatewayFeedbackMetadata(in);
  EXPECT_EQ(out.dump(), R"({"app":"tavrine","z":1,"a":"s","b":true,"c":2.5})");
}

TEST_F(RoutesTest, LogFeedbackPatchesTheGatewayLog) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"feedback":1})", 400, "logId is required"},
      {R"({"logId":"  ","feedback":1})", 400, "logId is required"},
      {R"({"logId":"l","feedback":"1"})", 400, "feedback must be 1 or -1"},
      {R"({"logId":"l","feedback":0})", 400, "feedback must be 1 or -1"},
  };
  for (const auto& c : cases) {
    auto r = fetch("POST", "/api/ai-gateway/log-feedback", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(bodyOf(r)["error"], c.error) << c.body;
  }
  auto ok = fetch("POST", "/api/ai-gateway/log-feedback",
                  R"({"logId":" log-1 ","feedback":-1,"metadata":{"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7}})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(bodyOf(ok), Json({{"ok", true}}));
  ASSERT_EQ(ai().patches.size(), 1u);
  EXPECT_EQ(ai().patches[0]["gatewayId"], "default");
  EXPECT_EQ(ai().patches[0]["logId"], "log-1");
  EXPECT_EQ(ai().patches[0]["data"]["feedback"], -1);
  EXPECT_EQ(ai().patches[0]["data"]["metadata"],
            Json({{"app", "tavrine"}, {"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4}}));

  ai().onPatchLog = [](std::string_view, std::string_view, const Json&) { throw Error("patch failed"); };
  EXPECT_EQ(fetch("POST", "/api/ai-gateway/log-feedback", R"({"logId":"l","feedback":1})").status, 500);
  ai().gateway = false;
  auto none = fetch("POST", "/api/ai-gateway/log-feedback", R"({"logId":"l","feedback":1})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(bodyOf(none)["error"], "AI Gateway binding is unavailable");
}

// ---------------------------------------------------------------- web

TEST_F(RoutesTest, WebRoutesRunTheToolsWithTheRunnersBindings) {
  env.vars["AI_SEARCH_INSTANCE_IDS"] = "idx";
  env.outbound = std::make_unique<testing::FakeFetcher>([](const HttpRequest&) { return HttpResponse(); });
  env.searches["AI_SEARCH"] =
      std::make_unique<testing::FakeAiSearch>([](const Json&) { return R"({"chunks":[{"id":"c1","text":"hello"}]})"; });
  auto r = fetch("POST", "/api/search-index", R"({"query":"q"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(bodyOf(r)["result"], "Indexed search results for: q\n\n1. c1\nText: hello");
  EXPECT_EQ(env.searches["AI_SEARCH"]->calls.at(0)["ai_search_options"]["instance_ids"], Json({"idx"}));
  EXPECT_EQ(leasesHeld(), 0);

  env.vars["TAVRINE_MAX_CONCURRENT_BROWSER"] = "0";
  auto busy = fetch("POST", "/api/search-index", R"({"query":"q"})");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(bodyOf(busy)["error"], "too many concurrent browser requests");
  env.searches["AI_SEARCH"] =
      std::make_unique<testing::FakeAiSearch>([](const Json&) -> std::string { throw Error("search index offline"); });
  env.vars["TAVRINE_MAX_CONCURRENT_BROWSER"] = "2";
  ::testing::internal::CaptureStderr();
  auto failed = fetch("POST", "/api/search-index", R"({"query":"q"})");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 500);
}

TEST(PlatformAiBinding, MapsNamedQuotaErrorsAndBoundsValues) {
  FakeWorkersAi ai;
  PlatformAiBinding binding(ai, 64);
  ai.onRun = [](const FakeWorkersAi::Run&) -> runner::AiRunResult {
    throw BindingError("out of credits", "QuotaExhaustedError", "workers-ai", "@cf/m");
  };
  auto quota = tavrine::testing::thrownBy<QuotaExhaustedError>([&] { syncWait(binding.run("@cf/m", {}, {})); });
  ASSERT_TRUE(quota);
  EXPECT_STREQ(quota->what(), "out of credits");
  EXPECT_EQ(quota->billing, "workers-ai");
  ai.onRun = [](const FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.valueText = "\"" + std::string(100, 'x') + "\"";
    return out;
  };
  EXPECT_THROW_TYPED_TEXT(Error, syncWait(binding.run("@cf/m", {}, {})), "model provider response byte limit exceeded");
  ai.onRun = [](const FakeWorkersAi::Run&) {
    runner::AiRunResult out;
    out.valueText = R"({"response":"ok"})";
    out.aiGatewayLogId = "log-2";
    return out;
  };
  auto result = syncWait(binding.run("@cf/m", {}, {}));
  EXPECT_EQ(result.value["response"], "ok");
  EXPECT_EQ(binding.aiGatewayLogId(), "log-2");
}

}  // namespace
}  // namespace tavrine::runner
