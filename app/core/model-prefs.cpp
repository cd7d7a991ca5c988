/*
 * Keeps the user's model choices in local storage, keyed per account, and refreshes the cached
 * model lists from Cloudflare. The key builders name every stored value. readModels and
 * writeModels store lists as {"models": [...], <time field>: ms}, and the getters fall back to
 * defaults when a value is missing or unparseable. Setters that change a source or a selection
 * call ensureSelectedModelSourceOn so the selected model stays on a source that is switched on.
 * refreshModelCatalog fetches four readouts at once, writes the Workers AI and gateway caches and
 * reports counts and errors; the storage, API, token and clock come from ModelPrefsDeps.
 */
#include "app/core/model-prefs.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <set>

#include "app/core/cloudflare-api.h"
#include "app/core/local-storage.h"
#include "app/core/oauth.h"
#include "base/errors.h"
#include "base/sync-wait.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrine::app {
namespace {

// Per-account keys are the prefix with the account id appended directly, so an empty account id
// gives the bare prefix.
std::string key(std::string_view prefix, const ModelScope& scope) { return std::string(prefix) + scope.accountId; }

bool hasId(const std::vector<ModelEntry>& models, std::string_view id) {
  return std::any_of(models.begin(), models.end(), [&](const ModelEntry& m) { return m.id == id; });
}

// Sets `status` to the HTTP status of a CloudflareApiError and to 0 for any other failure, and
// returns the message; an exception not derived from std::exception gives a fixed text.
std::string errorStatusText(std::exception_ptr error, int& status) {
  status = 0;
  try {
    std::rethrow_exception(error);
  } catch (const CloudflareApiError& e) {
    status = e.status;
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// Runs one read, keeping its failure.
template <class F>
std::pair<Json, std::exception_ptr> attempt(F&& read) {
  // Catches the failure inside the async task, so one failed readout cannot hide the results of
  // the others; on success the error side is null.
  try {
    return {read(), nullptr};
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
}

}  // namespace

std::string workersAiModelsKey(const ModelScope& s) { return key(WORKERS_AI_MODELS_KEY_PREFIX, s); }
std::string gatewayModelsKey(const ModelScope& s) {
  // Gateway caches are also per gateway: the encoded gateway name follows an underscore, and
  // clearCachedGatewayModels relies on that underscore to drop every gateway of one account.
  return key(GATEWAY_MODELS_KEY_PREFIX, s) + "_" + encodeUriComponent(s.gateway);
}
std::string customGatewayModelsKey(const ModelScope& s) { return key(CUSTOM_GATEWAY_MODELS_KEY_PREFIX, s); }
std::string enabledModelsKey(const ModelScope& s) { return key(ENABLED_MODELS_KEY_PREFIX, s); }
std::string workersAiOnKey(const ModelScope& s) { return key(WORKERS_AI_ON_KEY_PREFIX, s); }
std::string gatewayOnKey(const ModelScope& s) { return key(GATEWAY_ON_KEY_PREFIX, s); }

std::string catalogErrorMessage(int status, const std::string& message) {
  // 401 and 403 get the sign-in advice, 404 a missing-catalog message, and any other status, 0
  // included, the generic one; `message` is appended in every case.
  if (status == 401 || status == 403) {
    return "Cloudflare rejected the AI model/provider request. Sign out, sign in again, and make sure the Cloudflare "
           "OAuth grant includes AI read and AI Gateway read permissions. Details: " +
           message;
  }
  if (status == 404) return "Cloudflare did not return a model catalog for this account. Details: " + message;
  return "Could not load the AI model catalog. Details: " + message;
}

bool offersSignIn(const std::string& errorText) {
  // Case-insensitive: "Sign in with Cloudflare again to load models." and the 401/403 text above
  // match, while "Select a Cloudflare account first." does not.
  static const std::regex words("sign in|sign out|rejected|authoriz|oauth|grant", std::regex::icase);
  return std::regex_search(errorText, words);
}

std::optional<std::string> customGatewayModelId(std::string_view input) {
  std::string id = canonicalModelId(input);
  // An id without a vendor path is accepted only when it looks like an OpenAI model, and then gets
  // the "openai/" prefix; empty input also fails this test and is refused.
  if (id.find('/') == std::string::npos) {
    std::string lower = asciiLower(id);
    // The 'o' rule needs a digit right after it, so "o3" qualifies while "omni" does not.
    bool openai = lower.starts_with("gpt") || lower.starts_with("chatgpt") ||
                  (lower.size() > 1 && lower[0] == 'o' && lower[1] >= '0' && lower[1] <= '9');
    if (!openai) return std::nullopt;
    id = "openai/" + id;
  }
  // Canonicalised again because the prefix was just added; the result must still be non-empty and
  // must not be a Workers AI ("@cf/") id.
  id = canonicalModelId(id);
  if (id.empty() || id.starts_with("@cf/")) return std::nullopt;
  return id;
}

ModelPrefs::ModelPrefs(ModelPrefsDeps deps)
    : storage_(deps.storage ? *deps.storage : localStorage()), deps_(std::move(deps)) {
  if (!deps_.api) deps_.api = &cloudflareApi();
  if (!deps_.token) deps_.token = [] { return oauth().getAccessToken(); };
  if (!deps_.nowMs) {
    deps_.nowMs = [] {
      using namespace std::chrono;
      // Wall-clock milliseconds since the epoch, stamped into each cached list by writeModels.
      return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
  }
}

std::vector<ModelEntry> ModelPrefs::readModels(const std::string& k) {
  // Every failure case (missing key, unparseable text, non-object, no `models` member) reads as an
  // empty list; the list goes through normalizeGatewayModels whichever cache it came from.
  auto text = storage_.getItem(k);
  if (!text) return {};
  auto value = parseShallowJson(*text);
  if (!value || !value->is_object() || !value->contains("models")) return {};
  return normalizeGatewayModels((*value)["models"]);
}

void ModelPrefs::writeModels(const std::string& k, const std::vector<ModelEntry>& models, const char* timeField) {
  storage_.setItem(k, toJsonText(Json{{"models", toJson(models)}, {timeField, deps_.nowMs()}}));
}

std::vector<ModelEntry> ModelPrefs::cachedWorkersAiModels(const ModelScope& s) {
  return readModels(workersAiModelsKey(s));
}
std::vector<ModelEntry> ModelPrefs::cachedGatewayModels(const ModelScope& s) { return readModels(gatewayModelsKey(s)); }
std::vector<ModelEntry> ModelPrefs::customGatewayModels(const ModelScope& s) {
  return readModels(customGatewayModelsKey(s));
}

// Workers AI is on unless the stored value is exactly "0"; a missing key counts as on.
bool ModelPrefs::workersAiOn(const ModelScope& s) { return storage_.getItem(workersAiOnKey(s)) != "0"; }

bool ModelPrefs::gatewayOn(const ModelScope& s) {
  auto stored = storage_.getItem(gatewayOnKey(s));
  // An explicit "1" or "0" wins; with neither stored, the gateway counts as on exactly when its
  // cached model list for this scope is non-empty.
  if (stored == "1") return true;
  if (stored == "0") return false;
  return !cachedGatewayModels(s).empty();
}

std::vector<std::string> ModelPrefs::enabledModelIds(const ModelScope& s) {
  auto text = storage_.getItem(enabledModelsKey(s));
  // A missing or unparseable value gives the defaults; a stored one is normalised against the
  // current gateway state.
  if (!text) return defaultEnabledModelIds();
  auto value = parseShallowJson(*text);
  if (!value) return defaultEnabledModelIds();
  return normalizeEnabledModelIds(*value, gatewayOn(s));
}

void ModelPrefs::saveEnabled(const ModelScope& s, const std::vector<std::string>& ids) {
  // The read of the stored list and the write happen in one transaction, so a write from the other
  // process cannot land between them.
  storage_.transaction([&] {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    // Example: with the gateway off, `ids` ["a"] and a stored ["a","p"] where p is paid-only, the
    // saved list is ["a","p"]; p is never appended twice.
    if (!gatewayOn(s)) {
      // Paid-only ids hidden while the gateway is off come back with it.
      auto text = storage_.getItem(enabledModelsKey(s));
      auto stored = text ? parseShallowJson(*text) : std::nullopt;
      if (stored && stored->is_array()) {
        for (const auto& v : *stored) {
          // Stored ids are canonicalised before they are compared with `ids`.
          std::string id = canonicalModelIdOf(v);
          bool present = std::find(ids.begin(), ids.end(), id) != ids.end();
          if (isPaidOnlyModelId(id) && !present && std::find(out.begin(), out.end(), Json(id)) == out.end()) {
            out.push_back(id);
          }
        }
      }
    }
    storage_.setItem(enabledModelsKey(s), toJsonText(out));
  });
}

std::vector<ModelEntry> ModelPrefs::modelCatalog(const ModelScope& s) {
  // The extra list holds the cached Workers AI entries, then the cached gateway entries, then the
  // custom ones, in that order, before mergeModels combines them.
  std::vector<ModelEntry> extra = cachedWorkersAiModels(s);
  for (auto& m : cachedGatewayModels(s)) extra.push_back(std::move(m));
  for (auto& m : customGatewayModels(s)) extra.push_back(std::move(m));
  return mergeModels(extra);
}

std::vector<ModelEntry> ModelPrefs::pickerCatalog(const ModelScope& s) {
  // Positional PickerOptions: enabled ids, selected id, gateway state, Workers AI state.
  return pickerModels(modelCatalog(s), {enabledModelIds(s), selectedModelId(), gatewayOn(s), workersAiOn(s)});
}

// Nothing stored reads as the empty id.
std::string ModelPrefs::selectedModelId() { return storage_.getItem(MODEL_KEY).value_or(""); }

void ModelPrefs::setSelected(const std::string& id) { storage_.setItem(MODEL_KEY, id); }

std::string ModelPrefs::setDraftModel(const ModelScope& s, std::string_view id) {
  // Migration takes the gateway state as its unified-billing input, while migrateStoredSelection
  // below always passes true.
  std::string migrated = migrateSelectedModelId(id, gatewayOn(s));
  setSelected(migrated);
  return migrated;
}

std::string ModelPrefs::migrateStoredSelection() {
  std::string migrated = migrateSelectedModelId(selectedModelId(), true);
  setSelected(migrated);
  return migrated;
}

// Returns whether the stored selection changed. With both sources off, Workers AI is switched on
// first. A selection that migration changes is saved and reported without a source check, and a
// selection whose source is on stays. Otherwise DEFAULT_MODEL_ID is taken if its source is on,
// else the first catalog entry on a source that is on; if none qualifies, DEFAULT_MODEL_ID is
// stored anyway.
bool ModelPrefs::ensureSelectedModelSourceOn(const ModelScope& s) {
  bool workersAi = workersAiOn(s), gateway = gatewayOn(s);
  if (!workersAi && !gateway) {
    storage_.setItem(workersAiOnKey(s), "1");
    workersAi = true;
  }
  std::string stored = selectedModelId();
  std::string migrated = migrateSelectedModelId(stored, gateway);
  if (migrated != stored) {
    setSelected(migrated);
    return true;
  }
  auto sourceOn = [&](std::string_view id) { return isGatewayModel(id) ? gateway : workersAi; };
  if (sourceOn(migrated)) return false;
  std::string next(DEFAULT_MODEL_ID);
  if (!sourceOn(next)) {
    for (const auto& m : modelCatalog(s)) {
      if (sourceOn(m.id)) {
        next = m.id;
        break;
      }
    }
  }
  setSelected(next);
  return next != stored;
}

std::string ModelPrefs::reasoning() {
  auto stored = storage_.getItem(REASONING_KEY);
  // Only a missing key gives the default; a stored empty string is returned as it is.
  return stored ? *stored : std::string(DEFAULT_REASONING);
}

void ModelPrefs::setReasoning(std::string_view level) { storage_.setItem(REASONING_KEY, level); }

bool ModelPrefs::isModelEnabled(const ModelScope& s, std::string_view id) {
  auto ids = enabledModelIds(s);
  // The id is canonicalised first, in the same way setModelEnabled stores it.
  return std::find(ids.begin(), ids.end(), canonicalModelId(id)) != ids.end();
}

void ModelPrefs::setModelEnabled(const ModelScope& s, std::string_view rawId, bool on) {
  std::string id = canonicalModelId(rawId);
  // An id that canonicalises to empty is ignored. Enabling a present id or disabling an absent one
  // changes nothing in the list, but the list is still saved through saveEnabled.
  if (id.empty()) return;
  auto ids = enabledModelIds(s);
  auto it = std::find(ids.begin(), ids.end(), id);
  if (on && it == ids.end()) ids.push_back(id);
  if (!on && it != ids.end()) ids.erase(it);
  saveEnabled(s, ids);
}

void ModelPrefs::setModelsEnabled(const ModelScope& s, const std::vector<std::string>& rawIds, bool on) {
  // The same rules as setModelEnabled for each id, with one read of the list and one save for the
  // whole batch.
  auto ids = enabledModelIds(s);
  for (const auto& raw : rawIds) {
    std::string id = canonicalModelId(raw);
    if (id.empty()) continue;
    auto it = std::find(ids.begin(), ids.end(), id);
    if (on && it == ids.end()) ids.push_back(id);
    if (!on && it != ids.end()) ids.erase(it);
  }
  saveEnabled(s, ids);
}

SettingsModelList ModelPrefs::settingsModels(const ModelScope& s, std::string_view search, bool loading) {
  SettingsModelList out;
  out.enabledIds = enabledModelIds(s);
  bool workersAi = workersAiOn(s), gateway = gatewayOn(s);
  std::vector<ModelEntry> shown;
  for (auto& m : modelCatalog(s)) {
    // A model is listed only when its own source (gateway or Workers AI) is on and it matches the
    // search.
    if ((isGatewayModel(m.id) ? gateway : workersAi) && modelMatchesSearch(m, search)) shown.push_back(std::move(m));
  }
  out.groups = groupModelsBySection(shown);
  if (!out.groups.empty()) return out;
  // Empty-text precedence: no source on, then a catalog still loading, then a non-blank search,
  // else no models at all; both sources off while loading shows NO_SOURCE_ON_TEXT.
  if (!workersAi && !gateway)
    out.emptyText = NO_SOURCE_ON_TEXT;
  else if (loading)
    out.emptyText = CATALOG_LOADING_TEXT;
  else if (!trimText(search).empty())
    out.emptyText = NO_MODELS_MATCH_TEXT;
  else
    out.emptyText = NO_MODELS_FOUND_TEXT;
  return out;
}

AfterSwitch ModelPrefs::setWorkersAiOn(const ModelScope& s, bool on) {
  storage_.setItem(workersAiOnKey(s), on ? "1" : "0");
  ensureSelectedModelSourceOn(s);
  // Asks for a catalog refresh only when switching Workers AI on for an account whose Workers AI
  // cache is empty; the selection is rechecked either way.
  if (on && !s.accountId.empty() && cachedWorkersAiModels(s).empty()) return AfterSwitch::RefreshCatalog;
  return AfterSwitch::Nothing;
}

AfterSwitch ModelPrefs::setGatewayOn(const ModelScope& s, bool on) {
  storage_.setItem(gatewayOnKey(s), on ? "1" : "0");
  ensureSelectedModelSourceOn(s);
  // Switching off, or having no account, needs no reload; switching on asks for the full catalog
  // when no gateway models are cached, else only the gateway readout.
  if (!on || s.accountId.empty()) return AfterSwitch::Nothing;
  return cachedGatewayModels(s).empty() ? AfterSwitch::RefreshCatalog : AfterSwitch::RefreshReadout;
}

AfterSwitch ModelPrefs::afterSettingsOpen(const ModelScope& s) {
  if (s.accountId.empty()) return AfterSwitch::Nothing;
  bool gateway = gatewayOn(s);
  // Any switched-on source with an empty cache needs the full refresh; otherwise a gateway that is
  // on gets only its readout refreshed.
  if ((workersAiOn(s) && cachedWorkersAiModels(s).empty()) || (gateway && cachedGatewayModels(s).empty())) {
    return AfterSwitch::RefreshCatalog;
  }
  return gateway ? AfterSwitch::RefreshReadout : AfterSwitch::Nothing;
}

CatalogRefresh ModelPrefs::refreshModelCatalog(const ModelScope& s) {
  CatalogRefresh out;
  // One refresh at a time per ModelPrefs: a call made while another is in flight returns at once
  // with `skipped` set and nothing else filled in.
  if (refreshing_.exchange(true)) {
    out.skipped = true;
    return out;
  }
  // Clears the flag on every exit, including an exception thrown by a storage write.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{refreshing_};
  // Error replies carry only the text and whether that text suggests signing in again.
  auto fail = [&](std::string text) {
    out.error = std::move(text);
    out.signInAction = offersSignIn(out.error);
    return out;
  };

  // The token is checked before the account, so a signed-out user sees the sign-in message even
  // when no account is selected.
  std::optional<std::string> token = syncWait(deps_.token());
  if (!token) return fail("Sign in with Cloudflare again to load models.");
  if (s.accountId.empty()) return fail("Select a Cloudflare account first.");

  // The four reads run at once, each on a thread of its own.
  CloudflareApi& api = *deps_.api;
  // Each task copies its `call`, but the calls capture api, t and s by reference; all four futures
  // are waited on with get() before any return, so those references stay alive.
  auto read = [&](auto call) { return std::async(std::launch::async, [=] { return attempt(call); }); };
  const std::string& t = *token;
  auto catalogRead = read([&] { return syncWait(api.listAiModels(t, s.accountId)); });
  auto configsRead = read([&] { return syncWait(api.listAiGatewayProviderConfigs(t, s.accountId, s.gateway)); });
  auto settingsRead = read([&] { return syncWait(api.getAiGateway(t, s.accountId, s.gateway)); });
  auto routesRead = read([&] { return syncWait(api.listAiGatewayDynamicRoutes(t, s.accountId, s.gateway)); });
  auto [catalog, catalogError] = catalogRead.get();
  auto [configs, configsError] = configsRead.get();
  auto [settings, settingsError] = settingsRead.get();
  auto [routes, routesError] = routesRead.get();
  // A failed model list aborts the whole refresh before any cache is written, and the readouts
  // fetched alongside it are discarded.
  if (catalogError) {
    int status = 0;
    std::string message = errorStatusText(catalogError, status);
    return fail(catalogErrorMessage(status, message));
  }

  auto workersAi = workersAiModelsFromCatalog(catalog);
  writeModels(workersAiModelsKey(s), workersAi, "loadedAt");
  out.workersAiCount = static_cast<int>(workersAi.size());

  out.gatewaySettings = settings;
  out.gatewayRoutes = routes;
  // Only the first readout error is reported, taken in the order settings, routes, provider
  // configs, with its HTTP status or 0.
  for (const auto& error : {settingsError, routesError, configsError}) {
    if (!error) continue;
    out.readoutError = errorStatusText(error, out.readoutErrorStatus);
    break;
  }
  // Without provider configs the gateway cache is left as it was; without routes the gateway list
  // comes from configs alone, and a route model whose id is already listed is not added again.
  if (!configsError) {
    out.providerConfigs = configs;
    auto gateway = gatewayModelsForProviderConfigs(catalog, configs);
    for (auto& m : dynamicRouteModels(routesError ? Json::array() : routes)) {
      if (!hasId(gateway, m.id)) gateway.push_back(std::move(m));
    }
    writeModels(gatewayModelsKey(s), gateway, "loadedAt");
    out.gatewayCount = static_cast<int>(gateway.size());
  }

  // The selection is rechecked after the caches change, because gatewayOn and the catalog may now
  // give different answers.
  out.selectionChanged = ensureSelectedModelSourceOn(s);
  out.ok = true;
  // Example: counts 12 and 1 give "Updated · 12 Workers AI · 1 gateway model", while 12 and 3 end
  // in "gateway models".
  if (out.workersAiCount == 0 && out.gatewayCount == 0) {
    out.notice = "Updated · no additional models found for this account";
  } else {
    out.notice = "Updated · " + std::to_string(out.workersAiCount) + " Workers AI · " +
                 std::to_string(out.gatewayCount) + " gateway model" + (out.gatewayCount == 1 ? "" : "s");
  }
  return out;
}

ModelEntry ModelPrefs::addCustomGatewayModel(const ModelScope& s, std::string_view input) {
  // Input that customGatewayModelId refuses throws Error before anything is stored. Otherwise the
  // gateway is switched on explicitly, the entry joins the custom list unless the merged catalog
  // already has its id, and it is then enabled and the selection rechecked.
  auto id = customGatewayModelId(input);
  if (!id) throw Error(std::string(CUSTOM_MODEL_REJECTED));
  std::string note = isDynamicRouteModel(*id) ? std::string(DYNAMIC_ROUTE_NOTE) : "Custom AI Gateway model";
  ModelEntry entry = findModel(*id);
  entry.note = note;
  auto made = normalizeGatewayModel(Json{{"id", *id}, {"note", note}});
  // When normalizeGatewayModel accepts the id, its entry replaces the findModel result wholesale;
  // otherwise the findModel entry keeps the chosen note.
  if (made) entry = *made;
  storage_.setItem(gatewayOnKey(s), "1");
  if (!hasId(modelCatalog(s), entry.id)) {
    auto custom = customGatewayModels(s);
    custom.push_back(entry);
    writeModels(customGatewayModelsKey(s), custom, "updatedAt");
  }
  setModelEnabled(s, entry.id, true);
  ensureSelectedModelSourceOn(s);
  return entry;
}

void ModelPrefs::mergeGatewayModels(const ModelScope& s, const std::vector<ModelEntry>& models) {
  // Appends only ids not yet cached, keeping the existing order, inside one transaction so the
  // read and the write of the key stay together.
  storage_.transaction([&] {
    auto cached = cachedGatewayModels(s);
    for (const auto& m : models) {
      if (!hasId(cached, m.id)) cached.push_back(m);
    }
    writeModels(gatewayModelsKey(s), cached, "loadedAt");
  });
}

void ModelPrefs::clearCachedGatewayModels(const ModelScope& s) {
  // The trailing underscore limits the removal to this account's per-gateway keys, all of its
  // gateways at once.
  storage_.removeItemsWithPrefix(key(GATEWAY_MODELS_KEY_PREFIX, s) + "_");
}

void ModelPrefs::clearModelPrefStorage() {
  // Bare prefixes, with no account id, so every account's entries under these prefixes are
  // removed.
  for (auto prefix : {WORKERS_AI_MODELS_KEY_PREFIX, GATEWAY_MODELS_KEY_PREFIX, CUSTOM_GATEWAY_MODELS_KEY_PREFIX,
                      ENABLED_MODELS_KEY_PREFIX, WORKERS_AI_ON_KEY_PREFIX, GATEWAY_ON_KEY_PREFIX}) {
    storage_.removeItemsWithPrefix(prefix);
  }
}

ModelPrefs& modelPrefs() {
  // Built with default deps on the first call, so it binds to localStorage() and to the process's
  // API and OAuth objects.
  static ModelPrefs prefs;
  return prefs;
}

}  // namespace tavrine::app
