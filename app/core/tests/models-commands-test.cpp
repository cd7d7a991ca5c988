/*
 * Drives the model catalog and model preference functions by name through the shell command
 * registry, the way any caller of the registry would. The fixture builds a ModelPrefs over a fresh
 * SQLite LocalStorage in a temporary directory and registers the model commands on its own
 * registry. Each test sends JSON arguments and checks the JSON that comes back. Preferences
 * written by one command are read back by later commands in the same test, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "app/core/cloudflare-api.h"
#include "app/core/local-storage.h"
#include "app/core/model-commands.h"
#include "app/core/model-prefs.h"
#include "app/core/tests/store-test-util.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

struct ModelCommands : ::testing::Test {
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "ls.sqlite3"};
  CloudflareApi api{"https://api.example/client/v4"};
  // The token callable always yields nullopt, which is why the catalog refresh in the second test
  // reports the sign-in message instead of a catalog.
  ModelPrefs prefs{{&storage, &api, []() -> Task<std::optional<std::string>> { co_return std::nullopt; },
                    [] { return std::int64_t{1}; }}};
  shell::CommandRegistry registry;
  // Registration happens in the constructor, so every test sees commands bound to this fixture's
  // prefs and storage.
  ModelCommands() { registerModelCommands(registry, &prefs); }

  // A failed command records a non-fatal failure naming the command and its error, then still
  // returns a parsed value so the test can keep going.
  Json call(const std::string& name, const Json& args) {
    auto result = registry.invokeAndWait(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return Json::parse(result.value.dump());
  }
};

TEST_F(ModelCommands, CatalogFunctionsTakeTheirParametersByName) {
  // The mixed-case vendor is lowercased and gains a prefix: "Z-AI/glm-5.2" becomes
  // "openrouter/z-ai/glm-5.2".
  EXPECT_EQ(call("models.canonicalModelId", {{"id", "Z-AI/glm-5.2"}}), "openrouter/z-ai/glm-5.2");
  EXPECT_EQ(call("models.modelSourceLabel", {{"model", {{"id", "@cf/zai-org/glm-5.2"}}}}), "Credits");
  EXPECT_EQ(call("models.modelBillingKind", {{"model", "openai/gpt-5"}}), "ai-gateway");
  EXPECT_EQ(call("models.migrateSelectedModelId", {{"id", "@cf/zai-org/glm-5.2"}, {"unifiedBilling", true}}),
            "@cf/zai-org/glm-5.2");
  // The catalog comes from mergeModels with no arguments. With no enabled ids, the picker still
  // lists the selected model, so exactly one entry comes back.
  Json picker = call("models.pickerModels",
                     {{"catalog", call("models.mergeModels", Json::object())},
                      {"options", {{"enabledIds", Json::array()}, {"selectedId", "@cf/openai/gpt-oss-120b"}}}});
  ASSERT_EQ(picker.size(), 1u);
  EXPECT_EQ(picker[0]["name"], "GPT-OSS 120B");
  EXPECT_EQ(call("models.constants", Json::object())["DEFAULT_REASONING"], "medium");
}

TEST_F(ModelCommands, PreferencesRoundTripThroughStorage) {
  Json account = {{"accountId", "acc"}, {"gateway", "default"}};
  Json args = account;
  args["on"] = true;
  // No gateway catalog is cached yet, so switching the gateway on asks for a full catalog refresh.
  EXPECT_EQ(call("model-prefs.setGatewayOn", args)["refresh"], "catalog");
  args = account;
  args["input"] = "gpt-5.5";
  // A bare name is completed with the openai/ vendor prefix.
  EXPECT_EQ(call("model-prefs.addCustomGatewayModel", args)["id"], "openai/gpt-5.5");
  args["id"] = "openai/gpt-5.5";
  EXPECT_EQ(call("model-prefs.setDraftModel", args), "openai/gpt-5.5");
  Json loaded = call("model-prefs.load", account);
  EXPECT_EQ(loaded["selectedModel"], "openai/gpt-5.5");
  EXPECT_EQ(loaded["customModels"][0]["id"], "openai/gpt-5.5");
  EXPECT_EQ(loaded["gatewayOn"], true);

  // These arguments have no gateway field, and "claude" is refused anyway, so the command fails
  // with CUSTOM_MODEL_REJECTED as its error.
  auto rejected =
      registry.invokeAndWait("model-prefs.addCustomGatewayModel", {{"accountId", "acc"}, {"input", "claude"}});
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.error, CUSTOM_MODEL_REJECTED);
  // The refresh failure comes back as an "error" field of a successful command result, not as a
  // failed command.
  EXPECT_EQ(call("model-prefs.refreshModelCatalog", account)["error"], "Sign in with Cloudflare again to load models.");
  EXPECT_FALSE(registry.invokeAndWait("model-prefs.pickerCatalog", Json::object()).ok);  // no account
}

TEST_F(ModelCommands, SettingsRowsCarryTheirTagsAndStars) {
  Json account = {{"accountId", "acc"}, {"gateway", "default"}};
  Json group = account;
  group["ids"] = {"@cf/qwen/qwen3-30b-a3b-fp8", "@cf/openai/gpt-oss-120b"};
  group["on"] = true;
  // Both ids are starred in one call.
  call("model-prefs.setModelsEnabled", group);
  Json args = account;
  args["search"] = "qwen3";
  // The search "qwen3" leaves only the Workers AI section with the one starred Qwen model, so the
  // group counts as all starred.
  Json list = call("model-prefs.settingsModels", args);
  EXPECT_EQ(list["emptyText"], "");
  ASSERT_EQ(list["groups"].size(), 1u);
  EXPECT_EQ(list["groups"][0]["section"], "Workers AI");
  EXPECT_EQ(list["groups"][0]["allStarred"], true);
  EXPECT_EQ(list["groups"][0]["models"][0],
            Json({{"id", "@cf/qwen/qwen3-30b-a3b-fp8"},
                  {"name", "Qwen3 30B"},
                  {"vendor", "Qwen"},
                  {"note", "Fast MoE"},
                  {"source", "Included"},
                  {"sourceTitle", "Uses included Workers AI quota; account and plan limits still apply"},
                  {"billingLabel", "Workers AI quota"},
                  {"title", "@cf/qwen/qwen3-30b-a3b-fp8 · Billed to Workers AI quota/plan"},
                  {"starred", true}}));
  // With an empty search the whole Workers AI section is listed, and it holds unstarred models.
  args["search"] = "";
  list = call("model-prefs.settingsModels", args);
  EXPECT_EQ(list["groups"][0]["allStarred"], false);  // the rest of Workers AI is not starred

  args = account;
  args["input"] = "gpt-5.5";
  call("model-prefs.addCustomGatewayModel", args);
  args["search"] = "gpt-5.5";
  // The custom model added just before is listed under a gateway section with gateway billing
  // texts.
  Json gateway = call("model-prefs.settingsModels", args)["groups"][0]["models"][0];
  EXPECT_EQ(gateway["source"], "Gateway");
  EXPECT_EQ(gateway["sourceTitle"], "Runs through AI Gateway — needs credits or your own API keys");
  EXPECT_EQ(gateway["title"], "openai/gpt-5.5 · Billed to AI Gateway credits/provider keys");
}

}  // namespace
}  // namespace tavrine::app
