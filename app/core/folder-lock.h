// A workspace folder's run lock across processes: the window and any number
// of terminal front-ends may run on the same machine, and only one of them
// may run an agent in a folder at a time. An advisory lock on a file named
// after the folder's root id, held for the run's lifetime; the operating
// system releases it when the holder dies, so a killed run never leaves the
// folder locked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/files.h"

namespace tavrine::app {

class FolderLock {
 public:
  // The lock for `rootId` under `lockDir`, or nullopt when another process
  // (or another holder in this one) has it.
  static std::optional<FolderLock> tryAcquire(const std::string& rootId, const std::filesystem::path& lockDir);
  // The same under the app's data folder.
  static std::optional<FolderLock> tryAcquire(const std::string& rootId);

  FolderLock(FolderLock&&) = default;
  FolderLock& operator=(FolderLock&&) = default;

 private:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavrine::app
