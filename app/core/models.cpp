/*
 * Turns raw catalog records and stored ids into the ModelEntry lists the model picker and Settings
 * show, and keeps model ids in one canonical spelling. Raw Workers AI and AI Gateway records pass
 * through catalogId and isChatModel into normalizeGatewayModel, which names the entry and hands it
 * to entryFromId for its vendor label and section. mergeModels puts the built-in MODELS first and
 * appends de-duplicated extras. pickerModels, findModel and the enabled-id helpers use
 * canonicalModelId to compare stored ids with catalog ids. The lookup tables are function-local
 * statics, built on first use and then only read.
 */
#include "app/core/models.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <regex>
#include <set>

#include "base/text.h"

namespace tavrine::app {
namespace {

using Table = std::map<std::string, std::string, std::less<>>;

// Maps an id spelling to its current id. canonicalModelId checks this before any prefix rewrite,
// so a stored selection or starred set with an old spelling resolves to the same entry. The match
// is exact and case-sensitive on the trimmed id.
const Table& legacyAliases() {
  static const Table table = {
      {"@cf/qwen/qwen3-coder-30b-a3b-instruct", "qwen/qwen3-coder-30b-a3b-instruct"},
      {"@cf/qwen/qwen3-coder-480b-a35b-instruct", "qwen/qwen3-coder-480b-a35b-instruct"},
      {"anthropic/claude-sonnet-4-5", "anthropic/claude-sonnet-4.5"},
      {"anthropic/claude-4-5-sonnet", "anthropic/claude-sonnet-4.5"},
  };
  return table;
}

// Provider config slug to the first id segments that count as that provider's models in
// gatewayModelsForProviderConfigs. For example, a "grok" config matches ids that begin "xai/" or
// "grok/". A slug not listed here matches only itself, through providerPrefixes.
const std::map<std::string, std::vector<std::string>, std::less<>>& prefixAliases() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"google-ai-studio", {"google", "google-ai-studio"}},
      {"perplexity-ai", {"perplexity", "perplexity-ai"}},
      {"grok", {"xai", "grok"}},
  };
  return table;
}

// Ids listed for a configured provider slug. They are appended after the catalog's own models
// unless the catalog already had that id, and are marked fallback. Keys are config slugs, so an
// entry's ids may use a different first segment than its key.
const std::map<std::string, std::vector<std::string>, std::less<>>& fallbackModels() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"openai",
       {"openai/gpt-5.5", "openai/gpt-5.1", "openai/gpt-5", "openai/gpt-5-mini", "openai/gpt-5-nano", "openai/gpt-4.1",
        "openai/gpt-4.1-mini", "openai/gpt-4o", "openai/gpt-4o-mini", "openai/o4-mini", "openai/o3", "openai/o3-mini"}},
      {"anthropic",
       {"anthropic/claude-sonnet-4.5", "anthropic/claude-sonnet-4", "anthropic/claude-opus-4-1",
        "anthropic/claude-opus-4", "anthropic/claude-3-7-sonnet-latest", "anthropic/claude-3-5-haiku-latest"}},
      {"google-ai-studio", {"google/gemini-3-flash", "google/gemini-2.5-pro", "google/gemini-2.5-flash"}},
      {"grok", {"xai/grok-3", "xai/grok-3-mini"}},
      {"perplexity-ai", {"perplexity/sonar", "perplexity/sonar-pro"}},
  };
  return table;
}

const Table& authorSlugs() {
  // Keys are in the spaced form normalizeAuthor produces: lower case, with runs of '-', '_' and
  // whitespace turned into one space. Values are the author segment used in "@cf/<author>/<slug>".
  static const Table table = [] {
    Table t;
    for (const char* self : {"ai4bharat", "aisingapore", "baai",     "bytedance", "deepgram",  "defog",     "facebook",
                             "google",    "huggingface", "leonardo", "lykon",     "meta",      "microsoft", "mistral",
                             "mistralai", "moonshotai",  "nvidia",   "openai",    "openchat",  "pfnet",     "qwen",
                             "runwayml",  "stabilityai", "thebloke", "tiiuae",    "tinyllama", "unum"}) {
      // Names that are already slugs map to themselves, so a matched name resolves to a known
      // slug.
      t.emplace(self, self);
    }
    t.insert({{"ai singapore", "aisingapore"},
              {"black forest labs", "black-forest-labs"},
              {"deepseek", "deepseek-ai"},
              {"deepseek ai", "deepseek-ai"},
              {"ibm", "ibm-granite"},
              {"ibm granite", "ibm-granite"},
              {"llava hf", "llava-hf"},
              {"meta llama", "meta-llama"},
              {"mistral ai", "mistralai"},
              {"moonshot ai", "moonshotai"},
              {"myshell", "myshell-ai"},
              {"myshell ai", "myshell-ai"},
              {"pipecat", "pipecat-ai"},
              {"pipecat ai", "pipecat-ai"},
              {"stability ai", "stabilityai"},
              {"zai", "zai-org"},
              {"zai org", "zai-org"},
              {"z.ai", "zai-org"},
              {"zhipu", "zai-org"},
              {"zhipu ai", "zai-org"}});
    return t;
  }();
  return table;
}

// The author slug for a bare Workers AI model slug. catalogId uses it when a record names no
// author it can read. Keys are normalizeSlug output.
const Table& knownAuthors() {
  static const Table table = {
      {"gemma-4-26b-a4b-it", "google"},
      {"gemma-sea-lion-v4-27b-it", "aisingapore"},
      {"glm-4.7-flash", "zai-org"},
      {"glm-5.2", "zai-org"},
      {"gpt-oss-120b", "openai"},
      {"gpt-oss-20b", "openai"},
      {"granite-4.0-h-micro", "ibm-granite"},
      {"kimi-k2.5", "moonshotai"},
      {"kimi-k2.6", "moonshotai"},
      {"kimi-k2.7-code", "moonshotai"},
      {"llama-3.1-8b-instruct", "meta"},
      {"llama-3.1-8b-instruct-fast", "meta"},
      {"llama-3.1-70b-instruct", "meta"},
      {"llama-3.2-1b-instruct", "meta"},
      {"llama-3.2-3b-instruct", "meta"},
      {"llama-3.2-11b-vision-instruct", "meta"},
      {"llama-3.3-70b-instruct-fp8-fast", "meta"},
      {"llama-4-scout-17b-16e-instruct", "meta"},
      {"mistral-small-3.1-24b-instruct", "mistralai"},
      {"nemotron-3-120b-a12b", "nvidia"},
      {"qwen2.5-coder-32b-instruct", "qwen"},
      {"qwen3-30b-a3b-fp8", "qwen"},
      {"qwq-32b", "qwen"},
      {"deepseek-r1-distill-qwen-32b", "deepseek-ai"},
  };
  return table;
}

// Display names keyed by the lower-cased first id segment. For "@cf/" ids the key is the author
// segment. Keys missing here fall through to titleCase in modelVendorLabel.
const Table& vendorLabels() {
  static const Table table = {
      {"anthropic", "Anthropic"},
      {"cerebras", "Cerebras"},
      {"cohere", "Cohere"},
      {"deepseek", "DeepSeek"},
      {"deepseek-ai", "DeepSeek"},
      {"dynamic", "Dynamic Route"},
      {"google", "Google"},
      {"google-ai-studio", "Google AI Studio"},
      {"grok", "xAI"},
      {"groq", "Groq"},
      {"meta", "Meta"},
      {"mistral", "Mistral"},
      {"moonshotai", "Moonshot AI"},
      {"nvidia", "NVIDIA"},
      {"openai", "OpenAI"},
      {"openrouter", "OpenRouter"},
      {"perplexity", "Perplexity"},
      {"qwen", "Qwen"},
      {"replicate", "Replicate"},
      {"xai", "xAI"},
      {"zai-org", "Zhipu AI"},
  };
  return table;
}

std::optional<std::string> lookup(const Table& table, std::string_view key) {
  // The transparent std::less<> comparator lets a string_view key be found without building a
  // std::string.
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal and
// answers false.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string trimmed(std::string_view text) { return std::string(trimText(text)); }

// The text of a string member, or nullopt.
std::optional<std::string> text(const Json& object, std::string_view key) {
  // Non-objects answer nullopt here, before jsonString is reached.
  if (!object.is_object()) return std::nullopt;
  return jsonString(object, key);
}

const Json& member(const Json& object, std::string_view key) {
  // The static null gives callers a reference that stays valid for the process, so
  // member(member(raw, "a"), "b") chains with no checks.
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

// The strings of an array member (other elements skipped).
std::vector<std::string> strings(const Json& value) {
  std::vector<std::string> out;
  // A missing or non-array member gives an empty list, not an error.
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Case-sensitive: "@CF/..." is not treated as a Workers AI id.
bool isCfId(std::string_view id) { return startsWith(id, "@cf/"); }

bool isSlugChar(char c, bool extra) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) || c == '.' || c == '_' || c == '-') return true;
  // `extra` admits ':' and '/' in the model half only, so the provider half ends at the first
  // slash and later slashes stay in the model half.
  return extra && (c == ':' || c == '/');
}

// "provider/model": [a-z0-9][a-z0-9._-]* "/" [a-z0-9][a-z0-9._:/-]*, any case.
bool isProviderModelText(std::string_view id) {
  auto slash = id.find('/');
  // A leading or trailing first slash fails, e.g. "/x" and "vendor/" are both rejected.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= id.size()) return false;
  auto head = id.substr(0, slash), tail = id.substr(slash + 1);
  if (!std::isalnum(static_cast<unsigned char>(head[0])) || !std::isalnum(static_cast<unsigned char>(tail[0]))) {
    return false;
  }
  return std::all_of(head.begin(), head.end(), [](char c) { return isSlugChar(c, false); }) &&
         std::all_of(tail.begin(), tail.end(), [](char c) { return isSlugChar(c, true); });
}

bool isCallableId(std::string_view raw) {
  // The id is trimmed before testing, so surrounding spaces never decide the result.
  std::string id = trimmed(raw);
  if (id.empty() || isUuid(id)) return false;
  // "@cf/" and "workers-ai/@cf/" ids skip the character check, so their remaining characters are
  // not constrained here.
  if (isCfId(id) || startsWith(id, "workers-ai/@cf/")) return true;
  return isProviderModelText(id);
}

// With no slash, find answers npos and substr keeps the whole id.
std::string firstSegment(std::string_view id) { return std::string(id.substr(0, id.find('/'))); }

std::string lastSegment(std::string_view id) {
  auto slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

// Words split on "-" and "_", each capitalised, "Ai" written "AI".
std::string titleCase(std::string_view key) {
  // Example: "google-ai-studio" becomes "Google Ai Studio", then "Google AI Studio". Repeated
  // separators give one space, and letters after the first of each word keep their case.
  std::string out;
  bool start = true;
  for (char c : key) {
    if (c == '-' || c == '_') {
      if (!out.empty() && out.back() != ' ') out += ' ';
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  static const std::regex ai("\\bAi\\b");
  return std::regex_replace(out, ai, "AI");
}

std::optional<std::string> normalizeSlug(const Json& value) {
  // Only plain strings qualify. Values containing '/' are refused so that full ids are handled by
  // catalogId's first pass instead.
  if (!value.is_string()) return std::nullopt;
  std::string raw = value.get<std::string>();
  if (raw.empty() || isUuid(trimText(raw)) || isCfId(raw) || contains(raw, "/")) return std::nullopt;
  std::string split;
  // A hyphen is inserted at each lower-to-upper case change, so "llamaGuard" ends up as
  // "llama-guard".
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i > 0 && std::islower(static_cast<unsigned char>(raw[i - 1])) &&
        std::isupper(static_cast<unsigned char>(raw[i]))) {
      split += '-';
    }
    split += raw[i];
  }
  std::string lower = asciiLower(split), out;
  // Characters outside [a-z0-9.] become one hyphen per run, and no leading hyphen is ever added.
  // Example: "Llama 3.1 8B Instruct" becomes "llama-3.1-8b-instruct".
  for (char c : lower) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (keep) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Nullopt when nothing usable remains, e.g. for "---".
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> normalizeAuthor(std::string_view raw) {
  // A leading "@cf/" is dropped, so an author given as a path prefix still normalizes.
  std::string lower = asciiLower(trimText(raw));
  if (startsWith(lower, "@cf/")) lower.erase(0, 4);
  std::string spaced;
  for (char c : lower) {
    bool space = c == '-' || c == '_' || std::isspace(static_cast<unsigned char>(c));
    if (!space) {
      spaced += c;
    } else if (!spaced.empty() && spaced.back() != ' ') {
      spaced += ' ';
    }
  }
  while (!spaced.empty() && spaced.back() == ' ') spaced.pop_back();
  // Platform-hosted labels give nullopt, so catalogId moves on to the next author key or to
  // knownModelAuthor.
  if (spaced.empty() || isUuid(spaced) || spaced == "cloudflare" || spaced == "cloudflare hosted" ||
      spaced == "workers ai") {
    return std::nullopt;
  }
  // Example: "Meta-Llama" becomes "meta llama", which the table maps to "meta-llama". An unlisted
  // "Some_Org" becomes "some-org" through the replace below.
  if (auto slug = lookup(authorSlugs(), spaced)) return slug;
  std::replace(spaced.begin(), spaced.end(), ' ', '-');
  return spaced;
}

// An author value: text, or an object's slug, name, label or id.
std::optional<std::string> authorFrom(const Json& value) {
  // For an object, the first of slug, name, label or id that normalizes wins. A field that
  // normalizes to nothing falls through to the next.
  if (value.is_string()) return normalizeAuthor(value.get<std::string>());
  if (!value.is_object()) return std::nullopt;
  for (const char* key : {"slug", "name", "label", "id"}) {
    if (auto t = text(value, key)) {
      if (auto a = normalizeAuthor(*t)) return a;
    }
  }
  return std::nullopt;
}

std::optional<std::string> catalogId(const Json& raw) {
  // Pass one: the first candidate string that already is a callable id, top-level keys first and
  // then the nested model and provider fields. Non-string candidates, such as an object under
  // "model", are skipped.
  std::vector<const Json*> candidates;
  for (const char* key : {"model", "model_id", "modelId", "model_name", "modelName", "slug", "name", "id"}) {
    candidates.push_back(&member(raw, key));
  }
  const Json& model = member(raw, "model");
  const Json& provider = member(raw, "provider");
  for (const Json* nested : {&member(model, "id"), &member(model, "name"), &member(model, "slug"),
                             &member(provider, "model"), &member(provider, "model_id")}) {
    candidates.push_back(nested);
  }
  for (const Json* c : candidates) {
    if (!c->is_string() || !isCallableId(c->get<std::string>())) continue;
    std::string id = canonicalModelId(c->get<std::string>());
    if (!id.empty()) return id;
  }

  // Pass two: build "@cf/<author>/<slug>" from a bare slug found in the first of these keys that
  // normalizes.
  std::optional<std::string> slug;
  for (const char* key : {"slug", "name", "model", "model_name", "modelName"}) {
    if ((slug = normalizeSlug(member(raw, key)))) break;
  }
  if (!slug) {
    // The capture stops at '/', '?' or '#', so a docs link with a query or fragment still yields
    // only the slug.
    static const std::regex docs("/workers-ai/models/([^/?#]+)");
    for (const char* key : {"href", "url", "docs_url", "docsUrl", "documentation_url"}) {
      auto link = text(raw, key);
      std::smatch m;
      if (link && std::regex_search(*link, m, docs) && (slug = normalizeSlug(Json(m[1].str())))) break;
    }
  }
  if (!slug) return std::nullopt;
  std::optional<std::string> author;
  for (const char* key :
       {"author", "author_name", "authorName", "organization", "organization_name", "provider", "vendor", "source"}) {
    if ((author = authorFrom(member(raw, key)))) break;
  }
  // Example: {"name": "llama-3.1-8b-instruct"} with no author fields gets "meta" from knownAuthors
  // and answers "@cf/meta/llama-3.1-8b-instruct".
  if (!author) author = knownModelAuthor(*slug);
  if (!author) return std::nullopt;
  return "@cf/" + *author + "/" + *slug;
}

std::optional<std::string> taskName(const Json& raw) {
  const Json& task = member(raw, "task");
  // A task object's name is preferred over a plain task string.
  if (auto name = text(task, "name")) return name;
  if (task.is_string()) return task.get<std::string>();
  return std::nullopt;
}

bool isChatModel(const Json& raw) {
  // The nested architecture.modality is read before a top-level modality.
  std::optional<std::string> modality = text(member(raw, "architecture"), "modality");
  if (!modality) modality = text(raw, "modality");
  if (modality) {
    // Only the output side after the last "->" is tested: "text+image->text" keeps the model,
    // "text->image" drops it. Without an arrow the whole text is tested.
    auto arrow = modality->rfind("->");
    std::string output = asciiLower(arrow == std::string::npos ? *modality : modality->substr(arrow + 2));
    if (!contains(output, "text")) return false;
  }
  // A task must mention text generation, chat or language. A record with neither modality nor task
  // is kept.
  if (auto task = taskName(raw)) {
    std::string lower = asciiLower(*task);
    if (!contains(lower, "text generation") && !contains(lower, "chat") && !contains(lower, "language")) return false;
  }
  return true;
}

bool containsText(const std::vector<std::string>& list, std::string_view value) {
  // Only the list entries are lower-cased, so `value` must already be lower case.
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return asciiLower(s) == value; });
}

std::string derivedNote(const Json& raw) {
  // At most three tags are read for labels, each tag taking the first needle it contains in this
  // order. Parameters and context can still add more parts afterwards.
  static const std::array<std::pair<std::string_view, std::string_view>, 4> tagLabels = {{
      {"function calling", "Function calling"},
      {"reasoning", "Reasoning"},
      {"vision", "Vision"},
      {"structured output", "Structured output"},
  }};
  std::vector<std::string> parts;
  // With `first` set, an existing label is moved to the front. Without it, an existing label stays
  // where it is and is not repeated.
  auto add = [&](std::string_view label, bool first) {
    if (std::find(parts.begin(), parts.end(), label) != parts.end()) {
      if (!first) return;
      parts.erase(std::find(parts.begin(), parts.end(), label));
    }
    parts.insert(first ? parts.begin() : parts.end(), std::string(label));
  };
  for (const auto& tag : strings(member(raw, "tags"))) {
    if (parts.size() >= 3) break;
    std::string lower = asciiLower(tag);
    for (const auto& [needle, label] : tagLabels) {
      if (contains(lower, needle)) {
        add(label, false);
        break;
      }
    }
  }
  std::vector<std::string> params = strings(member(raw, "supported_parameters"));
  if (containsText(params, "tools")) add("Function calling", true);
  if (containsText(params, "reasoning")) add("Reasoning", false);
  const Json& context = member(raw, "context_length");
  // Example: tags ["Vision"], supported_parameters ["tools"] and context_length 131072 give
  // "Function calling · Vision · 131.1k ctx".
  if (context.is_number()) parts.push_back(compactCount(context.get<double>()) + " ctx");
  // With nothing derived, the note is the task name, or "Text generation" when there is none.
  if (parts.empty()) return taskName(raw).value_or("Text generation");
  std::string note;
  for (const auto& p : parts) note += (note.empty() ? "" : " · ") + p;
  return note;
}

bool isFalseFlag(const Json& v) {
  // Only an explicit false, "false", "no" or "0" counts. A missing or null value is not false, so
  // a tool property with no value still marks the model tool-capable.
  if (v.is_boolean()) return !v.get<bool>();
  if (!v.is_string()) return false;
  std::string s = asciiLower(trimText(v.get<std::string>()));
  return s == "false" || s == "no" || s == "0";
}

bool isTrueFlag(const Json& v) {
  // The mirror of isFalseFlag: true, "true", "yes" or "1", ignoring case and surrounding spaces.
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return false;
  std::string s = asciiLower(trimText(v.get<std::string>()));
  return s == "true" || s == "yes" || s == "1";
}

std::string propertyKey(const Json& property) {
  // The first text key is used, lower-cased. "" when there is none, which matches no property
  // name.
  for (const char* key : {"property_id", "propertyId", "id", "name"}) {
    if (auto t = text(property, key)) return asciiLower(*t);
  }
  return "";
}

// Non-strings are dumped as JSON, so a boolean true becomes "true" and is matched by
// isDeprecatedModel.
std::string valueText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

// Tags as text: strings, or an object's name.
std::vector<std::string> tagTexts(const Json& raw) {
  // Unlike strings(), this also takes the name of object tags.
  std::vector<std::string> out;
  const Json& tags = member(raw, "tags");
  if (!tags.is_array()) return out;
  for (const auto& t : tags) {
    if (t.is_string()) out.push_back(t.get<std::string>());
    if (auto name = text(t, "name")) out.push_back(*name);
  }
  return out;
}

ModelEntry entryFromId(const std::string& id, std::string name, std::string note) {
  ModelEntry e;
  e.id = id;
  // The vendor is set before the section because modelSection appends it to gateway section names.
  e.vendor = isDynamicRouteModel(id) ? "Dynamic Route" : modelVendorLabel(id);
  e.section = modelSection(id, e.vendor);
  e.name = std::move(name);
  e.note = std::move(note);
  // Every non-"@cf/" id counts as gateway, dynamic routes included.
  e.gateway = !isCfId(id);
  return e;
}

ModelEntry builtinEntry(const BuiltinModel& m) {
  // Built-in entries always sit in the Workers AI section, with both trailing flags false.
  return {std::string(m.id),
          std::string(m.name),
          std::string(m.vendor),
          std::string(m.note),
          std::string(WORKERS_AI_SECTION),
          false,
          false};
}

// Case-insensitive first, as a locale comparison orders plain names.
int localeCompare(std::string_view a, std::string_view b) {
  // Example: "apple" vs "Apple" lowers to equal, then the lower-case form sorts first (-1). "Beta"
  // vs "alpha" answers 1.
  std::string la = asciiLower(a), lb = asciiLower(b);
  if (la != lb) return la < lb ? -1 : 1;
  return a == b ? 0 : (a < b ? 1 : -1);  // lower case before upper case
}

// The provider slugs one provider config names, in key order, each trimmed,
// lower-cased and with "_" written "-".
std::vector<std::string> providerConfigSlugs(const Json& config) {
  std::vector<std::string> slugs;
  // Example: " Google_AI_Studio" becomes "google-ai-studio". Empty and repeated slugs are dropped.
  auto addSlug = [&](std::string_view raw) {
    std::string slug = asciiLower(trimText(raw));
    std::replace(slug.begin(), slug.end(), '_', '-');
    if (!slug.empty() && std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(slug);
  };
  for (const char* key : {"provider_slug", "providerSlug", "provider_id", "providerId", "slug", "provider"}) {
    const Json& v = member(config, key);
    if (v.is_string()) addSlug(v.get<std::string>());
    // Each key may hold either a string or an object whose slug, name, label and id are also read.
    for (const char* inner : {"slug", "name", "label", "id"}) {
      if (auto t = text(v, inner)) addSlug(*t);
    }
  }
  return slugs;
}

}  // namespace

Json toJson(const ModelEntry& m) {
  // The keys written here are the field names of a ModelEntry's JSON form.
  return {{"id", m.id},           {"name", m.name},       {"vendor", m.vendor},    {"note", m.note},
          {"section", m.section}, {"gateway", m.gateway}, {"fallback", m.fallback}};
}

Json toJson(const std::vector<ModelEntry>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(toJson(m));
  return out;
}

std::vector<std::string> workersAiModelIds() {
  std::vector<std::string> ids;
  // In MODELS order.
  for (const auto& m : MODELS) ids.emplace_back(m.id);
  return ids;
}

std::vector<std::string> defaultEnabledModelIds() {
  return {DEFAULT_ENABLED_MODEL_IDS.begin(), DEFAULT_ENABLED_MODEL_IDS.end()};
}

bool isPaidOnlyModelId(std::string_view id) {
  return std::find(PAID_ONLY_MODEL_IDS.begin(), PAID_ONLY_MODEL_IDS.end(), id) != PAID_ONLY_MODEL_IDS.end();
}

std::optional<std::string> legacyModelAlias(std::string_view id) { return lookup(legacyAliases(), id); }

std::vector<std::string> providerPrefixes(std::string_view slug) {
  auto it = prefixAliases().find(slug);
  if (it != prefixAliases().end()) return it->second;
  return {std::string(slug)};
}

std::vector<std::string> providerFallbackModelIds(std::string_view slug) {
  auto it = fallbackModels().find(slug);
  return it == fallbackModels().end() ? std::vector<std::string>{} : it->second;
}

std::optional<std::string> authorSlug(std::string_view authorText) { return lookup(authorSlugs(), authorText); }
std::optional<std::string> knownModelAuthor(std::string_view slug) { return lookup(knownAuthors(), slug); }
std::optional<std::string> vendorTableLabel(std::string_view key) { return lookup(vendorLabels(), key); }

bool isUuid(std::string_view t) {
  // Accepts only the 8-4-4-4-12 hex form, with a version digit 1–5 at index 14 and a variant of 8,
  // 9, a or b at index 19.
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (t[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
  }
  char version = t[14], variant = static_cast<char>(std::tolower(static_cast<unsigned char>(t[19])));
  return version >= '1' && version <= '5' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

std::string canonicalModelId(std::string_view raw) {
  // Trimmed empty text and UUIDs answer "", which callers treat as no id.
  std::string id = trimmed(raw);
  if (id.empty() || isUuid(id)) return "";
  // Aliases are checked before any prefix rewrite, so an aliased spelling always wins.
  if (auto alias = legacyModelAlias(id)) return *alias;
  // The "z-ai/" test ignores case, and the remainder keeps its case, e.g. "Z-AI/x" becomes
  // OPENROUTER_PREFIX + "z-ai/x".
  if (startsWith(asciiLower(id.substr(0, 5)), "z-ai/")) return std::string(OPENROUTER_PREFIX) + "z-ai/" + id.substr(5);
  // Cuts WORKERS_AI_PREFIX's length off the front, leaving the "@cf/" id.
  if (startsWith(id, "workers-ai/@cf/")) return id.substr(WORKERS_AI_PREFIX.size());
  return id;
}

std::string canonicalModelIdOf(const Json& id) { return id.is_string() ? canonicalModelId(id.get<std::string>()) : ""; }

bool isGatewayModel(std::string_view id) {
  // The id is canonicalised first, so "workers-ai/@cf/..." counts as Workers AI. An empty or UUID
  // id is not a gateway model, so modelBillingKind labels it "workers-ai".
  std::string c = canonicalModelId(id);
  return !c.empty() && !isCfId(c);
}
bool isGatewayModel(const ModelEntry& model) { return isGatewayModel(model.id); }

// The name must be at least one character after the 8-character "dynamic/". The test is exact case
// and is not canonicalised.
bool isDynamicRouteModel(std::string_view id) { return startsWith(id, "dynamic/") && id.size() > 8; }
bool isDynamicRouteModel(const ModelEntry& model) { return isDynamicRouteModel(model.id); }

std::string modelBillingKind(std::string_view id) { return isGatewayModel(id) ? "ai-gateway" : "workers-ai"; }

std::string modelBillingLabel(std::string_view id) {
  return isGatewayModel(id) ? "AI Gateway credits" : "Workers AI quota";
}

std::string modelSourceLabel(std::string_view id) {
  if (isGatewayModel(id)) return "Gateway";
  // Workers AI ids are labelled by whether they are in PAID_ONLY_MODEL_IDS.
  return isPaidOnlyModelId(canonicalModelId(id)) ? "Credits" : "Included";
}

std::string cleanModelName(std::string_view textIn) {
  std::string s(textIn);
  // Digit runs joined by hyphens become dotted, then a trailing "latest" is dropped. Example:
  // "foo-3-1-mini-latest" becomes "foo-3.1-mini", then "foo 3.1 mini", then "Foo 3.1 Mini".
  if (startsWith(s, "@cf/")) s.erase(0, 4);
  static const std::regex numberRun("\\b\\d+(?:-\\d+)+\\b");
  std::string joined;
  auto begin = std::sregex_iterator(s.begin(), s.end(), numberRun);
  std::size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    joined += s.substr(last, it->position() - last);
    std::string run = it->str();
    std::replace(run.begin(), run.end(), '-', '.');
    joined += run;
    last = it->position() + it->length();
  }
  joined += s.substr(last);
  static const std::regex latest("[-_\\s]*latest$", std::regex::icase);
  s = std::regex_replace(joined, latest, "");
  static const std::regex separators("[-_]+");
  s = trimmed(std::regex_replace(s, separators, " "));
  // A lower-case letter after any character that is not alphanumeric or '_' is capitalised,
  // including one after '.'.
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '_');
    if (boundary && std::islower(static_cast<unsigned char>(s[i]))) {
      s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    }
  }
  static const std::array<std::pair<std::regex, const char*>, 4> words = {{
      {std::regex("\\bGpt\\b"), "GPT"},
      {std::regex("\\bGlm\\b"), "GLM"},
      {std::regex("\\bOss\\b"), "OSS"},
      {std::regex("\\bAi\\b"), "AI"},
  }};
  // These fixed words run after capitalisation, so for example a capitalised "Ai" becomes "AI".
  for (const auto& [word, upper] : words) s = std::regex_replace(s, word, upper);
  return s;
}

std::string modelVendorLabel(std::string_view id) {
  std::string key;
  // For "@cf/<author>/<model>" the author names the vendor. Otherwise the first segment does.
  if (isCfId(id)) {
    key = firstSegment(id.substr(4));
  } else {
    key = firstSegment(id);
  }
  // An empty key, as in "@cf//x" or "/x", is labelled "AI Gateway".
  if (key.empty()) return "AI Gateway";
  // The table lookup is lower-cased, but titleCase gets the key as written.
  if (auto label = vendorTableLabel(asciiLower(key))) return *label;
  return titleCase(key);
}

std::string modelSection(std::string_view id, std::string_view vendor) {
  // Dynamic routes get their own section ahead of the per-vendor "AI Gateway · <vendor>" one.
  if (isCfId(id)) return std::string(WORKERS_AI_SECTION);
  if (isDynamicRouteModel(id)) return std::string(DYNAMIC_ROUTES_SECTION);
  return "AI Gateway · " + std::string(vendor);
}

std::string compactCount(double n) {
  // Rounds to tenths, half up, and drops ".0". Examples: 1500 gives "1.5k", 2000000 gives "2M",
  // 999 gives "999". Below 1000, a fraction prints as JSON, e.g. 12.5.
  auto scaled = [](double value, double unit, const char* suffix) {
    auto tenths = static_cast<long long>(std::floor(value / unit * 10 + 0.5));
    std::string out = std::to_string(tenths / 10);
    if (tenths % 10 != 0) out += "." + std::to_string(tenths % 10);
    return out + suffix;
  };
  if (n >= 1'000'000) return scaled(n, 1'000'000, "M");
  if (n >= 1'000) return scaled(n, 1'000, "k");
  if (n == std::floor(n)) return std::to_string(static_cast<long long>(n));
  return Json(n).dump();
}

std::optional<ModelEntry> normalizeGatewayModel(const Json& raw) {
  // Nullopt for non-objects, records with no usable id, and records whose modality or task is not
  // text chat.
  if (!raw.is_object()) return std::nullopt;
  auto id = catalogId(raw);
  if (!id || !isChatModel(raw)) return std::nullopt;
  bool route = isDynamicRouteModel(*id);
  auto name = text(raw, "name");
  std::string note;
  // A record's own note is kept as given, as dynamicRouteModels relies on.
  if (auto own = text(raw, "note")) {
    note = *own;
  } else {
    note = route ? std::string(DYNAMIC_ROUTE_NOTE) : derivedNote(raw);
  }
  // A name that is itself an id ("@cf/meta/llama-…") shows its last segment,
  // which also keeps a cached entry's name from reading back as its id.
  std::string shown = name && !trimText(*name).empty() ? lastSegment(*name) : lastSegment(*id);
  return entryFromId(*id, cleanModelName(shown), std::move(note));
}

std::vector<ModelEntry> normalizeGatewayModels(const Json& rawModels) {
  // The first entry per canonical id wins, and catalog order is kept.
  std::vector<ModelEntry> out;
  std::set<std::string> seen;
  if (!rawModels.is_array()) return out;
  for (const auto& raw : rawModels) {
    auto entry = normalizeGatewayModel(raw);
    if (entry && seen.insert(entry->id).second) out.push_back(std::move(*entry));
  }
  return out;
}

bool isToolCapableModel(const Json& raw) {
  // Three tests in order: a "tools" parameter, a function or tool calling property whose value is
  // not explicitly false, and then a mention in the tags or description.
  if (containsText(strings(member(raw, "supported_parameters")), "tools")) return true;
  const Json& properties = member(raw, "properties");
  if (properties.is_array()) {
    for (const auto& p : properties) {
      std::string key = propertyKey(p);
      if ((key == "function_calling" || key == "tool_calling") && !isFalseFlag(member(p, "value"))) return true;
    }
  }
  std::string haystack;
  for (const auto& t : tagTexts(raw)) haystack += t + "\n";
  haystack += text(raw, "description").value_or("");
  static const std::regex mention("function[ -]?calling|tool use|tool calling", std::regex::icase);
  return std::regex_search(haystack, mention);
}

bool isDeprecatedModel(const Json& raw) {
  // Deprecated when any of these says so: a true-ish flag, a lifecycle or top-level status, a tag,
  // or a lifecycle or deprecated property whose value text contains "deprecated" or "true".
  if (isTrueFlag(member(raw, "deprecated"))) return true;
  std::optional<std::string> status = text(member(raw, "lifecycle"), "status");
  if (!status) status = text(raw, "status");
  if (status && contains(asciiLower(*status), "deprecated")) return true;
  for (const auto& t : tagTexts(raw)) {
    if (contains(asciiLower(t), "deprecated")) return true;
  }
  const Json& properties = member(raw, "properties");
  if (properties.is_array()) {
    for (const auto& p : properties) {
      std::string key = propertyKey(p);
      if (key != "lifecycle" && key != "deprecated") continue;
      std::string value = asciiLower(valueText(member(p, "value")));
      if (contains(value, "deprecated") || contains(value, "true")) return true;
    }
  }
  return false;
}

std::vector<ModelEntry> workersAiModelsFromCatalog(const Json& rawModels) {
  std::vector<ModelEntry> out;
  std::set<std::string> seen;
  if (!rawModels.is_array()) return out;
  for (const auto& raw : rawModels) {
    // Only tool-capable, non-deprecated records qualify, and a record that normalizes to a
    // non-"@cf/" id is dropped.
    if (!isToolCapableModel(raw) || isDeprecatedModel(raw)) continue;
    auto entry = normalizeGatewayModel(raw);
    if (entry && isCfId(entry->id) && seen.insert(entry->id).second) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<ModelEntry> gatewayModelsForProviderConfigs(const Json& rawModels, const Json& providerConfigs) {
  std::vector<std::string> slugs;
  // The slugs of all configs, de-duplicated, in config order. This order also sets the order of
  // the fallback entries below.
  if (providerConfigs.is_array()) {
    for (const auto& config : providerConfigs) {
      for (auto& slug : providerConfigSlugs(config)) {
        if (std::find(slugs.begin(), slugs.end(), slug) == slugs.end()) slugs.push_back(std::move(slug));
      }
    }
  }
  std::set<std::string> prefixes;
  for (const auto& slug : slugs) {
    for (auto& p : providerPrefixes(slug)) prefixes.insert(p);
  }
  std::vector<ModelEntry> out;
  // With no configured provider, the answer is empty, even when the catalog has gateway models.
  if (prefixes.empty()) return out;
  std::set<std::string> seen;
  for (auto& m : normalizeGatewayModels(rawModels)) {
    // A catalog model is kept when its lower-cased first segment is one of the configured
    // prefixes.
    if (m.gateway && prefixes.count(asciiLower(firstSegment(m.id)))) {
      seen.insert(m.id);
      out.push_back(std::move(m));
    }
  }
  for (const auto& slug : slugs) {
    for (const auto& id : providerFallbackModelIds(slug)) {
      // A fallback is added only when no catalog entry or earlier fallback already has its id.
      if (!seen.insert(id).second) continue;
      std::string vendor = modelVendorLabel(id);
      ModelEntry e = entryFromId(id, cleanModelName(lastSegment(id)), vendor + " via AI Gateway");
      e.fallback = true;
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<ModelEntry> dynamicRouteModels(const Json& rawRoutes) {
  std::vector<ModelEntry> out;
  std::set<std::string> seen;
  if (!rawRoutes.is_array()) return out;
  for (const auto& route : rawRoutes) {
    std::optional<std::string> name;
    // The route name comes from name, else id. Blank and UUID values are skipped.
    for (const char* key : {"name", "id"}) {
      auto t = text(route, key);
      if (t && !trimText(*t).empty() && !isUuid(trimText(*t))) {
        name = trimmed(*t);
        break;
      }
    }
    if (!name) continue;
    const Json& version = member(route, "version");
    const Json& active = member(version, "active");
    // A route counts as deployed when it has a deployment member or its version.active is true or
    // "true".
    bool deployed =
        (route.is_object() && route.contains("deployment")) || active == Json(true) || active == Json("true");
    Json raw = {{"id", "dynamic/" + *name},
                {"name", *name},
                {"note", deployed ? "Dynamic route · deployed fallback/limits" : "Dynamic route · not deployed yet"}};
    // Passing through normalizeGatewayModel means the built id must be callable. A name with a
    // space fails the id check, and the slug fallback finds no author, so that route is dropped.
    auto entry = normalizeGatewayModel(raw);
    if (entry && seen.insert(entry->id).second) out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<ModelEntry> mergeModels(const std::vector<ModelEntry>& extra) {
  std::vector<ModelEntry> all;
  std::set<std::string> seen;
  // Built-ins come first and claim their ids, so an extra entry with a built-in id is dropped in
  // favour of the built-in.
  for (const auto& m : MODELS) {
    all.push_back(builtinEntry(m));
    seen.insert(all.back().id);
  }
  for (ModelEntry m : extra) {
    m.id = canonicalModelId(m.id);
    if (m.id.empty() || !seen.insert(m.id).second) continue;
    m.gateway = !isCfId(m.id);
    // An extra "@cf/" entry is forced into the Workers AI section whatever section it carried.
    if (!m.gateway) m.section = std::string(WORKERS_AI_SECTION);
    all.push_back(std::move(m));
  }
  // Rank: a built-in's index in MODELS, then MODELS.size() for other Workers AI entries, then one
  // more for everything else. Ties are ordered by section and then by name, or by id when the name
  // is empty.
  auto rank = [](const ModelEntry& m) -> std::size_t {
    for (std::size_t i = 0; i < MODELS.size(); ++i) {
      if (MODELS[i].id == m.id) return i;
    }
    return MODELS.size() + (m.section == WORKERS_AI_SECTION ? 0 : 1);
  };
  std::stable_sort(all.begin(), all.end(), [&](const ModelEntry& a, const ModelEntry& b) {
    std::size_t ra = rank(a), rb = rank(b);
    if (ra != rb) return ra < rb;
    if (int c = localeCompare(a.section, b.section)) return c < 0;
    return localeCompare(a.name.empty() ? a.id : a.name, b.name.empty() ? b.id : b.name) < 0;
  });
  return all;
}

ModelEntry findModel(std::string_view rawId, const std::vector<ModelEntry>& extra) {
  // An empty or UUID id falls back to DEFAULT_MODEL_ID.
  std::string id = canonicalModelId(rawId);
  std::vector<ModelEntry> all = mergeModels(extra);
  if (id.empty()) id = std::string(DEFAULT_MODEL_ID);
  for (const auto& m : all) {
    if (m.id == id) return m;
  }
  // An id not in the merged list still gets an entry, named from its last segment, so callers
  // always receive a model.
  std::string note = isCfId(id)                ? "Workers AI"
                     : isDynamicRouteModel(id) ? std::string(DYNAMIC_ROUTE_NOTE)
                                               : "AI Gateway";
  return entryFromId(id, cleanModelName(lastSegment(id)), note);
}

std::vector<ModelEntry> pickerModels(const std::vector<ModelEntry>& catalog, const PickerOptions& options) {
  // Ids on both sides are canonicalised, so a stored id in an old spelling still matches its
  // catalog entry.
  std::string selected = canonicalModelId(options.selectedId);
  std::set<std::string> enabled;
  for (const auto& id : options.enabledIds) enabled.insert(canonicalModelId(id));
  std::vector<ModelEntry> out;
  bool hasSelected = false;
  for (const auto& m : catalog) {
    std::string id = canonicalModelId(m.id);
    // The selected model is listed even when its source is off or it is not starred.
    if (!selected.empty() && id == selected) {
      hasSelected = true;
      out.push_back(m);
      continue;
    }
    bool sourceOn = isGatewayModel(id) ? options.gatewayOn : options.workersAiOn;
    // Other models need their source switch on and a star.
    if (sourceOn && enabled.count(id)) out.push_back(m);
  }
  // A selection missing from the catalog is put first, built by findModel.
  if (!selected.empty() && !hasSelected) out.insert(out.begin(), findModel(selected, catalog));
  return out;
}

std::string migrateSelectedModelId(std::string_view rawId, bool unifiedBilling) {
  std::string id = canonicalModelId(rawId);
  // Without unified billing, a paid-only selection falls back to DEFAULT_MODEL_ID, as does an
  // empty one.
  if (id.empty() || (isPaidOnlyModelId(id) && !unifiedBilling)) return std::string(DEFAULT_MODEL_ID);
  return id;
}

std::vector<std::string> normalizeEnabledModelIds(const std::vector<std::string>& ids, bool unifiedBilling) {
  std::vector<std::string> out;
  auto has = [&](std::string_view id) { return std::find(out.begin(), out.end(), id) != out.end(); };
  // Canonical ids, first occurrence kept, in input order.
  for (const auto& raw : ids) {
    std::string id = canonicalModelId(raw);
    if (!id.empty() && !has(id)) out.push_back(id);
  }
  // When every former built-in id is starred, the joined built-ins are starred too, appended after
  // the rest.
  if (std::all_of(FORMER_BUILTIN_MODEL_IDS.begin(), FORMER_BUILTIN_MODEL_IDS.end(), has)) {
    for (auto id : JOINED_BUILTIN_MODEL_IDS) {
      if (!has(id)) out.emplace_back(id);
    }
  }
  if (!unifiedBilling) std::erase_if(out, [](const std::string& id) { return isPaidOnlyModelId(id); });
  return out;
}

std::vector<std::string> normalizeEnabledModelIds(const Json& ids, bool unifiedBilling) {
  // Stored data that is not an array gives the defaults.
  if (!ids.is_array()) return defaultEnabledModelIds();
  std::vector<std::string> list;
  // Non-string elements become "", which the list overload drops.
  for (const auto& v : ids) list.push_back(v.is_string() ? v.get<std::string>() : "");
  return normalizeEnabledModelIds(list, unifiedBilling);
}

std::string reasoningLabel(std::string_view level) {
  // An unknown level is labelled "Medium".
  for (const auto& r : REASONING_LEVELS) {
    if (r.id == level) return std::string(r.label);
  }
  return "Medium";
}

std::vector<GatewayProviderAliasGroup> gatewayProviderAliasGroups(const Json& providerConfigs) {
  std::vector<GatewayProviderAliasGroup> groups;
  if (!providerConfigs.is_array()) return groups;
  std::map<std::string, std::string> marked;  // provider -> the alias of its default config
  for (const auto& config : providerConfigs) {
    // A config is grouped under its first slug, and a config with no slug is skipped.
    auto slugs = providerConfigSlugs(config);
    if (slugs.empty()) continue;
    const std::string& provider = slugs.front();
    std::string alias = trimmed(text(config, "alias").value_or(""));
    // A config with no alias counts as the "default" alias.
    if (alias.empty()) alias = "default";
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.provider == provider; });
    if (group == groups.end()) group = groups.insert(groups.end(), {provider, {}, ""});
    if (std::find(group->aliases.begin(), group->aliases.end(), alias) == group->aliases.end()) {
      group->aliases.push_back(alias);
    }
    const Json& isDefault = member(config, "default_config");
    // Only the first config marked default_config for a provider sets that provider's default
    // alias.
    if ((isDefault == Json(true) || isDefault == Json("true")) && !marked.count(provider)) marked[provider] = alias;
  }
  for (auto& g : groups) {
    // "default" sorts first, and the other aliases follow in localeCompare order.
    std::sort(g.aliases.begin(), g.aliases.end(), [](const std::string& a, const std::string& b) {
      if ((a == "default") != (b == "default")) return a == "default";
      return localeCompare(a, b) < 0;
    });
    auto it = marked.find(g.provider);
    // Example: aliases "b", unnamed, and "a" (marked default_config) give ["default", "a", "b"]
    // with defaultAlias "a". Without a mark, "default" would be the default alias.
    g.defaultAlias = it != marked.end() ? it->second : g.aliases.front();
  }
  // Groups are ordered by provider slug, byte by byte.
  std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.provider < b.provider; });
  return groups;
}

Json toJson(const GatewayProviderAliasGroup& g) {
  return {{"provider", g.provider}, {"aliases", g.aliases}, {"defaultAlias", g.defaultAlias}};
}

std::optional<AiGatewayModelNode> aiGatewayModelNodeFromId(std::string_view rawId) {
  std::string id = trimmed(rawId);
  // "@cf/" ids go to the "workers-ai" provider with the whole id as the model. Dynamic routes have
  // no node.
  if (isCfId(id)) return AiGatewayModelNode{"workers-ai", id};
  if (isDynamicRouteModel(id)) return std::nullopt;
  auto slash = id.find('/');
  // Otherwise the id is split at its first slash. The id is trimmed but not canonicalised.
  if (slash == std::string::npos || slash == 0 || slash + 1 == id.size()) return std::nullopt;
  return AiGatewayModelNode{id.substr(0, slash), id.substr(slash + 1)};
}

bool modelMatchesSearch(const ModelEntry& model, std::string_view search) {
  // A blank search matches everything. Otherwise it is a case-insensitive substring test over
  // name, vendor, note, id and section.
  std::string needle = asciiLower(trimText(search));
  if (needle.empty()) return true;
  for (const std::string* field : {&model.name, &model.vendor, &model.note, &model.id, &model.section}) {
    if (asciiLower(*field).find(needle) != std::string::npos) return true;
  }
  return false;
}

std::vector<ModelGroup> groupModelsBySection(const std::vector<ModelEntry>& models) {
  std::vector<ModelGroup> groups;
  for (const auto& m : models) {
    // Groups appear in the order their first model does. A blank section falls back to "AI
    // Gateway" or the Workers AI section, depending on the id.
    std::string section(trimText(m.section));
    if (section.empty()) section = isGatewayModel(m.id) ? "AI Gateway" : std::string(WORKERS_AI_SECTION);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const ModelGroup& g) { return g.section == section; });
    if (it == groups.end()) it = groups.insert(groups.end(), ModelGroup{section, {}});
    it->models.push_back(m);
  }
  return groups;
}

}  // namespace tavrine::app
