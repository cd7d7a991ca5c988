// Guarded writes: atomic file replacement, the agent's write and delete
// (with the run's snapshot taken first), and the application of a cloud
// run's changes with base-hash conflict detection.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrine::shell {

namespace stdfs = std::filesystem;

// A file-system failure; what() is the system's error text (or a fixed text
// such as "destination became a symlink").
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static IoError fromErrno(int err);
};

// base's writeFileAtomically (a temporary ".name.tavrine-tmp" beside the
// target, permission bits kept, data and rename made durable,
// `before_rename`'s exception aborting), failures as IoError.
void atomic_write_with_before_rename(const stdfs::path& target, std::string_view bytes,
                                     const std::function<void()>& before_rename = {});

// An atomic write in steps, so that the slow parts of several can overlap:
// stage() writes the temporary file beside the target (permission bits
// kept) and makes its data durable; commit() renames it over the target
// and makes the rename durable (the folder's sync_folder), or rename() does
// the first half alone. A staged write that is dropped before its rename
// removes its temporary file. Failures as IoError.
class StagedWrite {
 public:
  static StagedWrite stage(const stdfs::path& target, std::string_view bytes);
  void rename();
  void commit();

  StagedWrite(StagedWrite&& other) noexcept;
  StagedWrite& operator=(StagedWrite&& other) noexcept;
  StagedWrite(const StagedWrite&) = delete;
  StagedWrite& operator=(const StagedWrite&) = delete;
  ~StagedWrite();

 private:
  StagedWrite(stdfs::path target, stdfs::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  void discard() noexcept;

  stdfs::path target_;
  stdfs::path temp_;  // empty once committed or discarded
};

// Makes the entries of a folder (a rename or a file created in it) durable.
// Best effort, as the rename of an atomic write: a folder that cannot be
// opened is left as it is.
void sync_folder(const stdfs::path& folder);
// Makes a file's data or a folder's entries durable (a link has nothing of
// its own to sync); IoError when that fails.
void sync_path(const stdfs::path& path);
// Test hook: called with each path sync_folder or sync_path makes durable,
// on the thread that syncs it. Set it only while nothing syncs; empty
// removes it.
void observe_syncs_for_testing(std::function<void(const stdfs::path&)> observer);

// nullopt when nothing is there; the hex SHA-256 of a regular file; IoError
// for a link or a folder.
std::optional<std::string> destination_hash(const stdfs::path& path);
void ensure_destination_unchanged(const stdfs::path& path, const std::optional<std::string>& expected);

// Copy and removal that never follow links (a link is copied or removed as
// the link itself). remove_path_no_follow treats an absent path as success.
void copy_path_no_follow(const stdfs::path& source, const stdfs::path& destination);
void remove_path_no_follow(const stdfs::path& path);

// The folders a mutating command works with.
struct WorkspaceContext {
  stdfs::path root;       // canonical root folder
  std::string root_id;    // its id
  stdfs::path snapshots;  // the local-snapshots folder
};

void workspace_write(const WorkspaceContext& ctx, const std::string& run_id, const std::string& path,
                     std::string_view contents);
void workspace_delete(const WorkspaceContext& ctx, const std::string& run_id, const std::string& path,
                      bool recursive_approved);

struct ApplyChange {
  std::string path;
  std::string sha256;
  std::optional<std::string> base_sha256;
  bool deleted = false;
  std::optional<std::string> content;
};

struct ApplyResult {
  std::vector<std::string> applied;
  std::vector<std::string> conflicts;
  std::vector<std::string> acknowledged;
};

ApplyResult apply_workspace_changes(const stdfs::path& root, const std::vector<ApplyChange>& changes);

}  // namespace tavrine::shell
