/*
 * Builds what a session runs with from its configuration JSON and the runner's environment. For
 * "byok" the model provider is an OpenAI-compatible client over the BYOK secrets; otherwise it is
 * Workers AI through the "AI" binding. The environment adapter is the workspace one or the GitHub
 * one, wrapped for plan mode when needed. The model id, billing kind and label are derived from
 * the same model fallback rule that buildSessionProvider applies on its own.
 */
#include "runner/session/session-setup.h"

#include "agent-core/loop.h"
#include "agent-core/openai-provider.h"
#include "agent-core/workers-ai-provider.h"
#include "base/errors.h"
#include "base/text.h"
#include "runner/ai-binding.h"
#include "runner/environments/github-environment.h"
#include "runner/environments/workspace-environment.h"
#include "runner/settings.h"
#include "runner/usage.h"

namespace tavrine::runner {

namespace {

std::string text(const Json& config, const char* key) { return jsonString(config, key).value_or(""); }

// Trimmed, and "" when unset, so a variable holding only whitespace counts as empty in the checks
// below.
std::string var(const Env& env, const char* name) { return std::string(trimText(env.var(name).value_or(""))); }

// Both providers get the same caps, copied field by field from the runner's configured response
// limits.
ProviderResponseLimits providerLimits(const ModelResponseLimits& l) {
  return {l.responseBytes, l.streamBytes, l.contentBytes, l.toolCalls, l.argumentBytes};
}

bool isByok(const Json& config) { return text(config, "provider") == "byok"; }

// A Workers AI provider together with the binding view it reads through.
struct WorkersAiHolder {
  std::unique_ptr<PlatformAiBinding> binding;
  std::unique_ptr<WorkersAIProvider> provider;
};

}  // namespace

std::shared_ptr<ModelProvider> buildSessionProvider(Env& env, const Json& config) {
  const ModelResponseLimits limits = modelResponseLimits(env);
  if (isByok(config)) {
    const std::string baseUrl = var(env, "BYOK_BASE_URL");
    const std::string apiKey = var(env, "BYOK_API_KEY");
    if (baseUrl.empty() || apiKey.empty())
      throw Error("BYOK provider selected but BYOK_BASE_URL/BYOK_API_KEY secrets are not set");
    std::string model = text(config, "model");
    // The configured model wins over BYOK_MODEL. If both are empty, this throws instead of calling
    // the endpoint with no model.
    if (model.empty()) model = var(env, "BYOK_MODEL");
    if (model.empty()) throw Error("BYOK provider selected but no model configured (BYOK_MODEL)");
    return std::make_shared<OpenAICompatProvider>(
        env.http(), OpenAICompatConfig{baseUrl, apiKey, model, {}, providerLimits(limits)});
  }
  auto* ai = env.ai("AI");
  if (!ai) throw Error("AI binding is not configured");
  std::string model = text(config, "model");
  // Unlike the BYOK branch, an empty model here is not rejected. The provider receives whatever
  // TAVRINE_MODEL gives, possibly "".
  if (model.empty()) model = var(env, "TAVRINE_MODEL");
  WorkersAIOptions options;
  // Empty strings are treated as unset, so the options keep their defaults rather than sending a
  // blank effort or gateway id.
  if (auto reasoning = jsonString(config, "reasoning"); reasoning && !reasoning->empty())
    options.reasoningEffort = reasoning;
  if (auto gateway = jsonString(config, "gatewayId"); gateway && !gateway->empty()) options.gatewayId = gateway;
  if (config.contains("gatewayProviderAliases") && config["gatewayProviderAliases"].is_object())
    options.gatewayProviderAliases = config["gatewayProviderAliases"];
  options.gatewayMetadata = OrderedJson::object();
  options.gatewayMetadata["runtime"] = "cloud";
  // Any mode other than "workspace" is logged as "github", which matches the branch
  // buildSessionEnvironment takes.
  options.gatewayMetadata["mode"] = text(config, "mode") == "workspace" ? "workspace" : "github";
  options.gatewayMetadata["session"] = text(config, "id");
  options.limits = providerLimits(limits);
  // The binding is created first because the provider holds a reference to it. Keeping both in one
  // shared holder ties their lifetimes together.
  auto holder = std::make_shared<WorkersAiHolder>();
  holder->binding = std::make_unique<PlatformAiBinding>(*ai, limits.responseBytes);
  holder->provider = std::make_unique<WorkersAIProvider>(*holder->binding, model, std::move(options));
  // This is the aliasing constructor. The result points at the provider but owns the whole holder,
  // so the binding lives exactly as long as any copy of the returned pointer.
  return std::shared_ptr<ModelProvider>(holder, holder->provider.get());
}

EnvAdapter buildSessionEnvironment(Env& env, const Json& config) {
  EnvAdapter adapter;
  if (text(config, "mode") == "workspace") {
    adapter = workspaceAdapter(env, {text(config, "id"), text(config, "workspaceLeaseId"), text(config, "workspaceId"),
                                     text(config, "workspaceName"), egressAllowlist(env)});
  } else {
    GitHubEnvironmentSettings settings;
    settings.sessionId = text(config, "id");
    settings.repo = text(config, "repo");
    // The token is passed untrimmed, and "" when unset.
    settings.githubToken = env.var("GITHUB_TOKEN").value_or("");
    settings.egressAllowlist = egressAllowlist(env);
    settings.deploy = deployConfigFromEnv(env);
    adapter = liteAdapter(env, std::move(settings));
  }
  // The plan wrapper is applied over whichever adapter was chosen above.
  if (text(config, "interaction") == "plan") adapter = planAdapter(adapter);
  return adapter;
}

std::string sessionModelId(const Env& env, const Json& config) {
  std::string model = text(config, "model");
  if (!model.empty()) return model;
  // Each provider kind falls back to its own variable. With no model at all, the label becomes
  // "workers-ai:" with nothing after the colon.
  return isByok(config) ? env.var("BYOK_MODEL").value_or("") : env.var("TAVRINE_MODEL").value_or("");
}

std::string sessionBilling(const Env& env, const Json& config) {
  // The billing kind is looked up from the resolved model id, so it follows the same fallback as
  // sessionModelId.
  return isByok(config) ? "ai-gateway" : modelBillingKind(sessionModelId(env, config));
}

std::string sessionModelLabel(const Env& env, const Json& config) {
  if (isByok(config)) {
    std::string model = sessionModelId(env, config);
    return "byok:" + (model.empty() ? std::string("?") : model);
  }
  return "workers-ai:" + sessionModelId(env, config);
}

}  // namespace tavrine::runner
