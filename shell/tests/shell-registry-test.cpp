#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/command-registry.h"

using namespace tavrine;
using namespace tavrine::shell;

namespace {

// A registry with one command per argument reader; `calls` counts handler
// bodies that got past their argument reads.
struct Fixture {
  CommandRegistry r;
  std::atomic<int> calls{0};
  Fixture() {
    r.addSync("fs_write", [this](const Json& a) -> Json {
      argString(a, "rootId");
      argString(a, "runId");
      argString(a, "path");
      argString(a, "contents");
      ++calls;
      return nullptr;
    });
    r.addSync("fs_delete", [this](const Json& a) -> Json {
      argBool(a, "recursiveApproved");
      ++calls;
      return nullptr;
    });
    r.addSync("recent_sessions", [this](const Json& a) -> Json {
      ++calls;
      return argStringArray(a, "known");
    });
    r.addBlocking("oauth_listen", [this](const Json& a) -> Json {
      ++calls;
      return argU16(a, "port");
    });
  }
};

}  // namespace

TEST(ShellRegistry, UnknownCommandIsRefused) {
  Fixture f;
  auto res = f.r.invokeAndWait("nope", Json::object());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "command nope not found");
  // Matching is by the whole name.
  EXPECT_FALSE(f.r.invokeAndWait("fs_writ", Json::object()).ok);
  EXPECT_FALSE(f.r.invokeAndWait("FS_WRITE", Json::object()).ok);
}

TEST(ShellRegistry, ArgumentErrorsNameTheArgumentAndTheCommand) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  const Json full = {{"rootId", "r"}, {"runId", "1"}, {"path", "a"}, {"contents", "x"}};
  Json noContents = full;
  noContents.erase("contents");
  Json snake = full;
  snake.erase("rootId");
  snake["root_id"] = "r";
  Json nullContents = full;
  nullContents["contents"] = nullptr;
  const Case cases[] = {
      {"fs_write", snake, "invalid args `rootId` for command `fs_write`: command fs_write missing required key rootId"},
      {"fs_write", noContents,
       "invalid args `contents` for command `fs_write`: command fs_write missing required key contents"},
      {"fs_write", nullContents,
       "invalid args `contents` for command `fs_write`: invalid type: null, expected a string"},
      {"fs_delete",
       {{"recursiveApproved", "yes"}},
       "invalid args `recursiveApproved` for command `fs_delete`: invalid type: string \"yes\", expected a boolean"},
      {"recent_sessions",
       {{"known", "a"}},
       "invalid args `known` for command `recent_sessions`: invalid type: string \"a\", expected a sequence"},
      {"recent_sessions",
       {{"known", Json::array({"a", 1})}},
       "invalid args `known` for command `recent_sessions`: invalid type: integer `1`, expected a string"},
      {"oauth_listen",
       {{"port", "x"}},
       "invalid args `port` for command `oauth_listen`: invalid type: string \"x\", expected u16"},
      {"oauth_listen",
       {{"port", 70000}},
       "invalid args `port` for command `oauth_listen`: invalid value: integer `70000`, expected u16"},
      {"oauth_listen",
       {{"port", -1}},
       "invalid args `port` for command `oauth_listen`: invalid value: integer `-1`, expected u16"},
      {"oauth_listen",
       {{"port", 1.5}},
       "invalid args `port` for command `oauth_listen`: invalid type: floating point `1.5`, expected u16"},
      {"oauth_listen",
       {{"port", true}},
       "invalid args `port` for command `oauth_listen`: invalid type: boolean `true`, expected u16"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto res = f.r.invokeAndWait(c.command, c.args);
    EXPECT_FALSE(res.ok) << c.args;
    EXPECT_EQ(res.error, c.error) << c.args;
    if (std::string(c.command) != "recent_sessions" && std::string(c.command) != "oauth_listen") {
      EXPECT_EQ(f.calls, 0) << "handler ran past a bad argument: " << c.args;
    }
  }
}

TEST(ShellRegistry, CamelCaseKeysSucceed) {
  Fixture f;
  auto res = f.r.invokeAndWait("fs_write", {{"rootId", "r"}, {"runId", "1"}, {"path", "a"}, {"contents", ""}});
  ASSERT_TRUE(res.ok) << res.error;
  EXPECT_TRUE(res.value.is_null());
  EXPECT_EQ(f.calls, 1);
  auto port = f.r.invokeAndWait("oauth_listen", {{"port", 65535}});
  ASSERT_TRUE(port.ok) << port.error;
  EXPECT_EQ(port.value, 65535);
}

TEST(ShellRegistry, SyncAnswersBeforeDispatchReturnsBlockingRunsOnAWorker) {
  CommandRegistry r;
  std::thread::id syncThread, blockingThread;
  r.addSync("s", [&](const Json&) -> Json {
    syncThread = std::this_thread::get_id();
    return 1;
  });
  r.addBlocking("b", [&](const Json&) -> Json {
    blockingThread = std::this_thread::get_id();
    throw std::runtime_error("worker failed: reason");
  });
  bool answered = false;
  r.dispatch("s", Json::object(), [&](const CommandResult& res) {
    answered = true;
    EXPECT_TRUE(res.ok);
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(syncThread, std::this_thread::get_id());

  auto res = r.invokeAndWait("b", Json::object());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "worker failed: reason");
  EXPECT_NE(blockingThread, std::this_thread::get_id());
  EXPECT_TRUE(r.isBlocking("b"));
  EXPECT_FALSE(r.isBlocking("s"));
}

TEST(ShellRegistry, ANameIsRegisteredOnce) {
  CommandRegistry r;
  r.addSync("x", [](const Json&) -> Json { return nullptr; });
  EXPECT_THROW(r.addBlocking("x", [](const Json&) -> Json { return nullptr; }), std::logic_error);
}

TEST(ShellRegistry, NonObjectArgumentsReadAsNoKeys) {
  Fixture f;
  auto res = f.r.invokeAndWait("recent_sessions", Json::array({"known"}));
  EXPECT_EQ(res.error,
            "invalid args `known` for command `recent_sessions`: command recent_sessions missing required key known");
}
