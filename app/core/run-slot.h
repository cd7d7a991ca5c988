// What every run of the desktop (local or cloud) holds while it runs, and
// the table of runs a manager keeps.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/core/folder-lock.h"

namespace tavrine::app {

// A run's hold on its chat and folder: the chat's entry in this process's
// active runs and the folder's lock across processes, so that the window
// and a terminal never run agents in the same folder at once. Released by
// release() or the destructor, the folder first.
class RunSlot {
 public:
  // Throws WORKSPACE_BUSY_MESSAGE when the chat already runs in this process
  // or another holder has the folder.
  RunSlot(std::string chatKey, const std::string& rootId);
  ~RunSlot() { release(); }
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;

  void release();

 private:
  std::string chatKey_;
  std::optional<FolderLock> folderLock_;
  bool held_ = false;
};

// Joins the threads of the runs in `runs` (id -> shared entry with
// `stateMutex`, `ended` and `thread`) that have ended, freeing them at once.
// Call with the table's own lock held.
template <class Runs>
void joinEndedRuns(Runs& runs) {
  for (auto& [id, run] : runs) {
    bool ended = false;
    {
      std::lock_guard<std::mutex> state(run->stateMutex);
      ended = run->ended;
    }
    if (ended && run->thread.joinable()) run->thread.join();
  }
}

}  // namespace tavrine::app
