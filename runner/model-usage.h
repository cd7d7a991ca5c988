// Model providers wrapped with the owner's usage controls: response-size
// bounds (boundedModelProvider) and, in addition, one metered "model" request
// per call (controlledModelProvider).
#pragma once

#include <memory>

#include "agent-core/types.h"
#include "runner/platform/platform.h"
#include "runner/usage.h"

namespace tavrine::runner {

// Fails a call whose streamed or final content exceeds `contentBytes`, whose
// JSON form exceeds `responseBytes`, or whose tool calls exceed their count
// or argument size.
std::shared_ptr<ModelProvider> boundedModelProvider(const ModelResponseLimits& limits,
                                                    std::shared_ptr<ModelProvider> provider);
std::shared_ptr<ModelProvider> boundedModelProvider(Env& env, std::shared_ptr<ModelProvider> provider);
// The bounded provider, each call admitted as one "model" request.
std::shared_ptr<ModelProvider> controlledModelProvider(Env& env, std::shared_ptr<ModelProvider> provider);

}  // namespace tavrine::runner
