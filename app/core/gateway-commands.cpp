/*
 * Registers the gateway commands with the shell's command registry. Each command turns loosely
 * typed JSON arguments into a call on GatewaySetup or a pure catalog helper and answers with
 * ordered JSON. Arguments are read leniently: a missing or wrongly typed member becomes "", false
 * or null instead of an error, except the provider of setGatewayAlias, which is read with
 * shell::argString. Commands that change state answer with the refreshed summary of the same
 * account, so the caller gets the new state in the same reply.
 */
#include "app/core/gateway-commands.h"

#include "app/core/gateway-setup.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

// The conversion goes through the value's text form, so each call serializes and reparses the
// whole value.
OrderedJson ordered(const Json& value) { return OrderedJson::parse(value.dump()); }

// An optional text member, "" when absent or not text.
std::string optionalText(const Json& args, const char* key) {
  // Arguments that are not an object, such as null or an array, are treated like an object without
  // the key.
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_string() ? it->get<std::string>() : "";
}

bool optionalFlag(const Json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

const Json& optionalValue(const Json& args, const char* key) {
  // A static null lets a missing key return a reference that stays valid after the call.
  static const Json null;
  auto it = args.is_object() ? args.find(key) : args.end();
  return it == args.end() ? null : *it;
}

// Every setup command takes its account from "accountId"; a missing one becomes "".
std::string account(const Json& args) { return optionalText(args, "accountId"); }

// A missing dialog answers JSON null, so the caller can test the member directly.
OrderedJson dialogJson(const std::optional<Dialog>& d) {
  if (!d) return nullptr;
  return {{"title", d->title}, {"message", d->message}};
}

OrderedJson confirmJson(const ConfirmDialog& c) {
  // The cancel label is the same for every confirmation.
  return {{"title", c.title}, {"message", c.message}, {"confirmLabel", c.confirmLabel}, {"cancelLabel", "Cancel"}};
}

OrderedJson text(const std::optional<std::string>& t) { return t ? OrderedJson(*t) : OrderedJson(nullptr); }

// This is the reply shape shared by the create-route and apply-settings actions. The summary is
// read after the action has run, so it reflects the action's effects.
OrderedJson actionJson(GatewaySetup& g, const std::string& accountId, const ActionResult& a) {
  return {{"skipped", a.skipped},
          {"refused", text(a.refused)},
          {"dialog", dialogJson(a.dialog)},
          {"requests", a.requests},
          {"notice", text(a.notice)},
          {"error", text(a.error)},
          {"summary", ordered(g.summary(accountId))}};
}

void registerCatalogFunctions(shell::CommandRegistry& r) {
  r.addSync("models.gatewayProviderAliasGroups", [](const Json& a) -> OrderedJson {
    OrderedJson out = OrderedJson::array();
    for (const auto& g : gatewayProviderAliasGroups(optionalValue(a, "providerConfigs"))) {
      // Each alias group is answered as {provider, aliases, defaultAlias}.
      out.push_back({{"provider", g.provider}, {"aliases", g.aliases}, {"defaultAlias", g.defaultAlias}});
    }
    return out;
  });
  r.addSync("models.aiGatewayModelNodeFromId", [](const Json& a) -> OrderedJson {
    auto node = aiGatewayModelNodeFromId(optionalText(a, "id"));
    // An id that yields no model node answers null.
    if (!node) return nullptr;
    return {{"provider", node->provider}, {"model", node->model}};
  });
}

void registerPure(shell::CommandRegistry& r) {
  r.addSync("gateway-setup.gatewayProviderDisplayName",
            [](const Json& a) -> OrderedJson { return gatewayProviderDisplayName(optionalText(a, "provider")); });
  r.addSync("gateway-setup.recommendedDynamicRouteElements", [](const Json& a) -> OrderedJson {
    std::string fallback = optionalText(a, "fallbackModelId");
    // An empty or missing fallback uses DEFAULT_MODEL_ID; the local string keeps the view valid
    // for the whole call.
    return ordered(recommendedDynamicRouteElements(optionalText(a, "primaryModelId"),
                                                   fallback.empty() ? DEFAULT_MODEL_ID : std::string_view(fallback)));
  });
  r.addSync("gateway-setup.recommendedGatewaySettings", [](const Json& a) -> OrderedJson {
    return ordered(recommendedGatewaySettings(optionalValue(a, "current")));
  });
  r.addSync("gateway-setup.dynamicRouteElementsMatch", [](const Json& a) -> OrderedJson {
    return dynamicRouteElementsMatch(optionalValue(a, "route"), optionalValue(a, "recommendedElements"));
  });
}

void registerSetup(shell::CommandRegistry& r, GatewaySetup& g) {
  // These lambdas capture the GatewaySetup by reference, so it must outlive every use of the
  // registered commands.
  r.addBlocking("gateway-setup.currentGatewayId", [&g](const Json&) -> OrderedJson { return g.currentGatewayId(); });
  r.addBlocking("gateway-setup.setGatewayId",
                [&g](const Json& a) -> OrderedJson { return g.setGatewayId(optionalText(a, "value")); });
  r.addBlocking("gateway-setup.handleGatewayChanged", [&g](const Json& a) -> OrderedJson {
    // The change is applied first, and the summary is then read for the same account.
    GatewayChange c = g.handleGatewayChanged(account(a), optionalText(a, "value"));
    return {{"changed", c.changed},
            {"gateway", c.gateway},
            {"refresh", c.refresh},
            {"summary", ordered(g.summary(account(a)))}};
  });
  r.addBlocking("gateway-setup.summary", [&g](const Json& a) -> OrderedJson {
    // Only the plain summary command passes the catalogLoading flag; the other commands call
    // summary without it.
    return ordered(g.summary(account(a), optionalFlag(a, "catalogLoading")));
  });
  r.addBlocking("gateway-setup.refreshAiGateways", [&g](const Json& a) -> OrderedJson {
    g.refreshAiGateways(account(a));
    return ordered(g.summary(account(a)));
  });
  r.addBlocking("gateway-setup.refreshGatewayReadout", [&g](const Json& a) -> OrderedJson {
    g.refreshGatewayReadout(account(a));
    return ordered(g.summary(account(a)));
  });
  r.addBlocking("gateway-setup.refreshModelCatalog", [&g](const Json& a) -> OrderedJson {
    CatalogRefresh c = g.refreshModelCatalog(account(a));
    return {{"skipped", c.skipped},
            {"ok", c.ok},
            {"error", c.error},
            {"signInAction", c.signInAction},
            {"notice", c.notice},
            {"workersAiCount", c.workersAiCount},
            {"gatewayCount", c.gatewayCount},
            {"selectionChanged", c.selectionChanged},
            {"summary", ordered(g.summary(account(a)))}};
  });
  r.addBlocking("gateway-setup.gatewayAliasForProvider", [&g](const Json& a) -> OrderedJson {
    return g.gatewayAliasForProvider(account(a), optionalText(a, "provider"));
  });
  r.addBlocking("gateway-setup.setGatewayAlias", [&g](const Json& a) -> OrderedJson {
    // The provider is read with shell::argString rather than the lenient helpers, while the alias
    // may be absent and then becomes "".
    g.setGatewayAlias(account(a), shell::argString(a, "provider"), optionalText(a, "alias"));
    return ordered(g.summary(account(a)));
  });
  r.addBlocking("gateway-setup.selectedGatewayProviderAliases",
                [&g](const Json& a) -> OrderedJson { return ordered(g.selectedGatewayProviderAliases(account(a))); });
  r.addBlocking("gateway-setup.runGateway", [&g](const Json& a) -> OrderedJson {
    RunGateway run = g.runGateway(account(a));
    return {{"gatewayId", run.gatewayId}, {"gatewayProviderAliases", ordered(run.providerAliases)}};
  });
  r.addBlocking("gateway-setup.selectedGatewayModelId",
                [&g](const Json& a) -> OrderedJson { return g.selectedGatewayModelId(account(a)); });
  r.addBlocking("gateway-setup.previewRecommendedGatewayRoute", [&g](const Json& a) -> OrderedJson {
    // The preview only plans the route; the create command takes the same chat ID plus the
    // "confirmed" flag.
    RoutePlan p = g.planRecommendedGatewayRoute(account(a), optionalText(a, "chatId"));
    return {{"refused", text(p.refused)},
            {"dialog", dialogJson(p.dialog)},
            {"status", p.status},
            {"primary", p.primary},
            {"elements", ordered(p.elements)},
            {"confirm", p.confirm ? confirmJson(*p.confirm) : OrderedJson(nullptr)}};
  });
  r.addBlocking("gateway-setup.createRecommendedGatewayRoute", [&g](const Json& a) -> OrderedJson {
    ActionResult result =
        g.createRecommendedGatewayRoute(account(a), optionalText(a, "chatId"), optionalFlag(a, "confirmed"));
    return actionJson(g, account(a), result);
  });
  r.addBlocking("gateway-setup.previewRecommendedGatewaySettings", [&g](const Json& a) -> OrderedJson {
    SettingsPlan p = g.planRecommendedGatewaySettings(account(a));
    // A settings plan always carries a confirmation, unlike the route plan, whose confirm may be
    // null.
    return {{"dialog", dialogJson(p.dialog)}, {"confirm", confirmJson(p.confirm)}, {"settings", ordered(p.settings)}};
  });
  r.addBlocking("gateway-setup.applyRecommendedGatewaySettings", [&g](const Json& a) -> OrderedJson {
    ActionResult result = g.applyRecommendedGatewaySettings(account(a), optionalFlag(a, "confirmed"));
    return actionJson(g, account(a), result);
  });
  r.addBlocking("gateway-setup.signOut", [&g](const Json&) -> OrderedJson {
    // Sign-out answers null and sends no summary.
    g.signOut();
    return nullptr;
  });
}

}  // namespace

void registerGatewayCommands(shell::CommandRegistry& registry, GatewaySetup* setup) {
  registerCatalogFunctions(registry);
  registerPure(registry);
  // A null setup falls back to gatewaySetup(); the catalog and pure commands do not depend on the
  // setup at all.
  registerSetup(registry, setup ? *setup : gatewaySetup());
}

}  // namespace tavrine::app
