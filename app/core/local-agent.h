// The local run: the agent loop over a folder on this machine. Its file tools
// are the shell's guarded file commands (confined to the approved root and
// snapshotted per run), its model calls and research tools go to the user's
// runner. `runLocalSession` drives `step` one unit at a time and reports
// every change as an event, pausing for approvals.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/loop.h"
#include "app/core/remote-provider.h"
#include "app/core/runner-compatibility.h"
#include "base/json.h"

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

inline constexpr std::int64_t LOCAL_MAX_TURNS = 40;

// The error a stop raises inside the run's own code (tools, decisions). It is
// not an abort error, so the loop records it as the tool's result.
class RunStoppedError : public Error {
 public:
  RunStoppedError() : Error("stopped") {}
};

// The guarded file commands, called in process (never through the page).
class LocalFiles {
 public:
  virtual ~LocalFiles() = default;
  // Runs one command; throws Error with the command's error text.
  virtual OrderedJson call(const std::string& command, const Json& args) = 0;
};

// Calls the commands registered in `registry`.
class RegistryLocalFiles : public LocalFiles {
 public:
  explicit RegistryLocalFiles(const shell::CommandRegistry& registry) : registry_(registry) {}
  OrderedJson call(const std::string& command, const Json& args) override;

 private:
  const shell::CommandRegistry& registry_;
};

// What a run uses from outside; each null member takes the process default.
struct LocalAgentDeps {
  HttpClient* http = nullptr;                                      // desktopHttpClient()
  LocalFiles* files = nullptr;                                     // the process command registry
  SleepFn sleep;                                                   // sleepFor, between model retries
  std::function<Task<Json>(const RunnerDeployment&)> checkRunner;  // authenticateAndCheckRunner
};

struct LocalSession {
  std::string rootId;
  std::string folderName;
  bool fromScratch = false;
  std::string prompt;
  std::vector<ChatMessage> messages;
  std::optional<Json> agentState;  // as persisted
  std::optional<std::string> runId;
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> gatewayId;
  Json gatewayProviderAliases;  // record or null
  std::optional<std::string> approvalPolicy;
  std::optional<std::string> id;  // the chat, as gateway metadata
};

// Lenient: fields of the wrong type count as absent.
LocalSession localSessionFromJson(const Json& value);
RunnerDeployment runnerDeploymentFromJson(const Json& value);

// Gives the decision for a paused call: "approved" or "denied".
using DecideFn = std::function<void(const std::string& decision)>;
// `decide` is set for "approval" events only.
// The payload is the handler's to keep.
using LocalEventHandler = std::function<void(const std::string& kind, Json payload, const DecideFn& decide)>;

struct LocalSessionResult {
  bool stopped = false;
  StepOutcome outcome;  // when not stopped
  std::vector<ChatMessage> messages;
};
// {type: "stopped", messages} or the outcome's record with `messages`.
Json toJson(const LocalSessionResult& result);

// Runs the session to an end. Throws on a failed runner check and on model
// or tool errors the loop does not absorb (after a "local_state" "error").
// Referenced arguments must outlive the task.
Task<LocalSessionResult> runLocalSession(const LocalSession& session, RunnerDeployment deployment,
                                         LocalEventHandler onEvent, AbortSignalPtr signal, LocalAgentDeps deps = {});

// "supervised" or "auto" as the session says, else "auto" for a new project
// and "supervised" for an existing folder.
std::string localApprovalPolicy(const LocalSession& session);

// Puts every path the run changed back as it was (fs_restore_local_run).
OrderedJson restoreLocalRun(const std::string& rootId, const std::string& runId, LocalFiles* files = nullptr);

// The tool set and prompt of a local run.
struct LocalToolsConfig {
  std::string rootId;
  std::string runId;
  std::string runnerUrl;
  std::string runnerPassword;
  LocalFiles* files = nullptr;
  HttpClient* http = nullptr;
};
std::vector<ToolDefinition> localTools(const LocalToolsConfig& config);
std::string localSystemPrompt(const std::string& folderName, bool fromScratch);

}  // namespace tavrine::app
