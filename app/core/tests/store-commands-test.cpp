/*
 * Drives the chat store and helper commands through the CommandRegistry bridge, with JSON
 * arguments and results, as a caller of the shell would. The fixture registers the commands with
 * an accessor that returns a LocalStorage in a temporary directory, so each test starts empty.
 * call() fails the test whenever a command reports an error and returns its value, so the
 * assertions see only results.
 */
#include "app/core/store-commands.h"

#include <gtest/gtest.h>

#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

class StoreCommands : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LocalStorage storage{dir.path() / "local-storage.sqlite3"};
  shell::CommandRegistry registry;

  void SetUp() override {
    // The accessor returns the fixture's own storage by reference, so the registry is only valid
    // while the fixture lives.
    registerStoreCommands(registry, [this]() -> LocalStorage& { return storage; });
  }
  Json call(const std::string& name, const Json& args) {
    auto result = registry.invokeAndWait(name, args);
    EXPECT_TRUE(result.ok) << name << ": " << result.error;
    // Copies the value out, so the result may be kept after the registry result goes away.
    return Json(result.value);
  }
};

TEST_F(StoreCommands, ChatLifecycleThroughTheBridge) {
  Json chat = call("chat-store.createChat", {{"prompt", "hello"}, {"draft", {{"target", "cloud"}, {"model", "m"}}}});
  std::string id = chat["id"];
  EXPECT_EQ(call("chat-store.getCurrentChatId", Json::object()), id);
  Json messages = Json::array({{{"role", "user"}, {"content", "hello"}}});
  Json updated = call("chat-store.setChatMessages", {{"id", id}, {"messages", messages}, {"touch", false}});
  EXPECT_EQ(updated["messages"], messages);
  EXPECT_EQ(call("chat-store.setChatLocalRun", {{"id", id}, {"localRun", {{"runId", "r1"}}}}), true);
  // A second run on the same chat is refused with false while the first one is recorded.
  EXPECT_EQ(call("chat-store.setChatLocalRun", {{"id", id}, {"localRun", {{"runId", "r2"}}}}), false);
  Json loaded = call("chat-store.loadChats", Json::object());
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0]["model"], "m");
  EXPECT_EQ(call("chat-store.runTargetForChat", {{"chat", loaded[0]}}), "cloud");
  // The title is trimmed of surrounding spaces before it is stored and returned.
  EXPECT_EQ(call("chat-store.renameChat", {{"id", id}, {"title", " Renamed "}})["title"], "Renamed");
  // deleteChat returns the removed chat, so a second deletion of the same id yields null.
  EXPECT_EQ(call("chat-store.deleteChat", {{"id", id}})["title"], "Renamed");
  EXPECT_EQ(call("chat-store.loadChats", Json::object()), Json::array());
  EXPECT_EQ(call("chat-store.deleteChat", {{"id", id}}), nullptr);
  Json inFolder = call("chat-store.createChat", {{"prompt", "p"}, {"draft", {{"mode", "existing"}, {"root", "/w/r"}}}});
  // removeProject answers the ids of the chats whose draft root matches and removes them from the
  // list.
  EXPECT_EQ(call("chat-store.removeProject", {{"root", "/w/r"}}), Json::array({inFolder["id"]}));
  EXPECT_EQ(call("chat-store.loadChats", Json::object()), Json::array());
  call("chat-store.setCurrentChatId", {{"id", nullptr}});
  EXPECT_EQ(call("chat-store.getCurrentChatId", Json::object()), nullptr);
}

TEST_F(StoreCommands, FoldersAndPureHelpers) {
  call("chat-store.rememberFolder", {{"path", "/w/app"}});
  EXPECT_EQ(call("chat-store.loadRecents", Json::object())[0]["name"], "app");
  call("chat-store.saveCollapsedProjects", {{"roots", {"/w/app"}}});
  EXPECT_EQ(call("chat-store.loadCollapsedProjects", Json::object()), Json::array({"/w/app"}));
  EXPECT_EQ(call("chat-utils.deriveFolderName", {{"prompt", "Build a Snake game!!"}}), "build-a-snake-game");
  // A timestamp of 0 ms is the epoch, so the relative text names a span of decades; only its first
  // character is checked.
  EXPECT_EQ(call("chat-utils.relativeTime", {{"ms", 0}}).get<std::string>().substr(0, 1), "6");  // decades ago
  // A fractional max of 0.5 keeps no messages.
  EXPECT_EQ(call("chat-utils.capMessages", {{"messages", {{{"role", "user"}}}}, {"max", 0.5}}), Json::array());
  EXPECT_EQ(call("run-locks.hasWorkspaceRun", {{"candidate", {{"path", "/nowhere"}}}}), false);
}

TEST_F(StoreCommands, MissingArgumentsAreRefused) {
  auto result = registry.invokeAndWait("chat-store.touchChat", Json::object());
  EXPECT_FALSE(result.ok);
  // The bridge rejects the call before the store runs, naming the missing key.
  EXPECT_NE(result.error.find("missing required key id"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace tavrine::app
