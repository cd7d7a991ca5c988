/*
 * Takes a workspace's run lock as an exclusive, non-blocking flock on "<rootId>.lock" in the lock
 * folder, creating the folder and the file when needed. The returned FolderLock owns the
 * descriptor, and the lock lasts as long as that descriptor stays open.
 */
#include "app/core/folder-lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "app/core/local-storage.h"
#include "base/errors.h"

namespace tavrine::app {
namespace {

// Root ids are SHA-256 hex digests; anything else never becomes a file name.
bool isRootIdText(const std::string& id) {
  // Only lower-case hex of up to 128 characters passes, so the id can contain no separator or dot
  // and the lock file stays inside lockDir.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<FolderLock> FolderLock::tryAcquire(const std::string& rootId, const std::filesystem::path& lockDir) {
  if (!isRootIdText(rootId)) throw Error("invalid workspace root id");
  std::error_code ec;
  std::filesystem::create_directories(lockDir, ec);
  if (ec) throw Error("could not create the run lock folder: " + ec.message());
  std::filesystem::path file = lockDir / (rootId + ".lock");
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) throw Error("could not open the run lock: " + errnoText(errno));
  // An interrupted call is retried; EWOULDBLOCK means another holder has the lock, and any other
  // error throws.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw Error("could not take the run lock: " + errnoText(errno));
  }
  return FolderLock(std::move(fd));
}

std::optional<FolderLock> FolderLock::tryAcquire(const std::string& rootId) {
  // The lock folder sits next to the local storage file in the app's data folder.
  return tryAcquire(rootId, LocalStorage::defaultPath().parent_path() / "run-locks");
}

}  // namespace tavrine::app
