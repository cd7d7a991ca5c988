// Local runs as long operations: each run gets an id and a thread of its own,
// its events are handed on in order with a sequence number, and it can be
// stopped or given approval decisions by id. The page reaches this through
// the `local-agent.*` commands; the terminal front-end calls it directly.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/local-agent.h"
#include "app/core/run-table.h"

namespace tavrine::shell {
class CommandRegistry;
}

namespace tavrine::app {

// The refusal of a run in a folder where another run is active.
inline constexpr std::string_view WORKSPACE_BUSY_MESSAGE = "Another chat is already running in this workspace.";

class LocalRunManager {
 public:
  // Receives {id, seq, kind, payload}; seq counts from 0 per run. The last
  // event of a run has kind "end" with {result} or {error, name, action?}.
  // Called on the run's thread, one event at a time.
  using EventSink = RunEventSink;

  explicit LocalRunManager(LocalAgentDeps deps = {}) : deps_(std::move(deps)) {}
  // Stops every run and waits for their threads.
  ~LocalRunManager();
  LocalRunManager(const LocalRunManager&) = delete;
  LocalRunManager& operator=(const LocalRunManager&) = delete;

  // Starts the run on its own thread and answers its id at once. Throws
  // WORKSPACE_BUSY_MESSAGE when another run holds the chat or the folder.
  std::string start(LocalSession session, RunnerDeployment deployment, EventSink sink);
  // Fires the run's stop signal; a run that already ended is left alone.
  void cancel(const std::string& id);
  // Answers the run's pending approval of `callId`.
  void decide(const std::string& id, const std::string& callId, const std::string& decision);
  // Waits for the run's end and answers the payload of its "end" event.
  Json wait(const std::string& id);

  const LocalAgentDeps& deps() const { return deps_; }

 private:
  struct Entry;
  std::shared_ptr<Entry> find(const std::string& id);
  void execute(const std::shared_ptr<Entry>& entry, const LocalSession& session, RunnerDeployment deployment);

  LocalAgentDeps deps_;
  RunTable<Entry> runs_{"local"};
};

// The manager behind the commands.
LocalRunManager& localRunManager();

// The payload of an "end" event for an error: {error, name, action?}.
Json runEndError(const std::exception_ptr& error);

// local-agent.start, .cancel, .decide, .restoreLocalRun and
// .localApprovalPolicy; events go to the page as "local-agent.event".
void registerLocalAgentCommands(shell::CommandRegistry& registry);
// The same over a given manager (its file commands serve restoreLocalRun).
void registerLocalAgentCommands(shell::CommandRegistry& registry, LocalRunManager& manager);

}  // namespace tavrine::app
