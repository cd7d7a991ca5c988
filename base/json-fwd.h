// The JSON type names for interfaces, without the full nlohmann-json header
// (which costs every file that includes it seconds to compile). Source files
// that build or read JSON include base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tavrine {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace tavrine
