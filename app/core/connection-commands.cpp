/*
 * Registers the page commands that find the runner, check its compatibility and send answer
 * feedback to it. currentRunnerDeployment takes the runner from the environment or the saved
 * credential, then attaches the config of its last successful check from a process-wide record
 * that holdReadout fills. The commands run the async calls to completion with syncWait. Checks
 * answer a RunnerCompatibilityError as an {ok: false, error, action} record instead of throwing
 * it. Feedback is validated, given a gateway id and chat metadata, and POSTed to the runner.
 */
#include "app/core/connection-commands.h"

#include <cstdlib>
#include <mutex>

#include "app/core/deploy.h"
#include "app/core/deployment-state.h"
#include "app/core/desktop-http.h"
#include "app/core/local-storage.h"
#include "app/core/runner-compatibility.h"
#include "base/http.h"
#include "base/json.h"
#include "base/sync-wait.h"
#include "base/task.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

// The readout of the last successful check, for the runner at `url`.
struct HeldReadout {
  // Guards url and config together, so a reader never pairs one runner's url with another runner's
  // config.
  std::mutex mutex;
  std::string url;
  // Stays nullopt until a check succeeds.
  std::optional<Json> config;
};
// A function-local static, built on first use and shared by every command in the process.
HeldReadout& heldReadout() {
  static HeldReadout held;
  return held;
}

// Replaces the previous readout, so only one runner's readout is held at a time.
void holdReadout(const std::string& url, const Json& config) {
  HeldReadout& held = heldReadout();
  std::lock_guard<std::mutex> lock(held.mutex);
  held.url = url;
  held.config = config;
}

// A missing or non-object `deployment` gives empty url and password. A null `compatibility` is
// treated like an absent one and leaves it unset.
RunnerDeployment deploymentArg(const Json& args) {
  const Json& value = shell::argValue(args, "deployment");
  RunnerDeployment deployment;
  if (!value.is_object()) return deployment;
  deployment.url = jsonString(value, "url").value_or("");
  deployment.password = jsonString(value, "password").value_or("");
  if (auto it = value.find("compatibility"); it != value.end() && !it->is_null()) deployment.compatibility = *it;
  return deployment;
}

// Either flag defaults to false when absent.
RunnerCheckOptions optionsArg(const Json& args) {
  RunnerCheckOptions options;
  options.requireCurrent = jsonBool(args, "requireCurrent").value_or(false);
  options.forceRefresh = jsonBool(args, "forceRefresh").value_or(false);
  return options;
}

// A refused check answers as a record, so the page gets the remedy too.
template <typename F>
OrderedJson answerCheck(F&& check) {
  // Only compatibility refusals become answers; any other exception still reaches the registry.
  try {
    return check();
  } catch (const RunnerCompatibilityError& error) {
    return OrderedJson{{"ok", false}, {"error", error.what()}, {"action", error.action}};
  }
}

// POSTs an answer's thumb to the runner, which passes it to AI Gateway.
Task<void> logFeedback(RunnerDeployment deployment, Json body) {
  // Without a readout, the runner is checked first and the result held for later calls; a failed
  // check throws out of the feedback call.
  if (!deployment.compatibility) holdReadout(deployment.url, co_await authenticateAndCheckRunner(deployment));
  // Trailing slashes are stripped so the path joins with a single slash: a url ending in "//"
  // loses both.
  std::string base = deployment.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpRequest request;
  request.method = "POST";
  request.url = base + "/api/ai-gateway/log-feedback";
  request.headers.set("content-type", "application/json");
  // An empty password sends no authorization header.
  if (!deployment.password.empty()) request.headers.set("authorization", "Bearer " + deployment.password);
  request.body = toJsonText(body);
  HttpResponse response = co_await desktopHttpClient().fetch(std::move(request));
  if (response.ok()) co_return;
  // The error body is read up to 64 KiB; with no parseable, non-empty `error` the message falls
  // back to the status, e.g. "Feedback failed (503)".
  std::optional<Json> answer = parseJson(co_await response.text(64 * 1024));
  std::optional<std::string> error = answer ? jsonString(*answer, "error") : std::nullopt;
  throw Error(error && !error->empty() ? *error : "Feedback failed (" + std::to_string(response.status) + ")");
}

}  // namespace

RunnerDeployment currentRunnerDeployment() {
  RunnerDeployment deployment;
  const char* url = std::getenv("TAVRINE_RUNNER_URL");
  // An empty TAVRINE_RUNNER_URL counts as unset.
  if (url && *url) {
    const char* password = std::getenv("TAVRINE_RUNNER_PASSWORD");
    deployment = {url, password ? password : "", std::nullopt};
    desktopHttpClient().allowRunnerOrigin(deployment.url);
  } else {
    deployment =
        deploymentFromCredential(restoreDeployment(SCRIPT_NAME, systemRunnerCredentialKeychain(), localStorage()));
  }
  HeldReadout& held = heldReadout();
  std::lock_guard<std::mutex> lock(held.mutex);
  // The held config is reused only for the same url, so a different runner never inherits
  // another's readout.
  if (held.url == deployment.url && held.config) deployment.compatibility = held.config;
  return deployment;
}

RunnerDeployment runDeploymentArg(const Json& args) {
  const Json& given = args.is_object() && args.contains("deployment") ? args["deployment"] : Json();
  // Needs an object with a non-empty url: {"deployment": {"url": ""}} falls back to the saved
  // runner.
  if (given.is_object() && !jsonString(given, "url").value_or("").empty()) return deploymentArg(args);
  return currentRunnerDeployment();
}

void registerConnectionCommands(shell::CommandRegistry& registry) {
  // The saved runner as the page may know it: its address, never its
  // password.
  registry.addBlocking("connection.current", [](const Json&) -> OrderedJson {
    try {
      RunnerDeployment deployment = currentRunnerDeployment();
      return {{"configured", true}, {"url", deployment.url}};
    } catch (const RunnerCredentialError& e) {
      // The credential error's code lets the page tell a damaged record from a missing one.
      return {{"configured", false}, {"error", e.what()}, {"code", e.code}};
    } catch (const std::exception& e) {
      return {{"configured", false}, {"error", e.what()}};
    }
  });
  registry.addBlocking("connection.logFeedback", [](const Json& args) -> OrderedJson {
    RunnerDeployment deployment;
    try {
      // Any failure to find the runner is reported as this one fixed message.
      deployment = currentRunnerDeployment();
    } catch (const std::exception&) {
      throw Error("Tavrine deployment is not configured for AI Gateway feedback.");
    }
    // A missing `feedback` reads as 0, which the next check rejects.
    const int feedback = args.value("feedback", 0);
    if (feedback != 1 && feedback != -1) throw Error("Feedback must be 1 or -1");
    std::string gatewayId = jsonString(args, "gatewayId").value_or("");
    if (gatewayId.empty()) gatewayId = "default";
    std::string chat = jsonString(args, "chatId").value_or("");
    Json body = {{"logId", shell::argString(args, "logId")},
                 {"gatewayId", gatewayId},
                 {"feedback", feedback},
                 {"metadata", {{"surface", "mac"}, {"chat", chat.empty() ? "unknown" : chat}}}};
    // Blocks until the POST finishes and rethrows its error.
    syncWait(logFeedback(std::move(deployment), std::move(body)));
    return nullptr;
  });
  // The check before a turn: the saved runner's compatibility and whether
  // it streams with the safeguards local runs need.
  registry.addBlocking("connection.check", [](const Json& args) -> OrderedJson {
    RunnerDeployment deployment;
    try {
      deployment = currentRunnerDeployment();
    } catch (const std::exception& e) {
      // A missing runner is answered, with the deploy-worker remedy, rather than thrown.
      return {{"ok", false}, {"error", e.what()}, {"action", "deploy-worker"}};
    }
    return answerCheck([&] {
      RunnerCheckOptions options;
      // Only forceRefresh is read here; requireCurrent stays false.
      options.forceRefresh = jsonBool(args, "forceRefresh").value_or(false);
      Json config = syncWait(authenticateAndCheckRunner(deployment, options));
      // Later currentRunnerDeployment calls carry this config, which lets logFeedback skip its own
      // check.
      holdReadout(deployment.url, config);
      return OrderedJson{{"ok", true}, {"streaming", runnerSupportsProviderStreaming(config)}};
    });
  });

  registry.addBlocking("runner-compatibility.authenticateAndCheckRunner", [](const Json& args) {
    return answerCheck([&] {
      // Unlike connection.check, this command does not hold the readout.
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
  // A pure function of args.config: no network and no held state.
  registry.addSync("runner-compatibility.runnerSupportsProviderStreaming", [](const Json& args) {
    return OrderedJson(runnerSupportsProviderStreaming(shell::argValue(args, "config")));
  });
}

}  // namespace tavrine::app
