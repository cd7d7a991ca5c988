/*
 * Drives the gateway helpers through the shell command layer. The fixture wires one LocalStorage,
 * a CloudflareApi whose token function never yields a token, ModelPrefs and GatewaySetup into a
 * CommandRegistry. Each test then invokes commands by name with JSON arguments and compares the
 * JSON they return. The first test checks that catalog and route helpers read their parameters
 * from named argument members. The second takes one account through choosing a gateway and an
 * alias, previewing a route, refused and failed route creation, and sign-out.
 */
#include <gtest/gtest.h>

#include "app/core/cloudflare-api.h"
#include "app/core/gateway-commands.h"
#include "app/core/gateway-setup.h"
#include "app/core/local-storage.h"
#include "app/core/model-prefs.h"
#include "app/core/tests/store-test-util.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

struct GatewayCommands : ::testing::Test {
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "ls.sqlite3"};
  CloudflareApi api{"https://api.example/client/v4"};
  // Because this always yields nullopt, any command that needs a Cloudflare token stops inside the
  // setup without sending anything; the failed route creation below relies on that.
  std::function<Task<std::optional<std::string>>()> noToken = []() -> Task<std::optional<std::string>> {
    co_return std::nullopt;
  };
  ModelPrefs prefs{{&storage, &api, noToken, [] { return std::int64_t{1}; }}};
  // The busy predicate treats only the chat id "busy" as running, which is what makes the first
  // preview below come back refused.
  GatewaySetup setup{{&storage, &api, noToken, &prefs, [](const std::string& chat) { return chat == "busy"; }}};
  shell::CommandRegistry registry;
  // Registering in the constructor binds every command to this fixture's setup before any test
  // body runs.
  GatewayCommands() { registerGatewayCommands(registry, &setup); }

  // Every call is expected to succeed, and a failure prints the command name with its error text.
  // The value is compared by what it serializes to, parsed back into a plain Json.
  Json call(const std::string& name, const Json& args) {
    auto result = registry.invokeAndWait(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    return Json::parse(result.value.dump());
  }
};

TEST_F(GatewayCommands, CatalogFunctionsTakeTheirParametersByName) {
  Json groups =
      call("models.gatewayProviderAliasGroups",
           {{"providerConfigs", {{{"provider_slug", "openai"}, {"alias", "b"}}, {{"provider_slug", "openai"}}}}});
  // The config without an alias contributes "default", which sorts first. No config is marked
  // default, so "default" also becomes the default alias.
  EXPECT_EQ(groups, Json::parse(R"([{"provider":"openai","aliases":["default","b"],"defaultAlias":"default"}])"));
  EXPECT_EQ(call("models.aiGatewayModelNodeFromId", {{"id", "openai/gpt-5"}}),
            Json::parse(R"({"provider":"openai","model":"gpt-5"})"));
  // A dynamic route id has no model node, so the command returns JSON null.
  EXPECT_EQ(call("models.aiGatewayModelNodeFromId", {{"id", "dynamic/tavrine"}}), nullptr);
  EXPECT_EQ(call("gateway-setup.gatewayProviderDisplayName", {{"provider", "grok"}}), "xAI");
  Json elements = call("gateway-setup.recommendedDynamicRouteElements", {{"primaryModelId", "openai/gpt-5"}});
  // The command result must equal a direct call of the same function with the same primary model
  // id.
  EXPECT_EQ(elements, recommendedDynamicRouteElements("openai/gpt-5"));
  EXPECT_EQ(call("gateway-setup.dynamicRouteElementsMatch",
                 {{"route", {{"elements", elements}}}, {"recommendedElements", elements}}),
            true);
  // A zdr value already true in current is carried into the recommended settings.
  EXPECT_EQ(call("gateway-setup.recommendedGatewaySettings", {{"current", {{"zdr", true}}}})["zdr"], true);
}

TEST_F(GatewayCommands, SetupRoundTrip) {
  // The gateway value is trimmed before it is stored, returned and shown in the summary line.
  Json change = call("gateway-setup.handleGatewayChanged", {{"accountId", "acc"}, {"value", " team gw "}});
  EXPECT_EQ(change["changed"], true);
  EXPECT_EQ(change["gateway"], "team gw");
  EXPECT_EQ(change["summary"]["gatewayLine"], "Selected gateway: team gw");
  // The result is ignored; the alias choice shows up in runGateway's provider aliases.
  call("gateway-setup.setGatewayAlias", {{"accountId", "acc"}, {"provider", "anthropic"}, {"alias", "k"}});
  EXPECT_EQ(call("gateway-setup.runGateway", {{"accountId", "acc"}}),
            Json::parse(R"({"gatewayId":"team gw","gatewayProviderAliases":{"anthropic":"k"}})"));

  // With chat "busy" the running predicate is true, so the preview is refused and nothing else is
  // planned.
  EXPECT_EQ(call("gateway-setup.previewRecommendedGatewayRoute", {{"accountId", "acc"}, {"chatId", "busy"}})["refused"],
            "Stop the current run before changing models.");
  Json preview = call("gateway-setup.previewRecommendedGatewayRoute", {{"accountId", "acc"}});
  EXPECT_EQ(preview["confirm"]["confirmLabel"], "Create route");
  EXPECT_EQ(preview["elements"], recommendedDynamicRouteElements(DEFAULT_MODEL_ID));
  // Without "confirmed" the command fails outright instead of returning an error member, so the
  // registry is called directly rather than through call, which expects success.
  auto unconfirmed = registry.invokeAndWait("gateway-setup.createRecommendedGatewayRoute", {{"accountId", "acc"}});
  EXPECT_FALSE(unconfirmed.ok);
  EXPECT_EQ(unconfirmed.error, "The route change was not confirmed; nothing was sent.");
  // Even when confirmed, no token is available, so the error lands in the result and the request
  // count stays 0.
  Json failed = call("gateway-setup.createRecommendedGatewayRoute", {{"accountId", "acc"}, {"confirmed", true}});
  EXPECT_EQ(failed["error"],
            "Could not create dynamic/tavrine. Details: Sign in with Cloudflare again to create a Dynamic Route.");
  EXPECT_EQ(failed["requests"], 0);
  // Without an accountId the action returns a dialog asking for a Cloudflare account instead of
  // doing anything.
  EXPECT_EQ(call("gateway-setup.applyRecommendedGatewaySettings", {{"confirmed", true}})["dialog"]["title"],
            "Cloudflare account required");

  // Sign-out clears the stored gateway id and every alias choice, so the id falls back to
  // "default" and no aliases remain.
  call("gateway-setup.signOut", Json::object());
  EXPECT_EQ(call("gateway-setup.currentGatewayId", Json::object()), "default");
  EXPECT_EQ(call("gateway-setup.selectedGatewayProviderAliases", {{"accountId", "acc"}}), Json::object());
}

}  // namespace
}  // namespace tavrine::app
