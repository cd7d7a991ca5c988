#include "shell/snapshots.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "shell/paths.h"
#include "shell/writes.h"

namespace tavrine::shell {
namespace {

std::uint64_t now_seconds() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : std::uint64_t(s);
}

bool valid_id(const std::string& id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == '_') || c >= 0x80) return false;
  return true;
}

bool lexists(const stdfs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

size_t component_count(const std::string& rel) {
  size_t n = 0;
  size_t i = 0;
  while (i < rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    if (j > i && rel.substr(i, j - i) != ".") ++n;
    i = j + 1;
  }
  return n;
}

bool is_component_prefix(const std::string& prefix, const std::string& rel) {
  return rel.size() > prefix.size() && rel.compare(0, prefix.size(), prefix) == 0 && rel[prefix.size()] == '/';
}

const LocalSnapshotEntry* covering_entry(const LocalSnapshotJournal& journal, const std::string& rel) {
  for (const auto& e : journal.entries) {
    if (e.path == rel) return &e;
    if (e.kind == "directory" && is_component_prefix(e.path, rel)) return &e;
  }
  return nullptr;
}

LocalSnapshotJournal parse_journal(const Json& j) {
  LocalSnapshotJournal journal;
  journal.version = j.at("version").get<int>();
  journal.root_id = j.at("rootId").get<std::string>();
  journal.root_path = j.at("rootPath").get<std::string>();
  journal.run_id = j.at("runId").get<std::string>();
  journal.created_at = j.at("createdAt").get<std::uint64_t>();
  for (const auto& e : j.at("entries")) {
    LocalSnapshotEntry entry;
    entry.path = e.at("path").get<std::string>();
    entry.kind = e.at("kind").get<std::string>();
    if (!e.at("backup").is_null()) entry.backup = e.at("backup").get<std::string>();
    entry.moved = e.at("moved").get<bool>();
    if (entry.kind != "missing" && entry.kind != "file" && entry.kind != "directory" && entry.kind != "symlink")
      throw std::runtime_error("unknown entry kind `" + entry.kind + "`");
    journal.entries.push_back(std::move(entry));
  }
  return journal;
}

void remove_quietly(const stdfs::path& p) {
  try {
    remove_path_no_follow(p);
  } catch (...) {
  }
}

// A delete that stopped between saving its entry and moving the item leaves
// the pre-run state in the workspace and no backup. Before a later change
// inside that entry's path, the item is copied to its backup place.
void preserve_after_interrupted_move(const stdfs::path& run_dir, const LocalSnapshotEntry& entry,
                                     const stdfs::path& target, const std::string& rel) {
  if (!entry.moved || !entry.backup || lexists(run_dir / *entry.backup)) return;
  stdfs::path root = target;
  for (size_t n = component_count(rel); n > 0; --n) root = root.parent_path();
  stdfs::path item = root / entry.path;
  if (!lexists(item)) return;
  // The copy is assembled under another name and renamed into place, so an
  // interrupted copy is never taken for a complete backup.
  stdfs::path backup = run_dir / *entry.backup;
  stdfs::path partial = backup;
  partial += ".partial";
  std::error_code ec;
  stdfs::create_directories(backup.parent_path(), ec);
  remove_quietly(partial);
  try {
    copy_path_no_follow(item, partial);
    if (::rename(partial.c_str(), backup.c_str()) != 0) throw IoError::fromErrno(errno);
  } catch (const IoError& e) {
    remove_quietly(partial);
    throw Error("could not snapshot " + rel + " before writing: " + e.what());
  }
}

}  // namespace

// Removes the temporary files that interrupted atomic writes of `target`
// left beside it (".name.tavrine-tmp", ".name.tavrine-tmp.N").
void remove_stale_temp_files(const stdfs::path& target) {
  std::string prefix = "." + target.filename().native() + ".tavrine-tmp";
  DIR* dir = ::opendir(target.parent_path().c_str());
  if (!dir) return;
  std::vector<std::string> stale;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = name.substr(prefix.size());
    bool ours = rest.empty() || (rest.size() > 1 && rest[0] == '.' &&
                                 rest.find_first_not_of("0123456789", 1) == std::string_view::npos);
    if (ours) stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stale) {
    stdfs::path p = target.parent_path() / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(p.c_str());
  }
}

stdfs::path local_snapshots_dir_in(const stdfs::path& app_folder) {
  stdfs::path dir = app_folder / "local-snapshots";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw Error("could not create local snapshot folder: " + ec.message());
  return dir;
}

stdfs::path local_snapshot_run_dir(const stdfs::path& snapshots, const std::string& root_id,
                                   const std::string& run_id) {
  if (!valid_id(root_id)) throw Error("invalid workspace id");
  if (!valid_id(run_id)) throw Error("invalid local run id");
  return snapshots / root_id / run_id;
}

std::string journal_json_text(const LocalSnapshotJournal& journal) {
  OrderedJson j;
  j["version"] = journal.version;
  j["rootId"] = journal.root_id;
  j["rootPath"] = journal.root_path;
  j["runId"] = journal.run_id;
  j["createdAt"] = journal.created_at;
  j["entries"] = OrderedJson::array();
  for (const auto& e : journal.entries) {
    OrderedJson entry;
    entry["path"] = e.path;
    entry["kind"] = e.kind;
    entry["backup"] = e.backup ? OrderedJson(*e.backup) : OrderedJson(nullptr);
    entry["moved"] = e.moved;
    j["entries"].push_back(std::move(entry));
  }
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

LocalSnapshotJournal load_or_create_local_snapshot_journal(const stdfs::path& run_dir, const stdfs::path& root,
                                                           const std::string& root_id, const std::string& run_id) {
  if (!lexists(run_dir / "journal.json")) {
    LocalSnapshotJournal journal;
    journal.root_id = root_id;
    journal.root_path = path_text(root);
    journal.run_id = run_id;
    journal.created_at = now_seconds();
    return journal;
  }
  return load_local_snapshot_journal(run_dir, root, root_id, run_id);
}

LocalSnapshotJournal load_local_snapshot_journal(const stdfs::path& run_dir, const stdfs::path& root,
                                                 const std::string& root_id, const std::string& run_id) {
  std::string text;
  {
    UniqueFd fd(::open((run_dir / "journal.json").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Error("local recovery snapshot is unavailable: " + errnoText(errno));
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error("local recovery snapshot is unavailable: " + errnoText(errno));
      }
      if (n == 0) break;
      text.append(buf, size_t(n));
    }
  }
  LocalSnapshotJournal journal;
  try {
    journal = parse_journal(Json::parse(text));
  } catch (const std::exception& e) {
    throw Error(std::string("local recovery snapshot is invalid: ") + e.what());
  }
  if (journal.version != 1 || journal.root_id != root_id || journal.run_id != run_id ||
      journal.root_path != path_text(root))
    throw Error("local recovery snapshot does not match this workspace run");
  return journal;
}

namespace {

// Runs `tasks` on threads of their own while `work` runs on this one, and
// waits for all of them; then rethrows the first failure: `work`'s, else
// the tasks'. A task that cannot get a thread runs here after `work`.
void run_alongside(const std::vector<std::function<void()>>& tasks, const std::function<void()>& work) {
  std::vector<std::future<void>> running;
  std::vector<const std::function<void()>*> here;
  for (const auto& task : tasks) {
    if (!task) continue;
    try {
      running.push_back(std::async(std::launch::async, task));
    } catch (const std::system_error&) {
      here.push_back(&task);
    }
  }
  std::exception_ptr failure;
  try {
    work();
    for (const auto* task : here) (*task)();
  } catch (...) {
    failure = std::current_exception();
  }
  for (auto& r : running) {
    try {
      r.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void save_local_snapshot_journal(const stdfs::path& run_dir, const LocalSnapshotJournal& journal,
                                 const std::vector<std::function<void()>>& before,
                                 const std::vector<std::function<void()>>& after) {
  // The first save of a run makes the run folder's entry durable, and its
  // parent's (the root id's folder may be new too).
  const bool first = !lexists(run_dir / "journal.json");
  std::error_code ec;
  stdfs::create_directories(run_dir, ec);
  if (ec) throw Error("could not create local snapshot: " + ec.message());
  std::string text;
  try {
    text = journal_json_text(journal);
  } catch (const std::exception& e) {
    throw Error(std::string("could not encode local snapshot journal: ") + e.what());
  }
  // The journal's data is made durable while `before` runs (each task
  // syncing what the journal is about to name), and renamed into place only
  // once all of them are done; the rename is made durable while `after`
  // runs.
  std::optional<StagedWrite> staged;
  try {
    run_alongside(before, [&] { staged = StagedWrite::stage(run_dir / "journal.json", text); });
    staged->rename();
  } catch (const IoError& e) {
    throw Error(std::string("could not save local snapshot journal: ") + e.what());
  }
  run_alongside(after, [&] { sync_folder(run_dir); });
  if (first) {
    sync_folder(run_dir.parent_path());
    sync_folder(run_dir.parent_path().parent_path());
  }
}

std::pair<std::string, stdfs::path> allocate_snapshot_backup(const stdfs::path& run_dir,
                                                             const LocalSnapshotJournal& journal) {
  std::error_code ec;
  stdfs::create_directories(run_dir / "items", ec);
  if (ec) throw Error("could not create local snapshot contents: " + ec.message());
  for (size_t n = journal.entries.size();; ++n) {
    std::string name = "items/" + std::to_string(n);
    stdfs::path place = run_dir / name;
    bool named = std::any_of(journal.entries.begin(), journal.entries.end(),
                             [&](const LocalSnapshotEntry& e) { return e.backup == name; });
    if (!named && !lexists(place)) return {name, place};
  }
}

void snapshot_write_target(const stdfs::path& run_dir, LocalSnapshotJournal& journal, const std::string& rel,
                           const stdfs::path& target, const std::function<void()>& alongside) {
  if (const LocalSnapshotEntry* entry = covering_entry(journal, rel)) {
    preserve_after_interrupted_move(run_dir, *entry, target, rel);
    return;
  }
  LocalSnapshotEntry entry;
  entry.path = rel;
  std::vector<std::function<void()>> tasks;
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) throw Error("could not inspect " + rel + ": " + errnoText(errno));
    entry.kind = "missing";
  } else if (S_ISDIR(st.st_mode)) {
    throw Error("cannot overwrite directory: " + rel);
  } else if (S_ISLNK(st.st_mode)) {
    throw Error("refusing to overwrite a symlink");
  } else if (S_ISREG(st.st_mode)) {
    const bool new_items = !lexists(run_dir / "items");
    auto [name, copy] = allocate_snapshot_backup(run_dir, journal);
    try {
      copy_path_no_follow(target, copy);
    } catch (const IoError& e) {
      remove_quietly(copy);
      throw Error("could not snapshot " + rel + " before writing: " + e.what());
    }
    if (::chmod(copy.c_str(), st.st_mode & 07777) != 0)
      throw Error("could not preserve permissions for " + rel + ": " + errnoText(errno));
    // The copy and its name are durable before the journal names it.
    tasks.push_back([backup = copy, rel, new_items, run_dir] {
      UniqueFd fd(::open(backup.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fdatasync(fd.get()) != 0)
        throw Error("could not snapshot " + rel + " before writing: " + errnoText(errno));
      sync_folder(backup.parent_path());
      if (new_items) sync_folder(run_dir);
    });
    entry.kind = "file";
    entry.backup = name;
  } else {
    throw Error("unsupported file type: " + rel);
  }
  journal.entries.push_back(std::move(entry));
  save_local_snapshot_journal(run_dir, journal, tasks, {alongside});
}

namespace {

// Moves the target into the snapshot and makes the move durable before
// answering, so a delete reported done stays done after a power loss: the
// item, its new entry among the items and its removal from its folder are
// synced side by side.
void move_deleted_target(const std::string& rel, const stdfs::path& target, const stdfs::path& backup) {
  try {
    move_path_to_snapshot(target, backup);
    run_alongside({[&] { sync_path(backup); }, [&] { sync_folder(backup.parent_path()); }},
                  [&] { sync_folder(target.parent_path()); });
  } catch (const IoError& err) {
    throw Error("could not move " + rel + " to recovery trash: " + err.what());
  }
}

}  // namespace

bool snapshot_deleted_target(const stdfs::path& run_dir, LocalSnapshotJournal& journal, const std::string& rel,
                             const stdfs::path& target) {
  for (const auto& e : journal.entries) {
    if (e.path != rel) continue;
    if (e.moved && e.backup && !lexists(run_dir / *e.backup)) {
      std::error_code ec;
      stdfs::create_directories((run_dir / *e.backup).parent_path(), ec);
      move_deleted_target(rel, target, run_dir / *e.backup);
      return true;
    }
    return false;
  }
  if (const LocalSnapshotEntry* entry = covering_entry(journal, rel)) {
    preserve_after_interrupted_move(run_dir, *entry, target, rel);
    return false;
  }
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0) throw Error("could not inspect " + rel + ": " + errnoText(errno));
  LocalSnapshotEntry entry;
  entry.path = rel;
  if (S_ISDIR(st.st_mode))
    entry.kind = "directory";
  else if (S_ISREG(st.st_mode))
    entry.kind = "file";
  else if (S_ISLNK(st.st_mode))
    entry.kind = "symlink";
  else
    throw Error("unsupported file type: " + rel);
  auto [name, place] = allocate_snapshot_backup(run_dir, journal);
  entry.backup = name;
  entry.moved = true;
  journal.entries.push_back(entry);
  save_local_snapshot_journal(run_dir, journal);
  move_deleted_target(rel, target, place);
  return true;
}

namespace {

// Every file and folder of a copied tree made durable.
void sync_tree(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw IoError::fromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    for (stdfs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) sync_tree(it->path());
    if (ec) throw IoError(ec.message());
  }
  sync_path(path);
}

}  // namespace

void move_path_to_snapshot(const stdfs::path& source, const stdfs::path& destination) {
  if (::rename(source.c_str(), destination.c_str()) == 0) return;
  try {
    // Across file systems: the copy is durable before the source goes.
    copy_path_no_follow(source, destination);
    sync_tree(destination);
  } catch (...) {
    remove_quietly(destination);
    throw;
  }
  try {
    remove_path_no_follow(source);
  } catch (const IoError& e) {
    throw IoError(std::string("source cleanup failed after a complete recovery backup was preserved: ") + e.what());
  }
}

void restore_snapshot_backup(const stdfs::path& source, const stdfs::path& target) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) throw IoError::fromErrno(errno);
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) throw IoError(ec.message());
  if (!S_ISREG(st.st_mode)) {
    copy_path_no_follow(source, target);
    return;
  }
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    if (!in) throw IoError::fromErrno(errno ? errno : EIO);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw IoError("could not read backup");
    bytes = ss.str();
  }
  atomic_write_with_before_rename(target, bytes);
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) throw IoError::fromErrno(errno);
}

void cleanup_local_snapshots(const stdfs::path& snapshots, const stdfs::path& current_run) {
  try {
    std::int64_t now = std::int64_t(now_seconds());
    std::vector<std::pair<std::int64_t, stdfs::path>> kept;
    std::error_code ec;
    for (const auto& root_dir : stdfs::directory_iterator(snapshots, ec)) {
      std::error_code e2;
      if (!root_dir.is_directory(e2) || root_dir.is_symlink(e2)) continue;
      for (const auto& run_dir : stdfs::directory_iterator(root_dir.path(), e2)) {
        std::error_code e3;
        if (!run_dir.is_directory(e3) || run_dir.is_symlink(e3)) continue;
        if (run_dir.path() == current_run) continue;
        struct stat st;
        std::int64_t mtime = ::lstat(run_dir.path().c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
        if (now - mtime > MAX_SNAPSHOT_AGE_SECONDS) {
          remove_quietly(run_dir.path());
        } else {
          kept.emplace_back(mtime, run_dir.path());
        }
      }
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (size_t i = MAX_KEPT_SNAPSHOT_RUNS; i < kept.size(); ++i) remove_quietly(kept[i].second);
  } catch (...) {
  }
}

LocalSnapshotStatus local_snapshot_status(const stdfs::path& root, const stdfs::path& snapshots,
                                          const std::string& root_id, const std::string& run_id) {
  stdfs::path run_dir = local_snapshot_run_dir(snapshots, root_id, run_id);
  LocalSnapshotStatus status;
  try {
    LocalSnapshotJournal journal = load_local_snapshot_journal(run_dir, root, root_id, run_id);
    status.available = !journal.entries.empty();
    for (const auto& e : journal.entries) status.affected.push_back(e.path);
  } catch (const Error&) {
  }
  return status;
}

std::vector<std::string> restore_local_run(const stdfs::path& root, const stdfs::path& snapshots,
                                           const std::string& root_id, const std::string& run_id) {
  stdfs::path run_dir = local_snapshot_run_dir(snapshots, root_id, run_id);
  LocalSnapshotJournal journal = load_local_snapshot_journal(run_dir, root, root_id, run_id);
  std::vector<LocalSnapshotEntry> entries = journal.entries;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return component_count(a.path) < component_count(b.path); });
  stdfs::path displaced_dir = run_dir / "restore-displaced";
  std::error_code ec;
  stdfs::create_directories(displaced_dir, ec);
  if (ec) throw Error("could not prepare local restore: " + ec.message());

  std::vector<std::string> restored;
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    stdfs::path target = mutation_path(root, entry.path);
    ensure_no_symlink_escape(root, target, false);
    stdfs::path displaced = displaced_dir / std::to_string(i);
    bool did_displace = false;
    if (lexists(target)) {
      // A displaced state left by an interrupted restore is kept as it is.
      if (lexists(displaced)) remove_quietly(displaced);
      try {
        move_path_to_snapshot(target, displaced);
      } catch (const IoError& e) {
        throw Error("could not preserve current " + entry.path + " during restore: " + e.what());
      }
      did_displace = true;
    }
    if (entry.kind != "missing" && entry.backup) {
      std::optional<stdfs::path> source;
      stdfs::path backup = run_dir / *entry.backup;
      if (lexists(backup))
        source = backup;
      else if (did_displace)
        source = displaced;
      if (source) {
        try {
          restore_snapshot_backup(*source, target);
        } catch (const IoError& e) {
          remove_quietly(target);
          if (lexists(displaced)) {
            try {
              restore_snapshot_backup(displaced, target);
            } catch (...) {
            }
          }
          throw Error("could not restore " + entry.path + ": " + e.what());
        }
      }
    }
    // A write of this path that was interrupted during the run may have left
    // its temporary file; the path is back in its pre-run state, so that
    // file is of no use and would keep a created folder from being removed.
    remove_stale_temp_files(target);
    if (entry.kind == "missing") {
      stdfs::path dir = target.parent_path();
      while (true) {
        auto rest = strip_path_prefix(dir, root);
        if (!rest || rest->empty()) break;
        if (::rmdir(dir.c_str()) != 0) break;
        dir = dir.parent_path();
      }
    }
    restored.push_back(entry.path);
  }
  std::error_code rm;
  stdfs::remove_all(run_dir, rm);
  if (rm) throw Error("files were restored, but the recovery snapshot could not be cleaned: " + rm.message());
  ::rmdir(run_dir.parent_path().c_str());
  return restored;
}

}  // namespace tavrine::shell
