// The header of the runner's workspace export stream.
#pragma once

#include <cstdint>
#include <string>

#include "base/json-fwd.h"

namespace tavrine {

inline constexpr const char* TAVRINE_WORKSPACE_EXPORT_MAGIC = "TAVRINE-WORKSPACE-EXPORT/1\n";
inline constexpr std::int64_t MAX_WORKSPACE_EXPORT_MANIFEST_BYTES = 4194304;

// The magic line, the manifest's JSON text and one line feed, as UTF-8 bytes.
std::string encodeWorkspaceExportPreamble(const Json& manifest);
std::string encodeWorkspaceExportPreamble(const OrderedJson& manifest);

}  // namespace tavrine
