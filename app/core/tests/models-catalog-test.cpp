/*
 * Tests the model catalog helpers: canonical ids, billing, source and vendor labels, display names
 * and compact counts. It also covers turning raw catalog entries into ModelEntry values, filtering
 * the live catalog, provider fallbacks, dynamic routes, merging, lookup, the picker, search and
 * grouping, and moving stored selections to current ids. Most tests are tables whose case is named
 * by SCOPED_TRACE or a streamed message when it fails. ids() cuts a model list down to its ids so
 * one vector comparison checks both which entries are there and their order.
 */
#include <gtest/gtest.h>

#include "app/core/models.h"

namespace tavrine::app {
namespace {

// Keeps order and duplicates, so comparisons catch both reordering and repeats.
std::vector<std::string> ids(const std::vector<ModelEntry>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// A "workers-ai/" prefix is stripped only when an @cf id follows it, since
// "workers-ai/openai/gpt-5" is kept whole. Ids are trimmed and lower-cased, and "Z-AI/glm-5.2"
// gains an "openrouter/" prefix. A UUID, a blank string or a non-string value gives "".
TEST(Models, CanonicalIds) {
  struct Case {
    Json in;
    std::string out;
  } cases[] = {
      {"workers-ai/@cf/meta/llama-3.3-70b-instruct-fp8-fast", "@cf/meta/llama-3.3-70b-instruct-fp8-fast"},
      {"Z-AI/glm-5.2", "openrouter/z-ai/glm-5.2"},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", ""},
      {"  @cf/qwen/qwen3-coder-30b-a3b-instruct ", "qwen/qwen3-coder-30b-a3b-instruct"},
      {"anthropic/claude-4-5-sonnet", "anthropic/claude-sonnet-4.5"},
      {"workers-ai/openai/gpt-5", "workers-ai/openai/gpt-5"},
      {"   ", ""},
      {42, ""},
      {"openai/gpt-5", "openai/gpt-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(canonicalModelIdOf(c.in), c.out);
  }
}

// Letter case does not matter; version digit 1 and variant "b" pass, but version 6, variant "c" or
// one hex digit short fail.
TEST(Models, UuidRule) {
  EXPECT_TRUE(isUuid("3f2504e0-4f89-11d3-bA0c-0305e82c3301"));
  EXPECT_FALSE(isUuid("3f2504e0-4f89-61d3-9a0c-0305e82c3301"));  // version 6
  EXPECT_FALSE(isUuid("3f2504e0-4f89-41d3-ca0c-0305e82c3301"));  // variant c
  EXPECT_FALSE(isUuid("3f2504e0-4f89-41d3-9a0c-0305e82c330"));
}

// These cases show @cf ids and the empty id billed as quota, and every other id as gateway
// credits. The source label can differ between two @cf ids, so it depends on the model, and a
// "workers-ai/" prefix is removed before lookup. A dynamic route needs a non-empty name after
// "dynamic/".
TEST(Models, BillingAndSourceLabels) {
  struct Case {
    std::string id, kind, label, source;
    bool route;
  } cases[] = {
      {"@cf/zai-org/glm-4.7-flash", "workers-ai", "Workers AI quota", "Included", false},
      {"@cf/zai-org/glm-5.2", "workers-ai", "Workers AI quota", "Credits", false},
      {"workers-ai/@cf/moonshotai/kimi-k2.6", "workers-ai", "Workers AI quota", "Credits", false},
      {"openai/gpt-5", "ai-gateway", "AI Gateway credits", "Gateway", false},
      {"dynamic/tavrine", "ai-gateway", "AI Gateway credits", "Gateway", true},
      {"dynamic/", "ai-gateway", "AI Gateway credits", "Gateway", false},
      {"", "workers-ai", "Workers AI quota", "Included", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(modelBillingKind(c.id), c.kind);
    EXPECT_EQ(modelBillingLabel(c.id), c.label);
    EXPECT_EQ(modelSourceLabel(c.id), c.source);
    EXPECT_EQ(isDynamicRouteModel(c.id), c.route);
  }
}

TEST(Models, NamesVendorsAndCounts) {
  struct Name {
    std::string in, out;
  } names[] = {
      {"claude-3-7-sonnet-latest", "Claude 3.7 Sonnet"},    {"gpt-oss-120b", "GPT OSS 120b"},
      {"@cf/llama-3-70b_instruct", "Llama 3 70b Instruct"}, {"glm-4-7-flash", "GLM 4.7 Flash"},
      {"Llama 3.1 8B Instruct", "Llama 3.1 8B Instruct"},   {"open-ai-thing", "Open AI Thing"},
  };
  // Words split on "-" and "_" and are title-cased, with known acronyms upper-cased; digit pairs
  // join with a dot ("3-7" becomes "3.7") but "3-70b" stays "3 70b". "-latest" and "@cf/" are
  // dropped, and a name already formatted is left alone.
  for (const auto& n : names) EXPECT_EQ(cleanModelName(n.in), n.out) << n.in;

  struct Vendor {
    std::string id, vendor;
  } vendors[] = {
      {"@cf/zai-org/glm-5.2", "Zhipu AI"}, {"openai/gpt-5", "OpenAI"},
      {"some_ai-lab/x", "Some AI Lab"},    {"grok/grok-3", "xAI"},
      {"dynamic/x", "Dynamic Route"},      {"/x", "AI Gateway"},
  };
  // Known vendor slugs map to fixed labels; an unknown slug is split on "_" and "-" and
  // title-cased with "AI" kept upper; an empty vendor segment gives "AI Gateway".
  for (const auto& v : vendors) EXPECT_EQ(modelVendorLabel(v.id), v.vendor) << v.id;

  struct Count {
    double n;
    std::string out;
  } counts[] = {{131072, "131.1k"}, {1000000, "1M"}, {1050000, "1.1M"}, {999, "999"}, {8000, "8k"}};
  // At most one decimal, with ".0" dropped: 131072 is 131.1k, 1050000 is 1.1M, 1000000 is 1M, and
  // numbers under 1000 stay as they are.
  for (const auto& c : counts) EXPECT_EQ(compactCount(c.n), c.out) << c.n;
}

// The expected ModelEntry fields are id, name, vendor, note and section, then flags whose sixth
// value is set for provider and dynamic ids. In the nested-id case the note is tool support, the
// structured-output tag and reasoning, then the context length in compact form (1047576 gives "1M
// ctx"). An explicit "note" replaces the derived one.
TEST(Models, CatalogEntries) {
  struct Case {
    const char* raw;
    std::optional<ModelEntry> out;
  } cases[] = {
      // A name and an author only: the Workers AI id is built from them.
      {R"({"name":"Llama 3.1 8B Instruct","author":"Meta"})",
       ModelEntry{"@cf/meta/llama-3.1-8b-instruct", "Llama 3.1 8B Instruct", "Meta", "Text generation", "Workers AI"}},
      // Not a chat model.
      {R"({"id":"@cf/black-forest-labs/flux","modality":"text->image"})", std::nullopt},
      {R"({"id":"@cf/x/embed","task":{"name":"Text Embeddings"}})", std::nullopt},
      // A UUID id is skipped for the next candidate; the author comes from the
      // known table; the docs link gives the slug.
      {R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","url":"https://d/workers-ai/models/glm-5.2/",
          "author":"Cloudflare","task":{"name":"Text Generation"},"tags":["Reasoning","vision"]})",
       ModelEntry{"@cf/zai-org/glm-5.2", "GLM 5.2", "Zhipu AI", "Reasoning · Vision", "Workers AI"}},
      // Author objects and the author table; CamelCase slugs.
      {R"({"slug":"MyModel","provider":{"label":"Zhipu_AI"}})",
       ModelEntry{"@cf/zai-org/my-model", "My Model", "Zhipu AI", "Text generation", "Workers AI"}},
      // Provider ids from a nested member, with the derived note.
      {R"({"model":{"id":"openai/gpt-4.1"},"architecture":{"modality":"text+image->text"},
          "supported_parameters":["reasoning","tools"],"context_length":1047576,"tags":["structured outputs"]})",
       ModelEntry{"openai/gpt-4.1", "GPT 4.1", "OpenAI", "Function calling · Structured output · Reasoning · 1M ctx",
                  "AI Gateway · OpenAI", true}},
      {R"({"id":"anthropic/claude-3-7-sonnet-latest","note":"Mine"})",
       ModelEntry{"anthropic/claude-3-7-sonnet-latest", "Claude 3.7 Sonnet", "Anthropic", "Mine",
                  "AI Gateway · Anthropic", true}},
      // A catalog name that is an id shows as its last segment.
      {R"({"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"@cf/meta/m2m100","task":"Text Generation"})",
       ModelEntry{"@cf/meta/m2m100", "M2m100", "Meta", "Text Generation", "Workers AI"}},
      {R"({"id":"dynamic/my-route"})",
       ModelEntry{"dynamic/my-route", "My Route", "Dynamic Route", std::string(DYNAMIC_ROUTE_NOTE),
                  std::string(DYNAMIC_ROUTES_SECTION), true}},
      // No slug, or no author that could be found.
      {R"({"author":"Meta"})", std::nullopt},
      {R"({"name":"unknown-thing","author":"workers-ai"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // parseJson's result is dereferenced without a check, so every raw string in the table must be
    // valid JSON.
    EXPECT_EQ(normalizeGatewayModel(*parseJson(c.raw)), c.out);
  }
}

// Kept: tool support from supported_parameters in any letter case, a function_calling property of
// "true", a description mentioning function-calling, or a "Tool Use" tag. Dropped: entries with
// none of these, any of four deprecation markers, non-@cf ids, and a second entry with an id
// already kept.
TEST(Models, WorkersAiCatalogKeepsToolCapableLiveModels) {
  Json catalog = *parseJson(R"([
    {"name":"@cf/a/tools","supported_parameters":["TOOLS"]},
    {"name":"@cf/a/prop","properties":[{"property_id":"function_calling","value":"true"}]},
    {"name":"@cf/a/prop-off","properties":[{"property_id":"function_calling","value":"false"}]},
    {"name":"@cf/a/tagged","description":"Supports function-calling."},
    {"name":"@cf/a/tooluse","tags":["Tool Use"]},
    {"name":"@cf/a/plain","description":"chat"},
    {"name":"@cf/a/old","supported_parameters":["tools"],"deprecated":"yes"},
    {"name":"@cf/a/old2","supported_parameters":["tools"],"lifecycle":{"status":"Deprecated"}},
    {"name":"@cf/a/old3","supported_parameters":["tools"],"properties":[{"id":"lifecycle","value":"deprecated-soon"}]},
    {"name":"@cf/a/old4","supported_parameters":["tools"],"tags":["deprecated"]},
    {"name":"openai/gpt-5","supported_parameters":["tools"]},
    {"id":"@cf/a/tools","supported_parameters":["tools"]}
  ])");
  EXPECT_EQ(ids(workersAiModelsFromCatalog(catalog)),
            (std::vector<std::string>{"@cf/a/tools", "@cf/a/prop", "@cf/a/tagged", "@cf/a/tooluse"}));
}

TEST(Models, GatewayModelsForProviderConfigs) {
  Json catalog = *parseJson(R"([
    {"id":"google/gemini-2.5-pro","name":"Gemini 2.5 Pro Preview"},
    {"id":"google/other"},
    {"id":"openai/gpt-5"},
    {"id":"@cf/google/gemma"}
  ])");
  // The "google_ai_studio" slug picks catalog ids under "google/" in catalog order;
  // "@cf/google/gemma" does not match. Fallback ids not already present are added after them, and
  // only those carry the fallback flag.
  auto models = gatewayModelsForProviderConfigs(catalog, *parseJson(R"([{"provider_slug":"google_ai_studio"}])"));
  EXPECT_EQ(ids(models), (std::vector<std::string>{"google/gemini-2.5-pro", "google/other", "google/gemini-3-flash",
                                                   "google/gemini-2.5-flash"}));
  EXPECT_FALSE(models[0].fallback);
  EXPECT_EQ(models[2], (ModelEntry{"google/gemini-3-flash", "Gemini 3 Flash", "Google", "Google via AI Gateway",
                                   "AI Gateway · Google", true, true}));

  // A nested provider slug works too, and "Grok" maps to "xai/" ids; with no provider configs the
  // result is empty.
  auto grok = gatewayModelsForProviderConfigs(*parseJson(R"([{"id":"xai/grok-4"}])"),
                                              *parseJson(R"([{"provider":{"slug":"Grok"}}])"));
  EXPECT_EQ(ids(grok), (std::vector<std::string>{"xai/grok-4", "xai/grok-3", "xai/grok-3-mini"}));
  EXPECT_TRUE(gatewayModelsForProviderConfigs(catalog, Json::array()).empty());
}

// A route is named by its name, or by its id when it has no name. The entry whose name is a UUID
// yields nothing, and a repeated name keeps only the first. A deployment member or an active
// version gives the "deployed" note.
TEST(Models, DynamicRoutes) {
  auto routes = dynamicRouteModels(*parseJson(R"([
    {"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","name":"tavrine","deployment":{}},
    {"id":"3f2504e0-4f89-41d3-9a0c-0305e82c3302","name":"3f2504e0-4f89-41d3-9a0c-0305e82c3303"},
    {"id":"fast","version":{"active":"true"}},
    {"name":"slow"},
    {"name":"tavrine"}
  ])"));
  EXPECT_EQ(ids(routes), (std::vector<std::string>{"dynamic/tavrine", "dynamic/fast", "dynamic/slow"}));
  EXPECT_EQ(routes[0].note, "Dynamic route · deployed fallback/limits");
  EXPECT_EQ(routes[1].note, "Dynamic route · deployed fallback/limits");
  EXPECT_EQ(routes[2].note, "Dynamic route · not deployed yet");
  EXPECT_EQ(routes[0].name, "Tavrine");
}

// The built-in ids come first; the extra @cf entries follow sorted by id (alpha before zeta,
// despite the input order), and then the other ids sorted. A built-in written with "workers-ai/"
// and an empty id are dropped, and the built-in keeps its own name.
TEST(Models, MergeSortsBuiltinsThenWorkersAiThenSections) {
  std::vector<ModelEntry> extra = {
      {"openai/gpt-5", "GPT 5", "OpenAI", "", "AI Gateway · OpenAI", true},
      {"@cf/a/zeta", "zeta", "A", "", "wrong section", true},
      {"anthropic/claude", "Claude", "Anthropic", "", "AI Gateway · Anthropic", true},
      {"workers-ai/@cf/zai-org/glm-4.7-flash", "Duplicate", "", "", "", true},
      {"@cf/a/alpha", "Alpha", "A", "", "Workers AI", false},
      {"", "Nothing", "", "", "", true},
  };
  auto merged = mergeModels(extra);
  std::vector<std::string> expected = workersAiModelIds();
  for (const char* id : {"@cf/a/alpha", "@cf/a/zeta", "anthropic/claude", "openai/gpt-5"}) expected.push_back(id);
  EXPECT_EQ(ids(merged), expected);
  EXPECT_EQ(merged[0].name, "GLM 4.7 Flash");
  EXPECT_EQ(merged[9].section, "Workers AI");
  EXPECT_FALSE(merged[9].gateway);
}

// An empty id gives the default model. An unknown @cf id gets an entry built from its own
// segments. An unknown provider id is made canonical first, and an entry in `extra` is found by
// id.
TEST(Models, FindModel) {
  EXPECT_EQ(findModel("").id, DEFAULT_MODEL_ID);
  EXPECT_EQ(findModel("@cf/openai/gpt-oss-120b").name, "GPT-OSS 120B");
  EXPECT_EQ(findModel("@cf/meta/llama-4-scout"),
            (ModelEntry{"@cf/meta/llama-4-scout", "Llama 4 Scout", "Meta", "Workers AI", "Workers AI"}));
  EXPECT_EQ(findModel("dynamic/tavrine").note, DYNAMIC_ROUTE_NOTE);
  EXPECT_EQ(findModel("Z-AI/glm-5.2"), (ModelEntry{"openrouter/z-ai/glm-5.2", "GLM 5.2", "OpenRouter", "AI Gateway",
                                                   "AI Gateway · OpenRouter", true}));
  std::vector<ModelEntry> extra = {{"openai/gpt-5", "Mine", "OpenAI", "n", "AI Gateway · OpenAI", true}};
  EXPECT_EQ(findModel("openai/gpt-5", extra).name, "Mine");
}

// The options are starred ids, the selected id and two source switches; these cases show the first
// switch governing provider ids and the second @cf ids. The result follows catalog order, and the
// selection appears even when its source is off or it is not in the catalog.
TEST(Models, PickerShowsStarredModelsOfSourcesOnAndTheSelection) {
  std::vector<ModelEntry> catalog = mergeModels({{"openai/gpt-5", "GPT 5", "OpenAI", "", "", true}});
  struct Case {
    PickerOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"@cf/google/gemma-4-26b-a4b-it", "openai/gpt-5"}, "@cf/zai-org/glm-4.7-flash", false, true},
       {"@cf/zai-org/glm-4.7-flash", "@cf/google/gemma-4-26b-a4b-it"}},
      {{{"@cf/google/gemma-4-26b-a4b-it", "openai/gpt-5"}, "openai/gpt-5", false, false}, {"openai/gpt-5"}},
      {{{"@cf/google/gemma-4-26b-a4b-it", "openai/gpt-5"}, "", true, true},
       {"@cf/google/gemma-4-26b-a4b-it", "openai/gpt-5"}},
      // A selection outside the catalog still shows.
      {{{}, "anthropic/claude-x", true, true}, {"anthropic/claude-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.selectedId);
    EXPECT_EQ(ids(pickerModels(catalog, c.options)), c.expected);
  }
}

TEST(Models, SearchAndSections) {
  ModelEntry gemma = findModel("@cf/google/gemma-4-26b-a4b-it");
  struct Case {
    std::string search;
    bool matches;
  } cases[] = {{"", true},           {"  ", true},         {"GEMMA", true},
               {"google", true},     {"strong gen", true}, {"@cf/google/", true},
               {"workers ai", true}, {"openai", false},    {"gemma 5", false}};
  // Matching ignores case and treats blank searches as a match; it looks past the id, as "workers
  // ai" matching the section shows, yet "gemma 5" does not match.
  for (const auto& c : cases) EXPECT_EQ(modelMatchesSearch(gemma, c.search), c.matches) << c.search;

  // First appearance orders the groups; an entry without a section goes by
  // its id.
  std::vector<ModelEntry> list = {{"openai/gpt-5", "GPT 5", "OpenAI", "", "AI Gateway · OpenAI", true},
                                  {"@cf/a/b", "B", "", "", "", false},
                                  {"anthropic/claude-x", "X", "", "", " ", true},
                                  {"openai/o3", "o3", "OpenAI", "", "AI Gateway · OpenAI", true}};
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  // The empty section and the whitespace-only section both fall back by id: the @cf entry to
  // "Workers AI" and the other id to "AI Gateway".
  for (const auto& g : groupModelsBySection(list)) groups.push_back({g.section, ids(g.models)});
  EXPECT_EQ(groups, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                        {"AI Gateway · OpenAI", {"openai/gpt-5", "openai/o3"}},
                        {"Workers AI", {"@cf/a/b"}},
                        {"AI Gateway", {"anthropic/claude-x"}}}));
}

TEST(Models, SelectionMigration) {
  // These cases show glm-5.2 replaced by the default when the flag is false and kept when it is
  // true; a blank id becomes the default, and the one-argument form strips "workers-ai/".
  EXPECT_EQ(migrateSelectedModelId("@cf/zai-org/glm-5.2", false), DEFAULT_MODEL_ID);
  EXPECT_EQ(migrateSelectedModelId("@cf/zai-org/glm-5.2", true), "@cf/zai-org/glm-5.2");
  EXPECT_EQ(migrateSelectedModelId(" ", true), DEFAULT_MODEL_ID);
  EXPECT_EQ(migrateSelectedModelId("workers-ai/@cf/qwen/qwen3-30b-a3b-fp8"), "@cf/qwen/qwen3-30b-a3b-fp8");
}

TEST(Models, EnabledSetMigration) {
  std::vector<std::string> former(FORMER_BUILTIN_MODEL_IDS.begin(), FORMER_BUILTIN_MODEL_IDS.end());
  // Only the exact former built-in set is widened with the joined ids; after one id is removed the
  // set comes back unchanged.
  auto withBilling = normalizeEnabledModelIds(former, true);
  std::vector<std::string> expected = former;
  expected.insert(expected.end(), JOINED_BUILTIN_MODEL_IDS.begin(), JOINED_BUILTIN_MODEL_IDS.end());
  EXPECT_EQ(withBilling, expected);
  expected.erase(expected.begin());  // kimi is paid-only
  EXPECT_EQ(normalizeEnabledModelIds(former, false), expected);

  former.pop_back();  // no longer the whole former set
  EXPECT_EQ(normalizeEnabledModelIds(former, true), former);
  // Raw JSON is cleaned: prefixes are stripped, the resulting duplicate is removed, and
  // non-strings and empty strings are dropped; a value that is not an array gives the default set.
  EXPECT_EQ(normalizeEnabledModelIds(*parseJson(R"(["workers-ai/@cf/a/b","@cf/a/b",7,""])")),
            std::vector<std::string>{"@cf/a/b"});
  EXPECT_EQ(normalizeEnabledModelIds(Json("x")), defaultEnabledModelIds());
}

TEST(Models, ReasoningLabels) {
  EXPECT_EQ(reasoningLabel("high"), "High");
  EXPECT_EQ(reasoningLabel("low"), "Low");
  // A known level is capitalized, and an unknown one falls back to "Medium".
  EXPECT_EQ(reasoningLabel("extreme"), "Medium");
}

}  // namespace
}  // namespace tavrine::app
