#include "contracts/schemas.h"

#include "base/text.h"

namespace tavrine {

namespace {

Schema enumOf(std::vector<std::string> values) {
  Schema s;
  s.type = Schema::Type::Enum;
  s.values = std::move(values);
  return s;
}

Schema text(std::optional<std::size_t> min, std::optional<std::size_t> max) {
  Schema s;
  s.type = Schema::Type::String;
  s.min = min;
  s.max = max;
  return s;
}

Schema of(Schema::Type type, std::optional<std::size_t> max = std::nullopt) {
  Schema s;
  s.type = type;
  s.max = max;
  return s;
}

Schema object(std::vector<SchemaField> fields) {
  Schema s;
  s.type = Schema::Type::Object;
  s.fields = std::move(fields);
  return s;
}

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "unknown";
  }
}

struct Issue {
  std::string path;
  std::string message;
};

std::string join(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// Validates `value` against `schema`; returns the parsed value (unknown
// fields dropped) and appends issues.
Json check(const Schema& schema, const Json& value, std::vector<std::string>& path, std::vector<Issue>& issues) {
  auto issue = [&](std::string message) { issues.push_back({join(path), std::move(message)}); };
  auto expected = [&](const char* type) { issue(std::string("Expected ") + type + ", received " + typeName(value)); };
  switch (schema.type) {
    case Schema::Type::String: {
      if (!value.is_string()) {
        expected("string");
        return nullptr;
      }
      std::size_t length = utf16Length(value.get_ref<const std::string&>());
      if (schema.min && length < *schema.min)
        issue("String must contain at least " + std::to_string(*schema.min) + " character(s)");
      if (schema.max && length > *schema.max)
        issue("String must contain at most " + std::to_string(*schema.max) + " character(s)");
      return value;
    }
    case Schema::Type::Enum: {
      std::string options;
      for (const auto& v : schema.values) {
        if (!options.empty()) options += " | ";
        options += "'" + v + "'";
      }
      if (value.is_string()) {
        for (const auto& v : schema.values)
          if (value.get_ref<const std::string&>() == v) return value;
        issue("Invalid enum value. Expected " + options + ", received '" + value.get<std::string>() + "'");
        return nullptr;
      }
      issue("Expected " + options + ", received " + typeName(value));
      return nullptr;
    }
    case Schema::Type::Boolean:
      if (!value.is_boolean()) expected("boolean");
      return value;
    case Schema::Type::Record:
      if (!value.is_object()) expected("object");
      return value;
    case Schema::Type::RecordArray: {
      if (!value.is_array()) {
        expected("array");
        return nullptr;
      }
      if (schema.max && value.size() > *schema.max)
        issue("Array must contain at most " + std::to_string(*schema.max) + " element(s)");
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i].is_object()) continue;
        path.push_back(std::to_string(i));
        issues.push_back({join(path), std::string("Expected object, received ") + typeName(value[i])});
        path.pop_back();
      }
      return value;
    }
    case Schema::Type::Object: {
      if (!value.is_object()) {
        expected("object");
        return nullptr;
      }
      Json out = Json::object();
      for (const auto& field : schema.fields) {
        auto it = value.find(field.name);
        path.push_back(field.name);
        if (it == value.end()) {
          if (field.required) issues.push_back({join(path), "Required"});
        } else {
          out[field.name] = check(field.schema, *it, path, issues);
        }
        path.pop_back();
      }
      return out;
    }
  }
  return nullptr;
}

}  // namespace

const Schema ProviderKindSchema = enumOf({"workers-ai", "byok"});
const Schema ReasoningEffortSchema = enumOf({"low", "medium", "high"});
const Schema InteractionSchema = enumOf({"default", "plan"});
const Schema ApprovalPolicySchema = enumOf({"auto", "supervised"});
const Schema SessionModeSchema = enumOf({"github", "workspace"});

const Schema CreateSessionRequestSchema = object({
    {"mode", SessionModeSchema},
    {"repo", text(std::nullopt, 200)},
    {"workspaceId", text(std::nullopt, 64)},
    {"workspaceName", text(std::nullopt, 200)},
    {"prompt", text(std::nullopt, 100000)},
    {"provider", ProviderKindSchema},
    {"model", text(std::nullopt, 200)},
    {"reasoning", ReasoningEffortSchema},
    {"gatewayId", text(std::nullopt, 64)},
    {"gatewayProviderAliases", of(Schema::Type::Record)},
    {"messages", of(Schema::Type::RecordArray, 2000)},
    {"interaction", InteractionSchema},
    {"approvalPolicy", ApprovalPolicySchema},
    {"idempotencyKey", text(8, 200)},
    {"operationId", text(8, 200)},
});

const Schema ApprovalRequestSchema = object({
    {"decision", enumOf({"approved", "denied"}), true},
    {"toolCallId", text(1, 200), true},
});

const Schema ResumeRequestSchema = object({
    {"provider", ProviderKindSchema},
    {"model", text(std::nullopt, 200)},
});

const Schema PatchSessionRequestSchema = object({
    {"title", text(std::nullopt, 500)},
    {"pinned", of(Schema::Type::Boolean)},
});

ValidationResult validateBody(const Schema& schema, const Json& body) {
  std::vector<std::string> path;
  std::vector<Issue> issues;
  Json parsed = check(schema, body, path, issues);
  if (issues.empty()) return ValidationResult{true, std::move(parsed), ""};
  std::string error = "invalid request: ";
  for (std::size_t i = 0; i < issues.size() && i < 3; ++i) {
    if (i) error += "; ";
    error += (issues[i].path.empty() ? std::string("body") : issues[i].path) + ": " + issues[i].message;
  }
  return ValidationResult{false, nullptr, error};
}

}  // namespace tavrine
