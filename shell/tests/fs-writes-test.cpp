#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/sha256.h"
#include "shell/scan.h"
#include "shell/snapshots.h"
#include "shell/tests/fs-test-util.h"
#include "shell/writes.h"

namespace tavrine::shell {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::thrownText;
using testing::write_file;

class Workspace : public ::testing::Test {
 protected:
  TempDir dir_, config_;
  WorkspaceContext ctx_{dir_.path(), "rootid", config_.path() / "local-snapshots"};
  const stdfs::path& root() { return dir_.path(); }
  LocalSnapshotJournal journal(const std::string& run) {
    return load_local_snapshot_journal(ctx_.snapshots / ctx_.root_id / run, root(), ctx_.root_id, run);
  }
  std::vector<std::string> restore(const std::string& run) {
    return restore_local_run(root(), ctx_.snapshots, ctx_.root_id, run);
  }
};

TEST_F(Workspace, WriteNewFileInNewFolderThenRestore) {
  write_file(root() / "keep/old.txt", "old");
  workspace_write(ctx_, "run1", "keep/new/deeper/f.txt", "hello");
  EXPECT_EQ(read_file(root() / "keep/new/deeper/f.txt"), "hello");
  auto j = journal("run1");
  ASSERT_EQ(j.entries.size(), 1u);
  EXPECT_EQ(j.entries[0].kind, "missing");
  EXPECT_FALSE(j.entries[0].backup);
  EXPECT_EQ(restore("run1"), (std::vector<std::string>{"keep/new/deeper/f.txt"}));
  EXPECT_FALSE(stdfs::exists(root() / "keep/new"));
  EXPECT_TRUE(stdfs::is_directory(root() / "keep"));
  EXPECT_FALSE(stdfs::exists(ctx_.snapshots / ctx_.root_id / "run1"));
  EXPECT_THAT(thrownText<Error>([&] { restore("run1"); }),
              ::testing::StartsWith("local recovery snapshot is unavailable: "));
}

TEST_F(Workspace, OverwriteKeepsModeSnapshotsOnceAndRestores) {
  write_file(root() / "run.sh", "#!/bin/sh\necho old\n");
  ::chmod((root() / "run.sh").c_str(), 0751);
  workspace_write(ctx_, "r", "run.sh", "#!/bin/sh\necho new\n");
  workspace_write(ctx_, "r", "run.sh", "#!/bin/sh\necho newer\n");
  EXPECT_EQ(mode_of(root() / "run.sh"), 0751u);
  EXPECT_EQ(journal("r").entries.size(), 1u);
  EXPECT_EQ(journal("r").entries[0].backup, "items/0");
  ::chmod((root() / "run.sh").c_str(), 0600);
  restore("r");
  EXPECT_EQ(read_file(root() / "run.sh"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(mode_of(root() / "run.sh"), 0751u);
}

TEST_F(Workspace, WriteRefusals) {
  stdfs::create_directory(root() / "folder");
  stdfs::create_symlink(root() / "target", root() / "ln");
  TempDir outside;
  stdfs::create_directory_symlink(outside.path(), root() / "out");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", "folder", "x"), "cannot overwrite directory: folder");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", "ln", "x"), "path may not pass through a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", "out/f.txt", "x"), "path may not pass through a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", ".git/config", "x"),
                          "refusing to modify protected path (version-control internals (.git)): .git/config");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", "sub/.env", "x"),
                          "refusing to modify protected path (environment credentials): sub/.env");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "a/b", "f", "x"), "invalid local run id");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, std::string(129, 'a'), "f", "x"), "invalid local run id");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "..", "f", "x"), "invalid local run id");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_delete(ctx_, "", "f", false), "invalid local run id");
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_TRUE(stdfs::is_empty(root() / "folder"));
}

TEST_F(Workspace, DeleteFolderTreeAndRestoreWithModesAndLinks) {
  write_file(root() / "tree/a.txt", "a");
  write_file(root() / "tree/sub/b.sh", "b");
  ::chmod((root() / "tree/sub/b.sh").c_str(), 0700);
  ::chmod((root() / "tree/sub").c_str(), 0750);
  stdfs::create_symlink("sub/b.sh", root() / "tree/link");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_delete(ctx_, "r", "tree", false),
                          "recursive directory deletion requires explicit approval");
  EXPECT_TRUE(stdfs::exists(root() / "tree/a.txt"));
  workspace_delete(ctx_, "r", "tree", true);
  EXPECT_FALSE(stdfs::exists(root() / "tree"));
  EXPECT_TRUE(stdfs::exists(ctx_.snapshots / "rootid/r/items/0/sub/b.sh"));
  // A write inside the deleted folder is covered by the folder's entry.
  workspace_write(ctx_, "r", "tree/new.txt", "n");
  EXPECT_EQ(journal("r").entries.size(), 1u);
  restore("r");
  EXPECT_EQ(read_file(root() / "tree/a.txt"), "a");
  EXPECT_FALSE(stdfs::exists(root() / "tree/new.txt"));
  EXPECT_EQ(mode_of(root() / "tree/sub/b.sh"), 0700u);
  EXPECT_EQ(mode_of(root() / "tree/sub"), 0750u);
  EXPECT_EQ(stdfs::read_symlink(root() / "tree/link"), "sub/b.sh");
}

TEST_F(Workspace, DeleteOfLinkRemovesTheLinkOnly) {
  write_file(root() / "real.txt", "r");
  stdfs::create_symlink(root() / "real.txt", root() / "ln");
  workspace_delete(ctx_, "r", "ln", false);
  EXPECT_FALSE(stdfs::is_symlink(root() / "ln"));
  EXPECT_EQ(read_file(root() / "real.txt"), "r");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_delete(ctx_, "r", ".git", true),
                          "refusing to modify protected path (version-control internals (.git)): .git");
  EXPECT_THROW_TYPED_TEXT(Error, workspace_delete(ctx_, "r", "gone", false), "file not found: gone");
  restore("r");
  EXPECT_EQ(stdfs::read_symlink(root() / "ln"), root() / "real.txt");
}

TEST_F(Workspace, DeleteOfFileWrittenInTheSameRun) {
  write_file(root() / "f.txt", "orig");
  workspace_write(ctx_, "r", "f.txt", "changed");
  workspace_delete(ctx_, "r", "f.txt", false);
  EXPECT_FALSE(stdfs::exists(root() / "f.txt"));
  workspace_write(ctx_, "r", "n.txt", "new");
  workspace_delete(ctx_, "r", "n.txt", false);
  restore("r");
  EXPECT_EQ(read_file(root() / "f.txt"), "orig");
  EXPECT_FALSE(stdfs::exists(root() / "n.txt"));
}

// A delete answers only once it is durable: the journal naming the backup
// is synced while the target is still in place, and after the move the
// item, its entry among the items and the folder it left (after a plain
// removal, that folder alone) are synced before the delete returns.
TEST_F(Workspace, DeleteIsDurableBeforeItAnswers) {
  write_file(root() / "dir/f.txt", "f");
  write_file(root() / "tree/a/b.txt", "b");
  stdfs::create_symlink("f.txt", root() / "dir/ln");
  workspace_write(ctx_, "r", "dir/n.txt", "written by the run");
  const stdfs::path run_dir = ctx_.snapshots / "rootid/r";
  const struct {
    const char* path;
    bool recursive;
    std::vector<stdfs::path> synced_after;
  } cases[] = {
      {"dir/f.txt", false, {run_dir / "items/1", run_dir / "items", root() / "dir"}},
      {"tree/a", true, {run_dir / "items/2", run_dir / "items", root() / "tree"}},
      {"dir/ln", false, {run_dir / "items/3", run_dir / "items", root() / "dir"}},
      {"dir/n.txt", false, {root() / "dir"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const stdfs::path target = root() / c.path;
    std::mutex mutex;
    std::vector<std::pair<stdfs::path, bool>> syncs;  // and whether the target was still there
    observe_syncs_for_testing([&](const stdfs::path& p) {
      const bool there = ::access(target.c_str(), F_OK) == 0 || stdfs::is_symlink(target);
      std::lock_guard<std::mutex> lock(mutex);
      syncs.emplace_back(p, there);
    });
    workspace_delete(ctx_, "r", c.path, c.recursive);
    observe_syncs_for_testing({});
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(target)));
    for (const auto& [p, there] : syncs)
      if (p == run_dir) EXPECT_TRUE(there) << "the journal was synced after the move";
    for (const stdfs::path& expected : c.synced_after)
      EXPECT_TRUE(
          std::any_of(syncs.begin(), syncs.end(), [&](const auto& s) { return s.first == expected && !s.second; }))
          << expected << " was not synced after the move";
  }
  restore("r");
  EXPECT_EQ(read_file(root() / "dir/f.txt"), "f");
  EXPECT_EQ(read_file(root() / "tree/a/b.txt"), "b");
  EXPECT_EQ(stdfs::read_symlink(root() / "dir/ln"), "f.txt");
  EXPECT_FALSE(stdfs::exists(root() / "dir/n.txt"));
}

TEST_F(Workspace, InterruptedDeleteMoveIsCompletedOrRestoredFromDisplaced) {
  // The journal names a moved backup that was never written (the process
  // stopped between saving the journal and moving the file).
  write_file(root() / "f.txt", "orig");
  stdfs::path run_dir = ctx_.snapshots / "rootid" / "r";
  LocalSnapshotJournal j = load_or_create_local_snapshot_journal(run_dir, root(), "rootid", "r");
  j.entries.push_back({"f.txt", "file", "items/0", true});
  save_local_snapshot_journal(run_dir, j);
  EXPECT_EQ(restore("r"), (std::vector<std::string>{"f.txt"}));
  EXPECT_EQ(read_file(root() / "f.txt"), "orig");

  save_local_snapshot_journal(run_dir, j);
  workspace_delete(ctx_, "r", "f.txt", false);
  EXPECT_EQ(read_file(run_dir / "items/0"), "orig");
  restore("r");
  EXPECT_EQ(read_file(root() / "f.txt"), "orig");
}

TEST_F(Workspace, StatusAndMismatchedJournal) {
  auto st = local_snapshot_status(root(), ctx_.snapshots, "rootid", "never");
  EXPECT_FALSE(st.available);
  EXPECT_TRUE(st.affected.empty());
  workspace_write(ctx_, "r", "b.txt", "b");
  workspace_write(ctx_, "r", "a.txt", "a");
  st = local_snapshot_status(root(), ctx_.snapshots, "rootid", "r");
  EXPECT_TRUE(st.available);
  EXPECT_EQ(st.affected, (std::vector<std::string>{"b.txt", "a.txt"}));

  stdfs::path journal_path = ctx_.snapshots / "rootid/r/journal.json";
  std::string text = read_file(journal_path);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"rootId\": \"rootid\",\n  \"rootPath\": ", 0), 0u);
  std::string edited = text;
  edited.replace(edited.find(root().string()), root().string().size(), "/elsewhere");
  write_file(journal_path, edited);
  EXPECT_THROW_TYPED_TEXT(Error, restore("r"), "local recovery snapshot does not match this workspace run");
  EXPECT_FALSE(local_snapshot_status(root(), ctx_.snapshots, "rootid", "r").available);
  EXPECT_THROW_TYPED_TEXT(Error, workspace_write(ctx_, "r", "c.txt", "c"),
                          "local recovery snapshot does not match this workspace run");
  write_file(journal_path, "{not json");
  EXPECT_THAT(thrownText<Error>([&] { restore("r"); }), ::testing::StartsWith("local recovery snapshot is invalid: "));
}

TEST_F(Workspace, CleanupKeepsCurrentAndTwentyNewest) {
  std::time_t now = std::time(nullptr);
  auto make_run = [&](const std::string& root_id, const std::string& run, std::time_t mtime) {
    stdfs::path p = ctx_.snapshots / root_id / run;
    stdfs::create_directories(p);
    struct utimbuf t {
      mtime, mtime
    };
    ::utime(p.c_str(), &t);
  };
  for (int i = 0; i < 25; ++i) make_run(i % 2 ? "rootA" : "rootB", "run" + std::to_string(i), now - 1000 * (i + 1));
  make_run("rootA", "ancient", now - MAX_SNAPSHOT_AGE_SECONDS - 10);
  make_run("rootA", "future", now + 100000);
  make_run("rootid", "cur", now - MAX_SNAPSHOT_AGE_SECONDS - 100);  // old, but current
  cleanup_local_snapshots(ctx_.snapshots, ctx_.snapshots / "rootid" / "cur");
  EXPECT_TRUE(stdfs::exists(ctx_.snapshots / "rootid/cur"));
  EXPECT_FALSE(stdfs::exists(ctx_.snapshots / "rootA/ancient"));
  EXPECT_TRUE(stdfs::exists(ctx_.snapshots / "rootA/future"));
  for (int i = 0; i < 25; ++i) {
    bool exists = stdfs::exists(ctx_.snapshots / (i % 2 ? "rootA" : "rootB") / ("run" + std::to_string(i)));
    EXPECT_EQ(exists, i < 19) << i;  // "future" is the newest of the 20 kept
  }
}

TEST(AtomicWrite, BeforeRenameFailureLeavesTargetAndNoTemp) {
  TempDir dir;
  write_file(dir / "t.txt", "old");
  EXPECT_THROW_TYPED_TEXT(
      IoError, atomic_write_with_before_rename(dir / "t.txt", "new", [] { throw IoError("changed"); }), "changed");
  EXPECT_EQ(read_file(dir / "t.txt"), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  // A temp name left behind by an earlier crash is stepped over.
  write_file(dir / ".t.txt.tavrine-tmp", "stale");
  atomic_write_with_before_rename(dir / "t.txt", "new");
  EXPECT_EQ(read_file(dir / "t.txt"), "new");
  EXPECT_EQ(read_file(dir / ".t.txt.tavrine-tmp"), "stale");
}

TEST(AtomicWrite, StagedWriteReplacesOnlyOnCommit) {
  TempDir dir;
  write_file(dir / "t.sh", "old");
  ::chmod((dir / "t.sh").c_str(), 0751);
  auto files = [&] { return std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()); };
  {
    StagedWrite dropped = StagedWrite::stage(dir / "t.sh", "dropped");
    EXPECT_EQ(files(), 2);
  }
  EXPECT_EQ(read_file(dir / "t.sh"), "old");
  EXPECT_EQ(files(), 1);
  StagedWrite staged = StagedWrite::stage(dir / "t.sh", "new");
  EXPECT_EQ(read_file(dir / "t.sh"), "old");
  staged.commit();
  EXPECT_EQ(read_file(dir / "t.sh"), "new");
  EXPECT_EQ(mode_of(dir / "t.sh"), 0751u);
  EXPECT_EQ(files(), 1);
  EXPECT_THROW_TYPED_TEXT(IoError, staged.commit(), "the write was already committed");
}

// The journal names backups that tasks alongside its save make durable: it
// is renamed into place only when every one of them succeeded, and the
// tasks after it (a write of the path it names) start only once it is.
TEST(SnapshotJournal, SavedOnlyAfterTheTasksBeforeIt) {
  TempDir dir;
  stdfs::path run_dir = dir / "snapshots/rootid/r";
  LocalSnapshotJournal j = load_or_create_local_snapshot_journal(run_dir, dir.path(), "rootid", "r");
  save_local_snapshot_journal(run_dir, j);
  const std::string before = read_file(run_dir / "journal.json");
  j.entries.push_back({"a.txt", "missing", std::nullopt, false});
  std::atomic<int> done = 0;
  auto ok = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++done;
  };
  auto failing = [] { throw Error("task failed"); };
  std::string seen;
  auto after = [&] { seen = read_file(run_dir / "journal.json"); };
  const struct {
    std::vector<std::function<void()>> before;
    const char* error;
  } cases[] = {
      {{ok, failing, ok}, "task failed"},
      {{ok, ok}, nullptr},
  };
  for (const auto& c : cases) {
    done = 0;
    seen.clear();
    if (c.error) {
      EXPECT_THROW_TYPED_TEXT(Error, save_local_snapshot_journal(run_dir, j, c.before, {after}), c.error);
      EXPECT_EQ(read_file(run_dir / "journal.json"), before);
      EXPECT_EQ(seen, "");
    } else {
      save_local_snapshot_journal(run_dir, j, c.before, {after});
      EXPECT_EQ(read_file(run_dir / "journal.json"), journal_json_text(j));
      EXPECT_EQ(seen, journal_json_text(j));
    }
    // Every task finished before the save answered, and no temporary file is left.
    EXPECT_EQ(done, 2);
    EXPECT_EQ(std::distance(stdfs::directory_iterator(run_dir), stdfs::directory_iterator()), 1);
  }
}

class Apply : public ::testing::Test {
 protected:
  TempDir dir_;
  const stdfs::path& root() { return dir_.path(); }
  static ApplyChange write(const std::string& path, const std::string& content,
                           std::optional<std::string> base = std::nullopt) {
    return {path, sha256Hex(content), std::move(base), false, content};
  }
  static ApplyChange del(const std::string& path, std::optional<std::string> base) {
    return {path, "", std::move(base), true, std::nullopt};
  }
};

TEST_F(Apply, DecisionTable) {
  write_file(root() / "same.txt", "cloud");
  write_file(root() / "untouched.txt", "base");
  write_file(root() / "edited.txt", "user edit");
  write_file(root() / "del-ok.txt", "base");
  write_file(root() / "del-edited.txt", "user edit");
  ::chmod((root() / "untouched.txt").c_str(), 0755);
  std::string base = sha256Hex("base");
  ApplyResult r =
      apply_workspace_changes(root(), {write("same.txt", "cloud", base), write("untouched.txt", "cloud", base),
                                       write("edited.txt", "cloud", base), write("edited.txt", "cloud2", base),
                                       write("new/dir/n.txt", "fresh"), write("removed-locally.txt", "cloud", base),
                                       del("del-ok.txt", base), del("del-edited.txt", base), del("absent.txt", base)});
  EXPECT_EQ(r.applied,
            (std::vector<std::string>{"same.txt", "untouched.txt", "new/dir/n.txt", "del-ok.txt", "absent.txt"}));
  EXPECT_EQ(r.conflicts, (std::vector<std::string>{"edited.txt.tavrine-conflict", "edited.txt.tavrine-conflict.2",
                                                   "removed-locally.txt.tavrine-conflict", "del-edited.txt"}));
  EXPECT_EQ(r.acknowledged,
            (std::vector<std::string>{"same.txt", "untouched.txt", "edited.txt", "edited.txt", "new/dir/n.txt",
                                      "removed-locally.txt", "del-ok.txt", "absent.txt"}));
  EXPECT_EQ(read_file(root() / "untouched.txt"), "cloud");
  EXPECT_EQ(mode_of(root() / "untouched.txt"), 0755u);
  EXPECT_EQ(read_file(root() / "edited.txt"), "user edit");
  EXPECT_EQ(read_file(root() / "edited.txt.tavrine-conflict"), "cloud");
  EXPECT_EQ(read_file(root() / "edited.txt.tavrine-conflict.2"), "cloud2");
  EXPECT_FALSE(stdfs::exists(root() / "removed-locally.txt"));
  EXPECT_FALSE(stdfs::exists(root() / "del-ok.txt"));
  EXPECT_EQ(read_file(root() / "del-edited.txt"), "user edit");
  EXPECT_EQ(read_file(root() / "new/dir/n.txt"), "fresh");
}

// An apply killed before its rename is run again: whether the target was
// written or not, the temporary files it left beside the targets go; other
// hidden files stay.
TEST_F(Apply, RerunRemovesTempFilesOfAnInterruptedApply) {
  write_file(root() / "done.txt", "cloud");
  write_file(root() / ".done.txt.tavrine-tmp", "cloud");
  write_file(root() / "dir/todo.txt", "base");
  write_file(root() / "dir/.todo.txt.tavrine-tmp", "half");
  write_file(root() / "dir/.todo.txt.tavrine-tmp.2", "");
  write_file(root() / ".gone.txt.tavrine-tmp", "");
  write_file(root() / ".done.txt.tavrine-tmp.x", "not ours");
  write_file(root() / ".other.txt.tavrine-tmp", "another file's");
  ApplyResult r = apply_workspace_changes(
      root(), {write("done.txt", "cloud", sha256Hex("base")), write("dir/todo.txt", "cloud", sha256Hex("base")),
               del("gone.txt", sha256Hex("base"))});
  EXPECT_EQ(r.applied, (std::vector<std::string>{"done.txt", "dir/todo.txt", "gone.txt"}));
  EXPECT_EQ(read_file(root() / "dir/todo.txt"), "cloud");
  for (const char* left :
       {".done.txt.tavrine-tmp", "dir/.todo.txt.tavrine-tmp", "dir/.todo.txt.tavrine-tmp.2", ".gone.txt.tavrine-tmp"})
    EXPECT_FALSE(stdfs::exists(root() / left)) << left;
  EXPECT_EQ(read_file(root() / ".done.txt.tavrine-tmp.x"), "not ours");
  EXPECT_EQ(read_file(root() / ".other.txt.tavrine-tmp"), "another file's");
}

TEST_F(Apply, RefusalsStopTheBatch) {
  ApplyChange bad = write("a.txt", "content");
  bad.sha256 = sha256Hex("other");
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write("first.txt", "1"), bad, write("z.txt", "z")}),
                          "downloaded content hash mismatch for a.txt");
  EXPECT_TRUE(stdfs::exists(root() / "first.txt"));
  EXPECT_FALSE(stdfs::exists(root() / "a.txt"));
  EXPECT_FALSE(stdfs::exists(root() / "z.txt"));
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write(".env", "S=1")}),
                          "refusing to apply protected path (environment credentials): .env");
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write(".git/hooks/pre-commit", "x")}),
                          "refusing to apply protected path (version-control internals (.git)): .git/hooks/pre-commit");
  ApplyChange missing{"m.txt", sha256Hex(""), std::nullopt, false, std::nullopt};
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {missing}), "missing downloaded content for m.txt");
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write("../x", "x")}), "path may not contain \"..\"");
  stdfs::create_symlink("/etc", root() / "etc");
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write("etc/x", "x")}),
                          "path may not pass through a symlink");
  stdfs::create_directory(root() / "dir");
  EXPECT_THROW_TYPED_TEXT(Error, apply_workspace_changes(root(), {write("dir", "x", sha256Hex("y"))}),
                          "could not read dir: destination is not a regular file");
}

TEST(DestinationHash, ChangedAfterApprovalIsRefused) {
  TempDir dir;
  write_file(dir / "f", "a");
  EXPECT_EQ(destination_hash(dir / "f"), sha256Hex("a"));
  EXPECT_EQ(destination_hash(dir / "none"), std::nullopt);
  EXPECT_THROW_TYPED_TEXT(IoError, ensure_destination_unchanged(dir / "f", sha256Hex("b")),
                          "destination changed after reconciliation approval");
  stdfs::create_symlink(dir / "f", dir / "l");
  EXPECT_THROW_TYPED_TEXT(IoError, destination_hash(dir / "l"), "destination became a symlink");
  // The user saves the file while the cloud content is being written.
  EXPECT_THROW_TYPED_TEXT(IoError,
                          atomic_write_with_before_rename(dir / "f", "cloud",
                                                          [&] {
                                                            write_file(dir / "f", "user");
                                                            ensure_destination_unchanged(dir / "f", sha256Hex("a"));
                                                          }),
                          "destination changed after reconciliation approval");
  EXPECT_EQ(read_file(dir / "f"), "user");
}

}  // namespace
}  // namespace tavrine::shell

namespace tavrine::shell {
namespace {

class Interrupted : public ::testing::Test {
 protected:
  TempDir dir_, config_;
  WorkspaceContext ctx_{dir_.path(), "rootid", config_.path() / "local-snapshots"};
  stdfs::path run_dir_ = ctx_.snapshots / "rootid" / "r";
  const stdfs::path& root() { return dir_.path(); }
  // The state a delete leaves when stopped after saving its entry.
  void interrupted_delete(const std::string& rel, const std::string& kind) {
    LocalSnapshotJournal j = load_or_create_local_snapshot_journal(run_dir_, root(), "rootid", "r");
    auto [name, place] = allocate_snapshot_backup(run_dir_, j);
    j.entries.push_back({rel, kind, name, true});
    save_local_snapshot_journal(run_dir_, j);
  }
};

TEST_F(Interrupted, WriteAfterInterruptedDeleteKeepsThePreRunContent) {
  write_file(root() / "f.txt", "orig");
  interrupted_delete("f.txt", "file");
  workspace_write(ctx_, "r", "f.txt", "new");
  restore_local_run(root(), ctx_.snapshots, "rootid", "r");
  EXPECT_EQ(read_file(root() / "f.txt"), "orig");
}

TEST_F(Interrupted, ChangeInsideAnInterruptedFolderDelete) {
  write_file(root() / "tree/a.txt", "a");
  write_file(root() / "tree/b.txt", "b");
  interrupted_delete("tree", "directory");
  workspace_write(ctx_, "r", "tree/a.txt", "changed");
  workspace_delete(ctx_, "r", "tree/b.txt", false);
  restore_local_run(root(), ctx_.snapshots, "rootid", "r");
  EXPECT_EQ(read_file(root() / "tree/a.txt"), "a");
  EXPECT_EQ(read_file(root() / "tree/b.txt"), "b");
}

TEST_F(Interrupted, BackupNamesOfInterruptedDeletesAreNotReused) {
  write_file(root() / "x.txt", "x-orig");
  write_file(root() / "y.txt", "y-orig");
  // An orphan copy from a write stopped before its entry was saved.
  write_file(run_dir_ / "items/0", "orphan");
  interrupted_delete("x.txt", "file");  // takes items/1, which stays absent
  workspace_write(ctx_, "r", "y.txt", "y-new");
  workspace_delete(ctx_, "r", "x.txt", false);
  restore_local_run(root(), ctx_.snapshots, "rootid", "r");
  EXPECT_EQ(read_file(root() / "x.txt"), "x-orig");
  EXPECT_EQ(read_file(root() / "y.txt"), "y-orig");
}

TEST_F(Interrupted, RestoreRemovesTempFilesOfInterruptedWrites) {
  write_file(root() / "keep.txt", "k");
  workspace_write(ctx_, "r", "new/dir/n.txt", "n");
  write_file(root() / "new/dir/.n.txt.tavrine-tmp", "half");
  write_file(root() / "new/dir/.n.txt.tavrine-tmp.2", "half");
  write_file(root() / ".keep.txt.tavrine-tmp.x", "not ours: kept");
  restore_local_run(root(), ctx_.snapshots, "rootid", "r");
  EXPECT_FALSE(stdfs::exists(root() / "new"));
  EXPECT_TRUE(stdfs::exists(root() / ".keep.txt.tavrine-tmp.x"));
}

}  // namespace
}  // namespace tavrine::shell
