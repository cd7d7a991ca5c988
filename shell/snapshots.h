// The per-run snapshot journal that makes a local agent run undoable, its
// restore, and the pruning of old snapshots.
//
// Layout: <snapshots>/<rootId>/<runId>/journal.json, items/<n> (preserved
// files, folders and links) and, during a restore, restore-displaced/<i>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrine::shell {

namespace stdfs = std::filesystem;

inline constexpr size_t MAX_KEPT_SNAPSHOT_RUNS = 20;
inline constexpr std::int64_t MAX_SNAPSHOT_AGE_SECONDS = 2592000;

struct LocalSnapshotEntry {
  std::string path;
  std::string kind;  // "missing", "file", "directory" or "symlink"
  std::optional<std::string> backup;
  bool moved = false;
};

struct LocalSnapshotJournal {
  int version = 1;
  std::string root_id;
  std::string root_path;
  std::string run_id;
  std::uint64_t created_at = 0;
  std::vector<LocalSnapshotEntry> entries;
};

// "<app folder>/local-snapshots", created.
stdfs::path local_snapshots_dir_in(const stdfs::path& app_folder);
stdfs::path local_snapshot_run_dir(const stdfs::path& snapshots, const std::string& root_id, const std::string& run_id);

LocalSnapshotJournal load_or_create_local_snapshot_journal(const stdfs::path& run_dir, const stdfs::path& root,
                                                           const std::string& root_id, const std::string& run_id);
LocalSnapshotJournal load_local_snapshot_journal(const stdfs::path& run_dir, const stdfs::path& root,
                                                 const std::string& root_id, const std::string& run_id);
// Writes the journal atomically and durably. The tasks `before` run on
// threads of their own while the journal's data is made durable, and the
// journal is renamed into place only after all of them succeeded (a
// failure is thrown, the journal left as it was); `after` run while its
// rename is made durable, so they start once the journal names the entry.
void save_local_snapshot_journal(const stdfs::path& run_dir, const LocalSnapshotJournal& journal,
                                 const std::vector<std::function<void()>>& before = {},
                                 const std::vector<std::function<void()>>& after = {});
std::string journal_json_text(const LocalSnapshotJournal& journal);

// The first free "items/<n>" from the journal's entry count on: (relative
// name, absolute path). A name is free when nothing exists there and no entry
// names it (an interrupted delete leaves an entry whose backup is not there).
std::pair<std::string, stdfs::path> allocate_snapshot_backup(const stdfs::path& run_dir,
                                                             const LocalSnapshotJournal& journal);

// Preserves the pre-run state of `rel` before a write (once per path): a
// copy of a file, made durable, and the journal's new entry. `alongside`
// runs once the journal names the entry, while its rename is made durable
// (so not at all when the path was covered already); the caller replaces
// the target only after this returns.
void snapshot_write_target(const stdfs::path& run_dir, LocalSnapshotJournal& journal, const std::string& rel,
                           const stdfs::path& target, const std::function<void()>& alongside = {});
// Before a delete: moves the target into the snapshot and returns true, or
// returns false when its pre-run state is already preserved (the caller then
// removes it).
bool snapshot_deleted_target(const stdfs::path& run_dir, LocalSnapshotJournal& journal, const std::string& rel,
                             const stdfs::path& target);

// Removes the temporary files that interrupted atomic writes of `target`
// left beside it (".name.tavrine-tmp", ".name.tavrine-tmp.N").
void remove_stale_temp_files(const stdfs::path& target);

void move_path_to_snapshot(const stdfs::path& source, const stdfs::path& destination);
void restore_snapshot_backup(const stdfs::path& source, const stdfs::path& target);

// Deletes run folders older than 30 days and all but the 20 newest others;
// never touches `current_run` and never fails.
void cleanup_local_snapshots(const stdfs::path& snapshots, const stdfs::path& current_run);

struct LocalSnapshotStatus {
  bool available = false;
  std::vector<std::string> affected;
};

LocalSnapshotStatus local_snapshot_status(const stdfs::path& root, const stdfs::path& snapshots,
                                          const std::string& root_id, const std::string& run_id);
std::vector<std::string> restore_local_run(const stdfs::path& root, const stdfs::path& snapshots,
                                           const std::string& root_id, const std::string& run_id);

}  // namespace tavrine::shell
