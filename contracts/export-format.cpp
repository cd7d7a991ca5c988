#include "contracts/export-format.h"

#include "base/json.h"

namespace tavrine {

std::string encodeWorkspaceExportPreamble(const Json& manifest) {
  return std::string(TAVRINE_WORKSPACE_EXPORT_MAGIC) + toJsonText(manifest) + "\n";
}

std::string encodeWorkspaceExportPreamble(const OrderedJson& manifest) {
  return std::string(TAVRINE_WORKSPACE_EXPORT_MAGIC) + toJsonText(manifest) + "\n";
}

}  // namespace tavrine
