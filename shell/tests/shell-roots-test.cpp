#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/errors.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/testing/expect-error.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"
#include "shell/roots.h"

namespace fs = std::filesystem;
using namespace tavrine;
using namespace tavrine::shell;

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

void setMtime(const fs::path& p, time_t t) {
  utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class FakeOpener : public platform::Opener {
 public:
  std::vector<fs::path> opened;
  std::optional<platform::OpenerError> failWith;
  void openFolder(const fs::path& folder) override {
    if (failWith) throw *failWith;
    opened.push_back(folder);
  }
  void openUrl(const std::string&) override { ADD_FAILURE() << "no URL is opened here"; }
  void revealItem(const fs::path&) override { ADD_FAILURE() << "nothing is revealed here"; }
  void openFolderWith(const std::string&, const fs::path&) override {
    ADD_FAILURE() << "no application is started here";
  }
};

class FakePicker : public platform::FolderPicker {
 public:
  std::optional<fs::path> answer;
  std::optional<fs::path> pickFolder() override { return answer; }
};

// Every test runs with its own config, home and Documents folders, and an
// empty in-memory registry (as after a restart).
class Roots : public ::testing::Test {
 protected:
  fs::path tmp, config, docs, work;
  void SetUp() override {
    tmp = fs::temp_directory_path() / ("tavrine-roots-" + randomUuid());
    config = tmp / "config";
    docs = tmp / "Documents";
    work = tmp / "work";
    fs::create_directories(work);
    setenv("HOME", (tmp / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", docs.c_str(), 1);
    forget_registered_roots_for_testing();
  }
  void TearDown() override {
    platform::services() = {};
    forget_registered_roots_for_testing();
    fs::remove_all(tmp);
  }
  fs::path approvedFile() const { return config / "Tavrine" / "approved-workspace-roots.json"; }
  fs::path dir(const std::string& name) {
    fs::path p = work / name;
    fs::create_directories(p);
    return fs::canonical(p);
  }
};

}  // namespace

TEST_F(Roots, IdIsTheHashOfTheCanonicalPathThroughSymlinkedAncestors) {
  fs::path real = dir("real/project");
  fs::create_directory_symlink(work / "real", work / "alias");
  WorkspaceRoot viaLink = register_workspace_root(work / "alias" / "project", true);
  WorkspaceRoot direct = register_workspace_root(real, true);
  EXPECT_EQ(viaLink.id, direct.id);
  EXPECT_EQ(viaLink.path, real.string());
  EXPECT_EQ(viaLink.id, sha256Hex(real.string()));
  EXPECT_EQ(viaLink.name, "project");
  // "." and ".." are resolved as well, and a trailing slash changes nothing.
  EXPECT_EQ(register_workspace_root(work / "real" / "." / "project" / ".." / "project" / "", false).id, direct.id);
  EXPECT_EQ(readFile(approvedFile()), "[\n  \"" + real.string() + "\"\n]");
  EXPECT_EQ(root_for_id(direct.id), real);
  EXPECT_EQ(workspace_root_from_canonical("/").name, "Workspace");
}

TEST_F(Roots, CanonicalisationErrors) {
  fs::path target = dir("target");
  fs::create_directory_symlink(target, work / "link");
  writeFile(work / "file.txt", "x");
  EXPECT_THROW_TYPED_TEXT(Error, canonical_workspace_root(work / "link"), "workspace folder may not be a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, canonical_workspace_root(work / "link/"), "workspace folder may not be a symlink");
  EXPECT_THROW_TYPED_TEXT(Error, canonical_workspace_root(work / "missing"),
                          "could not inspect workspace folder: No such file or directory (os error 2)");
  EXPECT_THROW_TYPED_TEXT(Error, canonical_workspace_root(work / "file.txt"), "workspace folder does not exist");
  // A dangling link is still refused as a link.
  fs::create_directory_symlink(work / "gone", work / "dangling");
  EXPECT_THROW_TYPED_TEXT(Error, canonical_workspace_root(work / "dangling"), "workspace folder may not be a symlink");
}

TEST_F(Roots, RootForPathRefusesSymlinksAndUnapprovedFolders) {
  fs::path approved = dir("approved");
  fs::path other = dir("other");
  WorkspaceRoot root = register_workspace_root(approved, true);
  fs::create_directory_symlink(approved, work / "link-to-approved");

  EXPECT_THROW_TYPED_TEXT(Error, workspace_root_for_path((work / "link-to-approved").string()),
                          "workspace folder may not be a symlink");
  const std::string before = readFile(approvedFile());
  EXPECT_THROW_TYPED_TEXT(Error, workspace_root_for_path(other.string()),
                          "workspace folder is not authorized; choose it again");
  EXPECT_EQ(readFile(approvedFile()), before);
  EXPECT_THROW_TYPED_TEXT(Error, root_for_id(workspace_root_from_canonical(other).id),
                          "workspace folder is not authorized; choose it again");

  forget_registered_roots_for_testing();
  EXPECT_EQ(workspace_root_for_path(approved.string()).id, root.id);
}

TEST_F(Roots, ApprovedFileIsSortedWithoutDuplicates) {
  fs::path b = dir("b");
  fs::path a = dir("a");
  fs::path upper = dir("Z");
  register_workspace_root(b, true);
  register_workspace_root(a, true);
  register_workspace_root(upper, true);
  register_workspace_root(a, true);
  // Byte order: "Z" sorts before "a".
  EXPECT_EQ(readFile(approvedFile()),
            "[\n  \"" + upper.string() + "\",\n  \"" + a.string() + "\",\n  \"" + b.string() + "\"\n]");
  std::vector<fs::path> expected = {upper, a, b};
  EXPECT_EQ(load_approved_root_paths(), expected);
  // No temporary files are left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(config / "Tavrine")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(Roots, RegistrySurvivesALostFileUntilRestart) {
  fs::path a = dir("a");
  WorkspaceRoot root = register_workspace_root(a, true);
  fs::remove(approvedFile());
  EXPECT_EQ(root_for_id(root.id), a);
  forget_registered_roots_for_testing();
  EXPECT_THROW_TYPED_TEXT(Error, root_for_id(root.id), "workspace folder is not authorized; choose it again");
}

TEST_F(Roots, RestartFindsApprovedRootsThroughTheFile) {
  fs::path a = dir("a");
  fs::path b = dir("b");
  WorkspaceRoot ra = register_workspace_root(a, true);
  WorkspaceRoot rb = register_workspace_root(b, true);
  forget_registered_roots_for_testing();
  EXPECT_EQ(root_for_id(rb.id), b);
  EXPECT_EQ(root_for_id(ra.id), a);
  // A folder that has gone stops resolving; the file keeps its entry.
  fs::remove(b);
  forget_registered_roots_for_testing();
  EXPECT_THROW_TYPED_TEXT(Error, root_for_id(rb.id), "workspace folder is not authorized; choose it again");
  EXPECT_NE(readFile(approvedFile()).find(b.string()), std::string::npos);
}

TEST_F(Roots, CorruptFileReadsAsEmptyAndIsReplacedOnNextApproval) {
  fs::path a = dir("a");
  fs::path b = dir("b");
  fs::create_directories(approvedFile().parent_path());
  for (const std::string& corrupt : {std::string("{not json"), "[\"" + a.string() + "\", 3]", std::string("{}")}) {
    writeFile(approvedFile(), corrupt);
    EXPECT_TRUE(load_approved_root_paths().empty()) << corrupt;
  }
  register_workspace_root(b, true);
  EXPECT_EQ(readFile(approvedFile()), "[\n  \"" + b.string() + "\"\n]");
}

TEST_F(Roots, SaveFailureKeepsTheProcessApproval) {
  fs::path a = dir("a");
  fs::create_directories(config / "Tavrine");
  fs::create_directory(approvedFile());  // a folder where the file should be
  EXPECT_THAT(tavrine::testing::thrownText<Error>([&] { register_workspace_root(a, true); }),
              ::testing::StartsWith("could not save approved roots: "));
  EXPECT_EQ(root_for_id(workspace_root_from_canonical(a).id), a);

  setenv("XDG_CONFIG_HOME", (work / "a-file").c_str(), 1);
  writeFile(work / "a-file", "x");
  EXPECT_THAT(tavrine::testing::thrownText<Error>([&] { approved_roots_path(); }),
              ::testing::StartsWith("could not create app config folder: "));
}

TEST_F(Roots, SanitizeFolderName) {
  const std::pair<std::string, std::string> cases[] = {
      {" My App: beta.1 ", "My App- beta-1"},
      {"///", "tavrine-session"},
      {"", "tavrine-session"},
      {"  \t ", "tavrine-session"},
      {"Café 東京", "Café 東京"},
      {"__a--b__", "a--b"},
      {"a\tb", "a-b"},
      {"x/../y", "x----y"},
      {"\u00a0name\u3000", "name"},
      {"Ⅻ ½ ٣", "Ⅻ ½ ٣"},
      // Combining marks stay with the letter or number they follow.
      {"हिन्दी नाम", "हिन्दी नाम"},
      {"தமிழ்", "தமிழ்"},
      {"Cafe\u0301 a\u0308b", "Cafe\u0301 a\u0308b"},
      {"1\u20dd", "1\u20dd"},
      {"\u0301x", "x"},
      {"a \u0301b", "a -b"},
      {"a.\u0308b", "a--b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_folder_name(in), out) << in;
}

TEST_F(Roots, SessionFoldersAreNumberedAndApproved) {
  std::vector<std::string> names;
  for (const std::string& n : {"", "", "!!!", " My App: beta.1 "}) names.push_back(create_session_folder(n).name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"tavrine-session", "tavrine-session-2", "tavrine-session-3", "My App- beta-1"}));
  for (const auto& n : names) EXPECT_TRUE(fs::is_directory(docs / n));
  EXPECT_EQ(load_approved_root_paths().size(), 4u);

  // Anything at the candidate, even a plain file or a dangling link, is skipped.
  writeFile(docs / "notes", "x");
  fs::create_directory_symlink(docs / "nowhere", docs / "notes-2");
  WorkspaceRoot r = create_session_folder("notes");
  EXPECT_EQ(r.name, "notes-3");
  EXPECT_EQ(root_for_id(r.id), fs::canonical(docs / "notes-3"));
}

TEST_F(Roots, DocumentsFolderFromUserDirs) {
  unsetenv("XDG_DOCUMENTS_DIR");
  fs::create_directories(config);
  writeFile(config / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs Here\"\n");
  EXPECT_EQ(user_documents_dir(), tmp / "home" / "Docs Here");
  fs::remove(config / "user-dirs.dirs");
  EXPECT_EQ(user_documents_dir(), tmp / "home" / "Documents");
}

TEST_F(Roots, RecentSessionsNewestFirstCappedAtTwelve) {
  std::vector<fs::path> folders;
  for (int i = 0; i < 14; ++i) {
    fs::path p = dir("s" + std::to_string(i));
    register_workspace_root(p, true);
    setMtime(p, 1'700'000'000 + i * 10);
    folders.push_back(p);
  }
  // A known folder that was never approved is listed (newest) but not approved.
  fs::path known = dir("known");
  setMtime(known, 1'800'000'000);
  const std::string before = readFile(approvedFile());
  auto entries = recent_sessions({known.string(), (work / "missing").string(), folders[3].string()});
  ASSERT_EQ(entries.size(), 12u);
  EXPECT_EQ(entries[0].path, known.string());
  EXPECT_EQ(entries[0].mtime, 1'800'000'000);
  EXPECT_EQ(entries[0].rootId, sha256Hex(known.string()));
  EXPECT_EQ(entries[0].name, "known");
  for (std::size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].path, folders[14 - i].string());
    EXPECT_GT(entries[i - 1].mtime, entries[i].mtime);
  }
  EXPECT_EQ(readFile(approvedFile()), before);
  Json j = entries[0].toJson();
  EXPECT_EQ(j["rootId"], entries[0].rootId);
}

TEST_F(Roots, RecentSessionsTiesKeepPathOrderAndDropNonDirectories) {
  fs::path b = dir("b");
  fs::path a = dir("a");
  register_workspace_root(b, true);
  register_workspace_root(a, true);
  setMtime(a, 1'000);
  setMtime(b, 1'000);
  fs::path gone = dir("gone");
  register_workspace_root(gone, true);
  fs::remove(gone);
  auto entries = recent_sessions({});
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].path, a.string());
  EXPECT_EQ(entries[1].path, b.string());
}

TEST_F(Roots, OpenWorkspaceFolder) {
  FakeOpener opener;
  platform::services().opener = &opener;
  fs::path a = dir("a");
  WorkspaceRoot root = register_workspace_root(a, true);
  open_workspace_folder(root.id);
  ASSERT_EQ(opener.opened.size(), 1u);
  EXPECT_EQ(opener.opened[0], a);

  opener.failWith = platform::OpenerError(false, "exit status: 4");
  EXPECT_THROW_TYPED_TEXT(Error, open_workspace_folder(root.id), "Finder returned status exit status: 4");
  opener.failWith = platform::OpenerError(true, "No such file or directory (os error 2)");
  EXPECT_THROW_TYPED_TEXT(Error, open_workspace_folder(root.id),
                          "could not open folder: No such file or directory (os error 2)");

  fs::remove(a);
  EXPECT_THROW_TYPED_TEXT(Error, open_workspace_folder(root.id), "session folder does not exist");
  forget_registered_roots_for_testing();
  EXPECT_THROW_TYPED_TEXT(Error, open_workspace_folder(root.id), "workspace folder is not authorized; choose it again");
}

TEST_F(Roots, CommandsThroughTheRegistry) {
  CommandRegistry registry;
  register_root_commands(registry);
  FakePicker picker;
  platform::services().folders = &picker;

  auto cancelled = registry.invokeAndWait("pick_workspace_folder", Json::object());
  ASSERT_TRUE(cancelled.ok) << cancelled.error;
  EXPECT_TRUE(cancelled.value.is_null());

  picker.answer = dir("picked");
  auto picked = registry.invokeAndWait("pick_workspace_folder", Json::object());
  ASSERT_TRUE(picked.ok) << picked.error;
  EXPECT_EQ(picked.value["name"], "picked");
  EXPECT_EQ(picked.value["id"], sha256Hex(picked.value["path"].get<std::string>()));
  forget_registered_roots_for_testing();

  auto again = registry.invokeAndWait("workspace_root_for_path", {{"path", picked.value["path"]}});
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.value, picked.value);

  auto snake = registry.invokeAndWait("open_workspace_folder", {{"root_id", "x"}});
  EXPECT_EQ(snake.error,
            "invalid args `rootId` for command `open_workspace_folder`: command open_workspace_folder missing "
            "required key rootId");
  auto recent = registry.invokeAndWait("recent_sessions", {{"known", Json::array()}});
  ASSERT_TRUE(recent.ok);
  ASSERT_EQ(recent.value.size(), 1u);
  EXPECT_EQ(recent.value[0]["rootId"], picked.value["id"]);

  platform::services().folders = nullptr;
  EXPECT_EQ(registry.invokeAndWait("pick_workspace_folder", Json::object()).error,
            "pick_workspace_folder needs the application window");
}

TEST_F(Roots, ConcurrentApprovalsAreAllKept) {
  std::vector<fs::path> folders;
  folders.reserve(24);
  for (int i = 0; i < 24; ++i) folders.push_back(dir("c" + std::to_string(i)));
  std::vector<std::thread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < 24; i += 4) register_workspace_root(folders[i], true);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_approved_root_paths().size(), folders.size());
}
