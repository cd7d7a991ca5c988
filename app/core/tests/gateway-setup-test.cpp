/*
 * Tests the gateway helpers and GatewaySetup against a fake Cloudflare API. Free functions are
 * checked with case tables: display names, alias groups, model nodes, recommended route elements
 * and settings, the health checklist, error texts and dashboard links. The Gateway fixture answers
 * each request from a map keyed by method and path and records every request with its JSON body.
 * It can also run a hook during a request, so tests can assert which writes went out, with which
 * bodies, and what the summary shows while a request is in flight. GatewaySetup and ModelPrefs
 * share one LocalStorage and one token function, and a test can reset the token to act as signed
 * out.
 */
#include "app/core/gateway-setup.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "agent-core/testing/fake-http.h"
#include "app/core/cloudflare-api.h"
#include "app/core/local-storage.h"
#include "app/core/model-prefs.h"
#include "app/core/tests/store-test-util.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

// BASE is the prefix the fake strips from each request URL. GW_PATH is the gateway "gw one" with
// its space percent-encoded, as it appears in request paths.
constexpr const char* BASE = "https://api.example/client/v4";
constexpr const char* GW_PATH = "/accounts/acc/ai-gateway/gateways/gw%20one";
// A std::string copy of DEFAULT_MODEL_ID, so cases can concatenate it and pass it through c_str().
const std::string DEFAULT_ID(DEFAULT_MODEL_ID);

// ok, refused and routesPage build response bodies in the three shapes the client reads: a
// successful result, a failure with a list of error messages, and a route list nested under
// data.routes.
std::string ok(const Json& result) { return toJsonText(Json{{"success", true}, {"result", result}}); }
std::string refused(const std::string& message) {
  return toJsonText(Json{{"success", false}, {"errors", {{{"message", message}}}}});
}
std::string routesPage(const Json& routes) {
  return toJsonText(Json{{"success", true}, {"data", {{"routes", routes}}}});
}

TEST(GatewayNames, ProviderDisplayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"openai", "OpenAI"},
      {"openrouter", "OpenRouter"},
      {"anthropic", "Anthropic"},
      {"replicate", "Replicate"},
      {"google-ai-studio", "Google AI Studio"},
      {"grok", "xAI"},
      {"perplexity-ai", "Perplexity Ai"},
      {"aws__bedrock-x", "Aws Bedrock X"},
      {"workers_ai", "Workers Ai"},
      {"mistral", "Mistral"},
  };
  // Slugs without a fixed name are title-cased word by word, with "-", "_" and runs of them
  // treated as one break. For example, "aws__bedrock-x" becomes "Aws Bedrock X".
  for (const auto& [slug, name] : cases) EXPECT_EQ(gatewayProviderDisplayName(slug), name) << slug;
}

TEST(GatewayCatalog, ProviderAliasGroups) {
  struct Case {
    const char* configs;
    std::vector<GatewayProviderAliasGroup> groups;
  };
  // A top-level object instead of an array gives no groups. Provider slugs are lower-cased and "_"
  // becomes "-", and the slug may also come from providerSlug or a nested provider.slug. Groups
  // are ordered by provider slug.
  const Case cases[] = {
      {R"([])", {}},
      {R"({"provider_slug":"openai"})", {}},
      {R"([{"alias":"x"}])", {}},  // no provider
      {R"([{"provider_slug":"OpenAI"}])", {{"openai", {"default"}, "default"}}},
      // sorted: "default" first, then case-insensitively; duplicates once
      {R"([{"provider_slug":"anthropic","alias":"zeta"},{"provider_slug":"anthropic","alias":" Beta "},
           {"provider_slug":"anthropic","alias":""},{"provider_slug":"anthropic","alias":"alpha"},
           {"provider_slug":"anthropic","alias":"zeta"}])",
       {{"anthropic", {"default", "alpha", "Beta", "zeta"}, "default"}}},
      // the config marked default names the default alias; without one the first alias
      {R"([{"provider_slug":"openai","alias":"team","default_config":true},{"provider_slug":"openai"},
           {"providerSlug":"google_ai_studio","alias":"b"},{"provider":{"slug":"google-ai-studio"},"alias":"a"}])",
       {{"google-ai-studio", {"a", "b"}, "a"}, {"openai", {"default", "team"}, "team"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gatewayProviderAliasGroups(Json::parse(c.configs)), c.groups) << c.configs;
  }
}

TEST(GatewayCatalog, ModelNodes) {
  struct Case {
    const char* id;
    std::optional<AiGatewayModelNode> node;
  };
  // Ids starting with "@cf/" map to the "workers-ai" provider, keeping the whole id as the model.
  // Other ids split at the first slash, so "openrouter/z-ai/glm-5.2" keeps "z-ai/glm-5.2" as its
  // model. Ids are trimmed first. "dynamic/" ids and ids empty on either side of the slash give no
  // node.
  const Case cases[] = {
      {"@cf/zai-org/glm-4.7-flash", AiGatewayModelNode{"workers-ai", "@cf/zai-org/glm-4.7-flash"}},
      {"anthropic/claude-sonnet-4.5", AiGatewayModelNode{"anthropic", "claude-sonnet-4.5"}},
      {"openrouter/z-ai/glm-5.2", AiGatewayModelNode{"openrouter", "z-ai/glm-5.2"}},
      {" openai/gpt-5 ", AiGatewayModelNode{"openai", "gpt-5"}},
      {"dynamic/tavrine", std::nullopt},
      {"gpt-5", std::nullopt},
      {"openai/", std::nullopt},
      {"/gpt-5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(aiGatewayModelNodeFromId(c.id), c.node) << c.id;
}

// Builds the properties object of one model element as recommendedDynamicRouteElements writes it.
// Only the retry count varies between primary and fallback.
Json modelProps(const char* provider, const std::string& model, int retries) {
  return {{"provider", provider}, {"model", model}, {"timeout", 60000}, {"retries", retries}};
}

TEST(GatewayRoute, RecommendedElements) {
  // The route is a fixed four-element graph. Start leads to primary; the primary's success goes to
  // end and its fallback output to the fallback model. Both of the fallback model's outputs lead
  // to end, and the primary gets 2 retries against the fallback's 1.
  Json expected = Json::parse(R"([
    {"id":"start","type":"start","outputs":{"next":{"elementId":"primary"}}},
    {"id":"primary","type":"model","properties":{"provider":"anthropic","model":"claude-sonnet-4.5","timeout":60000,"retries":2},
     "outputs":{"success":{"elementId":"end"},"fallback":{"elementId":"fallback"}}},
    {"id":"fallback","type":"model","properties":{"provider":"workers-ai","model":"@cf/zai-org/glm-4.7-flash","timeout":60000,"retries":1},
     "outputs":{"success":{"elementId":"end"},"fallback":{"elementId":"end"}}},
    {"id":"end","type":"end","outputs":{}}])");
  EXPECT_EQ(recommendedDynamicRouteElements("anthropic/claude-sonnet-4.5"), expected);

  // A primary without a node takes the fallback's; a fallback without one Workers AI's default.
  struct Case {
    const char* primary;
    const char* fallback;
    Json primaryProps, fallbackProps;
  };
  // Worked cases. "dynamic/tavrine" has no node, so the primary takes the fallback's
  // "openai"/"gpt-5" and the two differ only in retries. In the second case neither id has a node,
  // so both use "workers-ai" with the default id. In the third, an empty fallback also ends at the
  // default.
  const Case cases[] = {
      {"dynamic/tavrine", "openai/gpt-5", modelProps("openai", "gpt-5", 2), modelProps("openai", "gpt-5", 1)},
      {"nonsense", "dynamic/other", modelProps("workers-ai", DEFAULT_ID, 2), modelProps("workers-ai", DEFAULT_ID, 1)},
      {DEFAULT_ID.c_str(), "", modelProps("workers-ai", DEFAULT_ID, 2), modelProps("workers-ai", DEFAULT_ID, 1)},
  };
  for (const auto& c : cases) {
    Json elements = recommendedDynamicRouteElements(c.primary, c.fallback);
    // Indexes 1 and 2 are the primary and fallback elements, in the graph's fixed order.
    EXPECT_EQ(elements[1]["properties"], c.primaryProps) << c.primary;
    EXPECT_EQ(elements[2]["properties"], c.fallbackProps) << c.primary;
  }
}

TEST(GatewayRoute, ElementsMatch) {
  Json recommended = recommendedDynamicRouteElements("openai/gpt-5");
  // The same elements written with other key orders and extra members.
  std::string reordered = R"([
    {"outputs":{"next":{"elementId":"primary"}},"type":"start","id":"start","position":{"x":1}},
    {"type":"model","id":"primary","outputs":{"fallback":{"elementId":"fallback"},"success":{"elementId":"end"}},
     "properties":{"retries":2,"timeout":60000.0,"model":"gpt-5","provider":"openai"}},
    {"id":"fallback","type":"model","properties":{"timeout":60000,"retries":1,"provider":"workers-ai","model":"@cf/zai-org/glm-4.7-flash"},
     "outputs":{"success":{"elementId":"end"},"fallback":{"elementId":"end"}}},
    {"id":"end","type":"end"}])";
  // The reordered text adds a position member, writes 60000.0 for 60000 and leaves out the end
  // element's empty outputs, yet it still matches the recommendation. Matching is therefore by
  // value rather than by exact text.
  Json data = Json::parse(reordered);
  Json stale = recommended;
  // One changed retry count is enough to make the route stale.
  stale[1]["properties"]["retries"] = 3;
  Json noProperties = recommended;
  noProperties[0]["properties"] = nullptr;  // present, so compared

  struct Case {
    const char* what;
    Json route;
    bool match;
  };
  // Elements are read from route.elements first and otherwise from version.data. version.data may
  // be an array, an object holding elements, or JSON text of either. Unparseable text, a missing
  // or empty list, or a list of a different length never match.
  const Case cases[] = {
      {"elements in another key order", {{"elements", data}}, true},
      {"version.data as an array", {{"version", {{"data", data}}}}, true},
      {"version.data as text of an array", {{"version", {{"data", reordered}}}}, true},
      {"version.data as text of an object", {{"version", {{"data", toJsonText(Json{{"elements", data}})}}}}, true},
      {"elements win over version.data", {{"elements", stale}, {"version", {{"data", data}}}}, false},
      {"a changed retry count", {{"elements", stale}}, false},
      {"properties present only on one side", {{"elements", noProperties}}, false},
      {"unparseable version.data", {{"version", {{"data", "{not json"}}}}, false},
      {"no elements", {{"name", "tavrine"}}, false},
      {"empty elements", {{"elements", Json::array()}}, false},
      {"one element short", {{"elements", Json(data.begin(), data.end() - 1)}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(dynamicRouteElementsMatch(c.route, recommended), c.match) << c.what;
  // An empty recommended list never matches, even against a complete route.
  EXPECT_FALSE(dynamicRouteElementsMatch({{"elements", data}}, Json::array()));
}

TEST(GatewaySettings, RecommendedFromNothing) {
  // Built from nothing, the settings are fixed values plus one enabled spend rule with the id
  // "tavrine-daily". That rule is filtered on the app metadata value.
  Json expected = Json::parse(R"({
    "cache_invalidate_on_update":true,"cache_ttl":0,"collect_logs":true,"rate_limiting_interval":60,
    "rate_limiting_limit":120,"authentication":true,"retry_backoff":"exponential","retry_delay":1000,
    "retry_max_attempts":3,"rate_limiting_technique":"sliding",
    "spend_limits":{"enabled":true,"rules":[{"id":"tavrine-daily","enabled":true,"limit":5,"limitType":"cost",
      "window":86400,"technique":"sliding","metadata":{"app":{"mode":"filter","values":["tavrine"]}}}]}})");
  EXPECT_EQ(recommendedGatewaySettings(Json::object()), expected);
  // A null current is treated the same as an empty object.
  EXPECT_EQ(recommendedGatewaySettings(nullptr), expected);
}

TEST(GatewaySettings, RecommendedFieldRules) {
  // This current holds every kind of field: read-only ones, ones the recommendation overrides,
  // ones it keeps, and a spend_limits block with a foreign rule and an older copy of the app's own
  // rule.
  Json current = Json::parse(R"({
    "id":"gw","created_at":"2025","cache_invalidate_on_update":false,"cache_ttl":300,"collect_logs":false,
    "rate_limiting_interval":5,"rate_limiting_limit":1,"authentication":false,"log_management":10000,
    "log_management_strategy":"DELETE_OLDEST","logpush":true,"logpush_public_key":"pk","otel":[{"url":"u"}],
    "retry_backoff":"constant","retry_delay":5,"retry_max_attempts":1,"rate_limiting_technique":"fixed",
    "workers_ai_billing_mode":"postpaid","zdr":true,
    "spend_limits":{"enabled":false,"other":1,"rules":[{"id":"team","limit":50},{"id":"tavrine-daily","limit":99}]}})");
  Json out = recommendedGatewaySettings(current);
  struct Case {
    const char* field;
    Json value;  // null: left out
  };
  // Read from the table: id and created_at are dropped. The cache, log management, logpush, otel,
  // billing mode and zdr values are kept from current. Logs, authentication, rate limiting and
  // retry fields are forced to the recommended values.
  const Case cases[] = {
      {"id", nullptr},
      {"created_at", nullptr},
      {"cache_invalidate_on_update", false},
      {"cache_ttl", 300},
      {"collect_logs", true},
      {"rate_limiting_interval", 60},
      {"rate_limiting_limit", 120},
      {"authentication", true},
      {"log_management", 10000},
      {"log_management_strategy", "DELETE_OLDEST"},
      {"logpush", true},
      {"logpush_public_key", "pk"},
      {"otel", Json::parse(R"([{"url":"u"}])")},
      {"retry_backoff", "exponential"},
      {"retry_delay", 1000},
      {"retry_max_attempts", 3},
      {"rate_limiting_technique", "sliding"},
      {"workers_ai_billing_mode", "postpaid"},
      {"zdr", true},
  };
  for (const auto& c : cases) {
    if (c.value.is_null()) {
      EXPECT_FALSE(out.contains(c.field)) << c.field;
    } else {
      EXPECT_EQ(out.value(c.field, Json()), c.value) << c.field;
    }
  }
  // spend_limits keeps unknown members such as other and is switched on. The foreign rule stays
  // first and unchanged, while the rule with the app's id is replaced by a fresh one with limit 5,
  // so its 99 is gone.
  const Json& spend = out["spend_limits"];
  EXPECT_EQ(spend["enabled"], true);
  EXPECT_EQ(spend["other"], 1);
  ASSERT_EQ(spend["rules"].size(), 2u);
  EXPECT_EQ(spend["rules"][0], Json::parse(R"({"id":"team","limit":50})"));
  EXPECT_EQ(spend["rules"][1]["limit"], 5);

  // Applying twice keeps one rule of ours.
  Json twice = recommendedGatewaySettings(out);
  // The app's rule is found by id, so a second pass replaces it instead of appending another.
  EXPECT_EQ(twice["spend_limits"], spend);

  // Values that are not usable fall back.
  Json odd =
      recommendedGatewaySettings({{"cache_ttl", "300"}, {"cache_invalidate_on_update", nullptr}, {"zdr", nullptr}});
  // A cache_ttl given as text is not used, so the default 0 applies. A null
  // cache_invalidate_on_update falls back to true, and a null zdr is left out entirely instead of
  // being copied.
  EXPECT_EQ(odd["cache_ttl"], 0);
  EXPECT_EQ(odd["cache_invalidate_on_update"], true);
  EXPECT_FALSE(odd.contains("zdr"));
}

TEST(GatewaySettings, HealthChecklist) {
  // Collects the labels of the checklist items that are on, in checklist order.
  auto on = [](const Json& settings) {
    std::vector<std::string> out;
    for (const auto& item : gatewayHealthChecklist(settings)) {
      if (item.on) out.push_back(item.label);
    }
    return out;
  };
  // Null settings mean nothing is known, so the list is empty. Any object, even an empty one,
  // gives all seven items.
  EXPECT_TRUE(gatewayHealthChecklist(nullptr).empty());
  EXPECT_EQ(gatewayHealthChecklist(Json::object()).size(), 7u);
  EXPECT_TRUE(on(Json::object()).empty());
  // The recommended settings switch on five items. Cache and Zero data retention stay off because
  // cache_ttl is 0 and zdr is absent.
  EXPECT_EQ(on(recommendedGatewaySettings(Json::object())),
            (std::vector<std::string>{"Logs", "Auth", "Rate limits", "Spend limits", "Retries"}));
  struct Case {
    const char* settings;
    std::vector<std::string> on;
  };
  // Values count only when they have the expected type and value. Text "true" for logs and 1 for
  // authentication are not on, while a cache_ttl of 1 is. A zero rate-limit interval and a
  // retry_max_attempts of 1 leave their items off. Spend limits need the block enabled and at
  // least one rule that is not explicitly disabled.
  const Case cases[] = {
      {R"({"collect_logs":"true","authentication":1,"zdr":true,"cache_ttl":1})", {"Cache", "Zero data retention"}},
      {R"({"rate_limiting_limit":10,"rate_limiting_interval":0,"retry_max_attempts":1})", {}},
      {R"({"spend_limits":{"enabled":true,"rules":[]}})", {}},
      {R"({"spend_limits":{"enabled":true,"rules":[{"enabled":false}]}})", {}},
      {R"({"spend_limits":{"enabled":true,"rules":[{"enabled":false},{"id":"x"}]}})", {"Spend limits"}},
      {R"({"spend_limits":{"enabled":false,"rules":[{"id":"x"}]}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(on(Json::parse(c.settings)), c.on) << c.settings;
}

TEST(GatewayTexts, ReadoutErrorsAndLinks) {
  // Both 401 and 403 give the same sign-in text whatever the message. 404 names the gateway, and
  // any other status appends the server's message.
  EXPECT_EQ(gatewayReadoutErrorMessage(403, "x", "gw"),
            "Gateway settings unavailable: sign in again to refresh AI Gateway permissions.");
  EXPECT_EQ(gatewayReadoutErrorMessage(401, "x", "gw"), gatewayReadoutErrorMessage(403, "y", "gw"));
  EXPECT_EQ(gatewayReadoutErrorMessage(404, "x", "gw"), "Gateway 'gw' was not found.");
  EXPECT_EQ(gatewayReadoutErrorMessage(500, "boom", "gw"), "Gateway settings unavailable: boom");

  // The gateway id is percent-encoded inside the links, the same way as in API paths.
  Json links = gatewayDashboardLinks("acc", "gw one");
  EXPECT_EQ(links["aiGateway"], "https://dash.cloudflare.com/acc/ai/ai-gateway");
  EXPECT_EQ(links["gateways"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways");
  EXPECT_EQ(links["integrations"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways/gw%20one/integrations");
  EXPECT_EQ(links["logs"], "https://dash.cloudflare.com/acc/ai/ai-gateway/gateways/gw%20one/logs");
  EXPECT_EQ(links["workersPlans"], "https://dash.cloudflare.com/acc/workers/plans");
  // With an empty account id, every link falls back to the dashboard root.
  for (const auto& [place, url] : gatewayDashboardLinks("", "gw").items()) {
    EXPECT_EQ(url, "https://dash.cloudflare.com/") << place;
  }
}

// A fake Cloudflare API answering by method and path (without the query);
// a missing entry is a 404. Every request is recorded.
struct Gateway : ::testing::Test {
  // Each test gets a fresh temporary directory and database, so stored keys never leak between
  // tests.
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "ls.sqlite3"};
  std::mutex mutex;
  // Answers keyed "METHOD path"; a later answer for the same key replaces the earlier one.
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<std::pair<std::string, Json>> sent;  // "METHOD path" and the JSON body
  // The hook runs after the request is recorded but before its answer is looked up. It can
  // therefore read the summary mid-request, start another action, or install the answer for the
  // very request in flight.
  std::function<void(const std::string&)> onRequest;
  FakeHttpClient http{[this](const HttpRequest& r) {
    // Strips BASE and any query string, so keys depend only on method and path.
    std::string path = r.url.substr(std::string(BASE).size());
    path = path.substr(0, path.find('?'));
    std::string key = r.method + " " + path;
    // A request with an empty body is recorded with a null Json.
    sent.push_back({key, r.body.empty() ? Json() : Json::parse(r.body)});
    if (onRequest) onRequest(key);
    auto it = answers.find(key);
    if (it == answers.end()) return makeResponse(404, refused("no such path"));
    return makeResponse(it->second.first, it->second.second);
  }};
  // Holds a recursive mutex across each awaited fetch, so requests run one at a time. Because the
  // mutex is recursive, a request started from inside a hook on the same thread can still take the
  // lock.
  struct Serialized : HttpClient {
    HttpClient& inner;
    std::recursive_mutex mutex;
    explicit Serialized(HttpClient& inner) : inner(inner) {}
    Task<HttpResponse> fetch(HttpRequest request) override {
      std::lock_guard lock(mutex);
      co_return co_await inner.fetch(std::move(request));
    }
  } serialized{http};
  CloudflareApi api{BASE, &serialized};
  // Starts signed in. Tests reset it so tokenFn yields nullopt, as after sign-out or an expired
  // session.
  std::optional<std::string> token = "tok";
  std::function<Task<std::optional<std::string>>()> tokenFn = [this]() -> Task<std::optional<std::string>> {
    co_return token;
  };
  ModelPrefs prefs{{&storage, &api, tokenFn, [] { return std::int64_t{1000}; }}};
  bool running = false;
  // The busy predicate ignores the chat id and reports whatever running holds.
  GatewaySetup setup{{&storage, &api, tokenFn, &prefs, [this](const std::string&) { return running; }}};
  // The account and gateway every test uses, for reading ModelPrefs state directly.
  const ModelScope scope{"acc", "gw one"};

  // Starting on "gw one" makes the setup's request paths match GW_PATH.
  Gateway() { setup.setGatewayId("gw one"); }

  void answer(const std::string& key, int status, std::string body) { answers[key] = {status, std::move(body)}; }
  // routes and settings install 200 answers for the route list and the gateway read.
  void routes(const Json& list) { answer("GET " + std::string(GW_PATH) + "/routes", 200, routesPage(list)); }
  void settings(const Json& s) { answer("GET " + std::string(GW_PATH), 200, ok(s)); }
  // The requests that change the account.
  std::vector<std::string> writes() {
    std::vector<std::string> out;
    for (const auto& [key, body] : sent) {
      // Any method other than GET counts as a write.
      if (!key.starts_with("GET ")) out.push_back(key);
    }
    return out;
  }
  // The body of the last request to `key`.
  Json bodyOf(const std::string& key) {
    Json out;
    for (const auto& [k, body] : sent) {
      // Later requests to the same key overwrite earlier ones, so the last body wins. The result
      // is null if the key was never sent.
      if (k == key) out = body;
    }
    return out;
  }
  // A listed route named "tavrine" with id "r1", the id that the route paths in the answers use.
  Json tavrineRoute(const Json& elements) { return {{"id", "r1"}, {"name", "tavrine"}, {"elements", elements}}; }
};

TEST_F(Gateway, GatewayIdIsStoredTrimmedWithDefault) {
  EXPECT_EQ(setup.currentGatewayId(), "gw one");
  // Blank and whitespace-only input store "default". setGatewayId returns the value it stored.
  const std::pair<const char*, const char*> cases[] = {{"  other ", "other"}, {"", "default"}, {"  ", "default"}};
  for (const auto& [typed, stored] : cases) {
    EXPECT_EQ(setup.setGatewayId(typed), stored);
    EXPECT_EQ(setup.currentGatewayId(), stored);
    EXPECT_EQ(storage.getItem(GATEWAY_ID_KEY), stored);
  }
  // A stored whitespace value also reads as "default", as does a missing key.
  storage.setItem(GATEWAY_ID_KEY, "  ");
  EXPECT_EQ(setup.currentGatewayId(), "default");
  storage.removeItem(GATEWAY_ID_KEY);
  EXPECT_EQ(setup.currentGatewayId(), "default");
}

TEST_F(Gateway, AliasChoicesKeepOnlyWhatDiffersFromTheDefault) {
  // The key joins the account and the percent-encoded gateway id, so choices are kept per account
  // and gateway.
  EXPECT_EQ(gatewayAliasesKey("acc", "gw one"), "tavrine_ai_gateway_aliases_acc_gw%20one");
  const std::string key = gatewayAliasesKey("acc", "gw one");
  // With no stored choice and no known provider default, the alias is "default".
  EXPECT_EQ(setup.gatewayAliasForProvider("acc", "anthropic"), "default");

  // The alias is trimmed before it is stored.
  setup.setGatewayAlias("acc", "anthropic", " team ");
  setup.setGatewayAlias("acc", "openrouter", "or-key");
  EXPECT_EQ(Json::parse(*storage.getItem(key)), Json::parse(R"({"anthropic":"team","openrouter":"or-key"})"));
  EXPECT_EQ(setup.gatewayAliasForProvider("acc", "anthropic"), "team");
  RunGateway run = setup.runGateway("acc");
  EXPECT_EQ(run.gatewayId, "gw one");
  EXPECT_EQ(run.providerAliases, Json::parse(R"({"anthropic":"team","openrouter":"or-key"})"));

  // Choosing the default (by name or blank) removes the provider everywhere.
  setup.setGatewayAlias("acc", "anthropic", "default");
  setup.setGatewayAlias("acc", "openrouter", " ");
  // Once no provider is left, the key is removed instead of holding an empty object.
  EXPECT_FALSE(storage.getItem(key));
  EXPECT_EQ(setup.selectedGatewayProviderAliases("acc"), Json::object());

  // Another account or gateway never sees these choices.
  setup.setGatewayAlias("acc", "anthropic", "team");
  EXPECT_EQ(setup.selectedGatewayProviderAliases("other"), Json::object());
  // A different gateway reads a different key. Switching back finds the earlier choice intact.
  setup.setGatewayId("gw two");
  EXPECT_EQ(setup.runGateway("acc").providerAliases, Json::object());
  setup.setGatewayId("gw one");
  EXPECT_EQ(setup.runGateway("acc").providerAliases, Json::parse(R"({"anthropic":"team"})"));
}

TEST_F(Gateway, ProviderDefaultsDecideWhatIsSent) {
  // The model search answers with no models, so the catalog comes only from the provider configs.
  answer("GET /accounts/acc/ai/models/search", 200, ok(Json::array()));
  answer("GET " + std::string(GW_PATH) + "/provider_configs", 200,
         ok(Json::parse(R"([{"provider_slug":"anthropic","alias":"team","default_config":true},
                            {"provider_slug":"anthropic","alias":"other"}])")));
  // Refreshing records this account's provider defaults. "team" is marked default_config, so it
  // becomes the default alias for that provider.
  ASSERT_TRUE(setup.refreshModelCatalog("acc").ok);
  EXPECT_EQ(setup.gatewayAliasForProvider("acc", "anthropic"), "team");
  storage.setItem(gatewayAliasesKey("acc", "gw one"), R"({"anthropic":"team"})");  // stored by an older choice
  // Now that "team" is the provider's default, a stored "team" equals it and is not reported as a
  // choice.
  EXPECT_EQ(setup.selectedGatewayProviderAliases("acc"), Json::object());
  setup.setGatewayAlias("acc", "anthropic", "default");  // the unnamed key is now a choice
  // "default" now differs from the provider's default "team", so it is stored and reported like
  // any other choice.
  EXPECT_EQ(setup.selectedGatewayProviderAliases("acc"), Json::parse(R"({"anthropic":"default"})"));
  setup.setGatewayAlias("acc", "anthropic", "team");
  // Choosing the default again drops the provider, and with nothing left the key is removed.
  EXPECT_EQ(storage.getItem(gatewayAliasesKey("acc", "gw one")), std::nullopt);

  // The summary gives one select row per provider with known aliases. The provider's default is
  // labelled as such, and the row's value is the effective alias.
  Json rows = setup.summary("acc")["aliasRows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["label"], "Anthropic key alias");
  EXPECT_EQ(rows[0]["kind"], "select");
  EXPECT_EQ(rows[0]["options"][1], (Json{{"value", "team"}, {"label", "team (default)"}}));
  EXPECT_EQ(rows[0]["value"], "team");

  // Another account's read-out does not carry these defaults.
  EXPECT_EQ(setup.summary("other")["providerKeys"], "Provider keys: not checked");
  EXPECT_EQ(setup.gatewayAliasForProvider("other", "anthropic"), "default");
}

TEST_F(Gateway, SignOutRemovesTheGatewayAndEveryAliasChoice) {
  // Choices for two accounts and an unrelated key are stored, to show that sign-out removes only
  // gateway state.
  setup.setGatewayAlias("acc", "anthropic", "team");
  setup.setGatewayAlias("acc2", "anthropic", "team");
  storage.setItem(REASONING_KEY, "high");
  routes(Json::array());
  settings(Json::object());
  // A readout is loaded first so that sign-out can be seen dropping it.
  setup.refreshGatewayReadout("acc");
  EXPECT_EQ(setup.summary("acc")["routes"], "Routes: 0");

  setup.signOut();
  EXPECT_FALSE(storage.getItem(GATEWAY_ID_KEY));
  EXPECT_FALSE(storage.getItem(gatewayAliasesKey("acc", "gw one")));
  EXPECT_FALSE(storage.getItem(gatewayAliasesKey("acc2", "gw one")));
  // Keys unrelated to the gateway, such as REASONING_KEY, survive sign-out.
  EXPECT_EQ(storage.getItem(REASONING_KEY), "high");
  EXPECT_EQ(setup.currentGatewayId(), "default");
  EXPECT_EQ(setup.summary("acc")["routes"], "Routes: not checked");
}

TEST_F(Gateway, ReadoutIsDroppedWhenTheGatewayOrAccountChanges) {
  // The one listed route is not named "tavrine", so the managed route status is "missing".
  settings(recommendedGatewaySettings(Json::object()));
  routes(Json::array({{{"id", "r1"}, {"name", "fast"}}}));
  setup.refreshGatewayReadout("acc");
  Json summary = setup.summary("acc");
  EXPECT_EQ(summary["gatewayLine"], "Selected gateway: gw one");
  EXPECT_EQ(summary["routes"], "Routes: 1");
  EXPECT_EQ(summary["routeStatus"], "missing");
  // Each health row carries its label, a value text and whether it counts as good.
  EXPECT_EQ(summary["health"][0], Json::parse(R"({"label":"Logs","value":"On","good":true})"));
  // The route models joined the cached gateway models.
  EXPECT_EQ(prefs.cachedGatewayModels(scope).at(0).id, "dynamic/fast");
  EXPECT_EQ(summary["models"], "Models: 1");

  // The trimmed value equals the current id, so nothing changes and the readout stays.
  GatewayChange same = setup.handleGatewayChanged("acc", " gw one ");
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(setup.summary("acc")["routes"], "Routes: 1");

  // The new gateway is marked on before the switch. With no models cached for it, the change asks
  // for a catalog refresh.
  storage.setItem(gatewayOnKey({"acc", "gw two"}), "1");
  GatewayChange change = setup.handleGatewayChanged("acc", "gw two");
  EXPECT_TRUE(change.changed);
  EXPECT_EQ(change.refresh, "catalog");  // nothing cached for the new gateway
  Json after = setup.summary("acc");
  EXPECT_EQ(after["routes"], "Routes: not checked");
  EXPECT_EQ(after["routeStatus"], "unknown");
  // After a switch, only a single Unknown row shows until settings are read again.
  EXPECT_EQ(after["health"], Json::parse(R"([{"label":"Gateway settings","value":"Unknown","good":false}])"));

  // Switching back and refreshing loads a fresh readout for "acc" before another account asks for
  // its summary.
  setup.handleGatewayChanged("acc", "gw one");
  setup.refreshGatewayReadout("acc");
  EXPECT_EQ(setup.summary("other")["routes"], "Routes: not checked");
  EXPECT_EQ(setup.summary("acc")["routes"], "Routes: not checked");  // the account switch dropped it too
}

TEST_F(Gateway, ReadoutErrors) {
  struct Case {
    int settingsStatus, routesStatus;
    const char* line;
  };
  // When settings fail, their error becomes the gateway line even if routes fail too. When
  // settings succeed and routes 404, the missing gateway is named. The route count shows only when
  // the route list was read.
  const Case cases[] = {
      {403, 200, "Gateway settings unavailable: sign in again to refresh AI Gateway permissions."},
      {200, 404, "Gateway 'gw one' was not found."},
      {500, 404, "Gateway settings unavailable: broken"},
  };
  for (const auto& c : cases) {
    answer("GET " + std::string(GW_PATH), c.settingsStatus,
           c.settingsStatus == 200 ? ok(Json::object()) : refused("broken"));
    answer("GET " + std::string(GW_PATH) + "/routes", c.routesStatus,
           c.routesStatus == 200 ? routesPage(Json::array()) : refused("broken"));
    setup.refreshGatewayReadout("acc");
    Json summary = setup.summary("acc");
    EXPECT_EQ(summary["gatewayLine"], c.line) << c.line;
    EXPECT_EQ(summary["readoutError"], c.line);
    EXPECT_EQ(summary["routes"], c.routesStatus == 200 ? "Routes: 0" : "Routes: not checked");
  }
  // Without a token nothing is requested, and the line asks the user to sign in again.
  token.reset();
  setup.refreshGatewayReadout("acc");
  EXPECT_EQ(setup.summary("acc")["gatewayLine"], "Sign in with Cloudflare again to read gateway settings.");
}

TEST_F(Gateway, GatewayList) {
  const std::string list = "GET /accounts/acc/ai-gateway/gateways";
  struct Case {
    int status;
    Json result;
    std::string error;
  };
  // A non-empty list clears the error and an empty one explains how to create a gateway. 401 and
  // 403 leave this error empty, while other failures append the server's message.
  const Case cases[] = {
      {200, Json::parse(R"([{"id":"a"},{"id":"gw one"}])"), ""},
      {200, Json::array(), "No AI Gateways on this account yet — create one, then reopen Settings."},
      {403, nullptr, ""},
      {401, nullptr, ""},
      {500, nullptr, "Couldn't load AI Gateways: broken"},
  };
  for (const auto& c : cases) {
    answer(list, c.status, c.status == 200 ? ok(c.result) : refused("broken"));
    setup.refreshAiGateways("acc");
    EXPECT_EQ(setup.summary("acc")["gatewayListError"], c.error) << c.status;
  }
  // The select lists the current id first, even when it is not in the fetched list, then the
  // fetched ids. An account with no loaded list gets a free-text control instead.
  answer(list, 200, ok(Json::parse(R"([{"id":"a"},{"id":"b"}])")));
  setup.refreshAiGateways("acc");
  EXPECT_EQ(setup.summary("acc")["control"],
            Json::parse(R"({"kind":"select","options":["gw one","a","b"],"value":"gw one","customLabel":"Custom…"})"));
  EXPECT_EQ(setup.summary("other")["control"],
            Json::parse(R"({"kind":"text","value":"gw one","placeholder":"default"})"));
  // Without a token the list cannot load, and the error asks the user to sign in.
  token.reset();
  setup.refreshAiGateways("acc");
  EXPECT_EQ(setup.summary("acc")["gatewayListError"], "Sign in with Cloudflare to load your gateways.");
}

TEST_F(Gateway, RouteModelIsTheFirstUsableGatewayModel) {
  // With no cached models and no provider keys known, the default model id is chosen.
  EXPECT_EQ(setup.selectedGatewayModelId("acc"), DEFAULT_ID);  // nothing known
  answer("GET /accounts/acc/ai/models/search", 200, ok(Json::array()));
  // A single provider config for "openai", with no alias.
  answer("GET " + std::string(GW_PATH) + "/provider_configs", 200, ok(Json::parse(R"([{"provider_slug":"openai"}])")));
  ASSERT_TRUE(setup.refreshModelCatalog("acc").ok);
  // The OpenAI fallback models are now cached gateway models.
  EXPECT_EQ(setup.selectedGatewayModelId("acc"), "openai/gpt-5.5");
  storage.setItem(gatewayModelsKey(scope), R"({"models":[{"id":"dynamic/fast"}]})");
  EXPECT_EQ(setup.selectedGatewayModelId("acc"), OPENAI_ROUTE_MODEL_ID);  // an OpenAI key, no usable model
  // A model stored under MODEL_KEY takes priority over cached gateway models, and it comes back as
  // the id shown.
  storage.setItem(MODEL_KEY, "anthropic/claude-sonnet-4-5");
  EXPECT_EQ(setup.selectedGatewayModelId("acc"), "anthropic/claude-sonnet-4.5");
  // That id has a node, so it becomes the route's primary with 2 retries.
  EXPECT_EQ(recommendedDynamicRouteElements(setup.selectedGatewayModelId("acc"))[1]["properties"],
            modelProps("anthropic", "claude-sonnet-4.5", 2));
}

TEST_F(Gateway, RouteChangesNeedConfirmationAndAreSentOnce) {
  // No route is listed, so a create is planned. The create answer carries id "r1", which the
  // deployment path uses.
  routes(Json::array());
  answer("POST " + std::string(GW_PATH) + "/routes", 200,
         ok({{"id", "r1"}, {"name", "tavrine"}, {"version_id", "v1"}}));
  answer("POST " + std::string(GW_PATH) + "/routes/r1/deployments", 200, ok({{"version_id", "v1"}}));

  // An empty chat id never trips the running check.
  RoutePlan plan = setup.planRecommendedGatewayRoute("acc", "");
  ASSERT_TRUE(plan.confirm);
  EXPECT_EQ(plan.confirm->title, "Create dynamic/tavrine?");
  EXPECT_EQ(plan.confirm->message, "Tavrine will create a Dynamic Route on gateway 'gw one' with primary model " +
                                       DEFAULT_ID + " and Workers AI fallback " + DEFAULT_ID +
                                       ". This changes your Cloudflare account only after this confirmation.");
  EXPECT_EQ(plan.confirm->confirmLabel, "Create route");
  // Without confirmation the call throws, and writes() shows that no non-GET request went out.
  EXPECT_THROW_TEXT(setup.createRecommendedGatewayRoute("acc", "", false),
                    "The route change was not confirmed; nothing was sent.");
  EXPECT_TRUE(writes().empty());

  // A create and a deployment make two requests. The create body is the route name plus exactly
  // the planned elements.
  ActionResult created = setup.createRecommendedGatewayRoute("acc", "", true);
  EXPECT_EQ(created.notice, "Ready · dynamic/tavrine is in your picker");
  EXPECT_FALSE(created.error);
  EXPECT_EQ(created.requests, 2);
  ASSERT_EQ(writes(), (std::vector<std::string>{"POST " + std::string(GW_PATH) + "/routes",
                                                "POST " + std::string(GW_PATH) + "/routes/r1/deployments"}));
  EXPECT_EQ(bodyOf("POST " + std::string(GW_PATH) + "/routes"),
            (Json{{"name", "tavrine"}, {"elements", plan.elements}}));
  // Afterwards ModelPrefs selects the managed route model, enables it for the scope, turns the
  // gateway on and lists the model first among cached models.
  EXPECT_EQ(prefs.selectedModelId(), MANAGED_ROUTE_MODEL_ID);
  EXPECT_TRUE(prefs.isModelEnabled(scope, MANAGED_ROUTE_MODEL_ID));
  EXPECT_TRUE(prefs.gatewayOn(scope));
  EXPECT_EQ(prefs.cachedGatewayModels(scope).at(0).id, MANAGED_ROUTE_MODEL_ID);

  // The account now holds the route as recommended: nothing more is sent.
  sent.clear();
  // A listed route with exactly the planned elements has status current, so the button is disabled
  // and no confirmation is planned.
  routes(Json::array({tavrineRoute(plan.elements)}));
  setup.refreshGatewayReadout("acc");
  EXPECT_EQ(setup.summary("acc")["routeButton"], Json::parse(R"({"label":"Route current","disabled":true})"));
  EXPECT_FALSE(setup.planRecommendedGatewayRoute("acc", "").confirm);
  // Even without confirmation, a current route returns a notice instead of throwing, and nothing
  // is sent.
  ActionResult current = setup.createRecommendedGatewayRoute("acc", "", false);
  EXPECT_EQ(current.notice, "dynamic/tavrine is already current");
  EXPECT_TRUE(writes().empty());
}

TEST_F(Gateway, StaleRouteGetsANewVersionDeployed) {
  // Elements built for another primary differ from the plan, so the listed route is stale.
  Json old = recommendedDynamicRouteElements("openai/gpt-4o");
  routes(Json::array({tavrineRoute(old)}));
  // An update posts a new version and then deploys it. The deployment body carries the id from the
  // versions answer, here "v2".
  answer("POST " + std::string(GW_PATH) + "/routes/r1/versions", 200, ok({{"id", "v2"}}));
  answer("POST " + std::string(GW_PATH) + "/routes/r1/deployments", 200, ok(Json::object()));
  setup.refreshGatewayReadout("acc");
  EXPECT_EQ(setup.routeStatus("acc"), "stale");
  EXPECT_EQ(setup.summary("acc")["routeStatusLabel"], "tavrine route: needs update");
  RoutePlan plan = setup.planRecommendedGatewayRoute("acc", "");
  EXPECT_EQ(plan.confirm->title, "Update dynamic/tavrine?");
  EXPECT_EQ(plan.confirm->confirmLabel, "Update route");

  // The deployment request sees the button busy; a second press meanwhile does nothing.
  std::optional<ActionResult> second;
  Json busyButton;
  // During the deployment request the hook records the busy button and presses again. The second,
  // confirmed call is skipped instead of sending.
  onRequest = [&](const std::string& key) {
    if (!key.ends_with("/deployments")) return;
    busyButton = setup.summary("acc")["routeButton"];
    second = setup.createRecommendedGatewayRoute("acc", "", true);
  };
  ActionResult result = setup.createRecommendedGatewayRoute("acc", "", true);
  onRequest = nullptr;
  EXPECT_EQ(result.notice, "Updated · dynamic/tavrine is current");
  EXPECT_EQ(result.requests, 2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->skipped);
  EXPECT_EQ(busyButton, Json::parse(R"({"label":"Updating…","disabled":true})"));
  EXPECT_EQ(writes(), (std::vector<std::string>{"POST " + std::string(GW_PATH) + "/routes/r1/versions",
                                                "POST " + std::string(GW_PATH) + "/routes/r1/deployments"}));
  EXPECT_EQ(bodyOf("POST " + std::string(GW_PATH) + "/routes/r1/versions"), (Json{{"elements", plan.elements}}));
  EXPECT_EQ(bodyOf("POST " + std::string(GW_PATH) + "/routes/r1/deployments"), (Json{{"version_id", "v2"}}));
  EXPECT_EQ(setup.summary("acc")["routeButton"]["label"], "Update route");  // the routes read again are the old ones
}

TEST_F(Gateway, RouteFailures) {
  // A listed managed route that needs a version update rather than a create.
  Json stale = tavrineRoute(recommendedDynamicRouteElements("openai/gpt-4o"));
  struct Case {
    const char* what;
    Json listed;
    int status;  // of the create or version request
    Json answer;
    std::string error;
  };
  // A 403 asks for sign-in to gain write permission, a 409 reports the route exists and a 500
  // appends the message. A listed route without an id fails before any write, and a version answer
  // without an id fails after the versions request.
  const Case cases[] = {
      {"no write permission", Json::array(), 403, nullptr,
       "Could not create dynamic/tavrine. Sign out and sign in again so Tavrine can request AI Gateway write "
       "permission, then retry."},
      {"a race with another client", Json::array(), 409, nullptr,
       "dynamic/tavrine already exists. Refresh configured gateway models to load it."},
      {"a server failure", Json::array(), 500, nullptr, "Could not create dynamic/tavrine. Details: broken"},
      {"a route without id", Json::array({{{"name", "tavrine"}}}), 200, nullptr,
       "Could not create dynamic/tavrine. Details: Existing dynamic/tavrine route has no id."},
      {"a version without id", Json::array({stale}), 200, Json::object(),
       "Could not create dynamic/tavrine. Details: Cloudflare did not return a route version id."},
  };
  for (const auto& c : cases) {
    sent.clear();
    routes(c.listed);
    // The create and version paths get the same answer, so each case fails on whichever request
    // its plan makes.
    for (const char* path : {"/routes", "/routes/r1/versions"}) {
      answer("POST " + std::string(GW_PATH) + path, c.status, c.status == 200 ? ok(c.answer) : refused("broken"));
    }
    ActionResult result = setup.createRecommendedGatewayRoute("acc", "", true);
    EXPECT_EQ(result.error, c.error) << c.what;
    // A failure stops the sequence, so at most the first write is ever sent and no deployment
    // follows.
    EXPECT_LE(writes().size(), 1u) << c.what;
    // The route button is enabled again after every failure.
    EXPECT_EQ(setup.summary("acc")["routeButton"]["disabled"], false) << c.what;
  }
  // Without a token, creation fails with the sign-in text even though confirmed.
  token.reset();
  EXPECT_EQ(setup.createRecommendedGatewayRoute("acc", "", true).error,
            "Could not create dynamic/tavrine. Details: Sign in with Cloudflare again to create a Dynamic Route.");
}

TEST_F(Gateway, RouteActionRefusals) {
  // While running is true, both planning and creating are refused for any chat id.
  running = true;
  EXPECT_EQ(setup.createRecommendedGatewayRoute("acc", "chat", true).refused,
            "Stop the current run before changing models.");
  EXPECT_EQ(setup.planRecommendedGatewayRoute("acc", "chat").refused, "Stop the current run before changing models.");
  running = false;
  // An empty account id returns a dialog before any request, for route and settings actions alike.
  ActionResult noAccount = setup.createRecommendedGatewayRoute("", "", true);
  ASSERT_TRUE(noAccount.dialog);
  EXPECT_EQ(noAccount.dialog->title, "Cloudflare account required");
  EXPECT_EQ(noAccount.dialog->message, "Select a Cloudflare account first.");
  EXPECT_TRUE(setup.applyRecommendedGatewaySettings("", true).dialog);
  EXPECT_TRUE(sent.empty());
}

TEST_F(Gateway, SettingsAreSentOnceAfterConfirmation) {
  // Current includes the read-only id, which the recommendation drops, and values it keeps, such
  // as cache_ttl and zdr.
  Json current = {{"id", "gw one"}, {"cache_ttl", 60}, {"zdr", true}};
  settings(current);
  routes(Json::array());
  // The gateway answers with what it stored.
  std::string put = "PUT " + std::string(GW_PATH);
  // The PUT is answered with the body it carries. sent.back() is that request because the hook
  // runs after recording.
  onRequest = [&](const std::string& key) {
    if (key == put) answer(put, 200, ok(sent.back().second));
  };
  // Planning before any readout leaves the plan's settings null.
  SettingsPlan plan = setup.planRecommendedGatewaySettings("acc");
  EXPECT_EQ(plan.confirm.title, "Apply recommended Gateway settings?");
  EXPECT_TRUE(plan.settings.is_null());  // nothing read yet
  EXPECT_THROW_TEXT(setup.applyRecommendedGatewaySettings("acc", false),
                    "The settings change was not confirmed; nothing was sent.");
  EXPECT_TRUE(sent.empty());

  // A single PUT is counted, and its body equals the recommendation built from the current gateway
  // settings.
  ActionResult first = setup.applyRecommendedGatewaySettings("acc", true);
  EXPECT_EQ(first.notice, "Applied recommended Gateway settings");
  EXPECT_EQ(first.requests, 1);
  ASSERT_EQ(writes(), std::vector<std::string>{put});
  Json body = bodyOf(put);
  EXPECT_EQ(body, recommendedGatewaySettings(current));

  // Twice: the gateway still holds one rule of ours.
  settings(body);
  // The applied body is served back as the gateway's settings and read again.
  setup.refreshGatewayReadout("acc");
  // The plan now shows the settings that were read.
  EXPECT_EQ(setup.planRecommendedGatewaySettings("acc").settings, body);
  sent.clear();
  setup.applyRecommendedGatewaySettings("acc", true);
  ASSERT_EQ(writes(), std::vector<std::string>{put});
  // Reapplying still sends one PUT, and the app's spend rule appears only once.
  EXPECT_EQ(sent[0].second["spend_limits"]["rules"].size(), 1u);
}

TEST_F(Gateway, SettingsFailuresBecomeTheReadoutError) {
  // Reading succeeds with empty settings; each case then fails the PUT with a different status.
  settings(Json::object());
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {
      {403,
       "Could not update Gateway settings. Sign out and sign in again so Tavrine can request AI Gateway write "
       "permission, then retry."},
      {500, "Could not update Gateway settings. Details: broken"},
  };
  for (const auto& c : cases) {
    answer("PUT " + std::string(GW_PATH), c.status, refused("broken"));
    ActionResult result = setup.applyRecommendedGatewaySettings("acc", true);
    EXPECT_EQ(result.error, c.text);
    // The failure text becomes the gateway line, and the settings button is enabled again.
    EXPECT_EQ(setup.summary("acc")["gatewayLine"], c.text);
    EXPECT_EQ(setup.summary("acc")["settingsButton"], Json::parse(R"({"label":"Apply settings","disabled":false})"));
  }
}

}  // namespace
}  // namespace tavrine::app
