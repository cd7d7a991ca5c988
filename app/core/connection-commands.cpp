#include "app/core/connection-commands.h"

#include "app/core/runner-compatibility.h"
#include "base/json.h"
#include "base/sync-wait.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

RunnerDeployment deploymentArg(const Json& args) {
  const Json& value = shell::argValue(args, "deployment");
  RunnerDeployment deployment;
  if (!value.is_object()) return deployment;
  deployment.url = jsonString(value, "url").value_or("");
  deployment.password = jsonString(value, "password").value_or("");
  if (auto it = value.find("compatibility"); it != value.end() && !it->is_null()) deployment.compatibility = *it;
  return deployment;
}

RunnerCheckOptions optionsArg(const Json& args) {
  RunnerCheckOptions options;
  options.requireCurrent = jsonBool(args, "requireCurrent").value_or(false);
  options.forceRefresh = jsonBool(args, "forceRefresh").value_or(false);
  return options;
}

// A refused check answers as a record, so the page gets the remedy too.
template <typename F>
OrderedJson answerCheck(F&& check) {
  try {
    return check();
  } catch (const RunnerCompatibilityError& error) {
    return OrderedJson{{"ok", false}, {"error", error.what()}, {"action", error.action}};
  }
}

}  // namespace

void registerConnectionCommands(shell::CommandRegistry& registry) {
  registry.addBlocking("runner-compatibility.authenticateAndCheckRunner", [](const Json& args) {
    return answerCheck([&] {
      Json config = syncWait(authenticateAndCheckRunner(deploymentArg(args), optionsArg(args)));
      return OrderedJson{{"ok", true}, {"compatibility", config}};
    });
  });
  registry.addBlocking("runner-compatibility.checkRunnerReadiness", [](const Json& args) {
    return answerCheck([&] {
      RunnerReadiness result = syncWait(checkRunnerReadiness(deploymentArg(args), optionsArg(args)));
      return OrderedJson{{"ok", true}, {"compatibility", result.compatibility}, {"readiness", result.readiness}};
    });
  });
  registry.addSync("runner-compatibility.runnerSupportsProviderStreaming", [](const Json& args) {
    return OrderedJson(runnerSupportsProviderStreaming(shell::argValue(args, "config")));
  });
}

}  // namespace tavrine::app
