// Local runs as long operations: each run gets an id and a thread of its own,
// its events are handed on in order with a sequence number, and it can be
// stopped or given approval decisions by id. The page reaches this through
// the `local-agent.*` commands; the terminal front-end calls it directly.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/local-agent.h"
#include "app/core/run-table.h"

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

class LocalStorage;

// The refusal of a run in a folder where another run is active.
inline constexpr std::string_view WORKSPACE_BUSY_MESSAGE = "Another chat is already running in this workspace.";

class LocalRunManager {
 public:
  // Receives {id, seq, kind, payload}; seq counts from 0 per run. The last
  // event of a run has kind "end" with {result} or {error, name, action?}.
  // Called on the run's thread, one event at a time.
  using EventSink = RunEventSink;

  // Null storage: the process's local storage (where runs are recorded).
  explicit LocalRunManager(LocalAgentDeps deps = {}, LocalStorage* storage = nullptr)
      : deps_(std::move(deps)), storage_(storage) {}
  // Stops every run and waits for their threads.
  ~LocalRunManager();
  LocalRunManager(const LocalRunManager&) = delete;
  LocalRunManager& operator=(const LocalRunManager&) = delete;

  // Starts the run on its own thread and answers its id at once. Throws
  // WORKSPACE_BUSY_MESSAGE when another run holds the chat or the folder.
  // `recording` says what is stored in the session's chat (recorded before
  // the sink hears of it; nothing without a chat id). A new turn without a
  // run id gets one.
  std::string start(LocalSession session, RunnerDeployment deployment, EventSink sink,
                    RunRecording recording = RunRecording::None);
  // Picks up the chat's interrupted run (recorded); nullopt when the chat
  // has none or its folder is busy.
  std::optional<std::string> resume(const std::string& chatId, RunnerDeployment deployment, EventSink sink);
  // Whether the stored chat has a run resume() would pick up.
  bool resumable(const std::string& chatId);
  // Runs the chat's last turn again from its persisted state (or its
  // transcript without an unfinished tool tail), recorded.
  // `model`, when given, is stored in the chat first and the turn runs with
  // it.
  std::string retry(const std::string& chatId, RunnerDeployment deployment, EventSink sink,
                    const std::string& model = "");
  // The runs going on: {id, chatId, rootId, pendingApproval, streamed}.
  Json list();
  // Fires the run's stop signal; a run that already ended is left alone.
  void cancel(const std::string& id);
  // Answers the run's pending approval of `callId`.
  void decide(const std::string& id, const std::string& callId, const std::string& decision);
  // Waits for the run's end and answers the payload of its "end" event.
  Json wait(const std::string& id);
  // recoverPersistedLocalRuns over this manager's storage and file
  // commands.
  std::vector<std::string> recoverPersistedLocalRuns();

  const LocalAgentDeps& deps() const { return deps_; }

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const std::string& id);
  void execute(const std::shared_ptr<Entry>& entry, const LocalSession& session, RunnerDeployment deployment,
               RunRecording recording);

  LocalStorage& storage();
  // start() with `prepare` run on the session once the folder is claimed.
  std::string launch(LocalSession session, RunnerDeployment deployment, EventSink sink, RunRecording recording,
                     const std::function<void(LocalSession&)>& prepare);

  LocalAgentDeps deps_;
  LocalStorage* storage_;
  RunTable<Entry> runs_{"local"};
};

// The manager behind the commands.
LocalRunManager& localRunManager();

// The payload of an "end" event for an error: {error, name, action?}.
Json runEndError(const std::exception_ptr& error);

// At start-up: asks the file commands (null: the process's) for the
// restore point of every stored chat's local run that names its folder
// handle (fs_local_snapshot_status) and stores what they answer as the
// chat's localSnapshot {rootId, runId, affected}, or removes it when the
// run left none. A chat whose query fails (its folder may need to be
// authorised again), or whose run changed meanwhile, is left as it is.
// Answers the ids of the chats whose record changed.
std::vector<std::string> recoverPersistedLocalRuns(LocalStorage& storage, LocalFiles* files = nullptr);

// The session that picks up a chat's run from its stored record: its
// prompt, its agent state's transcript (or the chat's), run id, folder,
// model and approval policy.
LocalSession localResumeSession(const Json& chat);
// "supervised" or "auto" for a stored chat's run on `target`: the chat's
// own choice when it made one (or predates the choice and is supervised),
// else supervised for a local run in an existing folder.
std::string approvalPolicyForChat(const Json& chat, const std::string& target);

// local-agent.start, .resume, .retry, .runs, .cancel, .decide,
// .restoreLocalRun, .recoverPersistedLocalRuns and .localApprovalPolicy;
// events go to the page as
// "local-agent.event".
void registerLocalAgentCommands(shell::CommandRegistry& registry);
// The same over a given manager (its file commands serve restoreLocalRun).
void registerLocalAgentCommands(shell::CommandRegistry& registry, LocalRunManager& manager);

}  // namespace tavrine::app
