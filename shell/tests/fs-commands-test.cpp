#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/sha256.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/roots.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    forget_registered_roots_for_testing();
    register_fs_commands(registry_);
    root_id_ = register_workspace_root(ws_.path(), true).id;
  }
  void TearDown() override { forget_registered_roots_for_testing(); }

  CommandResult call(const std::string& name, const Json& args) { return registry_.invokeAndWait(name, args); }
  Json ok(const std::string& name, const Json& args) {
    CommandResult r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
    return r.value;
  }
  std::string err(const std::string& name, const Json& args) {
    CommandResult r = call(name, args);
    EXPECT_FALSE(r.ok) << name;
    return r.error;
  }

  TempDir config_, ws_;
  CommandRegistry registry_;
  std::string root_id_;
};

TEST_F(Commands, ListManifestAndRead) {
  write_file(ws_ / ".env", "S=1");
  write_file(ws_ / ".env.example", "S=");
  write_file(ws_ / "src/a.txt", "hello");
  Json list = ok("fs_list", {{"rootId", root_id_}});
  EXPECT_EQ(list["files"], Json::array({".env.example", "src/a.txt"}));
  EXPECT_EQ(list["complete"], true);
  EXPECT_EQ(list["excluded"], Json({{"count", 1}, {"reasons", {{"environment credentials", 1}}}}));
  Json m = ok("fs_manifest", {{"rootId", root_id_}});
  EXPECT_EQ(m["files"][1]["path"], "src/a.txt");
  EXPECT_EQ(m["files"][1]["sha256"], sha256Hex("hello"));
  EXPECT_EQ(m["files"][1]["size"], 5);
  EXPECT_EQ(m["files"][1]["kind"], "text");
  EXPECT_EQ(ok("fs_read", {{"rootId", root_id_}, {"path", "src/a.txt"}}), "hello");
  EXPECT_EQ(ok("fs_read_upload", {{"rootId", root_id_}, {"path", "src/a.txt"}}), "hello");
  EXPECT_EQ(ok("fs_inspect", {{"rootId", root_id_}, {"path", "src"}}), Json({{"kind", "directory"}}));
  EXPECT_EQ(err("fs_list", {{"rootId", std::string(64, 'a')}}), "workspace folder is not authorized; choose it again");
}

TEST_F(Commands, ArgumentsAreCheckedBeforeAnyWork) {
  std::string e = err("fs_write", {{"rootId", root_id_}, {"runId", "r"}, {"path", "f.txt"}});
  EXPECT_NE(e.find("contents"), std::string::npos) << e;
  EXPECT_FALSE(stdfs::exists(ws_ / "f.txt"));
  e = err("fs_list", {{"root_id", root_id_}});
  EXPECT_NE(e.find("rootId"), std::string::npos) << e;
  e = err("fs_apply_workspace_changes",
          {{"rootId", root_id_}, {"changes", Json::array({{{"path", "a"}, {"deleted", false}, {"content", "x"}}})}});
  EXPECT_NE(e.find("sha256"), std::string::npos) << e;
  e = err("fs_delete", {{"rootId", root_id_}, {"runId", "r"}, {"path", "f.txt"}, {"recursiveApproved", "yes"}});
  EXPECT_NE(e.find("recursiveApproved"), std::string::npos) << e;
}

TEST_F(Commands, WriteDeleteStatusRestore) {
  write_file(ws_ / "keep.txt", "original");
  ok("fs_write", {{"rootId", root_id_}, {"runId", "run-1"}, {"path", "keep.txt"}, {"contents", "changed"}});
  ok("fs_write", {{"rootId", root_id_}, {"runId", "run-1"}, {"path", "new/n.txt"}, {"contents", "n"}});
  ok("fs_delete", {{"rootId", root_id_}, {"runId", "run-1"}, {"path", "keep.txt"}, {"recursiveApproved", false}});
  EXPECT_TRUE(stdfs::exists(config_ / "Tavrine/local-snapshots" / root_id_ / "run-1/journal.json"));
  EXPECT_EQ(ok("fs_local_snapshot_status", {{"rootId", root_id_}, {"runId", "run-1"}}),
            Json({{"available", true}, {"affected", {"keep.txt", "new/n.txt"}}}));
  EXPECT_EQ(err("fs_local_snapshot_status", {{"rootId", root_id_}, {"runId", "a/b"}}), "invalid local run id");
  EXPECT_EQ(ok("fs_restore_local_run", {{"rootId", root_id_}, {"runId", "run-1"}}),
            Json({{"restored", {"keep.txt", "new/n.txt"}}}));
  EXPECT_EQ(read_file(ws_ / "keep.txt"), "original");
  EXPECT_FALSE(stdfs::exists(ws_ / "new"));
  EXPECT_EQ(ok("fs_local_snapshot_status", {{"rootId", root_id_}, {"runId", "run-1"}}),
            Json({{"available", false}, {"affected", Json::array()}}));
}

// Every folder and file below `root` ("/" for a folder, else the contents).
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).string();
    tree[rel] = e.is_directory() ? "/" : read_file(e.path());
  }
  return tree;
}

TEST_F(Commands, BackslashPathsActOnTheRecordedPathAndAreUndone) {
  write_file(ws_ / "a/old.txt", "old");
  write_file(ws_ / "a/gone.txt", "gone");
  const auto before = tree_of(ws_.path());
  const std::string run = "run-bs";
  ok("fs_write", {{"rootId", root_id_}, {"runId", run}, {"path", "x\\y.txt"}, {"contents", "new"}});
  ok("fs_write", {{"rootId", root_id_}, {"runId", run}, {"path", "a\\old.txt"}, {"contents", "changed"}});
  ok("fs_delete", {{"rootId", root_id_}, {"runId", run}, {"path", "a\\gone.txt"}, {"recursiveApproved", false}});

  EXPECT_EQ(tree_of(ws_.path()),
            (std::map<std::string, std::string>{{"a", "/"}, {"a/old.txt", "changed"}, {"x", "/"}, {"x/y.txt", "new"}}));
  EXPECT_EQ(ok("fs_list", {{"rootId", root_id_}})["files"], Json::array({"a/old.txt", "x/y.txt"}));
  for (const char* path : {"x/y.txt", "x\\y.txt"})
    EXPECT_EQ(ok("fs_read", {{"rootId", root_id_}, {"path", path}}), "new") << path;
  EXPECT_EQ(ok("fs_local_snapshot_status", {{"rootId", root_id_}, {"runId", run}})["affected"],
            Json::array({"x/y.txt", "a/old.txt", "a/gone.txt"}));

  EXPECT_EQ(ok("fs_restore_local_run", {{"rootId", root_id_}, {"runId", run}}),
            Json({{"restored", {"x/y.txt", "a/old.txt", "a/gone.txt"}}}));
  EXPECT_EQ(tree_of(ws_.path()), before);
}

TEST_F(Commands, ApplyChanges) {
  write_file(ws_ / "a.txt", "mine");
  Json changes = Json::array({
      {{"path", "a.txt"},
       {"sha256", sha256Hex("cloud")},
       {"baseSha256", sha256Hex("base")},
       {"deleted", false},
       {"content", "cloud"},
       {"size", 5}},
      {{"path", "b.txt"}, {"sha256", sha256Hex("b")}, {"baseSha256", nullptr}, {"deleted", false}, {"content", "b"}},
  });
  Json r = ok("fs_apply_workspace_changes", {{"rootId", root_id_}, {"changes", changes}});
  EXPECT_EQ(
      r,
      Json({{"applied", {"b.txt"}}, {"conflicts", {"a.txt.tavrine-conflict"}}, {"acknowledged", {"a.txt", "b.txt"}}}));
  EXPECT_EQ(read_file(ws_ / "a.txt.tavrine-conflict"), "cloud");

  // A path written with "\\" lands where its "/" form names.
  Json in_folder = Json::array({{{"path", "sub\\c.txt"},
                                 {"sha256", sha256Hex("c")},
                                 {"baseSha256", nullptr},
                                 {"deleted", false},
                                 {"content", "c"}}});
  EXPECT_EQ(ok("fs_apply_workspace_changes", {{"rootId", root_id_}, {"changes", in_folder}})["applied"],
            Json::array({"sub\\c.txt"}));
  EXPECT_EQ(read_file(ws_ / "sub/c.txt"), "c");
  EXPECT_FALSE(stdfs::exists(ws_ / "sub\\c.txt"));
}

}  // namespace
}  // namespace tavrine::shell
