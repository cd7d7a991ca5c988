// Cloud runs as long operations: each run gets an id and a thread of its own,
// its events are handed on in order with a sequence number, and a stop by id
// cancels the remote session. The chat's cloud record is written to the
// chat store on every change, before the request it prepares goes out, so a
// crash at any point leaves what the next run needs to repeat it safely.
// The page reaches this through the `cloud-workspace.*` commands; the
// terminal front-end calls it directly.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/core/cloud-session.h"
#include "app/core/run-table.h"

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class LocalStorage;

class CloudRunManager {
 public:
  // Receives {id, seq, kind, payload}; seq counts from 0 per run. Besides
  // the run's own kinds, "cloud_state" {cloud} follows every change of the
  // record, and the last event is "end" with {result} or {error, name,
  // kind?, status?, action?}. Called on the run's thread.
  using EventSink = RunEventSink;

  // Null storage: the process's local storage.
  explicit CloudRunManager(CloudDeps deps = {}, LocalStorage* storage = nullptr)
      : deps_(std::move(deps)), storage_(storage) {}
  // Detaches every run (their sessions go on) and waits for their threads.
  ~CloudRunManager();
  CloudRunManager(const CloudRunManager&) = delete;
  CloudRunManager& operator=(const CloudRunManager&) = delete;

  // Starts the run on its own thread and answers its id at once. The
  // folder is claimed like a local run's (one run per chat and per folder);
  // throws WORKSPACE_BUSY_MESSAGE when it is taken. With a chat id the
  // record is stored in that chat.
  // `recording` adds to that what is stored in the chat: the remote
  // transcript as it comes, and at the end the whole transcript (touching
  // the chat) and the run's status in the record; a new turn first stores
  // the session's transcript and continues the chat's workspace with a new
  // remote session (continuedCloudRecord), unless the chat's last session
  // still awaits a confirmed cancellation: the turn then keeps the record
  // and only confirms it.
  std::string start(CloudSession session, RunnerDeployment deployment, EventSink sink,
                    RunRecording recording = RunRecording::None);
  // Follows the chat's unfinished run again (recorded); nullopt when it has
  // none or its folder is busy.
  std::optional<std::string> resume(const std::string& chatId, RunnerDeployment deployment, EventSink sink);
  // Whether the stored chat has a run resume() would pick up.
  bool resumable(const std::string& chatId);
  // Switches the chat's paused or failed session back on with its
  // transcript so far (recorded); only new messages are shown.
  // `model`, when given, is stored in the chat first and the turn runs with
  // it.
  std::string retry(const std::string& chatId, RunnerDeployment deployment, EventSink sink,
                    const std::string& model = "");
  // The runs going on: {id, chatId, rootId, pendingApproval, streamed}.
  Json list();
  // Fires the run's stop: the remote session is cancelled, then the run
  // ends "stopped".
  void cancel(const std::string& id);
  // Stops following the run and leaves its remote session going; the run
  // ends with {result: {type: "detached"}}.
  void detach(const std::string& id);
  // Answers the run's surfaced approval through the runner.
  void decide(const std::string& id, const std::string& callId, const std::string& decision);
  // Waits for the run's end and answers the payload of its "end" event.
  Json wait(const std::string& id);

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const std::string& id);
  void execute(const std::shared_ptr<Entry>& entry, const CloudSession& session, RunnerDeployment deployment,
               RunRecording recording);
  LocalStorage& storage() const;

  CloudDeps deps_;
  LocalStorage* storage_;
  RunTable<Entry> runs_{"cloud"};
};

CloudRunManager& cloudRunManager();

// The payload of an "end" event for an error: {error, name, kind?, status?,
// action?}.
Json cloudRunEndError(const std::exception_ptr& error);

// The session that follows a stored chat's cloud run: its prompt,
// transcript, folder, settings and cloud record.
CloudSession cloudChatSession(const Json& chat);

// cloud-workspace.start, .resume, .retry, .runs, .cancel, .detach, .decide,
// .resolveApproval, .runnerJson and .deleteRun;
// events go to the page as "cloud-workspace.event".
void registerCloudCommands(shell::CommandRegistry& registry);
void registerCloudCommands(shell::CommandRegistry& registry, CloudRunManager& manager);

}  // namespace tavrine::app
