/*
 * Exercises the chat store's mutators against a real LocalStorage file in a temporary directory.
 * Each test seeds chats with saveChats, calls mutators such as createChat, setChatMessages,
 * renameChat, deleteChat or removeProject, and reads the results back with loadChats, loadProjects
 * or loadRecents. The fixture's find and order helpers reread storage, so the checks cover what
 * was written and not only what a mutator returned. Several tests open a second LocalStorage
 * handle on the same path in another thread, then check that interleaved read-modify-writes lose
 * no chat, field or folder.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/core/chat-store.h"
#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"

namespace tavrine::app {
namespace {

class ChatMutators : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Declared after dir, so the directory exists when the storage opens its file there; members are
  // initialized in declaration order.
  LocalStorage storage{dir.path() / "local-storage.sqlite3"};

  // Stores chats c0..c{n-1}, c0 newest (updatedAt 100 - i).
  void seed(int n) {
    // A bare list goes through saveChats, so each record holds only these five fields; any draft
    // field found later must have come from a mutator.
    Json list = Json::array();
    for (int i = 0; i < n; ++i)
      list.push_back({{"id", "c" + std::to_string(i)},
                      {"prompt", "p"},
                      {"messages", Json::array()},
                      {"target", "local"},
                      {"updatedAt", 100 - i}});
    ASSERT_TRUE(saveChats(storage, list));
  }
  // Rereads storage on each call instead of trusting a mutator's answer; an id that is not stored
  // gives a null Json.
  Json find(const std::string& id) {
    for (const auto& c : loadChats(storage))
      if (c["id"] == id) return c;
    return nullptr;
  }
  // Ids in stored order, which the tests read as newest first: a touched chat is expected at index
  // 0.
  std::vector<std::string> order() {
    std::vector<std::string> ids;
    for (const auto& c : loadChats(storage)) ids.push_back(c["id"].get<std::string>());
    return ids;
  }
};

// Every field differs from what seed stores, and target defaults to "cloud" against seed's
// "local", so a test can tell whether a mutator copied the draft into a chat.
ComposerDraft draft(const std::string& target = "cloud") {
  ComposerDraft d;
  d.mode = "existing";
  d.root = "/w/app";
  d.rootId = "r1";
  d.folderName = "app";
  d.target = target;
  d.model = "m";
  d.reasoning = "high";
  d.interaction = "plan";
  d.approvalPolicy = "supervised";
  d.approvalPolicyExplicit = true;
  return d;
}

Json userMessages(int n) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back({{"role", "user"}, {"content", std::to_string(i)}});
  return list;
}

// The title is the prompt trimmed, with its inner run of spaces collapsed, while the prompt keeps
// its spaces. The size check pins the chat to the thirteen expected fields plus id, createdAt and
// updatedAt, so any extra field fails.
TEST_F(ChatMutators, CreateChatPutsItFirstAndMakesItCurrent) {
  seed(2);
  Json chat = createChat(storage, "  Fix the   build ", draft());
  EXPECT_EQ(order(), (std::vector<std::string>{chat["id"].get<std::string>(), "c0", "c1"}));
  EXPECT_EQ(currentChatId(storage), chat["id"].get<std::string>());
  EXPECT_EQ(find(chat["id"]), chat);
  Json expected = {{"title", "Fix the build"},
                   {"prompt", "  Fix the   build "},
                   {"messages", Json::array()},
                   {"mode", "existing"},
                   {"root", "/w/app"},
                   {"rootId", "r1"},
                   {"folderName", "app"},
                   {"target", "cloud"},
                   {"model", "m"},
                   {"reasoning", "high"},
                   {"interaction", "plan"},
                   {"approvalPolicy", "supervised"},
                   {"approvalPolicyExplicit", true}};
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(chat[key], value) << key;
  EXPECT_EQ(chat["createdAt"], chat["updatedAt"]);
  EXPECT_EQ(chat.size(), expected.size() + 3);  // id and the two times

  // A blank prompt gives target "local" even though the draft asks for "cloud".
  EXPECT_EQ(createChat(storage, " ", draft())["target"], "local");
}

TEST_F(ChatMutators, SetChatMessages) {
  seed(3);
  setCurrentChatId(storage, "c2");
  // c2 is current and c1 is not, so c1 takes the messages but keeps its seeded target; with touch
  // false the order stays as seeded.
  setChatMessages(storage, "c1", userMessages(2), /*touch=*/false, draft());
  EXPECT_EQ(order(), (std::vector<std::string>{"c0", "c1", "c2"}));
  EXPECT_EQ(find("c1")["messages"].size(), 2u);
  EXPECT_EQ(find("c1")["target"], "local");  // not the current chat: no draft fields

  // For the current chat with touch set, the 205 messages come back as 200, the draft's target and
  // rootId are copied in, and the chat moves ahead of c0.
  Json updated = setChatMessages(storage, "c2", userMessages(205), /*touch=*/true, draft());
  EXPECT_EQ(order(), (std::vector<std::string>{"c2", "c0", "c1"}));
  EXPECT_EQ(updated["messages"].size(), 200u);
  EXPECT_EQ(updated["target"], "cloud");
  EXPECT_EQ(updated["rootId"], "r1");
  EXPECT_EQ(find("c2"), updated);
  // An unknown id changes nothing and returns null; this call also runs without the touch and
  // draft arguments.
  EXPECT_TRUE(setChatMessages(storage, "missing", userMessages(1)).is_null());
}

TEST_F(ChatMutators, CloudRecord) {
  seed(2);
  setChatCloud(storage, "c1", {{"workspaceId", "w"}, {"status", "idle"}});
  // The update is laid over the stored record: workspaceId survives, status is replaced and
  // sessionId is added. Touch lifts c1, seeded at 99, ahead of c0.
  updateChatCloud(storage, "c1", {{"status", "running"}, {"sessionId", "s"}}, /*touch=*/true);
  EXPECT_EQ(find("c1")["cloud"], Json({{"workspaceId", "w"}, {"status", "running"}, {"sessionId", "s"}}));
  EXPECT_EQ(order()[0], "c1");
  // An empty object removes the cloud key instead of storing {}.
  setChatCloud(storage, "c1", Json::object());
  EXPECT_FALSE(find("c1").contains("cloud"));
}

TEST_F(ChatMutators, LocalRunRecord) {
  seed(1);
  ASSERT_TRUE(setChatLocalRun(storage, "c0", {{"runId", "r1"}, {"status", "running"}, {"rootId", "h"}}));
  Json first = find("c0")["localRun"];
  EXPECT_EQ(first["status"], "running");
  EXPECT_TRUE(first["updatedAt"].is_number());

  // With r1 stored as running, a record for another run is refused with false, and the stored
  // record, its updatedAt included, stays as it was.
  EXPECT_FALSE(setChatLocalRun(storage, "c0", {{"runId", "r2"}, {"status", "starting"}}));
  EXPECT_EQ(find("c0")["localRun"], first);

  ASSERT_TRUE(setChatLocalRun(storage, "c0", {{"runId", "r1"}, {"status", "done"}}));
  EXPECT_EQ(find("c0")["localRun"]["rootId"], "h");  // laid over the stored fields
  EXPECT_EQ(find("c0")["localRun"]["status"], "done");

  // With replace set, r2's record takes the place of the old one whole, so the old rootId is gone.
  ASSERT_TRUE(setChatLocalRun(storage, "c0", {{"runId", "r2"}, {"status", "starting"}}, /*replace=*/true));
  EXPECT_FALSE(find("c0")["localRun"].contains("rootId"));

  // Null removes the localRun key; an unknown chat answers false.
  ASSERT_TRUE(setChatLocalRun(storage, "c0", nullptr));
  EXPECT_FALSE(find("c0").contains("localRun"));
  EXPECT_FALSE(setChatLocalRun(storage, "missing", {{"runId", "r"}}));
}

TEST_F(ChatMutators, LocalSnapshotIsMirroredIntoTheMatchingRun) {
  seed(1);
  ASSERT_TRUE(setChatLocalRun(storage, "c0", {{"runId", "r1"}}));
  Json other = {{"rootId", "h"}, {"runId", "r0"}, {"affected", Json::array({"a.txt"})}};
  Json same = {{"rootId", "h"}, {"runId", "r1"}, {"affected", Json::array({"b.txt"})}};

  // The r0 snapshot is stored as localSnapshot but kept out of the run. The r1 snapshot matches
  // the run's runId, so it is copied into localRun.snapshot.
  setChatLocalSnapshot(storage, "c0", other);
  EXPECT_EQ(find("c0")["localSnapshot"], other);
  EXPECT_FALSE(find("c0")["localRun"].contains("snapshot"));

  setChatLocalSnapshot(storage, "c0", same);
  EXPECT_EQ(find("c0")["localRun"]["snapshot"], same);

  // Null clears the snapshot in both places.
  setChatLocalSnapshot(storage, "c0", nullptr);
  EXPECT_FALSE(find("c0").contains("localSnapshot"));
  EXPECT_FALSE(find("c0")["localRun"].contains("snapshot"));
}

TEST_F(ChatMutators, Touch) {
  seed(3);
  touchChat(storage, "c2");
  EXPECT_EQ(order(), (std::vector<std::string>{"c2", "c0", "c1"}));
  // No current chat has been set yet, so there is nothing to touch and the answer is null.
  EXPECT_TRUE(touchCurrentChat(storage, draft()).is_null());
  setCurrentChatId(storage, "c1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later time than c2's
  // The touched chat comes back carrying the draft's fields, its model among them.
  Json touched = touchCurrentChat(storage, draft());
  EXPECT_EQ(order()[0], "c1");
  EXPECT_EQ(touched["model"], "m");
}

// After 30 calls the list holds f29 down to f6. "/w/f10/" counts as a new path, so it goes first
// and pushes f6 out; its name drops the trailing slash. Remembering f29 again moves it back to the
// front without growing the list. That leaves f29, f10/, then f28 down to f7: 24 entries.
TEST_F(ChatMutators, RememberFolderKeeps24NewestFirst) {
  for (int i = 0; i < 30; ++i) rememberFolder(storage, "/w/f" + std::to_string(i));
  rememberFolder(storage, "/w/f10/", "h10");
  rememberFolder(storage, "/w/f29", "h29");
  Json recents = loadRecents(storage);
  ASSERT_EQ(recents.size(), 24u);
  EXPECT_EQ(recents[0]["path"], "/w/f29");
  EXPECT_EQ(recents[0]["rootId"], "h29");
  EXPECT_EQ(recents[1], Json({{"path", "/w/f10/"}, {"rootId", "h10"}, {"name", "f10"}, {"t", recents[1]["t"]}}));
  EXPECT_EQ(recents[2]["path"], "/w/f28");
  EXPECT_FALSE(recents[2].contains("rootId"));
  EXPECT_EQ(recents[23]["path"], "/w/f7");
}

TEST_F(ChatMutators, ProjectsFromChats) {
  // A project takes root, rootId (null when absent), folderName (the given one, else the last part
  // of root) and updatedAt (updatedAt, else createdAt). A chat with a null root adds nothing. The
  // list is newest first, so /w/b at 9 comes ahead of /w/a at 5.
  rememberProjectFromChat(storage, {{"root", "/w/a"}, {"rootId", "ha"}, {"createdAt", 5}});
  rememberProjectFromChat(storage, {{"root", "/w/b"}, {"folderName", "Bee"}, {"updatedAt", 9}});
  rememberProjectFromChat(storage, {{"root", nullptr}});
  EXPECT_EQ(loadProjects(storage),
            Json::array({{{"root", "/w/b"}, {"rootId", nullptr}, {"folderName", "Bee"}, {"updatedAt", 9}},
                         {{"root", "/w/a"}, {"rootId", "ha"}, {"folderName", "a"}, {"updatedAt", 5}}}));
  // The record is dropped by its root, and the other project stays.
  removeStoredProject(storage, "/w/b");
  ASSERT_EQ(loadProjects(storage).size(), 1u);
  EXPECT_EQ(loadProjects(storage)[0]["root"], "/w/a");
}

TEST_F(ChatMutators, RenameChat) {
  seed(3);
  const std::string longTitle = std::string(79, 'x') + "\xC3\xA9\xC3\xA9";  // 81 characters, 83 bytes
  struct Case {
    const char* id;
    std::string title;
    Json stored;  // null: nothing changes
  } cases[] = {
      {"c2", "  New name \n", "New name"},
      {"c1", longTitle, std::string(79, 'x') + "\xC3\xA9"},
      {"c0", " \t ", nullptr},
      {"nope", "Name", nullptr},
  };
  // "New name" loses its spaces and newline. The long title is cut to 80 characters, and the cut
  // falls between whole characters, since byte 80 lies inside the first two-byte é. A blank title
  // and an unknown id return null and leave every record as it was.
  for (const auto& c : cases) {
    Json before = loadChats(storage);
    Json renamed = renameChat(storage, c.id, c.title);
    if (c.stored.is_null()) {
      EXPECT_TRUE(renamed.is_null()) << c.id;
      EXPECT_EQ(loadChats(storage), before) << c.id;
      continue;
    }
    EXPECT_EQ(renamed["title"], c.stored);
    EXPECT_EQ(find(c.id)["title"], c.stored);
    EXPECT_EQ(order()[0], c.id) << "a rename touches the chat";
    // A later clock for the next rename, so its touch sorts that chat first, ahead of the one
    // renamed before.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(ChatMutators, DeleteChatKeepsTheFolderAfterItsLastChat) {
  Json list = Json::array();
  // n1's empty root is stored as null. Every chat has updatedAt 7, which a folder's project takes
  // when the folder's last chat goes.
  for (auto [id, root] : {std::pair{"a1", "/w/a"}, {"a2", "/w/a"}, {"b1", "/w/b"}, {"n1", ""}})
    list.push_back({{"id", id}, {"root", *root ? Json(root) : Json()}, {"folderName", nullptr}, {"updatedAt", 7}});
  ASSERT_TRUE(saveChats(storage, list));
  // Each step runs over the store's own last write (records it parses no more).
  EXPECT_EQ(deleteChat(storage, "a1")["root"], "/w/a");
  EXPECT_EQ(loadProjects(storage), Json::array()) << "a2 still holds the folder";
  // A chat without a root leaves no project behind.
  EXPECT_EQ(deleteChat(storage, "n1")["id"], "n1");
  EXPECT_EQ(loadProjects(storage), Json::array());
  // a2 was the last chat in /w/a, so /w/a becomes a project with folderName "a" from its path and
  // the chat's updatedAt. Deleting a2 a second time finds nothing and returns null.
  EXPECT_EQ(deleteChat(storage, "a2")["id"], "a2");
  EXPECT_TRUE(deleteChat(storage, "a2").is_null());
  EXPECT_EQ(order(), std::vector<std::string>{"b1"});
  EXPECT_EQ(loadProjects(storage),
            Json::array({{{"root", "/w/a"}, {"rootId", nullptr}, {"folderName", "a"}, {"updatedAt", 7}}}));
  // Drops the remembered write so the last delete reads storage afresh; it must still add /w/b as
  // the second project.
  forgetWrittenChats();
  EXPECT_EQ(deleteChat(storage, "b1")["id"], "b1");
  EXPECT_EQ(loadChats(storage), Json::array());
  EXPECT_EQ(loadProjects(storage).size(), 2u);
}

TEST_F(ChatMutators, RemoveProjectTakesItsChatsAndProjectInOneWrite) {
  Json list = Json::array();
  // x1's root /w/ab shares the prefix /w/a and n1 has no root, so neither goes with /w/a.
  for (auto [id, root] : {std::pair{"a1", "/w/a"}, {"b1", "/w/b"}, {"a2", "/w/a"}, {"n1", ""}, {"x1", "/w/ab"}})
    list.push_back({{"id", id}, {"root", *root ? Json(root) : Json()}, {"updatedAt", 7}});
  ASSERT_TRUE(saveChats(storage, list));
  // /w/e gets a project but no chat.
  for (const char* root : {"/w/a", "/w/b", "/w/e"}) rememberProjectFromChat(storage, {{"root", root}});
  struct Case {
    const char* root;
    Json removed;
    std::vector<std::string> left;
    std::size_t projects;
  } cases[] = {
      {"/w/a", Json::array({"a1", "a2"}), {"b1", "n1", "x1"}, 2},
      {"/w/a", Json::array(), {"b1", "n1", "x1"}, 2},
      {"/w/e", Json::array(), {"b1", "n1", "x1"}, 1},  // a project without chats
      {"/w/b", Json::array({"b1"}), {"n1", "x1"}, 0},
  };
  // The cases run in order over one store. The answer lists the removed ids in stored order.
  // Removing /w/a again finds nothing, /w/e removes only its project, and /w/b removes the last
  // rooted chat along with the last project.
  for (const auto& c : cases) {
    EXPECT_EQ(removeProject(storage, c.root), c.removed) << c.root;
    EXPECT_EQ(order(), c.left) << c.root;
    EXPECT_EQ(loadProjects(storage).size(), c.projects) << c.root;
    for (const auto& p : loadProjects(storage)) EXPECT_NE(p["root"], c.root);
  }
}

// A chat another handle writes while a project is removed is kept.
TEST_F(ChatMutators, RemoveProjectLosesNoOtherWrite) {
  // The writer thread has its own handle and creates 20 chats in the draft's folder /w/app, never
  // in /w/gone.
  const int rounds = 20;
  std::thread writer([&] {
    LocalStorage own(storage.path());
    for (int i = 0; i < rounds; ++i) createChat(own, "w", draft());
  });
  ComposerDraft inFolder = draft();
  inFolder.mode = "existing";
  inFolder.root = "/w/gone";
  // Each round creates one chat in /w/gone and removes the folder, expecting exactly that chat
  // back. At the end only the writer's 20 chats may remain, so no removal overwrote one of the
  // writer's creates.
  for (int i = 0; i < rounds; ++i) {
    createChat(storage, "gone", inFolder);
    EXPECT_EQ(removeProject(storage, "/w/gone").size(), 1u);
  }
  writer.join();
  EXPECT_EQ(loadChats(storage).size(), static_cast<std::size_t>(rounds));
}

// A chat written by another handle while one renames or deletes is kept.
TEST_F(ChatMutators, RenameAndDeleteLoseNoOtherWrite) {
  seed(1);
  const int rounds = 20;
  std::thread writer([&] {
    LocalStorage own(storage.path());
    for (int i = 0; i < rounds; ++i) createChat(own, "w", draft());
  });
  // Each round creates a chat, renames c0 and deletes the chat just made, while the writer adds
  // its 20. The end must hold c0 with the last title plus every writer chat.
  for (int i = 0; i < rounds; ++i) {
    Json created = createChat(storage, "gone", draft());
    renameChat(storage, "c0", "t" + std::to_string(i));
    deleteChat(storage, created["id"].get<std::string>());
  }
  writer.join();
  EXPECT_EQ(loadChats(storage).size(), 1u + rounds);
  EXPECT_EQ(find("c0")["title"], "t" + std::to_string(rounds - 1));
}

TEST(ChatStoreRunTarget, RunTargetForChat) {
  // blank has neither a prompt nor messages.
  Json blank = {{"prompt", ""}, {"messages", Json::array()}, {"target", "cloud"}};
  struct Case {
    Json chat;
    const char* target;
  } cases[] = {
      {{{"prompt", "go"}, {"target", "cloud"}}, "cloud"},
      {{{"prompt", "go"}, {"target", "local"}}, "local"},
      {blank, "local"},
      {[&] {
         Json c = blank;
         c["cloud"] = {{"sessionId", "s"}};
         return c;
       }(),
       "cloud"},
      {[&] {
         Json c = blank;
         c["cloud"] = {{"workspaceId", ""}};
         return c;
       }(),
       "local"},
  };
  // A chat with a prompt runs on its own target. A blank chat runs locally despite target "cloud",
  // unless its cloud record holds a sessionId; a cloud record with only an empty workspaceId still
  // leaves it local.
  for (const auto& c : cases) EXPECT_EQ(runTargetForChat(c.chat), c.target) << c.chat.dump();
}

// Two handles on one file stand for the window and the terminal front-end:
// their interleaved read-modify-writes must all survive.
TEST_F(ChatMutators, TwoHandlesLoseNoUpdate) {
  seed(1);
  const int rounds = 20;
  // Each thread opens its own handle. Each round it creates a chat, adds a key unique to its side
  // and round to c0's cloud record, and remembers one of ten folders.
  auto work = [&](const char* side) {
    LocalStorage own(storage.path());
    for (int i = 0; i < rounds; ++i) {
      createChat(own, side, draft());
      updateChatCloud(own, "c0", {{std::string(side) + std::to_string(i), i}});
      rememberFolder(own, std::string("/w/") + side + std::to_string(i % 10));
    }
  };
  std::thread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  Json chats = loadChats(storage);
  // 1 seeded chat plus 20 from each side, and 40 distinct cloud keys. The folders /w/a0..a9 and
  // /w/b0..b9 make 20 paths, under the 24 that recents keep, so all of them must remain.
  EXPECT_EQ(chats.size(), 1u + 2 * rounds);
  EXPECT_EQ(find("c0")["cloud"].size(), 2u * rounds);
  EXPECT_EQ(loadRecents(storage).size(), 20u);
}

}  // namespace
}  // namespace tavrine::app
