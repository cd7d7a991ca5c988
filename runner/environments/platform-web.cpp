#include "runner/environments/platform-web.h"

#include <memory>
#include <optional>

#include "runner/platform/platform.h"
#include "runner/settings.h"
#include "runner/tools/platform-bindings.h"
#include "runner/tools/web-tools.h"

namespace tavrine::runner {

namespace {

struct Bindings {
  std::optional<PlatformBrowser> browser;
  std::optional<PlatformAiSearch> search;
};

// Runs a web tool's task while its bindings are held.
Task<Json> holding([[maybe_unused]] std::shared_ptr<Bindings> bindings, Task<Json> task) {
  co_return co_await std::move(task);
}

}  // namespace

std::vector<ToolDefinition> platformWebTools(Env& env, std::vector<std::string> allowlist) {
  auto bindings = std::make_shared<Bindings>();
  if (auto* b = env.browser("BROWSER")) bindings->browser.emplace(*b);
  if (auto* s = env.aiSearch("AI_SEARCH")) bindings->search.emplace(*s);
  WebToolsConfig config(std::move(allowlist));
  config.http = &env.http();
  config.browser = bindings->browser ? &*bindings->browser : nullptr;
  config.aiSearch = bindings->search ? &*bindings->search : nullptr;
  config.aiSearchInstanceIds = aiSearchInstanceIds(env);
  config.runCostly = browserUsage(env);
  auto tools = webTools(config);
  for (auto& tool : tools)
    tool.execute = [run = std::move(tool.execute), bindings](const Json& args, const ToolContext& context) {
      return holding(bindings, run(args, context));
    };
  return tools;
}

}  // namespace tavrine::runner
