// The request bodies the runner accepts, as validators. Unknown fields are
// dropped; lengths are counted in UTF-16 code units, as the clients count.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"  // ValidationResult holds a Json by value

namespace tavrine {

struct SchemaField;

struct Schema {
  enum class Type { String, Enum, Boolean, Record, RecordArray, Object };
  Type type = Type::String;
  std::optional<std::size_t> min;  // characters or items
  std::optional<std::size_t> max;
  std::vector<std::string> values;  // Enum
  std::vector<SchemaField> fields;  // Object
};

struct SchemaField {
  std::string name;
  Schema schema;
  bool required = false;
};

extern const Schema ProviderKindSchema;     // "workers-ai" | "byok"
extern const Schema ReasoningEffortSchema;  // "low" | "medium" | "high"
extern const Schema InteractionSchema;      // "default" | "plan"
extern const Schema ApprovalPolicySchema;   // "auto" | "supervised"
extern const Schema SessionModeSchema;      // "github" | "workspace"
extern const Schema CreateSessionRequestSchema;
extern const Schema ApprovalRequestSchema;
extern const Schema ResumeRequestSchema;
extern const Schema PatchSessionRequestSchema;

struct ValidationResult {
  bool ok = false;
  Json body;          // the parsed body, when ok
  std::string error;  // "invalid request: <path>: <message>; ..." (at most three issues)
};

ValidationResult validateBody(const Schema& schema, const Json& body);

}  // namespace tavrine
