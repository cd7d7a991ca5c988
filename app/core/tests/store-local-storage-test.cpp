#include <gtest/gtest.h>
#include <cstdlib>

#include <optional>
#include <stdexcept>
#include <string>

#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

using testing::TempDir;

TEST(LocalStorage, KeepsItemsAcrossHandles) {
  TempDir dir;
  auto file = dir.path() / "nested" / "local-storage.sqlite3";
  {
    LocalStorage storage(file);
    EXPECT_EQ(storage.getItem("tavrine_chats"), std::nullopt);
    storage.setItem("tavrine_chats", "[{\"title\":\"é 😀\"}]");
    storage.setItem("gone", "x");
    storage.setItem("empty", "");
    storage.removeItem("gone");
  }
  LocalStorage again(file);
  EXPECT_EQ(again.getItem("tavrine_chats"), "[{\"title\":\"é 😀\"}]");
  EXPECT_EQ(again.getItem("empty"), "");
  EXPECT_EQ(again.getItem("gone"), std::nullopt);
}

TEST(LocalStorage, TransactionCommitsWholeOrNothing) {
  TempDir dir;
  LocalStorage storage(dir.path() / "s.sqlite3");
  LocalStorage other(dir.path() / "s.sqlite3");
  storage.setItem("a", "1");
  EXPECT_THROW_TEXT(storage.transaction([&] {
    storage.setItem("a", "2");
    storage.transaction([&] { storage.setItem("b", "2"); });  // joins the outer one
    throw std::runtime_error("boom");
  }),
                    "boom");
  EXPECT_EQ(other.getItem("a"), "1");
  EXPECT_EQ(other.getItem("b"), std::nullopt);

  storage.transaction([&] {
    storage.setItem("a", "3");
    storage.transaction([&] { storage.setItem("b", "3"); });
  });
  EXPECT_EQ(other.getItem("a"), "3");
  EXPECT_EQ(other.getItem("b"), "3");
}

TEST(LocalStorage, WriteLimitFailsLikeAFullQuotaAndKeepsTheTransaction) {
  TempDir dir;
  LocalStorage storage(dir.path() / "s.sqlite3");
  storage.setWriteLimit(4);
  storage.transaction([&] {
    EXPECT_THROW_TYPED_TEXT(StorageError, storage.setItem("k", "12345"), "local storage: quota exceeded");
    storage.setItem("k", "1234");
  });
  EXPECT_EQ(storage.getItem("k"), "1234");
}

TEST(LocalStorage, DefaultPathFollowsTheEnvironment) {
  struct Case {
    const char* dataDir;
    const char* xdg;
    const char* expected;
  } cases[] = {
      {"/d", "/x", "/d/local-storage.sqlite3"},
      {nullptr, "/x", "/x/dev.tavrine.desktop/local-storage.sqlite3"},
      {nullptr, "relative", "/h/.local/share/dev.tavrine.desktop/local-storage.sqlite3"},
      {nullptr, nullptr, "/h/.local/share/dev.tavrine.desktop/local-storage.sqlite3"},
  };
  auto saved = [](const char* name) -> std::optional<std::string> {
    const char* v = getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto restore = [](const char* name, const std::optional<std::string>& v) {
    v ? setenv(name, v->c_str(), 1) : unsetenv(name);
  };
  auto dataDir = saved("TAVRINE_DATA_DIR"), xdg = saved("XDG_DATA_HOME"), home = saved("HOME");
  setenv("HOME", "/h", 1);
  for (const auto& c : cases) {
    restore("TAVRINE_DATA_DIR", c.dataDir ? std::optional<std::string>(c.dataDir) : std::nullopt);
    restore("XDG_DATA_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    EXPECT_EQ(LocalStorage::defaultPath().string(), c.expected);
  }
  restore("TAVRINE_DATA_DIR", dataDir);
  restore("XDG_DATA_HOME", xdg);
  restore("HOME", home);
}

}  // namespace
}  // namespace tavrine::app
