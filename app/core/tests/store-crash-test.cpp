// A process killed (SIGKILL) in the middle of saving chats leaves the last
// saved history whole: never a torn, unparseable or emptied array.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <random>
#include <string>

#include "app/core/chat-store.h"
#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/json.h"

namespace tavrine::app {
namespace {

// Generation `gen` of the history: gen % 5 + 1 chats of about 40 KB each,
// every record naming its generation and the array's length.
Json generation(std::int64_t gen) {
  Json chats = Json::array();
  int count = static_cast<int>(gen % 5) + 1;
  for (int i = 0; i < count; ++i) {
    Json messages = Json::array();
    for (int m = 0; m < 20; ++m)
      messages.push_back(
          {{"role", "user"}, {"content", std::to_string(gen) + std::string(2000, static_cast<char>('a' + m))}});
    chats.push_back({{"id", std::to_string(gen) + "-" + std::to_string(i)},
                     {"gen", gen},
                     {"count", count},
                     {"messages", std::move(messages)}});
  }
  return chats;
}

// The generation stored, checking that the array is one whole generation.
std::int64_t storedGeneration(LocalStorage& storage) {
  auto text = storage.getItem(CHATS_KEY);
  if (!text) return -1;
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_array() || parsed->empty()) {
    ADD_FAILURE() << "stored history is not a saved array: " << text->substr(0, 80);
    return -2;
  }
  const Json& chats = *parsed;
  std::int64_t gen = chats[0]["gen"].get<std::int64_t>();
  EXPECT_EQ(chats, generation(gen)) << "generation " << gen << " is not whole";
  return gen;
}

// Child: saves generation after generation, writing each saved number to
// `ackFd`. Never returns.
[[noreturn]] void saveForever(const std::filesystem::path& file, std::int64_t gen, int ackFd) {
  LocalStorage storage(file);
  for (;; ++gen) {
    if (!saveChats(storage, generation(gen))) _exit(3);
    if (write(ackFd, &gen, sizeof gen) != sizeof gen) _exit(4);
  }
}

TEST(StoreCrash, KilledWhileSavingLeavesTheLastSavedHistory) {
  testing::TempDir dir;
  auto file = dir.path() / "local-storage.sqlite3";
  std::mt19937 random(std::random_device{}());
  std::int64_t lastAcked = -1;
  for (int round = 0; round < 8; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      saveForever(file, lastAcked + 1, fds[1]);
    }
    close(fds[1]);
    int acks = static_cast<int>(random() % 20) + 1;
    std::int64_t gen = 0;
    for (int i = 0; i < acks && read(fds[0], &gen, sizeof gen) == sizeof gen; ++i) lastAcked = gen;
    usleep(static_cast<useconds_t>(random() % 4000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself: " << status;
    while (read(fds[0], &gen, sizeof gen) == sizeof gen) lastAcked = gen;
    close(fds[0]);

    LocalStorage storage(file);
    std::int64_t stored = storedGeneration(storage);
    // The save after the last acknowledged one may have committed before
    // its acknowledgement was written.
    EXPECT_TRUE(stored == lastAcked || stored == lastAcked + 1) << stored << " vs " << lastAcked;
    lastAcked = stored;
  }
}

}  // namespace
}  // namespace tavrine::app
