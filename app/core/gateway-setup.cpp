/*
 * Keeps the state behind the AI Gateway settings section. The chosen gateway id and per-provider
 * key aliases live in storage. An in-memory read-out (gateway settings, dynamic routes, provider
 * configs, the account's gateway list) is guarded by `mutex_`. `readoutFor` replaces the read-out
 * with an empty one and bumps its generation whenever the account or gateway differs; each refresh
 * or action records the generation before its unlocked API calls and drops its result if the
 * generation moved. Route and settings actions first build a plan with a confirm dialog, then on a
 * confirmed call go through token, API writes and a store into the read-out, ending with
 * `refreshGatewayReadout`. `summary` turns a snapshot into the page's JSON, and the free functions
 * build the recommended route and settings, compare routes and format messages and links.
 */
#include "app/core/gateway-setup.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <future>

#include "app/core/cloudflare-api.h"
#include "app/core/local-storage.h"
#include "app/core/model-prefs.h"
#include "app/core/oauth-config.h"
#include "app/core/oauth.h"
#include "app/core/run-locks.h"
#include "base/errors.h"
#include "base/sync-wait.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine::app {
namespace {

// Returned in `plan.refused` by `planRecommendedGatewayRoute` when `deps_.runActive` reports a
// run, before any account or route check.
constexpr std::string_view RUN_ACTIVE = "Stop the current run before changing models.";
const Dialog ACCOUNT_REQUIRED{"Cloudflare account required", "Select a Cloudflare account first."};
// Written into each model element of the recommended route, so it takes part in the element
// comparison: changing it makes routes built with the old value read as "stale".
constexpr int ROUTE_TIMEOUT_MS = 60000;

// Returns a reference either into `object` or to a static null, so lookups can be chained, as in
// `member(member(route, "version"), "data")`, without type checks. Non-objects and missing keys
// both give null.
const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// Missing keys and non-string values both give "", so callers cannot tell an absent value from an
// empty one.
std::string textOf(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : "";
}

// Integer and floating JSON numbers are both read as double; strings holding digits give nullopt.
std::optional<double> numberOf(const Json& object, std::string_view key) {
  const Json& v = member(object, key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// Only the boolean true counts; a string "true" or the number 1 is false here.
bool isTrue(const Json& object, std::string_view key) { return member(object, key) == Json(true); }

std::string trimmed(std::string_view text) { return std::string(trimText(text)); }

// The message and HTTP status (0 when none) of a failure.
std::string failureText(const std::exception_ptr& error, int& status) {
  // Reset first so that failures other than `CloudflareApiError` report status 0.
  status = 0;
  try {
    // Rethrowing lets the catch clauses sort the failure by type: API errors carry an HTTP status,
    // and anything else is turned into text by `errorText`.
    std::rethrow_exception(error);
  } catch (const CloudflareApiError& e) {
    status = e.status;
    return e.what();
  } catch (...) {
    return errorText(std::current_exception());
  }
}

// Turns a throwing read into a value/error pair, so the two concurrent reads in
// `refreshGatewayReadout` both finish before their errors are handled. Exactly one half is set:
// null Json with an error, or the result with a null pointer.
template <class F>
std::pair<Json, std::exception_ptr> attempt(F&& read) {
  try {
    return {read(), nullptr};
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
}

Json nodeJson(const AiGatewayModelNode& node) { return {{"provider", node.provider}, {"model", node.model}}; }

// Success always leads to "end", and fallback leads to `onFallback`. Example:
// `modelElement("primary", node, 2, "fallback")` gives a node with 60000 ms timeout and 2 retries
// whose fallback output points at the "fallback" element.
Json modelElement(std::string_view id, const AiGatewayModelNode& node, int retries, std::string_view onFallback) {
  Json properties = nodeJson(node);
  properties["timeout"] = ROUTE_TIMEOUT_MS;
  properties["retries"] = retries;
  return {{"id", id},
          {"type", "model"},
          {"properties", properties},
          {"outputs", {{"success", {{"elementId", "end"}}}, {"fallback", {{"elementId", onFallback}}}}}};
}

// An element as the comparison sees it.
Json reducedElement(const Json& element) {
  // Only id, type, properties and outputs take part, so extra fields the server adds to elements
  // do not make a route stale.
  Json out = {{"id", member(element, "id")}, {"type", member(element, "type")}};
  // Properties are copied only when present, and missing outputs become {}, so the recommended
  // "end" element (empty outputs) matches a server element that omits outputs.
  if (element.is_object() && element.contains("properties")) out["properties"] = element["properties"];
  const Json& outputs = member(element, "outputs");
  out["outputs"] = outputs.is_null() ? Json::object() : outputs;
  return out;
}

// Elements arrive in one of three shapes: a top-level "elements" array, `version.data` as an
// array, or `version.data` as JSON text holding an array or an object with "elements". Anything
// else gives [], which `dynamicRouteElementsMatch` treats as no match.
Json routeElements(const Json& route) {
  const Json& elements = member(route, "elements");
  if (elements.is_array()) return elements;
  const Json& data = member(member(route, "version"), "data");
  if (data.is_array()) return data;
  if (data.is_string()) {
    auto parsed = parseShallowJson(data.get<std::string>());
    if (parsed && parsed->is_array()) return *parsed;
    if (parsed && member(*parsed, "elements").is_array()) return (*parsed)["elements"];
  }
  return Json::array();
}

// The first route whose name, or id when the name is blank, equals `MANAGED_ROUTE_NAME`. The
// pointer refers into `routes` and is valid only while that Json lives unchanged.
const Json* findManagedRoute(const Json& routes) {
  if (!routes.is_array()) return nullptr;
  for (const auto& route : routes) {
    if (dynamicRouteName(route) == MANAGED_ROUTE_NAME) return &route;
  }
  return nullptr;
}

// Routes that were never read (nullopt) count as having no managed route.
const Json* findManagedRoute(const std::optional<Json>& routes) { return routes ? findManagedRoute(*routes) : nullptr; }

// Takes the values from `statusOf`; "unknown" and anything else fall through to "not checked".
std::string routeStatusLabel(std::string_view status) {
  if (status == "current") return "tavrine route: current";
  if (status == "stale") return "tavrine route: needs update";
  if (status == "missing") return "tavrine route: missing";
  return "tavrine route: not checked";
}

// 401 and 403 ask for a new sign-in to gain write permission, and 409 means the route name is
// taken. Other statuses, including 0, show the raw message.
std::string routeFailureText(int status, const std::string& message) {
  if (status == 401 || status == 403) {
    return "Could not create dynamic/tavrine. Sign out and sign in again so Tavrine can request AI Gateway write "
           "permission, then retry.";
  }
  if (status == 409) return "dynamic/tavrine already exists. Refresh configured gateway models to load it.";
  return "Could not create dynamic/tavrine. Details: " + message;
}

std::string settingsFailureText(int status, const std::string& message) {
  if (status == 401 || status == 403) {
    return "Could not update Gateway settings. Sign out and sign in again so Tavrine can request AI Gateway write "
           "permission, then retry.";
  }
  return "Could not update Gateway settings. Details: " + message;
}

// Clears an atomic flag when the scope ends.
struct Release {
  // Cleared on every exit from the scope, including exceptions and early returns, which pairs it
  // with the `exchange(true)` guards in the two actions.
  std::atomic<bool>& flag;
  ~Release() { flag = false; }
};

}  // namespace

// Prefix, then account id, "_" and the URI-encoded gateway; `signOut` deletes every key that
// shares the prefix.
std::string gatewayAliasesKey(std::string_view accountId, std::string_view gateway) {
  return std::string(GATEWAY_ALIASES_KEY_PREFIX) + std::string(accountId) + "_" + encodeUriComponent(gateway);
}

// Known slugs map to fixed names. Other slugs are title-cased: runs of '-' or '_' become one
// space, and a character after a non-alphanumeric is upper-cased. Example: "my-cool_provider"
// gives "My Cool Provider" and "a--b" gives "A B"; a leading separator leaves a leading space, so
// "-x" gives " X".
std::string gatewayProviderDisplayName(std::string_view slug) {
  static const std::vector<std::pair<std::string_view, std::string_view>> known = {
      {"openai", "OpenAI"},
      {"openrouter", "OpenRouter"},
      {"anthropic", "Anthropic"},
      {"replicate", "Replicate"},
      {"google-ai-studio", "Google AI Studio"},
      {"grok", "xAI"},
  };
  for (const auto& [key, name] : known) {
    if (key == slug) return std::string(name);
  }
  std::string out;
  for (char c : slug) {
    bool separator = c == '-' || c == '_';
    if (separator) {
      if (out.empty() || out.back() != ' ') out += ' ';
      continue;
    }
    // The start of the text, or a preceding space or other non-alphanumeric, starts a new word.
    bool wordStart = out.empty() || !std::isalnum(static_cast<unsigned char>(out.back()));
    out += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
  }
  return out;
}

// An unparsable fallback id falls back to the Workers AI node with `DEFAULT_MODEL_ID`. An
// unparsable primary falls back to the fallback node, so the route then holds the same node twice.
// The graph is start → primary (2 retries) → fallback (1 retry) → end, and callers in this file
// pass only the primary id.
Json recommendedDynamicRouteElements(std::string_view primaryModelId, std::string_view fallbackModelId) {
  AiGatewayModelNode workersAi{"workers-ai", std::string(DEFAULT_MODEL_ID)};
  auto fallback = aiGatewayModelNodeFromId(fallbackModelId).value_or(workersAi);
  auto primary = aiGatewayModelNodeFromId(primaryModelId).value_or(fallback);
  return Json::array({
      {{"id", "start"}, {"type", "start"}, {"outputs", {{"next", {{"elementId", "primary"}}}}}},
      modelElement("primary", primary, 2, "fallback"),
      modelElement("fallback", fallback, 1, "end"),
      {{"id", "end"}, {"type", "end"}, {"outputs", Json::object()}},
  });
}

// Builds a full settings body from the current ones. Logs, authentication, a 120-per-60 sliding
// rate limit and 3 exponential retries at 1000 ms are forced. Cache invalidation and TTL are kept,
// and the log, logpush, otel, billing and zdr keys are copied only when present, so the update
// does not set them to null.
Json recommendedGatewaySettings(const Json& current) {
  Json out = Json::object();
  auto keep = [&](const char* key) {
    const Json& v = member(current, key);
    if (!v.is_null()) out[key] = v;
  };
  const Json& invalidate = member(current, "cache_invalidate_on_update");
  // When the key is absent, cache invalidation defaults to true; any present value, even false, is
  // kept.
  out["cache_invalidate_on_update"] = invalidate.is_null() ? Json(true) : invalidate;
  auto ttl = numberOf(current, "cache_ttl");
  // A missing, non-numeric or non-finite TTL is written as 0; a finite one is copied as it stands,
  // integer or not.
  out["cache_ttl"] = ttl && std::isfinite(*ttl) ? current["cache_ttl"] : Json(0);
  out["collect_logs"] = true;
  out["rate_limiting_interval"] = 60;
  out["rate_limiting_limit"] = 120;
  out["authentication"] = true;
  for (const char* key : {"log_management", "log_management_strategy", "logpush", "logpush_public_key", "otel"}) {
    keep(key);
  }
  out["retry_backoff"] = "exponential";
  out["retry_delay"] = 1000;
  out["retry_max_attempts"] = 3;
  out["rate_limiting_technique"] = "sliding";

  // Other spend-limit fields are kept, and `enabled` is forced on. Any earlier rule with
  // `SPEND_RULE_ID` is dropped and re-added at the end, so repeated applies never stack copies of
  // it, and other rules keep their order.
  Json spend = member(current, "spend_limits").is_object() ? current["spend_limits"] : Json::object();
  spend["enabled"] = true;
  Json rules = Json::array();
  for (const auto& rule : member(spend, "rules").is_array() ? spend["rules"] : Json::array()) {
    if (member(rule, "id") != Json(SPEND_RULE_ID)) rules.push_back(rule);
  }
  // A limit of 5 in cost over a window of 86400 matches the "$5/day" in the confirm message. The
  // metadata filter limits the rule to requests tagged app=tavrine.
  rules.push_back({{"id", SPEND_RULE_ID},
                   {"enabled", true},
                   {"limit", 5},
                   {"limitType", "cost"},
                   {"window", 86400},
                   {"technique", "sliding"},
                   {"metadata", {{"app", {{"mode", "filter"}, {"values", {"tavrine"}}}}}}});
  spend["rules"] = std::move(rules);
  out["spend_limits"] = std::move(spend);
  keep("workers_ai_billing_mode");
  keep("zdr");
  return out;
}

std::string dynamicRouteName(const Json& route) {
  // Surrounding whitespace is ignored, and a blank name falls back to the trimmed id, so a route
  // with neither is named "".
  std::string name = trimmed(textOf(route, "name"));
  return name.empty() ? trimmed(textOf(route, "id")) : name;
}

bool dynamicRouteElementsMatch(const Json& route, const Json& recommendedElements) {
  Json actual = routeElements(route);
  // An empty or unreadable route never matches, and neither does an empty recommendation.
  if (actual.empty() || !recommendedElements.is_array() || recommendedElements.empty()) return false;
  if (actual.size() != recommendedElements.size()) return false;
  // Json objects keep their keys sorted, so equality is the canonical
  // comparison (and 60000 equals 60000.0 as in JSON text).
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Elements are compared in order, so the same elements in a different order count as a
    // mismatch and make the route "stale".
    if (reducedElement(actual[i]) != reducedElement(recommendedElements[i])) return false;
  }
  return true;
}

// 401 and 403 ask for a new sign-in, and 404 names the gateway that was not found. Any other
// status shows the raw message.
std::string gatewayReadoutErrorMessage(int status, const std::string& message, std::string_view gateway) {
  if (status == 401 || status == 403) {
    return "Gateway settings unavailable: sign in again to refresh AI Gateway permissions.";
  }
  if (status == 404) return "Gateway '" + std::string(gateway) + "' was not found.";
  return "Gateway settings unavailable: " + message;
}

// Each item is on only when its value is the boolean true or a number strictly above the floor.
// Retries need more than one attempt. A spend rule counts unless its "enabled" is literally false,
// so a rule without the field counts as active. Non-object settings give an empty list.
std::vector<HealthItem> gatewayHealthChecklist(const Json& s) {
  if (!s.is_object()) return {};
  auto above = [&](const char* key, double floor) {
    auto n = numberOf(s, key);
    return n && *n > floor;
  };
  const Json& spend = member(s, "spend_limits");
  bool anyRule = false;
  for (const auto& rule : member(spend, "rules").is_array() ? spend["rules"] : Json::array()) {
    if (member(rule, "enabled") != Json(false)) anyRule = true;
  }
  return {
      {"Logs", isTrue(s, "collect_logs")},
      {"Auth", isTrue(s, "authentication")},
      {"Rate limits", above("rate_limiting_limit", 0) && above("rate_limiting_interval", 0)},
      {"Spend limits", isTrue(spend, "enabled") && anyRule},
      {"Retries", above("retry_max_attempts", 1)},
      {"Cache", above("cache_ttl", 0)},
      {"Zero data retention", isTrue(s, "zdr")},
  };
}

Json gatewayDashboardLinks(std::string_view accountId, std::string_view gateway) {
  std::string base(CLOUDFLARE_DASHBOARD_BASE);
  Json out;
  const char* places[] = {"aiGateway", "gateways", "overview",  "integrations", "routing",
                          "settings",  "logs",     "workersAi", "workersPlans"};
  // Without an account every link is the dashboard root plus "/".
  if (accountId.empty()) {
    for (const char* place : places) out[place] = base + "/";
    return out;
  }
  // The account id and gateway are URI-encoded, so a gateway id with '/' or spaces stays within
  // one path segment.
  std::string account = base + "/" + encodeUriComponent(accountId);
  std::string gatewayBase = account + "/ai/ai-gateway/gateways/" + encodeUriComponent(gateway) + "/";
  out["aiGateway"] = account + "/ai/ai-gateway";
  out["gateways"] = account + "/ai/ai-gateway/gateways";
  for (const char* section : {"overview", "integrations", "routing", "settings", "logs"}) {
    out[section] = gatewayBase + section;
  }
  out["workersAi"] = account + "/ai/workers-ai";
  out["workersPlans"] = account + "/workers/plans";
  return out;
}

GatewaySetup::GatewaySetup(GatewaySetupDeps deps)
    : storage_(deps.storage ? *deps.storage : localStorage()), deps_(std::move(deps)) {
  // Every dependency left empty is filled with the process-wide default, so the rest of the class
  // can dereference `deps_` members without checks.
  if (!deps_.api) deps_.api = &cloudflareApi();
  if (!deps_.token) deps_.token = [] { return oauth().getAccessToken(); };
  if (!deps_.prefs) deps_.prefs = &modelPrefs();
  if (!deps_.runActive) {
    // An empty chat id asks whether any run is active; otherwise only that chat's run counts.
    deps_.runActive = [](const std::string& chatId) {
      return activeRuns().with(
          [&](ActiveRuns& runs) { return chatId.empty() ? !runs.empty() : runs.count(chatId) > 0; });
    };
  }
}

std::string GatewaySetup::currentGatewayId() {
  // A stored value that is missing or only whitespace gives `DEFAULT_GATEWAY_ID`.
  std::string id = trimmed(storage_.getItem(GATEWAY_ID_KEY).value_or(""));
  return id.empty() ? std::string(DEFAULT_GATEWAY_ID) : id;
}

// Stores the trimmed id, or the default when it is blank, and returns it, so
// `handleGatewayChanged` compares normalised ids.
std::string GatewaySetup::setGatewayId(std::string_view value) {
  std::string id = trimmed(value);
  if (id.empty()) id = DEFAULT_GATEWAY_ID;
  storage_.setItem(GATEWAY_ID_KEY, id);
  return id;
}

// The caller must hold `mutex_`. When the account or the stored gateway differs from the cached
// read-out, it is replaced by an empty one with generation + 1. Work that recorded the old
// generation then discards its results.
GatewaySetup::Readout& GatewaySetup::readoutFor(const std::string& accountId) {
  std::string gateway = currentGatewayId();
  if (readout_.accountId != accountId || readout_.gateway != gateway) {
    Readout fresh;
    fresh.accountId = accountId;
    fresh.gateway = gateway;
    fresh.generation = readout_.generation + 1;
    if (readout_.accountId == accountId) {  // the gateway list is the account's
      fresh.gatewayIds = std::move(readout_.gatewayIds);
      fresh.gatewayListError = std::move(readout_.gatewayListError);
    }
    readout_ = std::move(fresh);
  }
  return readout_;
}

// Returns a copy taken under the lock. As a side effect it may reset the read-out when the stored
// gateway id changed since the last call.
GatewaySetup::Readout GatewaySetup::snapshot(const std::string& accountId) {
  std::lock_guard lock(mutex_);
  return readoutFor(accountId);
}

// Missing, unparsable or non-object stored text gives {}, so callers can index the result
// directly.
Json GatewaySetup::storedAliases(const std::string& accountId, const std::string& gateway) {
  auto text = storage_.getItem(gatewayAliasesKey(accountId, gateway));
  auto value = text ? parseShallowJson(*text) : std::nullopt;
  return value && value->is_object() ? *value : Json::object();
}

// Uses the provider's default alias from the provider configs; "default" when configs were never
// read or the provider has no group.
std::string GatewaySetup::defaultAlias(const Readout& r, std::string_view provider) {
  if (r.providerConfigs) {
    for (const auto& g : gatewayProviderAliasGroups(*r.providerConfigs)) {
      if (g.provider == provider) return g.defaultAlias;
    }
  }
  return "default";
}

std::string GatewaySetup::gatewayAliasForProvider(const std::string& accountId, std::string_view provider) {
  Readout r = snapshot(accountId);
  // A blank or non-string stored alias falls back to the current default.
  std::string stored = trimmed(textOf(storedAliases(accountId, r.gateway), provider));
  return stored.empty() ? defaultAlias(r, provider) : stored;
}

void GatewaySetup::setGatewayAlias(const std::string& accountId, std::string_view provider, std::string_view alias) {
  // Does nothing without an account or with a blank provider.
  if (accountId.empty() || trimText(provider).empty()) return;
  Readout r = snapshot(accountId);
  std::string fallback = defaultAlias(r, provider);
  std::string chosen = trimmed(alias);
  if (chosen.empty()) chosen = fallback;
  // The read-modify-write runs inside one storage transaction so a concurrent alias write cannot
  // be lost between read and store.
  storage_.transaction([&] {
    Json stored = storedAliases(accountId, r.gateway);
    // Choosing the default removes the entry instead of storing it, and an emptied map removes the
    // key, so storage holds only non-default choices.
    if (chosen == fallback) {
      stored.erase(std::string(provider));
    } else {
      stored[std::string(provider)] = chosen;
    }
    std::string key = gatewayAliasesKey(accountId, r.gateway);
    if (stored.empty()) {
      storage_.removeItem(key);
    } else {
      storage_.setItem(key, toJsonText(stored));
    }
  });
}

Json GatewaySetup::selectedGatewayProviderAliases(const std::string& accountId) {
  Json out = Json::object();
  if (accountId.empty()) return out;
  Readout r = snapshot(accountId);
  Json stored = storedAliases(accountId, r.gateway);
  for (const auto& [provider, value] : stored.items()) {
    std::string alias = value.is_string() ? trimmed(value.get<std::string>()) : "";
    // The default is computed now, so an entry that has since become the provider's default is
    // left out of what a run sends.
    if (!alias.empty() && alias != defaultAlias(r, provider)) out[provider] = alias;
  }
  return out;
}

RunGateway GatewaySetup::runGateway(const std::string& accountId) {
  return {currentGatewayId(), selectedGatewayProviderAliases(accountId)};
}

// Picks in order: the canonical preferred id if it is a gateway model and not a dynamic route;
// then the first usable id in the picker catalog, cached gateway models and custom models; then
// the OpenAI route model if provider configs list openai; else `DEFAULT_MODEL_ID`. Excluding
// dynamic routes keeps the managed route from naming itself as its own primary.
std::string GatewaySetup::selectedModelFor(const std::string& accountId, const Readout& r) {
  ModelPrefs& prefs = *deps_.prefs;
  ModelScope scope{accountId, r.gateway};
  auto usable = [](std::string_view id) { return isGatewayModel(id) && !isDynamicRouteModel(id); };
  std::string selected = canonicalModelId(prefs.selectedModelId());
  if (usable(selected)) return selected;
  for (const auto& list :
       {prefs.pickerCatalog(scope), prefs.cachedGatewayModels(scope), prefs.customGatewayModels(scope)}) {
    for (const auto& m : list) {
      if (!m.id.empty() && usable(m.id)) return m.id;
    }
  }
  if (r.providerConfigs) {
    for (const auto& g : gatewayProviderAliasGroups(*r.providerConfigs)) {
      if (g.provider == "openai") return std::string(OPENAI_ROUTE_MODEL_ID);
    }
  }
  return std::string(DEFAULT_MODEL_ID);
}

std::string GatewaySetup::selectedGatewayModelId(const std::string& accountId) {
  return selectedModelFor(accountId, snapshot(accountId));
}

// "unknown" when routes were never read, "missing" when there is no managed route. Otherwise the
// route is compared with one rebuilt from the currently selected model, so changing the selected
// model turns a current route "stale".
std::string GatewaySetup::statusOf(const std::string& accountId, const Readout& r) {
  if (!r.routes) return "unknown";
  const Json* route = findManagedRoute(r.routes);
  if (!route) return "missing";
  Json recommended = recommendedDynamicRouteElements(selectedModelFor(accountId, r));
  return dynamicRouteElementsMatch(*route, recommended) ? "current" : "stale";
}

std::string GatewaySetup::routeStatus(const std::string& accountId) { return statusOf(accountId, snapshot(accountId)); }

// Token and list calls run without the lock, and the result is written under it. The gateway list
// belongs to the account and survives gateway changes.
void GatewaySetup::refreshAiGateways(const std::string& accountId) {
  if (accountId.empty()) return;
  std::vector<std::string> ids;
  std::string error;
  std::optional<std::string> token = syncWait(deps_.token());
  if (!token) {
    error = "Sign in with Cloudflare to load your gateways.";
  } else {
    try {
      ids = syncWait(deps_.api->listAiGateways(*token, accountId));
      // An empty list is reported as an error so the page can say what to do.
      if (ids.empty()) error = "No AI Gateways on this account yet — create one, then reopen Settings.";
    } catch (...) {
      int status = 0;
      std::string message = failureText(std::current_exception(), status);
      // A grant from before the AI Gateway scopes: the id is typed instead.
      if (status != 401 && status != 403) error = "Couldn't load AI Gateways: " + message;
    }
  }
  // The list is the account's: it stays across gateway changes.
  std::lock_guard lock(mutex_);
  Readout& r = readoutFor(accountId);
  r.gatewayIds = std::move(ids);
  r.gatewayListError = std::move(error);
}

// When the normalised id equals the old one, returns `changed` false and touches nothing else.
GatewayChange GatewaySetup::handleGatewayChanged(const std::string& accountId, std::string_view value) {
  GatewayChange out;
  std::string before = currentGatewayId();
  out.gateway = setGatewayId(value);
  if (out.gateway == before) return out;
  out.changed = true;
  ModelScope scope{accountId, out.gateway};
  // The call is needed for its side effect: `readoutFor` sees the new stored gateway and resets
  // the read-out, bumping the generation.
  snapshot(accountId);  // drops the previous gateway's read-out
  ModelPrefs& prefs = *deps_.prefs;
  prefs.ensureSelectedModelSourceOn(scope);
  if (!accountId.empty() && prefs.gatewayOn(scope)) {
    // "catalog" when the gateway is on and has no cached models, "readout" when some are cached.
    // Without an account, or with the gateway off, `refresh` keeps its default.
    out.refresh = prefs.cachedGatewayModels(scope).empty() ? "catalog" : "readout";
  }
  return out;
}

void GatewaySetup::setReadoutError(const std::string& accountId, std::uint64_t generation, std::string text) {
  std::lock_guard lock(mutex_);
  Readout& r = readoutFor(accountId);
  // A failure from an earlier account or gateway is dropped so it cannot mark the current
  // read-out.
  if (r.generation != generation) return;
  r.error = std::move(text);
  // Settings and routes are cleared together with the error, so the page shows them as not checked
  // rather than as stale values.
  r.settings.reset();
  r.routes.reset();
}

// Runs in three steps: under the lock it clears the error and records generation and gateway;
// without the lock it gets a token and reads settings and routes at the same time; under the lock
// again it stores results only if the generation is unchanged.
void GatewaySetup::refreshGatewayReadout(const std::string& accountId) {
  if (accountId.empty()) return;
  std::uint64_t generation;
  std::string gateway;
  {
    std::lock_guard lock(mutex_);
    Readout& r = readoutFor(accountId);
    r.error.reset();
    generation = r.generation;
    gateway = r.gateway;
  }
  std::optional<std::string> token;
  try {
    token = syncWait(deps_.token());
  } catch (...) {
    setReadoutError(accountId, generation, errorText(std::current_exception()));
    return;
  }
  if (!token) {
    setReadoutError(accountId, generation, "Sign in with Cloudflare again to read gateway settings.");
    return;
  }
  CloudflareApi& api = *deps_.api;
  const std::string& t = *token;
  // The lambdas capture `api`, `t`, `accountId` and `gateway` by reference; both futures are
  // joined with `get()` below, before these locals leave scope, which those captures rely on.
  auto settingsRead = std::async(
      std::launch::async, [&] { return attempt([&] { return syncWait(api.getAiGateway(t, accountId, gateway)); }); });
  auto routesRead = std::async(std::launch::async, [&] {
    return attempt([&] { return syncWait(api.listAiGatewayDynamicRoutes(t, accountId, gateway)); });
  });
  auto [settings, settingsError] = settingsRead.get();
  auto [routes, routesError] = routesRead.get();
  {
    std::lock_guard lock(mutex_);
    Readout& r = readoutFor(accountId);
    if (r.generation != generation) return;  // the account or gateway changed meanwhile
    int status = 0;
    // A settings failure sets the error first; a routes failure fills it only when the settings
    // read succeeded. `status` is reused and reset by each `failureText` call.
    if (settingsError) {
      r.settings.reset();
      std::string message = failureText(settingsError, status);
      r.error = gatewayReadoutErrorMessage(status, message, gateway);
    } else {
      r.settings = settings;
    }
    if (routesError) {
      r.routes.reset();
      std::string message = failureText(routesError, status);
      if (!r.error) r.error = gatewayReadoutErrorMessage(status, message, gateway);
    } else {
      // A non-array routes answer is stored as [], which reads as checked with no routes, so the
      // status becomes "missing".
      r.routes = routes.is_array() ? routes : Json::array();
    }
  }
  // Reached only when the generation matched, because of the early return above. Route models are
  // merged into prefs only after a successful routes read.
  if (!routesError) {
    ModelScope scope{accountId, gateway};
    deps_.prefs->mergeGatewayModels(scope, dynamicRouteModels(routes));
    deps_.prefs->ensureSelectedModelSourceOn(scope);
  }
}

CatalogRefresh GatewaySetup::refreshModelCatalog(const std::string& accountId) {
  // The snapshot supplies both the gateway to refresh and the generation that decides whether the
  // result is stored.
  Readout before = snapshot(accountId);
  CatalogRefresh refresh = deps_.prefs->refreshModelCatalog({accountId, before.gateway});
  if (!refresh.ok) return refresh;
  std::lock_guard lock(mutex_);
  Readout& r = readoutFor(accountId);
  if (r.generation != before.generation) return refresh;
  // Null settings or routes from the refresh become nullopt, which the page shows as "not
  // checked".
  auto kept = [](const Json& v) { return v.is_null() ? std::nullopt : std::optional<Json>(v); };
  r.settings = kept(refresh.gatewaySettings);
  r.routes = kept(refresh.gatewayRoutes);
  // A non-array provider configs value is stored as [], which reads as checked with zero keys.
  r.providerConfigs = refresh.providerConfigs.is_array() ? refresh.providerConfigs : Json::array();
  // Clears the earlier error, then sets it again only if this refresh reported a read-out failure.
  r.error.reset();
  if (refresh.readoutError) {
    r.error = gatewayReadoutErrorMessage(refresh.readoutErrorStatus, *refresh.readoutError, r.gateway);
  }
  return refresh;
}

RoutePlan GatewaySetup::planRecommendedGatewayRoute(const std::string& accountId, const std::string& chatId) {
  RoutePlan plan;
  // Checks run in order: active run, then account, then route status; a refusal or dialog returns
  // before the read-out is read.
  if (deps_.runActive(chatId)) {
    plan.refused = std::string(RUN_ACTIVE);
    return plan;
  }
  if (accountId.empty()) {
    plan.dialog = ACCOUNT_REQUIRED;
    return plan;
  }
  Readout r = snapshot(accountId);
  plan.primary = selectedModelFor(accountId, r);
  plan.elements = recommendedDynamicRouteElements(plan.primary);
  plan.status = statusOf(accountId, r);
  // A current route needs no confirmation, so `confirm` stays empty.
  if (plan.status == "current") return plan;
  // Update or create depends on the cached routes; `createRecommendedGatewayRoute` checks again
  // against a fresh list before writing.
  bool update = findManagedRoute(r.routes) != nullptr;
  std::string verb = update ? "update" : "create";
  plan.confirm =
      ConfirmDialog{update ? "Update dynamic/tavrine?" : "Create dynamic/tavrine?",
                    "Tavrine will " + verb + " a Dynamic Route on gateway '" + r.gateway + "' with primary model " +
                        plan.primary + " and Workers AI fallback " + std::string(DEFAULT_MODEL_ID) +
                        ". This changes your Cloudflare account only after this confirmation.",
                    update ? "Update route" : "Create route"};
  return plan;
}

// Drops any route with the same name and appends the new one at the end. When routes were never
// read, the list holds only this route. Ignored if the generation changed.
void GatewaySetup::storeRoute(const std::string& accountId, std::uint64_t generation, const Json& route) {
  std::lock_guard lock(mutex_);
  Readout& r = readoutFor(accountId);
  if (r.generation != generation) return;
  Json routes = Json::array();
  if (r.routes) {
    for (const auto& existing : *r.routes) {
      if (dynamicRouteName(existing) != dynamicRouteName(route)) routes.push_back(existing);
    }
  }
  routes.push_back(route);
  r.routes = std::move(routes);
}

// Returns a refusal or dialog from the plan unchanged. For a current route it only selects the
// route model, without any request. An unconfirmed call throws before anything is sent, and a
// second call while one is running returns `skipped`.
ActionResult GatewaySetup::createRecommendedGatewayRoute(const std::string& accountId, const std::string& chatId,
                                                         bool confirmed) {
  ActionResult out;
  RoutePlan plan = planRecommendedGatewayRoute(accountId, chatId);
  if (plan.refused || plan.dialog) {
    out.refused = plan.refused;
    out.dialog = plan.dialog;
    return out;
  }
  Readout r = snapshot(accountId);
  ModelScope scope{accountId, r.gateway};
  ModelPrefs& prefs = *deps_.prefs;
  auto pickRoute = [&] {
    prefs.setGatewayOn(scope, true);
    prefs.setModelEnabled(scope, MANAGED_ROUTE_MODEL_ID, true);
    prefs.setDraftModel(scope, MANAGED_ROUTE_MODEL_ID);
  };
  if (plan.status == "current") {
    pickRoute();
    out.notice = "dynamic/tavrine is already current";
    return out;
  }
  if (!confirmed) throw Error("The route change was not confirmed; nothing was sent.");
  if (routeBusy_.exchange(true)) {
    out.skipped = true;
    return out;
  }
  bool updated = false;
  {
    Release release{routeBusy_};
    // Read by `summary` to label the busy button "Updating…" or "Creating…".
    routeUpdating_ = findManagedRoute(r.routes) != nullptr;
    try {
      std::optional<std::string> token = syncWait(deps_.token());
      if (!token) throw Error("Sign in with Cloudflare again to create a Dynamic Route.");
      CloudflareApi& api = *deps_.api;
      Json routes;
      // The routes are listed again because the cached list may be outdated. A failed list counts
      // as no routes, which leads to a create; if the route exists, the resulting 409 gives the
      // "already exists" text.
      try {
        routes = syncWait(api.listAiGatewayDynamicRoutes(*token, accountId, r.gateway));
      } catch (...) {
        routes = Json::array();
      }
      const Json* found = findManagedRoute(routes);
      Json route;
      // A matching route is reused with no write. A differing one gets a new version and then a
      // deploy (two requests). A missing one is created, with a deploy only when needed.
      if (found && dynamicRouteElementsMatch(*found, plan.elements)) {
        route = *found;
      } else if (found) {
        std::string id = textOf(*found, "id");
        if (id.empty()) throw Error("Existing dynamic/tavrine route has no id.");
        ++out.requests;
        Json version =
            syncWait(api.createAiGatewayDynamicRouteVersion(*token, accountId, r.gateway, id, plan.elements));
        std::string versionId = textOf(version, "version_id");
        // The version id is taken from `version_id`, else from `id`; with neither the update stops
        // before deploying.
        if (versionId.empty()) versionId = textOf(version, "id");
        if (versionId.empty()) throw Error("Cloudflare did not return a route version id.");
        ++out.requests;
        Json deployment = syncWait(api.deployAiGatewayDynamicRoute(*token, accountId, r.gateway, id, versionId));
        route = *found;
        route["elements"] = plan.elements;
        // An empty or non-object deploy answer is replaced by {version_id}, so the stored route
        // still records what was deployed.
        route["deployment"] =
            deployment.is_object() && !deployment.empty() ? deployment : Json{{"version_id", versionId}};
        route["version"] = version;
      } else {
        ++out.requests;
        route = syncWait(api.createAiGatewayDynamicRoute(*token, accountId, r.gateway, std::string(MANAGED_ROUTE_NAME),
                                                         plan.elements));
        // A non-object create answer is replaced by a route built locally, so `storeRoute` and the
        // model merge still see its name and elements.
        if (!route.is_object()) route = Json{{"name", MANAGED_ROUTE_NAME}, {"elements", plan.elements}};
        std::string id = textOf(route, "id");
        std::string versionId = textOf(member(route, "deployment"), "version_id");
        if (versionId.empty()) versionId = textOf(member(route, "version"), "version_id");
        if (versionId.empty()) versionId = textOf(route, "version_id");
        // A deploy is sent only when both ids are known and the create answer did not already
        // include a deployment.
        if (!id.empty() && !versionId.empty() && !route.contains("deployment")) {
          ++out.requests;
          Json deployment = syncWait(api.deployAiGatewayDynamicRoute(*token, accountId, r.gateway, id, versionId));
          route["deployment"] =
              deployment.is_object() && !deployment.empty() ? deployment : Json{{"version_id", versionId}};
        }
      }
      // `out.requests` now counts the writes sent: 0, 1, 2 or 3 depending on the branch.
      updated = found != nullptr;
      prefs.setGatewayOn(scope, true);
      storeRoute(accountId, r.generation, route);
      prefs.mergeGatewayModels(scope, dynamicRouteModels(Json::array({route})));
      prefs.setModelEnabled(scope, MANAGED_ROUTE_MODEL_ID, true);
      prefs.setDraftModel(scope, MANAGED_ROUTE_MODEL_ID);
      out.notice = updated ? "Updated · dynamic/tavrine is current" : "Ready · dynamic/tavrine is in your picker";
    } catch (...) {
      // The read-out is left as it was, and `Release` clears `routeBusy_` on this return.
      int status = 0;
      std::string message = failureText(std::current_exception(), status);
      out.error = routeFailureText(status, message);
      return out;
    }
  }
  // Runs after `Release` has cleared `routeBusy_`, so the following read reflects the server state
  // and the button is no longer busy.
  refreshGatewayReadout(accountId);
  return out;
}

SettingsPlan GatewaySetup::planRecommendedGatewaySettings(const std::string& accountId) {
  SettingsPlan plan;
  // Title and button are set even when no account is selected; the message is filled in only
  // below.
  plan.confirm = {"Apply recommended Gateway settings?", "", "Apply settings"};
  if (accountId.empty()) {
    plan.dialog = ACCOUNT_REQUIRED;
    return plan;
  }
  Readout r = snapshot(accountId);
  plan.confirm.message =
      "Tavrine will update gateway '" + r.gateway +
      "' with: logs on, authenticated gateway on, retries = 3 with exponential backoff, gateway-wide rate limit = 120 "
      "requests/minute, and a Tavrine-scoped spend rule = $5/day using metadata app=tavrine. Cache and Zero Data "
      "Retention are left unchanged.";
  // The settings preview exists only when settings are cached; the apply step fetches them itself
  // if they are not.
  if (r.settings) plan.settings = recommendedGatewaySettings(*r.settings);
  return plan;
}

// Unlike the route action, this does not check for an active run. Settings are taken from the
// cache, else fetched; that fetch does not count in `requests`.
ActionResult GatewaySetup::applyRecommendedGatewaySettings(const std::string& accountId, bool confirmed) {
  ActionResult out;
  if (accountId.empty()) {
    out.dialog = ACCOUNT_REQUIRED;
    return out;
  }
  if (!confirmed) throw Error("The settings change was not confirmed; nothing was sent.");
  if (settingsBusy_.exchange(true)) {
    out.skipped = true;
    return out;
  }
  {
    Release release{settingsBusy_};
    Readout r = snapshot(accountId);
    try {
      std::optional<std::string> token = syncWait(deps_.token());
      if (!token) throw Error("Sign in with Cloudflare again to update Gateway settings.");
      Json current = r.settings ? *r.settings : syncWait(deps_.api->getAiGateway(*token, accountId, r.gateway));
      ++out.requests;
      Json answer =
          syncWait(deps_.api->updateAiGateway(*token, accountId, r.gateway, recommendedGatewaySettings(current)));
      {
        std::lock_guard lock(mutex_);
        Readout& now = readoutFor(accountId);
        // The answer is stored only if the account and gateway are still the ones the update was
        // sent for.
        if (now.generation == r.generation) now.settings = answer;
      }
      out.notice = "Applied recommended Gateway settings";
    } catch (...) {
      int status = 0;
      std::string message = failureText(std::current_exception(), status);
      out.error = settingsFailureText(status, message);
      std::lock_guard lock(mutex_);
      Readout& now = readoutFor(accountId);
      // The failure is also shown as the read-out error, again only for the same generation.
      if (now.generation == r.generation) now.error = out.error;
      return out;
    }
  }
  // Rereads settings and routes from the server after `Release` has cleared `settingsBusy_`.
  refreshGatewayReadout(accountId);
  return out;
}

// Works from one snapshot, so every field describes the same account, gateway and generation even
// if a refresh lands meanwhile.
Json GatewaySetup::summary(const std::string& accountId, bool catalogLoading) {
  Readout r = snapshot(accountId);
  Json out;
  out["gateway"] = r.gateway;
  out["readoutError"] = r.error ? Json(*r.error) : Json(nullptr);
  out["gatewayLine"] = r.error ? *r.error : "Selected gateway: " + r.gateway;

  // A known gateway list gives a select; the current gateway is put first when the list lacks it,
  // so a custom id stays selectable. With no list, a text field is shown.
  if (!r.gatewayIds.empty()) {
    Json options = Json::array();
    if (std::find(r.gatewayIds.begin(), r.gatewayIds.end(), r.gateway) == r.gatewayIds.end()) {
      options.push_back(r.gateway);
    }
    for (const auto& id : r.gatewayIds) options.push_back(id);
    out["control"] = {{"kind", "select"}, {"options", options}, {"value", r.gateway}, {"customLabel", "Custom…"}};
  } else {
    out["control"] = {{"kind", "text"}, {"value", r.gateway}, {"placeholder", "default"}};
  }
  out["gatewayListError"] = r.gatewayListError;

  // "not checked" when never read, otherwise the count; zero is shown as "0".
  out["providerKeys"] = r.providerConfigs ? "Provider keys: " + std::to_string(r.providerConfigs->size())
                                          : std::string("Provider keys: not checked");
  out["routes"] = r.routes ? "Routes: " + std::to_string(r.routes->size()) : std::string("Routes: not checked");
  std::string status = statusOf(accountId, r);
  out["routeStatus"] = status;
  out["routeStatusLabel"] = routeStatusLabel(status);
  ModelScope scope{accountId, r.gateway};
  out["models"] = catalogLoading ? std::string("Models: loading")
                                 : "Models: " + std::to_string(deps_.prefs->cachedGatewayModels(scope).size());

  // The busy state wins over route status, so the button stays disabled while a create or update
  // is running.
  if (routeBusy_) {
    out["routeButton"] = {{"label", routeUpdating_ ? "Updating…" : "Creating…"}, {"disabled", true}};
  } else if (status == "current") {
    out["routeButton"] = {{"label", "Route current"}, {"disabled", true}};
  } else {
    out["routeButton"] = {{"label", findManagedRoute(r.routes) ? "Update route" : "Create route"}, {"disabled", false}};
  }
  out["settingsButton"] = {{"label", settingsBusy_ ? "Applying…" : "Apply settings"},
                           {"disabled", bool(settingsBusy_)}};

  Json rows = Json::array();
  Json stored = storedAliases(accountId, r.gateway);
  // One row per provider group. More than one alias gives a select, with the stored choice or the
  // default alias marked "(default)". One alias is shown as text, and none shows "default".
  for (const auto& g : gatewayProviderAliasGroups(r.providerConfigs.value_or(Json::array()))) {
    Json row = {{"provider", g.provider}, {"label", gatewayProviderDisplayName(g.provider) + " key alias"}};
    std::string chosen = trimmed(textOf(stored, g.provider));
    if (chosen.empty()) chosen = g.defaultAlias;
    if (g.aliases.size() > 1) {
      Json options = Json::array();
      for (const auto& alias : g.aliases) {
        options.push_back({{"value", alias}, {"label", alias == g.defaultAlias ? alias + " (default)" : alias}});
      }
      row["kind"] = "select";
      row["options"] = options;
      row["value"] = chosen;
    } else {
      row["kind"] = "text";
      row["value"] = g.aliases.empty() ? std::string("default") : g.aliases.front();
    }
    rows.push_back(row);
  }
  out["aliasRows"] = rows;

  Json health = Json::array();
  // Without settings a single "Unknown" row is shown; non-object settings give no rows at all.
  if (r.settings) {
    for (const auto& item : gatewayHealthChecklist(*r.settings)) {
      health.push_back({{"label", item.label}, {"value", item.on ? "On" : "Off"}, {"good", item.on}});
    }
  } else {
    health.push_back({{"label", "Gateway settings"}, {"value", "Unknown"}, {"good", false}});
  }
  out["health"] = health;
  out["links"] = gatewayDashboardLinks(accountId, r.gateway);
  return out;
}

// The new read-out has an empty account and generation + 1, so work started before sign-out drops
// its results. The stored gateway id and every alias key are then removed.
void GatewaySetup::signOut() {
  {
    std::lock_guard lock(mutex_);
    Readout fresh;
    fresh.generation = readout_.generation + 1;
    readout_ = std::move(fresh);
  }
  storage_.removeItem(GATEWAY_ID_KEY);
  storage_.removeItemsWithPrefix(GATEWAY_ALIASES_KEY_PREFIX);
}

// Built lazily on the first call with all default dependencies and shared by every later caller.
GatewaySetup& gatewaySetup() {
  static GatewaySetup setup;
  return setup;
}

}  // namespace tavrine::app
