// A cloud turn: the local folder uploaded to a runner workspace, a runner
// session started (or re-attached) over it and followed until it ends, its
// approvals relayed, a stop turned into a remote cancellation, and at the
// end the workspace's changes brought back into the folder through the
// guarded apply, which keeps conflicting local edits and writes the cloud
// version beside them.
//
// The chat's cloud record is the run's memory across crashes: every
// operation id is saved (through onCloudState) before its request first
// goes out, so a repeated request is answered by the runner from its
// operation record instead of being done twice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/cloud-request.h"
#include "app/core/local-agent.h"
#include "base/websocket-client.h"

namespace tavrine::app {

struct CloudSession {
  std::string rootId;
  std::string folderName;
  std::string prompt;
  Json messages = Json::array();  // the chat's transcript with the new user message
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::optional<std::string> gatewayId;
  Json gatewayProviderAliases;             // record or null
  std::optional<std::string> interaction;  // "plan" or absent
  std::optional<std::string> approvalPolicy;
  Json cloud = Json::object();  // the chat's cloud record to continue from
  // A manual retry: {provider, model?} switches a paused session back on.
  std::optional<Json> resume;
  std::optional<std::string> id;  // the chat
};

// Lenient: fields of the wrong type count as absent.
CloudSession cloudSessionFromJson(const Json& value);

// What a cloud run uses from outside; null members take the process's own.
struct CloudDeps {
  HttpClient* http = nullptr;                                      // desktopHttpClient()
  LocalFiles* files = nullptr;                                     // the process command registry
  SleepFn sleep;                                                   // waits (retries and polls); app::sleep
  std::function<Task<Json>(const RunnerDeployment&)> checkRunner;  // authenticateAndCheckRunner
  std::int64_t attemptTimeoutMs = CLOUD_REQUEST_TIMEOUT_MS;
  std::int64_t pollIntervalMs = CLOUD_POLL_INTERVAL_MS;
  // Makes (not yet opened) the delta socket of a followed session at `url`
  // (ws or wss); null answers mean no socket. Default: a WebSocketClient
  // for addresses the desktop's HTTP client allows.
  std::function<std::unique_ptr<WebSocketClient>(const std::string& url, WebSocketOptions options)> makeSocket;
};

// Reported as (kind, payload): status, transfer, messages, assistant,
// assistant_delta, tool_call, tool_result, approval, approval_cancelled,
// credits, error, stopped, done (see app/README.md). Calls never overlap,
// though assistant_delta comes from the delta socket's thread.
using CloudEventHandler = std::function<void(const std::string& kind, const Json& payload)>;
// Called with the whole cloud record after every change, before the request
// the change prepares goes out.
using CloudStateHandler = std::function<void(const Json& cloud)>;

// The reason to abort a run's signal with to stop following the session
// without cancelling it: the run throws this and reports nothing more, and
// the session goes on in the runner, to be followed again by running the
// chat's record once more.
class CloudDetachedError : public Error {
 public:
  CloudDetachedError() : Error("detached") {}
};

// Runs one cloud turn end to end; answers the remote session's last state
// with `messages` the whole transcript (or, when only a pending cancellation
// was confirmed, that outcome). A stop reports "stopped" and throws
// StoppedError(reported = true).
Task<Json> runCloudWorkspaceSession(const CloudSession& session, RunnerDeployment deployment, CloudEventHandler onEvent,
                                    CloudStateHandler onCloudState, AbortSignalPtr signal, CloudDeps deps = {});

// Checks the runner, then answers the pending call `toolCallId` of the
// session with "approved" or "denied".
Task<void> resolveCloudApproval(const RunnerDeployment& deployment, const std::string& sessionId,
                                const std::string& toolCallId, const std::string& decision, CloudDeps deps = {});

// Removes a chat's remote sessions and workspace as far as it can; never
// throws. {ok, errors}.
Task<Json> deleteCloudWorkspaceRun(const Json& cloud, const RunnerDeployment& deployment, CloudDeps deps = {});

// True for a path under the runner's /api/ that stays there: printable
// ASCII without spaces, backslashes or a fragment, and no empty, "." or ".."
// segment.
bool isRunnerApiPath(std::string_view path);

// The page's authenticated JSON call to the runner: checks the runner, then
// sends `method` (GET, POST, PUT, PATCH or DELETE) to `path` (refused unless
// isRunnerApiPath) with `body` as JSON. Answers the parsed answer (an object;
// unreadable counts as empty); a refusal throws its `error`, else "Cloud
// request failed (<status>)".
Task<Json> cloudRunnerJson(const RunnerDeployment& deployment, const std::string& method, const std::string& path,
                           const std::optional<Json>& body, CloudDeps deps = {});

// The "done" summary of an applied sync.
std::string cloudSyncSummary(std::size_t applied, std::size_t conflicts);

}  // namespace tavrine::app
