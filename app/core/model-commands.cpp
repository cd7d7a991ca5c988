/*
 * Exposes the model catalog and the model preferences as named page commands on a
 * shell::CommandRegistry. Each handler takes the call's JSON arguments and pulls typed values out
 * of them with the lenient helpers at the top, where a missing or wrongly typed member yields a
 * default rather than an error. It then calls the catalog functions or a ModelPrefs and turns the
 * result into OrderedJson. The `models.*` handlers work only from their arguments and the catalog
 * functions. The `model-prefs.*` handlers keep a reference to one ModelPrefs, so it must outlive
 * the registry's use of them.
 */
#include "app/core/model-commands.h"

#include <set>

#include "app/core/model-prefs.h"
#include "app/core/models.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

// Converts by serialising and re-parsing, so the result keeps the member order that `value` prints
// with.
OrderedJson ordered(const Json& value) { return OrderedJson::parse(value.dump()); }

// The JSON array form of a model list, as toJson() builds it, turned into OrderedJson.
OrderedJson models(const std::vector<ModelEntry>& list) { return ordered(toJson(list)); }

// An optional member, or its default.
const Json& optionalArg(const Json& args, const char* key) {
  // Shared fallback: the returned reference must outlive the call, so a missing member points at
  // this one static null instead of at a temporary.
  static const Json null;
  // A non-object `args` (null, array, string) counts as having no members, so find() is only
  // called on objects.
  auto it = args.is_object() ? args.find(key) : args.end();
  return it == args.end() ? null : *it;
}

bool flag(const Json& args, const char* key, bool fallback = false) {
  const Json& v = optionalArg(args, key);
  // Only a real JSON boolean counts: {"on":"true"} or {"on":1} yields `fallback`.
  return v.is_boolean() ? v.get<bool>() : fallback;
}

// The `model` argument: an id, or an entry with an id.
std::string modelId(const Json& args) {
  // {"model":{"id":"x"}} and {"model":"x"} both give "x"; a number, null or a missing member gives
  // the empty string.
  const Json& v = optionalArg(args, "model");
  if (v.is_object()) return v.value("id", "");
  return v.is_string() ? v.get<std::string>() : "";
}

// Builds entries field by field: non-object elements are skipped, and a missing field keeps its
// empty-string or false default, so [{"id":"a"}, 3] yields one entry with only its id set.
std::vector<ModelEntry> entries(const Json& value) {
  std::vector<ModelEntry> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_object()) continue;
    ModelEntry m;
    m.id = v.value("id", "");
    m.name = v.value("name", "");
    m.vendor = v.value("vendor", "");
    m.note = v.value("note", "");
    m.section = v.value("section", "");
    m.gateway = v.value("gateway", false);
    m.fallback = v.value("fallback", false);
    out.push_back(std::move(m));
  }
  return out;
}

// The storage scope of a call: `accountId` follows the shell's own string-argument rule, and
// `gateway` is used only when it is a string, otherwise empty.
ModelScope scope(const Json& args) {
  const Json& gateway = optionalArg(args, "gateway");
  return {shell::argString(args, "accountId"), gateway.is_string() ? gateway.get<std::string>() : ""};
}

// The page's names for what to reload after a source switch; Nothing, and any value outside the
// listed ones, become "none".
const char* afterSwitch(AfterSwitch a) {
  switch (a) {
    case AfterSwitch::RefreshCatalog: return "catalog";
    case AfterSwitch::RefreshReadout: return "readout";
    case AfterSwitch::Nothing: break;
  }
  return "none";
}

// Keeps string elements only and drops the rest silently; a non-array gives an empty list.
std::vector<std::string> stringList(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The tooltip of a source tag ("Gateway", "Credits", "Included").
std::string sourceTitle(std::string_view source) {
  if (source == "Gateway") return "Runs through AI Gateway — needs credits or your own API keys";
  if (source == "Credits") return "Requires a Workers Paid plan or AI Gateway credits (unified billing)";
  return "Uses included Workers AI quota; account and plan limits still apply";
}

// One Settings row: the entry with its source tag, billing and star.
OrderedJson settingsRow(const ModelEntry& m, bool starred) {
  std::string source = modelSourceLabel(m.id);
  // The billing wording follows modelBillingKind alone: only the kind "ai-gateway" gets the
  // gateway text in the title, and every other kind gets the Workers AI text.
  bool gateway = modelBillingKind(m.id) == "ai-gateway";
  return {{"id", m.id},
          {"name", m.name},
          {"vendor", m.vendor},
          {"note", m.note},
          {"source", source},
          {"sourceTitle", sourceTitle(source)},
          {"billingLabel", modelBillingLabel(m.id)},
          {"title",
           m.id + (gateway ? " · Billed to AI Gateway credits/provider keys" : " · Billed to Workers AI quota/plan")},
          {"starred", starred}};
}

OrderedJson settingsList(const SettingsModelList& list) {
  // A set turns each star check into a lookup instead of a scan of enabledIds for every row.
  std::set<std::string> enabled(list.enabledIds.begin(), list.enabledIds.end());
  OrderedJson groups = OrderedJson::array();
  for (const auto& g : list.groups) {
    OrderedJson rows = OrderedJson::array();
    // allStarred starts true and drops to false at the first unstarred row, so rows a (starred)
    // and b (not) report false, and a group with no rows reports true.
    bool all = true;
    for (const auto& m : g.models) {
      bool starred = enabled.count(m.id) > 0;
      all = all && starred;
      rows.push_back(settingsRow(m, starred));
    }
    groups.push_back({{"section", g.section}, {"allStarred", all}, {"models", rows}});
  }
  return {{"groups", groups}, {"emptyText", list.emptyText}};
}

void registerCatalog(shell::CommandRegistry& r) {
  // The catalog's constants in one reply; MODELS is mergeModels() called with no extra list.
  r.addSync("models.constants", [](const Json&) -> OrderedJson {
    OrderedJson levels = OrderedJson::array();
    for (const auto& l : REASONING_LEVELS) levels.push_back({{"id", l.id}, {"label", l.label}, {"note", l.note}});
    return {{"MODELS", models(mergeModels())},
            {"DEFAULT_MODEL_ID", DEFAULT_MODEL_ID},
            {"WORKERS_AI_MODEL_IDS", workersAiModelIds()},
            {"DEFAULT_ENABLED_MODEL_IDS", defaultEnabledModelIds()},
            {"REASONING_LEVELS", levels},
            {"DEFAULT_REASONING", DEFAULT_REASONING}};
  });
  // The raw `id` member, whatever its JSON type, goes to canonicalModelIdOf unchanged.
  r.addSync("models.canonicalModelId",
            [](const Json& a) -> OrderedJson { return canonicalModelIdOf(optionalArg(a, "id")); });
  // The id is canonicalised before lookup, and the `extraModels` entries join the search; a
  // missing `extraModels` gives an empty extra list.
  r.addSync("models.findModel", [](const Json& a) -> OrderedJson {
    return ordered(toJson(findModel(canonicalModelIdOf(optionalArg(a, "id")), entries(optionalArg(a, "extraModels")))));
  });
  r.addSync("models.mergeModels",
            [](const Json& a) -> OrderedJson { return models(mergeModels(entries(optionalArg(a, "extraModels")))); });
  r.addSync("models.normalizeGatewayModels",
            [](const Json& a) -> OrderedJson { return models(normalizeGatewayModels(optionalArg(a, "rawModels"))); });
  r.addSync("models.workersAiModelsFromCatalog", [](const Json& a) -> OrderedJson {
    return models(workersAiModelsFromCatalog(optionalArg(a, "rawModels")));
  });
  r.addSync("models.isToolCapableModel",
            [](const Json& a) -> OrderedJson { return isToolCapableModel(optionalArg(a, "raw")); });
  r.addSync("models.isDeprecatedModel",
            [](const Json& a) -> OrderedJson { return isDeprecatedModel(optionalArg(a, "raw")); });
  r.addSync("models.gatewayModelsForProviderConfigs", [](const Json& a) -> OrderedJson {
    return models(gatewayModelsForProviderConfigs(optionalArg(a, "rawModels"), optionalArg(a, "providerConfigs")));
  });
  r.addSync("models.dynamicRouteModels",
            [](const Json& a) -> OrderedJson { return models(dynamicRouteModels(optionalArg(a, "rawRoutes"))); });
  // Options come from the nested `options` object: only string ids count as enabled, the selected
  // id is canonicalised, and when their flags are absent or not booleans the gateway defaults to
  // off and Workers AI to on.
  r.addSync("models.pickerModels", [](const Json& a) -> OrderedJson {
    const Json& o = optionalArg(a, "options");
    PickerOptions options;
    const Json& enabled = optionalArg(o, "enabledIds");
    if (enabled.is_array()) {
      for (const auto& id : enabled) {
        if (id.is_string()) options.enabledIds.push_back(id.get<std::string>());
      }
    }
    options.selectedId = canonicalModelIdOf(optionalArg(o, "selectedId"));
    options.gatewayOn = flag(o, "gatewayOn");
    options.workersAiOn = flag(o, "workersAiOn", true);
    return models(pickerModels(entries(optionalArg(a, "catalog")), options));
  });
  r.addSync("models.migrateSelectedModelId", [](const Json& a) -> OrderedJson {
    // A missing or non-boolean `unifiedBilling` counts as false.
    return migrateSelectedModelId(canonicalModelIdOf(optionalArg(a, "id")), flag(a, "unifiedBilling"));
  });
  r.addSync("models.normalizeEnabledModelIds", [](const Json& a) -> OrderedJson {
    return normalizeEnabledModelIds(optionalArg(a, "ids"), flag(a, "unifiedBilling"));
  });
  r.addSync("models.defaultEnabledModelIds", [](const Json&) -> OrderedJson { return defaultEnabledModelIds(); });
  r.addSync("models.reasoningLabel", [](const Json& a) -> OrderedJson {
    const Json& id = optionalArg(a, "id");
    // A non-string id is read as the empty string before lookup.
    return reasoningLabel(id.is_string() ? id.get<std::string>() : "");
  });
  // These five accept the id in either form that modelId() allows.
  r.addSync("models.isGatewayModel", [](const Json& a) -> OrderedJson { return isGatewayModel(modelId(a)); });
  r.addSync("models.isDynamicRouteModel", [](const Json& a) -> OrderedJson { return isDynamicRouteModel(modelId(a)); });
  r.addSync("models.modelBillingKind", [](const Json& a) -> OrderedJson { return modelBillingKind(modelId(a)); });
  r.addSync("models.modelBillingLabel", [](const Json& a) -> OrderedJson { return modelBillingLabel(modelId(a)); });
  r.addSync("models.modelSourceLabel", [](const Json& a) -> OrderedJson { return modelSourceLabel(modelId(a)); });
}

// Each handler captures `p` by reference, so the ModelPrefs must live as long as the registry can
// dispatch these commands.
void registerPrefs(shell::CommandRegistry& r, ModelPrefs& p) {
  r.addBlocking("model-prefs.load", [&p](const Json& a) -> OrderedJson {
    ModelScope s = scope(a);
    // The has*Models members report only whether each cache is non-empty; the cached lists
    // themselves are not sent.
    return {{"workersAiOn", p.workersAiOn(s)},
            {"gatewayOn", p.gatewayOn(s)},
            {"enabledIds", p.enabledModelIds(s)},
            {"selectedModel", p.selectedModelId()},
            {"reasoning", p.reasoning()},
            {"customModels", models(p.customGatewayModels(s))},
            {"hasWorkersAiModels", !p.cachedWorkersAiModels(s).empty()},
            {"hasGatewayModels", !p.cachedGatewayModels(s).empty()}};
  });
  r.addBlocking("model-prefs.modelCatalog",
                [&p](const Json& a) -> OrderedJson { return models(p.modelCatalog(scope(a))); });
  r.addBlocking("model-prefs.pickerCatalog",
                [&p](const Json& a) -> OrderedJson { return models(p.pickerCatalog(scope(a))); });
  // Replies with the id actually stored, which migration may have changed.
  r.addBlocking("model-prefs.setDraftModel",
                [&p](const Json& a) -> OrderedJson { return p.setDraftModel(scope(a), shell::argString(a, "id")); });
  r.addBlocking("model-prefs.migrateStoredSelection",
                [&p](const Json&) -> OrderedJson { return p.migrateStoredSelection(); });
  r.addBlocking("model-prefs.ensureSelectedModelSourceOn",
                [&p](const Json& a) -> OrderedJson { return p.ensureSelectedModelSourceOn(scope(a)); });
  r.addBlocking("model-prefs.setReasoning", [&p](const Json& a) -> OrderedJson {
    p.setReasoning(shell::argString(a, "level"));
    // Commands with nothing to report reply with JSON null.
    return nullptr;
  });
  r.addBlocking("model-prefs.isModelEnabled",
                [&p](const Json& a) -> OrderedJson { return p.isModelEnabled(scope(a), shell::argString(a, "id")); });
  r.addBlocking("model-prefs.setModelEnabled", [&p](const Json& a) -> OrderedJson {
    p.setModelEnabled(scope(a), shell::argString(a, "id"), shell::argBool(a, "on"));
    return nullptr;
  });
  r.addBlocking("model-prefs.setModelsEnabled", [&p](const Json& a) -> OrderedJson {
    p.setModelsEnabled(scope(a), stringList(optionalArg(a, "ids")), shell::argBool(a, "on"));
    return nullptr;
  });
  r.addBlocking("model-prefs.settingsModels", [&p](const Json& a) -> OrderedJson {
    const Json& search = optionalArg(a, "search");
    return settingsList(
        p.settingsModels(scope(a), search.is_string() ? search.get<std::string>() : "", flag(a, "loading")));
  });
  r.addBlocking("model-prefs.setWorkersAiOn", [&p](const Json& a) -> OrderedJson {
    // Replies {"refresh": "catalog" | "readout" | "none"}, naming the reload to start.
    return {{"refresh", afterSwitch(p.setWorkersAiOn(scope(a), shell::argBool(a, "on")))}};
  });
  r.addBlocking("model-prefs.setGatewayOn", [&p](const Json& a) -> OrderedJson {
    return {{"refresh", afterSwitch(p.setGatewayOn(scope(a), shell::argBool(a, "on")))}};
  });
  r.addBlocking("model-prefs.afterSettingsOpen", [&p](const Json& a) -> OrderedJson {
    return {{"refresh", afterSwitch(p.afterSettingsOpen(scope(a)))}};
  });
  r.addBlocking("model-prefs.refreshModelCatalog", [&p](const Json& a) -> OrderedJson {
    CatalogRefresh c = p.refreshModelCatalog(scope(a));
    // Every CatalogRefresh field is sent; the three readouts go through ordered(), and
    // readoutError is null when no readout error was recorded.
    OrderedJson out = {{"skipped", c.skipped},
                       {"ok", c.ok},
                       {"error", c.error},
                       {"signInAction", c.signInAction},
                       {"notice", c.notice},
                       {"workersAiCount", c.workersAiCount},
                       {"gatewayCount", c.gatewayCount},
                       {"selectionChanged", c.selectionChanged},
                       {"gatewaySettings", ordered(c.gatewaySettings)},
                       {"gatewayRoutes", ordered(c.gatewayRoutes)},
                       {"providerConfigs", ordered(c.providerConfigs)},
                       {"readoutError", c.readoutError ? OrderedJson(*c.readoutError) : OrderedJson(nullptr)}};
    return out;
  });
  r.addBlocking("model-prefs.addCustomGatewayModel", [&p](const Json& a) -> OrderedJson {
    // Replies with the entry as stored; input that customGatewayModelId refuses throws Error out
    // of the handler.
    return ordered(toJson(p.addCustomGatewayModel(scope(a), shell::argString(a, "input"))));
  });
  r.addBlocking("model-prefs.clearCachedGatewayModels", [&p](const Json& a) -> OrderedJson {
    p.clearCachedGatewayModels(scope(a));
    return nullptr;
  });
  r.addBlocking("model-prefs.clearModelPrefStorage", [&p](const Json&) -> OrderedJson {
    // Clears the stored per-account preferences of every account, not only the calling scope, so
    // it takes no arguments.
    p.clearModelPrefStorage();
    return nullptr;
  });
}

}  // namespace

void registerModelCommands(shell::CommandRegistry& registry, ModelPrefs* prefs) {
  // The catalog commands register first; a caller-supplied ModelPrefs, a test's for instance,
  // replaces the process-wide one only for the prefs commands.
  registerCatalog(registry);
  registerPrefs(registry, prefs ? *prefs : modelPrefs());
}

}  // namespace tavrine::app
