/*
 * Writes files so that a crash leaves either the old or the new contents, and refuses to overwrite
 * contents it did not expect. Low-level helpers turn errno and std::system_error into IoError.
 * StagedWrite owns a temporary file until it is renamed over its target. workspace_write and
 * workspace_delete record a path in the run's snapshot journal before changing it.
 * apply_workspace_changes compares each change's base hash with the file's current hash to skip,
 * apply, or write a conflict copy. The command-level functions rewrap IoError as Error with the
 * path in the text. sync_observer is a global hook that tests set.
 */
#include "shell/writes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <cerrno>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/sha256.h"
#include "shell/paths.h"
#include "shell/snapshots.h"

namespace tavrine::shell {
namespace {

// base's file helpers throw std::system_error; the commands show the
// system's text alone.
template <typename F>
auto system_errors_as_io_errors(F&& f) {
  // Only std::system_error is translated, using the errno value in its code; any other exception
  // passes through unchanged.
  try {
    return f();
  } catch (const std::system_error& e) {
    throw IoError::fromErrno(e.code().value());
  }
}

// write may accept fewer bytes than asked, so the loop advances by each result. For example, 100
// bytes with a first return of 60 leaves 40 for the next call. EINTR retries, and a zero return
// throws so the loop cannot spin.
void write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::fromErrno(errno);
    }
    if (n == 0) throw IoError("failed to write whole buffer");
    p += n;
    left -= size_t(n);
  }
}

// For "a/b/c.txt" this creates "a/b". Folders that already exist are not an error.
void create_parent_folders(const stdfs::path& target) {
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) throw IoError(ec.message());
}

// Writes the bytes to a fresh file beside `final_path` and moves it there
// without replacing anything; returns false when something already exists
// there. Used for conflict copies so that a crash never leaves a torn copy.
bool publish_new_file(const stdfs::path& final_path, std::string_view bytes) {
  auto [tmp, fd] = system_errors_as_io_errors([&] { return createTempFileBeside(final_path); });
  try {
    write_all(fd.get(), bytes);
    // The data is made durable before the rename, so the final name never points at data that is
    // not yet on disk.
    if (::fdatasync(fd.get()) != 0) throw IoError::fromErrno(errno);
    fd.reset();
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting. An existing conflict copy is then
    // kept, and false tells the caller to try another name.
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) {
      ::unlink(tmp.c_str());
      return false;
    }
    // EINVAL or ENOSYS means the flag is unsupported here. Any other error propagates, and the
    // catch below removes the temporary file.
    if (err != EINVAL && err != ENOSYS) throw IoError::fromErrno(err);
    // No RENAME_NOREPLACE on this file system: a hard link is just as exclusive.
    if (::link(tmp.c_str(), final_path.c_str()) != 0) {
      err = errno;
      if (err == EEXIST) {
        ::unlink(tmp.c_str());
        return false;
      }
      throw IoError::fromErrno(err);
    }
    ::unlink(tmp.c_str());
    return true;
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
}

}  // namespace

IoError IoError::fromErrno(int err) { return IoError(errnoText(err)); }

void atomic_write_with_before_rename(const stdfs::path& target, std::string_view bytes,
                                     const std::function<void()>& before_rename) {
  system_errors_as_io_errors([&] { writeFileAtomically(target, bytes, before_rename); });
}

// The permission bits of an existing target are copied onto the temporary file so the replacement
// keeps them; for a 0100644 regular file, & 07777 gives 0644. An absent target keeps the temporary
// file's own mode, and any other stat error aborts before a file is created.
StagedWrite StagedWrite::stage(const stdfs::path& target, std::string_view bytes) {
  struct stat st;
  std::optional<mode_t> mode;
  if (::stat(target.c_str(), &st) == 0)
    mode = st.st_mode & 07777;
  else if (errno != ENOENT)
    throw IoError::fromErrno(errno);
  auto [temp, fd] = system_errors_as_io_errors([&] { return createTempFileBeside(target); });
  // The object is built before the data is written, so a throw from the write, chmod or sync lets
  // its destructor unlink the temporary file.
  StagedWrite staged(target, std::move(temp));
  write_all(fd.get(), bytes);
  if (mode && ::fchmod(fd.get(), *mode) != 0) throw IoError::fromErrno(errno);
  if (::fdatasync(fd.get()) != 0) throw IoError::fromErrno(errno);
  // A nonzero result from close counts as failure, because the data is not known to be written.
  if (int err = fd.close()) throw IoError::fromErrno(err);
  return staged;
}

void StagedWrite::rename() {
  // An empty temp_ means the write was already renamed or discarded, so a second call throws.
  if (temp_.empty()) throw IoError("the write was already committed");
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    // A failed rename removes the temporary file, so the object cannot be retried.
    discard();
    throw IoError::fromErrno(err);
  }
  // After the rename the temporary path names nothing, and clearing it keeps discard from
  // unlinking that path later.
  temp_.clear();
}

void StagedWrite::commit() {
  rename();
  // A bare name such as "file.txt" has no parent path, so the current folder is synced.
  sync_folder(target_.has_parent_path() ? target_.parent_path() : stdfs::path("."));
}

StagedWrite::StagedWrite(StagedWrite&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedWrite& StagedWrite::operator=(StagedWrite&& other) noexcept {
  if (this != &other) {
    // This object's own pending temporary file is removed before it takes over the other's.
    discard();
    target_ = std::move(other.target_);
    temp_ = std::exchange(other.temp_, {});
  }
  return *this;
}

StagedWrite::~StagedWrite() { discard(); }

void StagedWrite::discard() noexcept {
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

namespace {
// This is an unsynchronized global; the header limits setting it to times when nothing syncs.
std::function<void(const stdfs::path&)> sync_observer;
}  // namespace

void observe_syncs_for_testing(std::function<void(const stdfs::path&)> observer) {
  sync_observer = std::move(observer);
}

void sync_folder(const stdfs::path& folder) {
  if (sync_observer) sync_observer(folder);
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // An open or fsync failure is ignored, which makes this best effort, unlike sync_path.
  if (dir) ::fsync(dir.get());
}

void sync_path(const stdfs::path& path) {
  if (sync_observer) sync_observer(path);
  // O_NOFOLLOW makes opening a link fail with ELOOP, which is treated as nothing to sync.
  // O_NONBLOCK keeps the open of a FIFO from blocking.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return;
    throw IoError::fromErrno(errno);
  }
  if (::fsync(fd.get()) != 0) throw IoError::fromErrno(errno);
}

// lstat rejects links and non-regular files. O_NOFOLLOW then catches a file replaced by a link
// between the two calls.
std::optional<std::string> destination_hash(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw IoError::fromErrno(errno);
  }
  if (S_ISLNK(st.st_mode)) throw IoError("destination became a symlink");
  if (!S_ISREG(st.st_mode)) throw IoError("destination is not a regular file");
  int fd_raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd_raw < 0) {
    if (errno == ELOOP) throw IoError("destination became a symlink");
    throw IoError::fromErrno(errno);
  }
  UniqueFd fd(fd_raw);
  Sha256 sha;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::fromErrno(errno);
    }
    if (n == 0) break;
    sha.update(buf, size_t(n));
  }
  // An empty regular file still yields a hash, which differs from the nullopt returned for an
  // absent path.
  return sha.finishHex();
}

void ensure_destination_unchanged(const stdfs::path& path, const std::optional<std::string>& expected) {
  // Two nullopts compare equal, so an expected absence passes while nothing is there.
  if (destination_hash(path) != expected) throw IoError("destination changed after reconciliation approval");
}

// The copy is recursive. A folder is created with 0777 and given its real mode only after its
// children exist, so a read-only source folder does not block filling the copy.
void copy_path_no_follow(const stdfs::path& source, const stdfs::path& destination) {
  struct stat st;
  if (::lstat(source.c_str(), &st) != 0) throw IoError::fromErrno(errno);
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(destination.c_str(), 0777) != 0) throw IoError::fromErrno(errno);
    DIR* dir = ::opendir(source.c_str());
    if (!dir) throw IoError::fromErrno(errno);
    // The names are collected and the handle is closed before recursing, so open directory handles
    // do not pile up with depth.
    std::vector<std::string> names;
    // errno is cleared so that a null from readdir at the end of the stream can be told apart from
    // a read error.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    int err = errno;
    ::closedir(dir);
    if (err) throw IoError::fromErrno(err);
    for (const auto& n : names) copy_path_no_follow(source / n, destination / n);
    if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) throw IoError::fromErrno(errno);
  } else if (S_ISREG(st.st_mode)) {
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) throw IoError::fromErrno(errno);
    // An existing destination file is truncated and overwritten, whereas mkdir and symlink fail
    // when the destination exists.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) throw IoError::fromErrno(errno);
    char buf[65536];
    while (true) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError::fromErrno(errno);
      }
      if (n == 0) break;
      write_all(out.get(), std::string_view(buf, size_t(n)));
    }
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) throw IoError::fromErrno(errno);
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    stdfs::path link = stdfs::read_symlink(source, ec);
    if (ec) throw IoError(ec.message());
    // The link text is copied verbatim, so a relative link stays relative to its new place.
    if (::symlink(link.c_str(), destination.c_str()) != 0) throw IoError::fromErrno(errno);
  } else {
    throw IoError("unsupported file type");
  }
}

void remove_path_no_follow(const stdfs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw IoError::fromErrno(errno);
  }
  std::error_code ec;
  if (S_ISDIR(st.st_mode)) {
    stdfs::remove_all(path, ec);  // removes links inside as links
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    throw IoError::fromErrno(errno);
  }
  // ec is set only by remove_all. Entries that vanish concurrently are tolerated.
  if (ec && ec != std::errc::no_such_file_or_directory) throw IoError(ec.message());
}

namespace {

struct RunFolders {
  stdfs::path run_dir;
};

RunFolders prepare_run(const WorkspaceContext& ctx, const std::string& run_id) {
  stdfs::path run_dir = local_snapshot_run_dir(ctx.snapshots, ctx.root_id, run_id);
  // Runs before the journal is loaded or created in the run folder.
  cleanup_local_snapshots(ctx.snapshots, run_dir);
  return {run_dir};
}

}  // namespace

void workspace_write(const WorkspaceContext& ctx, const std::string& run_id, const std::string& path,
                     std::string_view contents) {
  RunFolders run = prepare_run(ctx, run_id);
  stdfs::path target = guarded_mutation_path(ctx.root, path);
  ensure_no_symlink_escape(ctx.root, target, true);
  std::string rel = normalized_relative_path(ctx.root, target);
  LocalSnapshotJournal journal = load_or_create_local_snapshot_journal(run.run_dir, ctx.root, ctx.root_id, run_id);
  // When the first write of a path saves the journal, the new contents are
  // written beside the target (in a folder that is already there) and made
  // durable while the journal's rename is; the target is replaced only
  // after the journal is durable. The temporary file is created only once
  // the journal names the path, so a restore finds what a kill leaves.
  std::optional<StagedWrite> staged;
  std::optional<IoError> stage_error;
  std::function<void()> stage;
  struct stat parent;
  // A staging callback is offered only when the parent folder already exists. Otherwise the write
  // is staged after the folders are created below.
  if (::stat(target.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) {
    stage = [&] {
      try {
        staged = StagedWrite::stage(target, contents);
      } catch (const IoError& e) {
        // The error is stored instead of thrown inside the callback, so snapshot_write_target
        // finishes its journal work. It is rethrown after the parent folders exist.
        stage_error = e;
      }
    };
  }
  snapshot_write_target(run.run_dir, journal, rel, target, stage);
  std::error_code ec;
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) throw Error("could not create parent folder: " + ec.message());
  // The check is repeated after create_directories, since the folders on the path may now differ
  // from the first check.
  ensure_no_symlink_escape(ctx.root, target, true);
  try {
    if (stage_error) throw *stage_error;
    // This path is taken when the parent was missing or snapshot_write_target did not invoke the
    // callback.
    if (!staged) staged = StagedWrite::stage(target, contents);
    staged->commit();
  } catch (const IoError& e) {
    throw Error("could not write " + rel + ": " + e.what());
  }
}

void workspace_delete(const WorkspaceContext& ctx, const std::string& run_id, const std::string& path,
                      bool recursive_approved) {
  RunFolders run = prepare_run(ctx, run_id);
  stdfs::path target = guarded_mutation_path(ctx.root, path);
  ensure_no_symlink_escape(ctx.root, target, false);
  struct stat st;
  // lstat lets a link be deleted as the link itself. A missing target reports the caller's path
  // text.
  if (::lstat(target.c_str(), &st) != 0) throw Error("file not found: " + path);
  if (S_ISDIR(st.st_mode) && !recursive_approved)
    throw Error("recursive directory deletion requires explicit approval");
  std::string rel = normalized_relative_path(ctx.root, target);
  LocalSnapshotJournal journal = load_or_create_local_snapshot_journal(run.run_dir, ctx.root, ctx.root_id, run_id);
  // A true result ends the delete here, so removal and the folder sync are skipped.
  if (snapshot_deleted_target(run.run_dir, journal, rel, target)) return;
  try {
    remove_path_no_follow(target);
  } catch (const IoError& e) {
    throw Error("could not delete " + rel + ": " + e.what());
  }
  // Durable before the delete is reported, as a move into the snapshot is.
  sync_folder(target.parent_path());
}

ApplyResult apply_workspace_changes(const stdfs::path& root, const std::vector<ApplyChange>& changes) {
  ApplyResult result;
  const std::string root_text = path_text(root);
  for (const ApplyChange& change : changes) {
    stdfs::path target = safe_join(root_text, change.path);
    // A protected path stops the whole apply, and changes earlier in the list stay applied.
    if (auto reason = protected_mutation_reason(change.path))
      throw Error("refusing to apply protected path (" + *reason + "): " + change.path);
    ensure_no_symlink_escape(root, target, true);
    // An apply killed before its rename leaves its temporary file; the
    // change is decided again here, so the leftover goes.
    remove_stale_temp_files(target);
    if (!change.deleted) {
      // The downloaded content is verified against the change's hash before the disk is read.
      if (!change.content) throw Error("missing downloaded content for " + change.path);
      if (sha256Hex(*change.content) != change.sha256)
        throw Error("downloaded content hash mismatch for " + change.path);
    }
    std::optional<std::string> current;
    try {
      current = destination_hash(target);
    } catch (const IoError& e) {
      throw Error("could not read " + change.path + ": " + e.what());
    }

    auto mark_applied = [&] {
      result.applied.push_back(change.path);
      result.acknowledged.push_back(change.path);
    };
    // Example: disk "A", base "A" gives Apply. Disk "C", base "A" gives Conflict. Nothing on disk
    // with base "A" gives Conflict, because the file was removed locally. Nothing on disk with no
    // base gives Apply, a new file. A delete with nothing on disk is AlreadyDone.
    enum class Decision { AlreadyDone, Apply, Conflict } decision;
    if (change.deleted && !current)
      decision = Decision::AlreadyDone;
    else if (!change.deleted && current == change.sha256)
      decision = Decision::AlreadyDone;
    else if (current)
      decision = change.base_sha256 == current ? Decision::Apply : Decision::Conflict;
    else
      decision = change.base_sha256 ? Decision::Conflict : Decision::Apply;

    if (decision == Decision::AlreadyDone) {
      mark_applied();
      continue;
    }
    if (decision == Decision::Apply && change.deleted) {
      try {
        // The disk is rehashed just before the unlink, so an edit made since the decision aborts
        // the delete.
        ensure_destination_unchanged(target, current);
      } catch (const IoError& e) {
        throw Error("could not safely delete " + change.path + ": " + e.what());
      }
      if (::unlink(target.c_str()) != 0 && errno != ENOENT)
        throw Error("could not delete " + change.path + ": " + errnoText(errno));
      mark_applied();
      continue;
    }
    if (decision == Decision::Apply) {
      try {
        create_parent_folders(target);
      } catch (const IoError& e) {
        throw Error(e.what());
      }
      ensure_no_symlink_escape(root, target, true);
      try {
        // before_rename checks the hash once more, just before the new file replaces the old one.
        atomic_write_with_before_rename(target, *change.content,
                                        [&] { ensure_destination_unchanged(target, current); });
      } catch (const IoError& e) {
        throw Error("could not write " + change.path + ": " + e.what());
      }
      mark_applied();
      continue;
    }
    // A conflicting delete writes nothing and is not acknowledged, so it can be decided again.
    if (change.deleted) {
      result.conflicts.push_back(change.path);
      continue;
    }
    // Names run "x.tavrine-conflict", then "x.tavrine-conflict.2", ".3" and so on. A name already
    // taken makes publish_new_file return false, and the next number is tried.
    for (unsigned i = 1;; ++i) {
      std::string name = change.path + ".tavrine-conflict";
      if (i > 1) name += "." + std::to_string(i);
      stdfs::path conflict = safe_join(root_text, name);
      ensure_no_symlink_escape(root, conflict, false);
      try {
        create_parent_folders(conflict);
      } catch (const IoError& e) {
        throw Error("could not create conflict folder for " + change.path + ": " + e.what());
      }
      ensure_no_symlink_escape(root, conflict, false);
      bool created;
      try {
        created = publish_new_file(conflict, *change.content);
      } catch (const IoError& e) {
        throw Error("could not create " + name + ": " + e.what());
      }
      if (!created) continue;
      result.conflicts.push_back(name);
      // A conflict copy acknowledges the change without marking it applied.
      result.acknowledged.push_back(change.path);
      break;
    }
  }
  return result;
}

}  // namespace tavrine::shell
