/*
 * The chat's claim in this process is taken before the folder lock, and any failure releases the
 * claim, so a constructor that throws leaves nothing held.
 */
#include "app/core/run-slot.h"

#include "app/core/local-agent-runs.h"
#include "app/core/run-locks.h"
#include "base/errors.h"

namespace tavrine::app {

RunSlot::RunSlot(std::string chatKey, const std::string& rootId) : chatKey_(std::move(chatKey)) {
  ActiveRun active;
  active.rootId = rootId;
  if (!activeRuns().claim(chatKey_, active)) throw Error(std::string(WORKSPACE_BUSY_MESSAGE));
  held_ = true;
  try {
    folderLock_ = FolderLock::tryAcquire(rootId);
  } catch (...) {
    release();
    throw;
  }
  if (!folderLock_) {
    release();
    throw Error(std::string(WORKSPACE_BUSY_MESSAGE));
  }
}

void RunSlot::release() {
  folderLock_.reset();
  // held_ lets release() run twice, once explicitly and once from the destructor, without removing
  // a later claim by the same chat.
  if (held_) activeRuns().release(chatKey_);
  held_ = false;
}

}  // namespace tavrine::app
