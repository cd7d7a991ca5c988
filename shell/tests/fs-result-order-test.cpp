// Every record a command returns reaches the page (and `--invoke`) with its
// keys in a fixed order, not sorted. Each row runs one command through the
// dispatcher and the `--invoke` printer and reduces the printed JSON text to
// its key skeleton, read in text order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "base/sha256.h"
#include "shell/app.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/platform/platform.h"
#include "shell/roots.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::shell {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The keys of every object, in the order the text gives them; scalars leave
// nothing, so ["a","b"] is "[]" and {"x":1,"y":[{"z":2}]} is "{x,y:[{z}]}".
std::string key_skeleton(const OrderedJson& j) {
  std::string out;
  if (j.is_object()) {
    out += "{";
    bool first = true;
    for (const auto& [key, value] : j.items()) {
      if (!first) out += ",";
      first = false;
      out += key;
      std::string inner = key_skeleton(value);
      if (!inner.empty()) out += ":" + inner;
    }
    out += "}";
  } else if (j.is_array()) {
    out += "[";
    bool first = true;
    for (const auto& item : j) {
      std::string inner = key_skeleton(item);
      if (inner.empty()) continue;
      if (!first) out += ",";
      first = false;
      out += inner;
    }
    out += "]";
  }
  return out;
}

class OnePicker : public platform::FolderPicker {
 public:
  stdfs::path answer;
  std::optional<stdfs::path> pickFolder() override { return answer; }
};

class ResultOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (tmp_ / "docs").c_str(), 1);
    forget_registered_roots_for_testing();
    register_root_commands(registry_);
    register_fs_commands(registry_);
    picker_.answer = ws_;
    platform::services().folders = &picker_;
  }
  void TearDown() override {
    platform::services() = {};
    forget_registered_roots_for_testing();
  }

  // The text `tavrine --invoke` prints (the page gets the same text).
  std::string invoke(const std::string& name, const OrderedJson& args) {
    std::ostringstream out, err;
    int rc = run_invoke(registry_, name, toJsonText(args), out, err);
    EXPECT_EQ(rc, 0) << name << ": " << err.str();
    return out.str();
  }

  TempDir tmp_;
  stdfs::path ws_ = tmp_ / "work space";
  CommandRegistry registry_;
  OnePicker picker_;
};

TEST_F(ResultOrder, RecordsKeepTheirKeyOrder) {
  // Three exclusion reasons, whose byte order differs from the order in which
  // the files are created.
  write_file(ws_ / "src/a.txt", "hello");
  write_file(ws_ / "b.txt", "mine");
  write_file(ws_ / "keys/server.pem", "x");
  write_file(ws_ / ".env", "S=1");
  write_file(ws_ / "id_rsa", "k");
  const std::string root = stdfs::canonical(ws_).string();
  const std::string id = sha256Hex(root);
  const std::string edited = sha256Hex("edited");

  const std::string workspaceRoot = "{id,path,name}";
  const std::string exclusions =
      "excluded:{count,reasons:{credential stores and private keys,"
      "environment credentials,private keys and certificates}}";
  struct Row {
    std::string command;
    OrderedJson args;
    std::string skeleton;
  };
  // In order: the pick approves the folder the other rows use, the write
  // gives the run a snapshot, the restore comes last.
  const std::vector<Row> rows = {
      {"pick_workspace_folder", OrderedJson::object(), workspaceRoot},
      {"workspace_root_for_path", {{"path", root}}, workspaceRoot},
      {"create_session_folder", {{"name", "s"}}, workspaceRoot},
      {"recent_sessions", {{"known", OrderedJson::array()}}, "[{path,rootId,name,mtime},{path,rootId,name,mtime}]"},
      {"fs_list", {{"rootId", id}}, "{files:[],complete," + exclusions + "}"},
      {"fs_manifest",
       {{"rootId", id}},
       "{files:[{path,sha256,size,mtime,kind},{path,sha256,size,mtime,kind}],complete," + exclusions + "}"},
      {"fs_inspect", {{"rootId", id}, {"path", "src"}}, "{kind}"},
      {"fs_apply_workspace_changes",
       {{"rootId", id},
        {"changes",
         {{{"path", "b.txt"},
           {"sha256", edited},
           {"baseSha256", sha256Hex("base")},
           {"deleted", false},
           {"content", "edited"}},
          {{"path", "c.txt"}, {"sha256", edited}, {"deleted", false}, {"content", "edited"}}}}},
       "{applied:[],conflicts:[],acknowledged:[]}"},
      {"fs_write", {{"rootId", id}, {"runId", "r1"}, {"path", "src/a.txt"}, {"contents", "x"}}, ""},
      {"fs_local_snapshot_status", {{"rootId", id}, {"runId", "r1"}}, "{available,affected:[]}"},
      {"fs_restore_local_run", {{"rootId", id}, {"runId", "r1"}}, "{restored:[]}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    std::string text = invoke(row.command, row.args);
    auto parsed = OrderedJson::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(key_skeleton(parsed), row.skeleton) << text;
  }
}

TEST_F(ResultOrder, WorkspaceRootTextIsExact) {
  stdfs::create_directories(ws_);
  const std::string root = stdfs::canonical(ws_).string();
  EXPECT_EQ(invoke("pick_workspace_folder", OrderedJson::object()),
            R"({"id":")" + sha256Hex(root) + R"(","path":")" + root + R"(","name":"work space"})" + "\n");
}

}  // namespace
}  // namespace tavrine::shell
