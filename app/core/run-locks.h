// The workspace run lock: at most one active run per chat and per working
// folder. A folder is known by its shell handle and by its path, and two runs
// conflict when either matches, so one folder reached through two handles is
// still one workspace. The functions are pure over a map of chat id to
// ActiveRun; the process keeps one such map behind a mutex (activeRuns()).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/abort.h"
#include "base/json-fwd.h"

namespace tavrine::app {

struct WorkspaceIdentity {
  std::optional<std::string> rootId;
  std::optional<std::string> root;  // normalised
};

// A run in progress (in memory only).
struct ActiveRun {
  std::shared_ptr<AbortController> abortController;
  bool stopping = false;
  std::optional<std::string> rootId;
  std::optional<std::string> root;
  std::shared_ptr<Json> pendingApproval;  // null when none
};

using ActiveRuns = std::map<std::string, ActiveRun, std::less<>>;

// Trimmed, runs of slashes collapsed, trailing slashes dropped (but "/"
// stays "/"); a non-text value gives "".
std::string normalizeWorkspaceRoot(const Json& value);

// From {rootId | id, root | path}.
WorkspaceIdentity workspaceIdentity(const Json& value);
WorkspaceIdentity workspaceIdentity(const ActiveRun& run);

bool workspaceRunsConflict(const WorkspaceIdentity& a, const WorkspaceIdentity& b);

bool hasWorkspaceRun(const ActiveRuns& runs, const WorkspaceIdentity& candidate,
                     std::optional<std::string_view> exceptChatId = std::nullopt);

// Stores `run` (with its identity normalised) under `chatId` unless the chat
// already has a run or another chat's run holds the same workspace.
bool claimWorkspaceRun(ActiveRuns& runs, const std::string& chatId, ActiveRun run);

// The process's active runs.
class ActiveRunTable {
 public:
  bool has(const WorkspaceIdentity& candidate, std::optional<std::string_view> exceptChatId = std::nullopt) const;
  bool claim(const std::string& chatId, ActiveRun run);
  // Forgets the chat's run; false when it had none.
  bool release(std::string_view chatId);
  // Runs `fn` on the map under the lock (for reading or changing an entry).
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(runs_);
  }

 private:
  mutable std::mutex mutex_;
  ActiveRuns runs_;
};

ActiveRunTable& activeRuns();

}  // namespace tavrine::app
