// What a session runs with, built from its configuration and the runner's
// environment: the model provider, the environment adapter, and the model
// and billing names that snapshots and registry reports show.
#pragma once

#include <memory>
#include <string>

#include "agent-core/types.h"
#include "runner/platform/platform.h"

namespace tavrine::runner {

// The configured provider: the OpenAI-compatible endpoint of the BYOK
// secrets for "byok", else Workers AI through the AI binding with the
// gateway log metadata {runtime: "cloud", mode, session}. Not yet under the
// usage controls. Throws when its settings are missing.
std::shared_ptr<ModelProvider> buildSessionProvider(Env& env, const Json& config);

// The workspace environment in workspace mode, else the GitHub one; wrapped
// for plan mode when the session plans. Throws when the lease id or the
// GitHub token is missing.
EnvAdapter buildSessionEnvironment(Env& env, const Json& config);

// The session's model id: the configured model, else BYOK_MODEL ("" when
// unset) for "byok", else TAVRINE_MODEL.
std::string sessionModelId(const Env& env, const Json& config);
// "ai-gateway" for "byok", else the billing kind of the model id.
std::string sessionBilling(const Env& env, const Json& config);
// "byok:<model or BYOK_MODEL or ?>" or "workers-ai:<model or TAVRINE_MODEL>".
std::string sessionModelLabel(const Env& env, const Json& config);

}  // namespace tavrine::runner
