#include "runner/environments/platform-web.h"

#include <memory>
#include <optional>

#include "runner/platform/platform.h"
#include "runner/settings.h"
#include "runner/tools/web-tools.h"

namespace tavrine::runner {

namespace {

class BindingBrowser final : public BrowserRendering {
 public:
  explicit BindingBrowser(BrowserBinding& binding) : binding_(binding) {}
  Task<HttpResponse> quickAction(std::string action, Json options, AbortSignalPtr signal) override {
    return binding_.quickAction(action, options, std::move(signal));
  }

 private:
  BrowserBinding& binding_;
};

class BindingSearch final : public AiSearch {
 public:
  explicit BindingSearch(AiSearchBinding& binding) : binding_(binding) {}
  Task<std::string> search(Json request, AbortSignalPtr signal) override {
    return binding_.search(request, std::move(signal));
  }

 private:
  AiSearchBinding& binding_;
};

struct Bindings {
  std::optional<BindingBrowser> browser;
  std::optional<BindingSearch> search;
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
