/*
 * Tests FolderLock::tryAcquire, which returns a lock for a root id inside a directory, or an empty
 * optional while another holder has that id. The tests show that locks are per id, are released by
 * destroying the FolderLock, hold across processes and are freed when the holding process is
 * killed.
 */
#include "app/core/folder-lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <filesystem>
#include <optional>

#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

namespace fs = std::filesystem;

class FolderLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id, and the directory is wiped before and after each
    // test, so runs start clean.
    dir_ = fs::temp_directory_path() / ("folder-lock-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  // 64 lowercase characters, a shape accepted as a root id.
  const std::string a_ = std::string(64, 'a');
  const std::string b_ = std::string(64, 'b');
};

TEST_F(FolderLockTest, OneHolderPerFolderUntilReleased) {
  std::optional<FolderLock> first = FolderLock::tryAcquire(a_, dir_);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(FolderLock::tryAcquire(a_, dir_).has_value());
  EXPECT_TRUE(FolderLock::tryAcquire(b_, dir_).has_value());
  first.reset();
  EXPECT_TRUE(FolderLock::tryAcquire(a_, dir_).has_value());
}

TEST_F(FolderLockTest, HeldAcrossProcessesAndFreedWhenTheHolderIsKilled) {
  int ready[2];
  // The pipe makes the parent wait until the child has tried the lock. pause() then keeps the
  // child, and its lock, alive.
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = FolderLock::tryAcquire(a_, dir_);
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FolderLock::tryAcquire(a_, dir_).has_value());
  // SIGKILL gives the child no chance to clean up, so the later successful acquire shows the lock
  // is freed when its holder dies.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(FolderLock::tryAcquire(a_, dir_).has_value());
  close(ready[0]);
  close(ready[1]);
}

TEST_F(FolderLockTest, RefusesIdsThatAreNotRootIds) {
  // Empty ids, path separators, parent references and uppercase letters are all rejected.
  for (const char* id : {"", "../x", "ABC", "a/b"}) {
    EXPECT_THROW_TEXT(FolderLock::tryAcquire(id, dir_), "invalid workspace root id");
  }
}

}  // namespace
}  // namespace tavrine::app
