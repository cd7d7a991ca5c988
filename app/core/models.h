// The model catalog: the built-in Workers AI models, model id
// canonicalisation, Cloudflare catalog entries turned into picker entries,
// billing classification, the picker rule and the migrations of stored
// selections. Everything here is pure.
//
// An id beginning with "@cf/" runs on Workers AI in the user's account; any
// other id ("provider/model" or "dynamic/route") runs through AI Gateway.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrine::app {

struct ModelEntry {
  std::string id;  // canonical
  std::string name;
  std::string vendor;
  std::string note;
  std::string section;    // picker group title
  bool gateway = false;   // not a "@cf/" id
  bool fallback = false;  // made from the provider fallback list
  bool operator==(const ModelEntry&) const = default;
};

Json toJson(const ModelEntry& model);
Json toJson(const std::vector<ModelEntry>& models);

struct BuiltinModel {
  std::string_view id, name, vendor, note;
};

inline constexpr std::array<BuiltinModel, 8> MODELS = {{
    {"@cf/zai-org/glm-4.7-flash", "GLM 4.7 Flash", "Zhipu AI", "Default"},
    {"@cf/google/gemma-4-26b-a4b-it", "Gemma 4 26B", "Google", "Strong general"},
    {"@cf/nvidia/nemotron-3-120b-a12b", "Nemotron 3 120B", "NVIDIA", "Agentic"},
    {"@cf/qwen/qwen2.5-coder-32b-instruct", "Qwen2.5 Coder 32B", "Qwen", "Coding model"},
    {"@cf/qwen/qwen3-30b-a3b-fp8", "Qwen3 30B", "Qwen", "Fast MoE"},
    {"@cf/meta/llama-3.3-70b-instruct-fp8-fast", "Llama 3.3 70B Fast", "Meta", "General purpose"},
    {"@cf/deepseek-ai/deepseek-r1-distill-qwen-32b", "DeepSeek R1 Distill Qwen 32B", "DeepSeek", "Reasoning model"},
    {"@cf/openai/gpt-oss-120b", "GPT-OSS 120B", "OpenAI", "Open-weight"},
}};

inline constexpr std::string_view DEFAULT_MODEL_ID = "@cf/zai-org/glm-4.7-flash";
// Workers AI models that need the paid Workers plan unless gateway credits
// pay for them.
inline constexpr std::array<std::string_view, 3> PAID_ONLY_MODEL_IDS = {
    "@cf/moonshotai/kimi-k2.6", "@cf/moonshotai/kimi-k2.7-code", "@cf/zai-org/glm-5.2"};
inline constexpr std::array<std::string_view, 3> DEFAULT_ENABLED_MODEL_IDS = {
    "@cf/zai-org/glm-4.7-flash", "@cf/google/gemma-4-26b-a4b-it", "@cf/nvidia/nemotron-3-120b-a12b"};
// The starred set of older builds: a set holding all of these also gets
// the models that joined the built-ins later.
inline constexpr std::array<std::string_view, 7> FORMER_BUILTIN_MODEL_IDS = {
    "@cf/moonshotai/kimi-k2.6",   "@cf/qwen/qwen2.5-coder-32b-instruct",
    "@cf/qwen/qwen3-30b-a3b-fp8", "@cf/meta/llama-3.3-70b-instruct-fp8-fast",
    "@cf/zai-org/glm-4.7-flash",  "@cf/deepseek-ai/deepseek-r1-distill-qwen-32b",
    "@cf/openai/gpt-oss-120b"};
inline constexpr std::array<std::string_view, 2> JOINED_BUILTIN_MODEL_IDS = {"@cf/google/gemma-4-26b-a4b-it",
                                                                             "@cf/nvidia/nemotron-3-120b-a12b"};

inline constexpr std::string_view WORKERS_AI_PREFIX = "workers-ai/";
inline constexpr std::string_view OPENROUTER_PREFIX = "openrouter/";
inline constexpr std::string_view WORKERS_AI_SECTION = "Workers AI";
inline constexpr std::string_view DYNAMIC_ROUTES_SECTION = "AI Gateway · Dynamic Routes";
inline constexpr std::string_view DYNAMIC_ROUTE_NOTE = "Gateway route with dashboard-managed fallback/limits";

struct ReasoningLevel {
  std::string_view id, label, note;
};
inline constexpr std::array<ReasoningLevel, 3> REASONING_LEVELS = {{
    {"low", "Low", "Fastest, less deliberation"},
    {"medium", "Medium", "Balanced"},
    {"high", "High", "Most thorough, slower"},
}};
inline constexpr std::string_view DEFAULT_REASONING = "medium";

std::vector<std::string> workersAiModelIds();
std::vector<std::string> defaultEnabledModelIds();
bool isPaidOnlyModelId(std::string_view id);

// Tables keyed by lower-case text; nullopt when the key is not listed.
std::optional<std::string> legacyModelAlias(std::string_view id);
std::vector<std::string> providerPrefixes(std::string_view providerSlug);
std::vector<std::string> providerFallbackModelIds(std::string_view providerSlug);
std::optional<std::string> authorSlug(std::string_view authorText);
std::optional<std::string> knownModelAuthor(std::string_view modelSlug);
std::optional<std::string> vendorTableLabel(std::string_view key);

// 8-4-4-4-12 hex digits, version 1-5, variant 8, 9, a or b, any case.
bool isUuid(std::string_view text);

// "" for nothing usable.
std::string canonicalModelId(std::string_view id);
// Non-text is "".
std::string canonicalModelIdOf(const Json& id);

bool isGatewayModel(std::string_view id);
bool isGatewayModel(const ModelEntry& model);
bool isDynamicRouteModel(std::string_view id);
bool isDynamicRouteModel(const ModelEntry& model);
// "ai-gateway" or "workers-ai".
std::string modelBillingKind(std::string_view id);
// "AI Gateway credits" or "Workers AI quota".
std::string modelBillingLabel(std::string_view id);
// "Gateway", "Credits" or "Included".
std::string modelSourceLabel(std::string_view id);

// The display name of an id segment or a catalog name: "claude-3-7-sonnet-
// latest" is "Claude 3.7 Sonnet", "gpt-oss-120b" is "GPT OSS 120b".
std::string cleanModelName(std::string_view text);
// The vendor of an id: the second segment of "@cf/" ids, else the first,
// through the vendor table.
std::string modelVendorLabel(std::string_view id);
// The picker group of an id with this vendor.
std::string modelSection(std::string_view id, std::string_view vendor);
// 131072 is "131.1k", 1000000 is "1M".
std::string compactCount(double n);

// A chat model entry from one catalog, cache, route or custom entry;
// nullopt when it has no usable id or is not a chat model.
std::optional<ModelEntry> normalizeGatewayModel(const Json& raw);
// Every entry that normalises, first per id.
std::vector<ModelEntry> normalizeGatewayModels(const Json& rawModels);

bool isToolCapableModel(const Json& raw);
bool isDeprecatedModel(const Json& raw);
// Tool-capable, non-deprecated "@cf/" models, first per id.
std::vector<ModelEntry> workersAiModelsFromCatalog(const Json& rawModels);

// The catalog's gateway models served by the configured providers, plus
// the fallback models of those providers the catalog lacks.
std::vector<ModelEntry> gatewayModelsForProviderConfigs(const Json& rawModels, const Json& providerConfigs);
// "dynamic/{route}" models, first per id.
std::vector<ModelEntry> dynamicRouteModels(const Json& rawRoutes);

// The key aliases of one provider's stored keys in a gateway: "default"
// stands for a config without an alias. `defaultAlias` is the alias of the
// config marked `default_config`, else the first alias.
struct GatewayProviderAliasGroup {
  std::string provider;              // slug, as gatewayModelsForProviderConfigs reads it
  std::vector<std::string> aliases;  // "default" first, then in locale order
  std::string defaultAlias;
  bool operator==(const GatewayProviderAliasGroup&) const = default;
};
// One group per provider, ordered by slug.
std::vector<GatewayProviderAliasGroup> gatewayProviderAliasGroups(const Json& providerConfigs);
Json toJson(const GatewayProviderAliasGroup& group);

// Where a dynamic route's model element sends requests.
struct AiGatewayModelNode {
  std::string provider;
  std::string model;
  bool operator==(const AiGatewayModelNode&) const = default;
};
// "@cf/..." runs on "workers-ai" under its whole id; "provider/rest" on
// `provider` with model `rest`. Dynamic routes and ids without both parts
// have no node.
std::optional<AiGatewayModelNode> aiGatewayModelNodeFromId(std::string_view id);

// The built-ins followed by `extra`, canonical, first per id, sorted.
std::vector<ModelEntry> mergeModels(const std::vector<ModelEntry>& extra = {});
// Never empty-handed: an unknown id gets an entry made from the id, an
// empty one the default model's.
ModelEntry findModel(std::string_view id, const std::vector<ModelEntry>& extra = {});

struct PickerOptions {
  std::vector<std::string> enabledIds;
  std::string selectedId;
  bool gatewayOn = false;
  bool workersAiOn = true;
};
// The selected model, plus the starred models whose source is on.
std::vector<ModelEntry> pickerModels(const std::vector<ModelEntry>& catalog, const PickerOptions& options);

// Whether any of the name, vendor, note, id or section contains `search`,
// case-insensitively; a blank search matches every model.
bool modelMatchesSearch(const ModelEntry& model, std::string_view search);

// One picker or Settings group: a section title and its models in order.
struct ModelGroup {
  std::string section;
  std::vector<ModelEntry> models;
  bool operator==(const ModelGroup&) const = default;
};
// Grouped by section in order of first appearance; a model without a
// section goes to "AI Gateway" or "Workers AI" by its id.
std::vector<ModelGroup> groupModelsBySection(const std::vector<ModelEntry>& models);

// Unified billing: the account's AI Gateway switch is on.
std::string migrateSelectedModelId(std::string_view id, bool unifiedBilling = false);
std::vector<std::string> normalizeEnabledModelIds(const std::vector<std::string>& ids, bool unifiedBilling = false);
// A non-array is the default set.
std::vector<std::string> normalizeEnabledModelIds(const Json& ids, bool unifiedBilling = false);

// "Medium" for unknown levels.
std::string reasoningLabel(std::string_view level);

}  // namespace tavrine::app
