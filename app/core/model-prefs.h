// The model preferences of the main window, per Cloudflare account: the
// cached catalogs, the user's custom gateway models, the starred set, the
// two source switches (Workers AI, AI Gateway), and the global selected
// model and reasoning level. Local storage is the only state: every
// operation reads the keys it needs and writes its change through, so the
// window and the terminal front-end see the same preferences.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/core/models.h"
#include "base/json.h"
#include "base/task.h"

namespace tavrine::app {

class CloudflareApi;
class LocalStorage;

// The account the preferences belong to and its selected AI Gateway.
struct ModelScope {
  std::string accountId;
  std::string gateway;
};

inline constexpr std::string_view WORKERS_AI_MODELS_KEY_PREFIX = "tavrine_workers_ai_models_";
inline constexpr std::string_view GATEWAY_MODELS_KEY_PREFIX = "tavrine_ai_gateway_models_";
inline constexpr std::string_view CUSTOM_GATEWAY_MODELS_KEY_PREFIX = "tavrine_custom_gateway_models_";
inline constexpr std::string_view ENABLED_MODELS_KEY_PREFIX = "tavrine_enabled_models_";
inline constexpr std::string_view WORKERS_AI_ON_KEY_PREFIX = "tavrine_workers_ai_on_";
inline constexpr std::string_view GATEWAY_ON_KEY_PREFIX = "tavrine_ai_gateway_on_";
inline constexpr std::string_view MODEL_KEY = "tavrine_model";
inline constexpr std::string_view REASONING_KEY = "tavrine_reasoning";

std::string workersAiModelsKey(const ModelScope& scope);
// The gateway id URI-component encoded.
std::string gatewayModelsKey(const ModelScope& scope);
std::string customGatewayModelsKey(const ModelScope& scope);
std::string enabledModelsKey(const ModelScope& scope);
std::string workersAiOnKey(const ModelScope& scope);
std::string gatewayOnKey(const ModelScope& scope);

// The text shown for a failed catalog read.
std::string catalogErrorMessage(int status, const std::string& message);
// Whether an error text calls for the "Sign in again" button.
bool offersSignIn(const std::string& errorText);

inline constexpr std::string_view CUSTOM_MODEL_REJECTED =
    "Enter an AI Gateway model id like openai/gpt-5.5 or a dynamic route like dynamic/tavrine. Workers AI @cf/* "
    "models are already listed separately.";
// The id a custom-model input stands for; nullopt when it is rejected.
std::optional<std::string> customGatewayModelId(std::string_view input);

struct CatalogRefresh {
  bool skipped = false;  // another refresh was running
  bool ok = false;
  std::string error;  // the catalog error text when !ok
  bool signInAction = false;
  std::string notice;  // shown for 4 seconds when ok
  int workersAiCount = 0;
  int gatewayCount = 0;
  bool selectionChanged = false;
  // The gateway readout: settings and routes (null when their read failed),
  // the configured providers, the first failure among the three.
  Json gatewaySettings;
  Json gatewayRoutes;
  Json providerConfigs = Json::array();
  std::optional<std::string> readoutError;
  int readoutErrorStatus = 0;  // its HTTP status; 0 when it had none
};

// Settings → Models: the catalog's models whose source is on and that match
// the search, grouped by section, and the text shown instead of an empty
// list ("" when there are models).
struct SettingsModelList {
  std::vector<ModelGroup> groups;
  std::vector<std::string> enabledIds;
  std::string emptyText;
};

inline constexpr std::string_view NO_SOURCE_ON_TEXT = "Turn on a model source above to add models.";
inline constexpr std::string_view CATALOG_LOADING_TEXT = "Loading model catalog…";
inline constexpr std::string_view NO_MODELS_MATCH_TEXT = "No models match.";
inline constexpr std::string_view NO_MODELS_FOUND_TEXT = "No models found for this account.";

// What a source switch asks of the page next.
enum class AfterSwitch { Nothing, RefreshCatalog, RefreshReadout };

// Empty members take the process's own: localStorage(), cloudflareApi(),
// oauth().getAccessToken(), the system clock in milliseconds.
struct ModelPrefsDeps {
  LocalStorage* storage = nullptr;
  CloudflareApi* api = nullptr;
  std::function<Task<std::optional<std::string>>()> token;
  std::function<std::int64_t()> nowMs;
};

class ModelPrefs {
 public:
  explicit ModelPrefs(ModelPrefsDeps deps = {});

  std::vector<ModelEntry> cachedWorkersAiModels(const ModelScope& scope);
  std::vector<ModelEntry> cachedGatewayModels(const ModelScope& scope);
  std::vector<ModelEntry> customGatewayModels(const ModelScope& scope);
  std::vector<std::string> enabledModelIds(const ModelScope& scope);
  bool workersAiOn(const ModelScope& scope);
  bool gatewayOn(const ModelScope& scope);

  std::vector<ModelEntry> modelCatalog(const ModelScope& scope);
  std::vector<ModelEntry> pickerCatalog(const ModelScope& scope);

  // The stored selection as it is ("" when none).
  std::string selectedModelId();
  // Stores and answers the migrated id.
  std::string setDraftModel(const ModelScope& scope, std::string_view id);
  // Before the account is known: the stored selection migrated with
  // unified billing assumed, written back.
  std::string migrateStoredSelection();
  // True when it changed the selection.
  bool ensureSelectedModelSourceOn(const ModelScope& scope);

  std::string reasoning();
  void setReasoning(std::string_view level);

  bool isModelEnabled(const ModelScope& scope, std::string_view id);
  void setModelEnabled(const ModelScope& scope, std::string_view id, bool on);
  // Stars or un-stars every one of `ids` in one write (a whole group).
  void setModelsEnabled(const ModelScope& scope, const std::vector<std::string>& ids, bool on);

  // `loading`: a catalog refresh is running (the page knows).
  SettingsModelList settingsModels(const ModelScope& scope, std::string_view search, bool loading);

  AfterSwitch setWorkersAiOn(const ModelScope& scope, bool on);
  AfterSwitch setGatewayOn(const ModelScope& scope, bool on);

  // Opening Settings: the catalog when a source that is on has nothing
  // cached, else the gateway readout when the gateway is on.
  AfterSwitch afterSettingsOpen(const ModelScope& scope);

  CatalogRefresh refreshModelCatalog(const ModelScope& scope);

  // Throws Error(CUSTOM_MODEL_REJECTED) for a rejected input.
  ModelEntry addCustomGatewayModel(const ModelScope& scope, std::string_view input);

  // Appends to the cached gateway models of the scope's gateway the entries
  // whose id is not there yet (the first per id wins) and writes the cache.
  void mergeGatewayModels(const ModelScope& scope, const std::vector<ModelEntry>& models);

  // Every cached gateway catalog of the account.
  void clearCachedGatewayModels(const ModelScope& scope);
  // Every account's catalogs, starred sets, switches and custom models; the
  // selection and the reasoning level stay.
  void clearModelPrefStorage();

 private:
  std::vector<ModelEntry> readModels(const std::string& key);
  void writeModels(const std::string& key, const std::vector<ModelEntry>& models, const char* timeField);
  void saveEnabled(const ModelScope& scope, const std::vector<std::string>& ids);
  void setSelected(const std::string& id);

  LocalStorage& storage_;
  ModelPrefsDeps deps_;
  std::atomic<bool> refreshing_ = false;
};

// The process's preferences, on its own storage and client.
ModelPrefs& modelPrefs();

}  // namespace tavrine::app
