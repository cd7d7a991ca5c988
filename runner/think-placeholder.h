// A stand-in for the think-runtime session class until that runtime is
// built: it holds no session, so the session routes take their "not found"
// paths for every id it is asked about.
#pragma once

#include "runner/platform/platform.h"

namespace tavrine::runner {

class ThinkPlaceholderDO final : public DurableObject {
 public:
  using DurableObject::DurableObject;
  // getTavrineState -> {config: null}; workspaceIdForCleanup -> null;
  // destroyTavrineSessionIfTerminal -> {ok: true, found: false}.
  Task<Json> call(const std::string& method, const Json& args) override;
};

}  // namespace tavrine::runner
