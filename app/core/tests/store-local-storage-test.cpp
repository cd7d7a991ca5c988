/*
 * Checks LocalStorage, a key-value store kept in an SQLite file with a write-ahead log. Values
 * persist across handles on the same file. Nested transactions join the outer one and commit or
 * roll back together. An optional write limit fails like a full quota, and a version value changes
 * on every write. The log is copied back into the database so it does not keep growing, and the
 * default file location is derived from environment variables.
 */
#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>
#include <functional>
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
  // The nested directory does not exist yet, so opening the handle must create the missing parent
  // directories.
  auto file = dir.path() / "nested" / "local-storage.sqlite3";
  {
    LocalStorage storage(file);
    EXPECT_EQ(storage.getItem("tavrine_chats"), std::nullopt);
    // Non-ASCII text must round-trip byte for byte, and the empty value below must stay distinct
    // from a missing key.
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
  // A second handle on the same file sees only committed data, which is how the test observes
  // rollback.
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
  // With a limit of 4, the 5-character value is refused and the 4-character one is accepted.
  storage.setWriteLimit(4);
  storage.transaction([&] {
    // Catching the quota error inside the transaction lets it continue and commit the smaller
    // value.
    EXPECT_THROW_TYPED_TEXT(StorageError, storage.setItem("k", "12345"), "local storage: quota exceeded");
    storage.setItem("k", "1234");
  });
  EXPECT_EQ(storage.getItem("k"), "1234");
}

TEST(LocalStorage, VersionChangesWithEveryWrite) {
  TempDir dir;
  LocalStorage storage(dir.path() / "s.sqlite3");
  LocalStorage other(dir.path() / "s.sqlite3");
  LocalStorage elsewhere(dir.path() / "t.sqlite3");
  storage.setItem("a", "1");
  struct Case {
    const char* what;
    std::function<void()> act;
    bool changes;
  } cases[] = {
      {"a read", [&] { (void)storage.getItem("a"); }, false},
      {"a transaction that reads", [&] { storage.transaction([&] { (void)storage.getItem("a"); }); }, false},
      {"another file written", [&] { elsewhere.setItem("a", "2"); }, false},
      {"a write", [&] { storage.setItem("a", "2"); }, true},
      {"the same value written again", [&] { storage.setItem("a", "2"); }, true},
      {"a removal", [&] { storage.removeItem("a"); }, true},
      {"a rolled back transaction",
       [&] {
         try {
           storage.transaction([&] {
             storage.setItem("b", "1");
             throw std::runtime_error("undo");
           });
         } catch (const std::runtime_error&) {
         }
       },
       true},
      {"another handle's write", [&] { other.setItem("a", "3"); }, true},
      {"another handle's transaction", [&] { other.transaction([&] { other.setItem("a", "4"); }); }, true},
  };
  for (const auto& c : cases) {
    // The cases run in order on shared state, so each one compares against the version left by the
    // previous case.
    const LocalStorage::Version before = storage.version();
    c.act();
    EXPECT_EQ(storage.version() != before, c.changes) << c.what;
  }
  // Two handles on one file report different handle fields in their versions.
  EXPECT_NE(storage.version().handle, other.version().handle);
}

// Commits never copy the log back themselves; the handle's own thread does,
// so the log starts over instead of growing with every write.
TEST(LocalStorage, TheLogIsCopiedBackAsItGrows) {
  TempDir dir;
  auto file = dir.path() / "s.sqlite3";
  LocalStorage storage(file);
  const std::string value(200'000, 'v');
  constexpr int WRITES = 100;  // about 5,000 pages of log in all
  for (int i = 0; i < WRITES; ++i) {
    storage.setItem("k" + std::to_string(i % 3), value + std::to_string(i));
    // Waits for the handle's own checkpoint work before the next write, so the log has been
    // restarted rather than merely scheduled.
    storage.settleCheckpoints();
  }
  const auto log = std::filesystem::path(file.string() + "-wal");
  ASSERT_TRUE(std::filesystem::exists(log));
  // Each write is about 200 KB, so a log smaller than a third of the 20 MB written shows it was
  // reset instead of growing with every commit.
  EXPECT_LT(std::filesystem::file_size(log), std::uintmax_t{WRITES} * value.size() / 3);
  LocalStorage again(file);
  // Write 99 is the last one made with key k0 (99 % 3 == 0), so a fresh handle must see it through
  // the log and the checkpoints.
  EXPECT_EQ(again.getItem("k0"), value + std::to_string(WRITES - 1));
}

// TAVRINE_DATA_DIR is used as the directory itself. Otherwise an absolute XDG_DATA_HOME gains the
// app directory. A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead.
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
    // Passing nullopt unsets the variable, so one helper covers both the case rows and the final
    // restore.
    v ? setenv(name, v->c_str(), 1) : unsetenv(name);
  };
  // The original values are saved so the environment is restored for any later tests in the same
  // process.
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
