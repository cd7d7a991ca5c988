// The AI Gateway section of Settings → Models: which gateway runs go
// through, the provider key alias chosen per provider, a read-out of the
// gateway's provider keys, settings and dynamic routes with its health
// checklist, and the two actions that change the user's account only after
// the user confirms them: the managed route "dynamic/tavrine" and the
// recommended gateway settings.
//
// The gateway id and the alias choices live in local storage; the read-out
// is held in memory for one account and one gateway and dropped as soon as
// either changes, so no account's aliases or settings leak into another's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/model-prefs.h"
#include "app/core/models.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::app {

class CloudflareApi;
class LocalStorage;
class ModelPrefs;

inline constexpr std::string_view GATEWAY_ID_KEY = "tavrine_ai_gateway_id";
inline constexpr std::string_view GATEWAY_ALIASES_KEY_PREFIX = "tavrine_ai_gateway_aliases_";
inline constexpr std::string_view DEFAULT_GATEWAY_ID = "default";
inline constexpr std::string_view MANAGED_ROUTE_NAME = "tavrine";
inline constexpr std::string_view MANAGED_ROUTE_MODEL_ID = "dynamic/tavrine";
inline constexpr std::string_view SPEND_RULE_ID = "tavrine-daily";
// The managed route's first model when nothing better is known and the
// gateway holds an OpenAI key.
inline constexpr std::string_view OPENAI_ROUTE_MODEL_ID = "openai/gpt-5-mini";

// "tavrine_ai_gateway_aliases_{account}_{gateway URI-component encoded}".
std::string gatewayAliasesKey(std::string_view accountId, std::string_view gateway);

// "OpenAI", "xAI", ...; an unknown slug with its "-"/"_" runs as spaces and
// every word capitalised.
std::string gatewayProviderDisplayName(std::string_view slug);

// start → primary → fallback → end, as the managed route's elements.
Json recommendedDynamicRouteElements(std::string_view primaryModelId,
                                     std::string_view fallbackModelId = DEFAULT_MODEL_ID);
// The settings to send for a gateway whose settings are `current`: logs,
// authentication, retries, a gateway-wide rate limit and the app's daily
// spend rule on; cache, log and data-retention fields kept as they are.
Json recommendedGatewaySettings(const Json& current);

// `name`, else `id`, trimmed.
std::string dynamicRouteName(const Json& route);
// The route's elements (`elements`, else `version.data` as an array or as
// JSON text of an array or of an object's `elements`), compared with
// `recommendedElements` by id, type, properties and outputs, key order aside.
bool dynamicRouteElementsMatch(const Json& route, const Json& recommendedElements);

// The text shown for a failed settings or routes read.
std::string gatewayReadoutErrorMessage(int status, const std::string& message, std::string_view gateway);

struct HealthItem {
  std::string label;
  bool on = false;
};
// Logs, Auth, Rate limits, Spend limits, Retries, Cache, Zero data
// retention; empty for settings that were not read (null).
std::vector<HealthItem> gatewayHealthChecklist(const Json& settings);

// The dashboard addresses of the section, keyed by place: "aiGateway",
// "gateways", "overview", "integrations", "routing", "settings", "logs",
// "workersAi", "workersPlans". Without an account all are the dashboard's
// start page.
Json gatewayDashboardLinks(std::string_view accountId, std::string_view gateway);

// What every run carries to the runner.
struct RunGateway {
  std::string gatewayId;
  Json providerAliases = Json::object();  // provider slug -> non-default alias
};

struct ConfirmDialog {
  std::string title;
  std::string message;
  std::string confirmLabel;
};

struct Dialog {
  std::string title;
  std::string message;
};

// What the route action would do, for the confirmation.
struct RoutePlan {
  std::optional<std::string> refused;    // a run is active
  std::optional<Dialog> dialog;          // no account
  std::string status;                    // the route status now
  std::string primary;                   // the route's first model
  Json elements;                         // what would be sent
  std::optional<ConfirmDialog> confirm;  // absent when the route is current
};

// What the settings action would send, for the confirmation.
struct SettingsPlan {
  std::optional<Dialog> dialog;
  ConfirmDialog confirm;
  Json settings;  // recommendedGatewaySettings of the settings read, null when none were read yet
};

struct ActionResult {
  bool skipped = false;  // the same action was already running: nothing done
  std::optional<std::string> refused;
  std::optional<Dialog> dialog;
  int requests = 0;  // account-changing requests sent
  std::optional<std::string> notice;
  std::optional<std::string> error;  // catalog status (route) or read-out error (settings)
};

// What the page does after a gateway change: "readout", "catalog" or "none".
struct GatewayChange {
  bool changed = false;
  std::string gateway;
  std::string refresh = "none";
};

// Empty members take the process's own: localStorage(), cloudflareApi(),
// oauth().getAccessToken(), modelPrefs(), and a look into activeRuns() (the
// chat's run, or any run for an empty chat id).
struct GatewaySetupDeps {
  LocalStorage* storage = nullptr;
  CloudflareApi* api = nullptr;
  std::function<Task<std::optional<std::string>>()> token;
  ModelPrefs* prefs = nullptr;
  std::function<bool(const std::string& chatId)> runActive;
};

class GatewaySetup {
 public:
  explicit GatewaySetup(GatewaySetupDeps deps = {});

  // The stored id trimmed, or "default".
  std::string currentGatewayId();
  // Stores and answers the trimmed value, "default" for a blank one.
  std::string setGatewayId(std::string_view value);

  // The stored choice, else the provider's default alias, else "default".
  std::string gatewayAliasForProvider(const std::string& accountId, std::string_view provider);
  // Blank means the default; a choice equal to the default is removed.
  void setGatewayAlias(const std::string& accountId, std::string_view provider, std::string_view alias);
  // Provider slug -> alias, for the choices that differ from the default.
  Json selectedGatewayProviderAliases(const std::string& accountId);
  RunGateway runGateway(const std::string& accountId);

  std::string selectedGatewayModelId(const std::string& accountId);
  // "unknown", "missing", "current" or "stale".
  std::string routeStatus(const std::string& accountId);

  void refreshAiGateways(const std::string& accountId);
  GatewayChange handleGatewayChanged(const std::string& accountId, std::string_view value);
  void refreshGatewayReadout(const std::string& accountId);
  // The catalog refresh of the model preferences, keeping what it read of
  // the gateway (provider configs, settings, routes, the worded error) as
  // the read-out.
  CatalogRefresh refreshModelCatalog(const std::string& accountId);

  RoutePlan planRecommendedGatewayRoute(const std::string& accountId, const std::string& chatId);
  // Sends nothing unless `confirmed` (a current route needs no confirmation).
  ActionResult createRecommendedGatewayRoute(const std::string& accountId, const std::string& chatId, bool confirmed);
  SettingsPlan planRecommendedGatewaySettings(const std::string& accountId);
  ActionResult applyRecommendedGatewaySettings(const std::string& accountId, bool confirmed);

  // Everything the section shows; `catalogLoading` while a catalog refresh runs.
  Json summary(const std::string& accountId, bool catalogLoading = false);

  // Sign-out: the read-out dropped, the gateway id and every alias choice
  // removed from storage.
  void signOut();

 private:
  struct Readout {
    std::string accountId;
    std::string gateway;
    std::uint64_t generation = 0;
    std::optional<Json> providerConfigs;
    std::optional<Json> settings;
    std::optional<Json> routes;
    std::optional<std::string> error;
    std::vector<std::string> gatewayIds;
    std::string gatewayListError;
  };

  // The read-out of this account and the current gateway (a fresh one when
  // either changed); call with mutex_ held.
  Readout& readoutFor(const std::string& accountId);
  Readout snapshot(const std::string& accountId);
  Json storedAliases(const std::string& accountId, const std::string& gateway);
  std::string defaultAlias(const Readout& r, std::string_view provider);
  std::string selectedModelFor(const std::string& accountId, const Readout& r);
  std::string statusOf(const std::string& accountId, const Readout& r);
  void storeRoute(const std::string& accountId, std::uint64_t generation, const Json& route);
  void setReadoutError(const std::string& accountId, std::uint64_t generation, std::string text);

  LocalStorage& storage_;
  GatewaySetupDeps deps_;
  std::mutex mutex_;
  Readout readout_;
  std::atomic<bool> routeBusy_ = false;
  std::atomic<bool> settingsBusy_ = false;
  std::atomic<bool> routeUpdating_ = false;  // what the busy route button says
};

// The process's gateway setup.
GatewaySetup& gatewaySetup();

}  // namespace tavrine::app
