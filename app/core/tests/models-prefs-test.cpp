/*
 * Exercises ModelPrefs directly against a SQLite LocalStorage and a CloudflareApi whose HTTP
 * client is a scripted fake. The fake maps each request path, taken after BASE and without its
 * query, to a status and a body. A path with no mapping answers 404 with an error envelope.
 * Requests pass through a mutex-guarded wrapper because the catalog refresh issues them from
 * several threads. Tests put prefs into a state by writing storage keys directly, then check what
 * the switches, caches, selection, picker, settings list, custom models and refresh report and
 * what they write back.
 */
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

// The fake strips this prefix by length from every URL, so it must match the base given to
// CloudflareApi.
constexpr const char* BASE = "https://api.example/client/v4";
// The gateway name contains a space, which shows up percent-encoded as "gw%20one" in storage keys
// and request paths.
const ModelScope ACCOUNT{"acc", "gw one"};

std::vector<std::string> ids(const std::vector<ModelEntry>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Wraps a result in a success envelope, e.g. ok("[]") gives {"success":true,"result":[]}.
std::string ok(const std::string& result) { return R"({"success":true,"result":)" + result + "}"; }

struct Prefs : ::testing::Test {
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "ls.sqlite3"};
  // Answers by path without the query; a missing path is a 404.
  std::map<std::string, std::pair<int, std::string>> answers;
  FakeHttpClient http{[this](const HttpRequest& r) {
    // Only the length of BASE is removed here, so every request URL is expected to begin with
    // BASE.
    std::string path = r.url.substr(std::string(BASE).size());
    // When there is no '?', find returns npos and substr keeps the whole path.
    path = path.substr(0, path.find('?'));
    auto it = answers.find(path);
    if (it == answers.end()) return makeResponse(404, R"({"success":false,"errors":[{"message":"no such path"}]})");
    return makeResponse(it->second.first, it->second.second);
  }};
  // The refresh reads from several threads at once.
  struct Serialized : HttpClient {
    HttpClient& inner;
    std::mutex mutex;
    explicit Serialized(HttpClient& inner) : inner(inner) {}
    Task<HttpResponse> fetch(HttpRequest request) override {
      // The lock is held for the whole inner fetch, so the answers map is never read by two
      // requests at once.
      std::lock_guard lock(mutex);
      co_return co_await inner.fetch(std::move(request));
    }
  } serialized{http};
  CloudflareApi api{BASE, &serialized};
  // Tests reset this to make the token source yield nothing, as if signed out.
  std::optional<std::string> token = "tok";
  ModelPrefs prefs{{&storage, &api, [this]() -> Task<std::optional<std::string>> { co_return token; },
                    [] { return std::int64_t{1000}; }}};

  // Writes a one-model gateway cache for ACCOUNT; several tests rely on it to make the gateway
  // count as on or to supply "openai/gpt-5" as the first gateway model.
  void setGatewayModelsCached() {
    storage.setItem(gatewayModelsKey(ACCOUNT), R"({"models":[{"id":"openai/gpt-5"}],"loadedAt":1})");
  }
};

// Workers AI defaults to on; the gateway defaults to off unless a gateway cache exists.
TEST_F(Prefs, SwitchesAndTheirDefaults) {
  EXPECT_TRUE(prefs.workersAiOn(ACCOUNT));
  EXPECT_FALSE(prefs.gatewayOn(ACCOUNT));
  setGatewayModelsCached();  // an older build's cache keeps the gateway on
  EXPECT_TRUE(prefs.gatewayOn(ACCOUNT));
  EXPECT_EQ(gatewayModelsKey(ACCOUNT), "tavrine_ai_gateway_models_acc_gw%20one");
  // An explicit "0" switch wins over the presence of the cache.
  storage.setItem(gatewayOnKey(ACCOUNT), "0");
  EXPECT_FALSE(prefs.gatewayOn(ACCOUNT));
  storage.setItem(workersAiOnKey(ACCOUNT), "0");
  EXPECT_FALSE(prefs.workersAiOn(ACCOUNT));
}

TEST_F(Prefs, SwitchesAndSettingsAskForWhatIsMissing) {
  // No Workers AI catalog is cached, so opening settings asks for a catalog refresh. A blank
  // account id asks for nothing.
  EXPECT_EQ(prefs.afterSettingsOpen(ACCOUNT), AfterSwitch::RefreshCatalog);
  EXPECT_EQ(prefs.afterSettingsOpen({"", "g"}), AfterSwitch::Nothing);
  storage.setItem(workersAiModelsKey(ACCOUNT), R"({"models":[{"id":"@cf/a/b"}]})");
  EXPECT_EQ(prefs.afterSettingsOpen(ACCOUNT), AfterSwitch::Nothing);
  EXPECT_EQ(prefs.setWorkersAiOn(ACCOUNT, true), AfterSwitch::Nothing);
  // Turning the gateway on with no gateway cache asks for the catalog. With a cache it asks only
  // for the readout, and turning it off asks for nothing.
  EXPECT_EQ(prefs.setGatewayOn(ACCOUNT, true), AfterSwitch::RefreshCatalog);
  EXPECT_EQ(prefs.afterSettingsOpen(ACCOUNT), AfterSwitch::RefreshCatalog);
  setGatewayModelsCached();
  EXPECT_EQ(prefs.afterSettingsOpen(ACCOUNT), AfterSwitch::RefreshReadout);
  EXPECT_EQ(prefs.setGatewayOn(ACCOUNT, true), AfterSwitch::RefreshReadout);
  EXPECT_EQ(prefs.setGatewayOn(ACCOUNT, false), AfterSwitch::Nothing);
  storage.removeItem(workersAiModelsKey(ACCOUNT));
  // Once the Workers AI cache is gone, turning Workers AI on asks for the catalog again.
  EXPECT_EQ(prefs.setWorkersAiOn(ACCOUNT, true), AfterSwitch::RefreshCatalog);
}

TEST_F(Prefs, CachesThatDoNotParseLoadEmpty) {
  // The cases are unparsable text, a top-level array, a non-array "models" and a missing "models";
  // each one reads as an empty cache.
  for (const char* bad : {"{", "[]", R"({"models":3})", R"({"loadedAt":1})"}) {
    storage.setItem(workersAiModelsKey(ACCOUNT), bad);
    EXPECT_TRUE(prefs.cachedWorkersAiModels(ACCOUNT).empty()) << bad;
  }
  storage.setItem(enabledModelsKey(ACCOUNT), "{not json");
  // An unparsable enabled list falls back to the default enabled ids.
  EXPECT_EQ(prefs.enabledModelIds(ACCOUNT), defaultEnabledModelIds());
}

TEST_F(Prefs, PaidSelectionNeedsTheGateway) {
  storage.setItem(gatewayOnKey(ACCOUNT), "0");
  // With the gateway off, this model is refused and the default model is selected instead.
  // MODEL_KEY takes no scope, so the selection is shared across accounts.
  EXPECT_EQ(prefs.setDraftModel(ACCOUNT, "@cf/zai-org/glm-5.2"), DEFAULT_MODEL_ID);
  storage.setItem(gatewayOnKey(ACCOUNT), "1");
  EXPECT_EQ(prefs.setDraftModel(ACCOUNT, "@cf/zai-org/glm-5.2"), "@cf/zai-org/glm-5.2");
  EXPECT_EQ(*storage.getItem(MODEL_KEY), "@cf/zai-org/glm-5.2");
}

// Stores the former built-in list as the enabled ids and turns the gateway off.
TEST_F(Prefs, HiddenPaidStarsComeBackWithTheGateway) {
  Json former = Json::array();
  for (auto id : FORMER_BUILTIN_MODEL_IDS) former.push_back(id);
  storage.setItem(enabledModelsKey(ACCOUNT), toJsonText(former));
  storage.setItem(gatewayOnKey(ACCOUNT), "0");
  auto visible = prefs.enabledModelIds(ACCOUNT);
  // With the gateway off, the Kimi id is left out of enabledModelIds while the Nemotron and Gemma
  // ids stay.
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "@cf/moonshotai/kimi-k2.6"), 0);
  EXPECT_TRUE(prefs.isModelEnabled(ACCOUNT, "@cf/nvidia/nemotron-3-120b-a12b"));
  EXPECT_TRUE(prefs.isModelEnabled(ACCOUNT, "@cf/google/gemma-4-26b-a4b-it"));

  prefs.setModelEnabled(ACCOUNT, "@cf/openai/gpt-oss-120b", false);
  EXPECT_FALSE(prefs.isModelEnabled(ACCOUNT, "@cf/openai/gpt-oss-120b"));
  // After the gateway comes back on, the hidden Kimi star reappears, while a model unstarred in
  // the meantime stays off, so hiding never dropped it from storage.
  prefs.setGatewayOn(ACCOUNT, true);
  EXPECT_TRUE(prefs.isModelEnabled(ACCOUNT, "@cf/moonshotai/kimi-k2.6"));
  EXPECT_FALSE(prefs.isModelEnabled(ACCOUNT, "@cf/openai/gpt-oss-120b"));
}

TEST_F(Prefs, KeepingTheSelectionUsable) {
  struct Case {
    const char* workersAi;
    const char* gateway;
    std::string selected, expected;
    bool changed;
    bool workersAiOnAfter;
  } cases[] = {
      // Both sources off: Workers AI comes back on.
      {"0", "0", "@cf/qwen/qwen3-30b-a3b-fp8", "@cf/qwen/qwen3-30b-a3b-fp8", false, true},
      {"1", "0", "@cf/zai-org/glm-5.2", std::string(DEFAULT_MODEL_ID), true, true},
      {"1", "0", "openai/gpt-5", std::string(DEFAULT_MODEL_ID), true, true},
      // Workers AI off: the first gateway model of the catalog.
      {"0", "1", "@cf/qwen/qwen3-30b-a3b-fp8", "openai/gpt-5", true, false},
      {"1", "1", "openai/gpt-5", "openai/gpt-5", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected + " " + c.workersAi + c.gateway);
    // Each case rewrites the cache, both switches and the selection, so no state carries over from
    // the previous case.
    setGatewayModelsCached();
    storage.setItem(workersAiOnKey(ACCOUNT), c.workersAi);
    storage.setItem(gatewayOnKey(ACCOUNT), c.gateway);
    storage.setItem(MODEL_KEY, c.selected);
    // In these cases the return is true exactly when the selected id changes; turning Workers AI
    // back on without changing the selection returns false.
    EXPECT_EQ(prefs.ensureSelectedModelSourceOn(ACCOUNT), c.changed);
    EXPECT_EQ(prefs.selectedModelId(), c.expected);
    EXPECT_EQ(prefs.workersAiOn(ACCOUNT), c.workersAiOnAfter);
  }
}

TEST_F(Prefs, PickerAlwaysShowsTheSelection) {
  storage.setItem(workersAiOnKey(ACCOUNT), "0");
  storage.setItem(gatewayOnKey(ACCOUNT), "1");
  setGatewayModelsCached();
  storage.setItem(MODEL_KEY, "@cf/qwen/qwen3-30b-a3b-fp8");  // neither starred nor on
  // The selection is listed even though it is unstarred and its source is off.
  EXPECT_EQ(ids(prefs.pickerCatalog(ACCOUNT)), std::vector<std::string>{"@cf/qwen/qwen3-30b-a3b-fp8"});
  // Starring a gateway model adds it after the selection in the picker.
  prefs.setModelEnabled(ACCOUNT, "openai/gpt-5", true);
  EXPECT_EQ(ids(prefs.pickerCatalog(ACCOUNT)),
            (std::vector<std::string>{"@cf/qwen/qwen3-30b-a3b-fp8", "openai/gpt-5"}));
}

TEST_F(Prefs, CustomGatewayModels) {
  struct Case {
    std::string input;
    std::optional<std::string> id;
  } cases[] = {
      {"gpt-5.5", "openai/gpt-5.5"},
      {"O3", "openai/O3"},
      {"ChatGPT-4o", "openai/ChatGPT-4o"},
      {"claude", std::nullopt},
      {"@cf/meta/llama", std::nullopt},
      {"z-ai/glm-5.2", "openrouter/z-ai/glm-5.2"},
      {" ", std::nullopt},
      {"dynamic/tavrine", "dynamic/tavrine"},
  };
  // Bare names gain openai/ with their case kept, "z-ai/glm-5.2" gains openrouter/, dynamic/ ids
  // are kept as they are, and "claude", @cf ids and blank input give nullopt.
  for (const auto& c : cases) EXPECT_EQ(customGatewayModelId(c.input), c.id) << c.input;

  EXPECT_THROW_TEXT(prefs.addCustomGatewayModel(ACCOUNT, "claude"), std::string(CUSTOM_MODEL_REJECTED));
  // A successful add also turns the gateway on and stars the model, as the next two checks show.
  ModelEntry added = prefs.addCustomGatewayModel(ACCOUNT, "gpt-5.5");
  EXPECT_EQ(added, (ModelEntry{"openai/gpt-5.5", "GPT 5.5", "OpenAI", "Custom AI Gateway model", "AI Gateway · OpenAI",
                               true}));
  EXPECT_TRUE(prefs.gatewayOn(ACCOUNT));
  EXPECT_TRUE(prefs.isModelEnabled(ACCOUNT, "openai/gpt-5.5"));
  EXPECT_EQ(prefs.addCustomGatewayModel(ACCOUNT, "dynamic/tavrine").note, DYNAMIC_ROUTE_NOTE);
  // Adding an id already in the list leaves a single entry, in its first position.
  prefs.addCustomGatewayModel(ACCOUNT, "openai/gpt-5.5");  // already listed: not added twice
  EXPECT_EQ(ids(prefs.customGatewayModels(ACCOUNT)), (std::vector<std::string>{"openai/gpt-5.5", "dynamic/tavrine"}));
}

TEST_F(Prefs, SettingsListShowsModelsOfSourcesOnGroupedWithItsEmptyText) {
  setGatewayModelsCached();
  auto sections = [](const SettingsModelList& list) {
    std::vector<std::string> out;
    for (const auto& g : list.groups) out.push_back(g.section);
    return out;
  };
  // With the gateway cache present and both sources on, there is one section per source and the
  // default star list.
  SettingsModelList all = prefs.settingsModels(ACCOUNT, "", false);
  EXPECT_EQ(sections(all), (std::vector<std::string>{"Workers AI", "AI Gateway · OpenAI"}));
  EXPECT_EQ(all.groups[0].models.size(), MODELS.size());
  EXPECT_EQ(all.enabledIds, defaultEnabledModelIds());
  EXPECT_EQ(all.emptyText, "");
  EXPECT_EQ(ids(prefs.settingsModels(ACCOUNT, "gpt-5", false).groups.at(0).models),
            std::vector<std::string>{"openai/gpt-5"});

  // Turning the gateway off drops its section even though its cache remains.
  storage.setItem(gatewayOnKey(ACCOUNT), "0");
  EXPECT_EQ(sections(prefs.settingsModels(ACCOUNT, "", false)), std::vector<std::string>{"Workers AI"});
  struct Case {
    std::string workersAi, search;
    bool loading;
    std::string_view empty;
  } cases[] = {{"0", "", true, NO_SOURCE_ON_TEXT},
               {"1", "nothing like it", true, CATALOG_LOADING_TEXT},
               {"1", "nothing like it", false, NO_MODELS_MATCH_TEXT}};
  // No source on wins over loading, and loading wins over no match, when choosing the empty text.
  for (const auto& c : cases) {
    storage.setItem(workersAiOnKey(ACCOUNT), c.workersAi);
    SettingsModelList list = prefs.settingsModels(ACCOUNT, c.search, c.loading);
    EXPECT_TRUE(list.groups.empty());
    EXPECT_EQ(list.emptyText, c.empty) << c.workersAi << " " << c.search;
  }
}

TEST_F(Prefs, GroupStarsInOneWrite) {
  // One already starred, one new, one blank.
  std::vector<std::string> group = {"@cf/google/gemma-4-26b-a4b-it", "@cf/qwen/qwen3-30b-a3b-fp8", ""};
  // The blank id is ignored, the already starred id is not repeated, and the new id is appended
  // after the three defaults.
  prefs.setModelsEnabled(ACCOUNT, group, true);
  EXPECT_EQ(prefs.enabledModelIds(ACCOUNT),
            (std::vector<std::string>{"@cf/zai-org/glm-4.7-flash", "@cf/google/gemma-4-26b-a4b-it",
                                      "@cf/nvidia/nemotron-3-120b-a12b", "@cf/qwen/qwen3-30b-a3b-fp8"}));
  // Unstarring the same group removes only its two real ids and leaves the other defaults in their
  // order.
  prefs.setModelsEnabled(ACCOUNT, group, false);
  EXPECT_EQ(prefs.enabledModelIds(ACCOUNT),
            (std::vector<std::string>{"@cf/zai-org/glm-4.7-flash", "@cf/nvidia/nemotron-3-120b-a12b"}));
}

TEST_F(Prefs, ClearingKeepsTheSelectionAndOtherKeys) {
  ModelScope other{"acc2", "default"};
  setGatewayModelsCached();
  storage.setItem(gatewayModelsKey(other), "{}");
  storage.setItem(enabledModelsKey(ACCOUNT), "[]");
  storage.setItem(workersAiOnKey(other), "0");
  storage.setItem(MODEL_KEY, "openai/gpt-5");
  storage.setItem(REASONING_KEY, "high");
  storage.setItem("tavrine_chats", "[]");
  // Only ACCOUNT's gateway cache is removed; the other account's cache stays.
  prefs.clearCachedGatewayModels(ACCOUNT);
  EXPECT_FALSE(storage.getItem(gatewayModelsKey(ACCOUNT)));
  EXPECT_TRUE(storage.getItem(gatewayModelsKey(other)));
  // Per-account model keys of every account are removed, while the selection, the reasoning level
  // and unrelated keys are kept.
  prefs.clearModelPrefStorage();
  EXPECT_FALSE(storage.getItem(gatewayModelsKey(other)));
  EXPECT_FALSE(storage.getItem(enabledModelsKey(ACCOUNT)));
  EXPECT_FALSE(storage.getItem(workersAiOnKey(other)));
  EXPECT_EQ(storage.getItem(MODEL_KEY), "openai/gpt-5");
  EXPECT_EQ(storage.getItem(REASONING_KEY), "high");
  EXPECT_EQ(storage.getItem("tavrine_chats"), "[]");
}

// Two entries carry an @cf model id in "name" and only one declares tool support; the other two
// entries are plain ids.
constexpr const char* CATALOG = R"([
  {"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"@cf/a/tools","supported_parameters":["tools"]},
  {"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3302","name":"@cf/a/plain"},
  {"id":"openai/gpt-5"},
  {"id":"mistral/large"}
])";

TEST_F(Prefs, RefreshCachesBothCatalogs) {
  answers["/accounts/acc/ai/models/search"] = {200, ok(CATALOG)};
  const std::string gw = "/accounts/acc/ai-gateway/gateways/gw%20one";
  answers[gw] = {200, ok(R"({"id":"gw one"})")};
  answers[gw + "/provider_configs"] = {200, ok(R"([{"provider_slug":"openai"}])")};
  // The routes answer puts its payload under "data" rather than "result".
  answers[gw + "/routes"] = {200, R"({"success":true,"data":{"routes":[{"name":"tavrine"},{"name":"gpt-5"}]}})"};

  CatalogRefresh r = prefs.refreshModelCatalog(ACCOUNT);
  ASSERT_TRUE(r.ok) << r.error;
  // Only the tool-capable entry becomes a Workers AI model, and its id comes from its "name".
  EXPECT_EQ(ids(prefs.cachedWorkersAiModels(ACCOUNT)), std::vector<std::string>{"@cf/a/tools"});
  auto gateway = ids(prefs.cachedGatewayModels(ACCOUNT));
  EXPECT_EQ(gateway.front(), "openai/gpt-5");
  // 1 from the catalog plus 11 fallbacks plus 2 routes gives 14. Routes become dynamic/<name>
  // entries, and the last one is the "gpt-5" route.
  EXPECT_EQ(gateway.size(), 14u);  // the catalog's, eleven more fallbacks, two routes
  EXPECT_EQ(gateway.back(), "dynamic/gpt-5");
  EXPECT_EQ(r.notice, "Updated · 1 Workers AI · 14 gateway models");
  EXPECT_FALSE(r.readoutError);
  EXPECT_EQ(r.gatewaySettings, Json({{"id", "gw one"}}));

  // Provider configs that fail keep the gateway models and count none.
  answers.erase(gw + "/provider_configs");
  // Without the gateway settings path as well, both readouts answer 404.
  answers.erase(gw);
  r = prefs.refreshModelCatalog(ACCOUNT);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.notice, "Updated · 1 Workers AI · 0 gateway models");
  // The refresh still succeeds. The readout error carries the 404 body's message, no gateway
  // settings come back, and the 14 cached gateway models are kept.
  EXPECT_EQ(r.readoutError, "no such path");
  EXPECT_TRUE(r.gatewaySettings.is_null());
  EXPECT_EQ(prefs.cachedGatewayModels(ACCOUNT).size(), 14u);
}

TEST_F(Prefs, RefreshFailures) {
  // A 403 fails the refresh and offers sign-in, while the old Workers AI cache survives untouched.
  answers["/accounts/acc/ai/models/search"] = {403, R"({"success":false,"errors":[{"message":"denied"}]})"};
  storage.setItem(workersAiModelsKey(ACCOUNT), R"({"models":[{"id":"@cf/a/old"}]})");
  CatalogRefresh r = prefs.refreshModelCatalog(ACCOUNT);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.signInAction);
  EXPECT_EQ(r.error, catalogErrorMessage(403, "denied"));
  EXPECT_EQ(ids(prefs.cachedWorkersAiModels(ACCOUNT)), std::vector<std::string>{"@cf/a/old"});

  // A 500 gives the generic catalog message with the details appended and no sign-in offer.
  answers["/accounts/acc/ai/models/search"] = {500, R"({"success":false,"errors":[{"message":"boom"}]})"};
  r = prefs.refreshModelCatalog(ACCOUNT);
  EXPECT_EQ(r.error, "Could not load the AI model catalog. Details: boom");
  EXPECT_FALSE(r.signInAction);

  // A blank account id is refused before any request; with no token, the refresh asks to sign in
  // again.
  EXPECT_EQ(prefs.refreshModelCatalog({"", "g"}).error, "Select a Cloudflare account first.");
  token.reset();
  r = prefs.refreshModelCatalog(ACCOUNT);
  EXPECT_EQ(r.error, "Sign in with Cloudflare again to load models.");
  EXPECT_TRUE(r.signInAction);
}

TEST(ModelPrefsText, CatalogErrors) {
  // Each status has its own lead sentence, and the details follow after "Details: ".
  EXPECT_EQ(catalogErrorMessage(404, "x"), "Cloudflare did not return a model catalog for this account. Details: x");
  EXPECT_TRUE(catalogErrorMessage(401, "x").starts_with("Cloudflare rejected the AI model/provider request."));
  // Sign-in is offered when the text contains one of these words, whatever its case.
  for (const char* text : {"Please SIGN IN", "not Authorized", "OAuth failed", "grant missing", "was rejected"}) {
    EXPECT_TRUE(offersSignIn(text)) << text;
  }
  EXPECT_FALSE(offersSignIn("Could not load the AI model catalog. Details: boom"));
}

}  // namespace
}  // namespace tavrine::app
