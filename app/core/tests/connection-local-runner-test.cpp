// The connection check against the real runner, served locally by
// scripts/local-runner (workerd through miniflare) from build/payload.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "app/core/desktop-http.h"
#include "app/core/runner-compatibility.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "contracts/compat.h"

// The test process's environment, copied into the child below.
extern char** environ;

namespace tavrine::app {
namespace {

// Given to the child as TAVRINE_PASSWORD, and used by the tests as the correct password.
constexpr const char* PASSWORD = "local-runner-password";

class LocalRunner {
 public:
  LocalRunner() {
    // The state directory is named by pid, so concurrent test processes do not share runner state.
    state_ = std::filesystem::temp_directory_path() / ("tavrine-connection-" + std::to_string(getpid()));
    std::filesystem::create_directories(state_);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes to the pipe's write end. Its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string node = TAVRINE_NODE, script = std::string(TAVRINE_SOURCE_DIR) + "/scripts/local-runner";
    std::string portFlag = "--port", port = "0", stateFlag = "--state", state = state_.string();
    char* argv[] = {node.data(), script.data(), portFlag.data(), port.data(), stateFlag.data(), state.data(), nullptr};
    // TAVRINE_PASSWORD is set first, and any inherited value is dropped, so the child sees only
    // this one.
    std::vector<std::string> env = {std::string("TAVRINE_PASSWORD=") + PASSWORD};
    for (char** e = environ; *e; ++e) {
      if (!std::string_view(*e).starts_with("TAVRINE_PASSWORD=")) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn reports failure by a nonzero return, not through errno.
    if (posix_spawn(&pid_, node.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      throw std::runtime_error("cannot start node");
    }
    posix_spawn_file_actions_destroy(&actions);
    // Closing the parent's write end lets read reach end of file if the child exits before
    // printing a newline.
    close(out[1]);
    // Only the first line of stdout is read, byte by byte up to the newline. It must be "listening
    // on <url>".
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    const std::string prefix = "listening on ";
    // On failure, the error carries whatever the runner printed.
    if (!line.starts_with(prefix)) throw std::runtime_error("local runner said: " + line);
    url_ = line.substr(prefix.size());
  }
  // SIGTERM, then waitpid to reap the child, then the state directory is removed with errors
  // ignored.
  ~LocalRunner() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(state_, ignored);
  }
  LocalRunner(const LocalRunner&) = delete;
  LocalRunner& operator=(const LocalRunner&) = delete;
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = 0;
  std::filesystem::path state_;
  std::string url_;
};

class LocalRunnerConnection : public ::testing::Test {
 protected:
  // One runner is started per suite and shared by every test in it.
  static void SetUpTestSuite() { runner_ = new LocalRunner(); }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  // Points a deployment at the local runner with the given password. The third member is left
  // empty.
  static RunnerDeployment deployment(std::string password) { return {runner_->url(), std::move(password), {}}; }
  static LocalRunner* runner_;
};
LocalRunner* LocalRunnerConnection::runner_ = nullptr;

TEST_F(LocalRunnerConnection, RunnerIsCompatibleWithThisDesktop) {
  // requireCurrent demands that the runner's build identity match this desktop's.
  Json config = syncWait(authenticateAndCheckRunner(deployment(PASSWORD), {.requireCurrent = true}));
  EXPECT_EQ(config["buildIdentity"], tavrineWorkerBuildIdentity());
  EXPECT_EQ(config["ownershipMarker"], TAVRINE_OWNERSHIP_MARKER);
  EXPECT_TRUE(runnerSupportsProviderStreaming(config));
}

TEST_F(LocalRunnerConnection, WrongPasswordIsRejected) {
  auto error = tavrine::testing::thrownBy<RunnerCompatibilityError>(
      [] { syncWait(authenticateAndCheckRunner(deployment("not-the-password"))); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "The saved Tavrine Worker password was rejected. Reconnect this deployment before running.");
  // Rejection points the user at redeploying the worker.
  EXPECT_EQ(error->action, "deploy-worker");
  // An empty password gets its own message instead of the rejection text.
  EXPECT_THROW_TEXT(syncWait(authenticateAndCheckRunner(deployment(""))),
                    "The Tavrine Worker requires a password. Reconnect this deployment before running.");
}

// Stands in for sleeping: it records the requested delay and returns at once, so retries take no
// real time.
Task<void> recordWait(std::vector<std::int64_t>* waits, std::int64_t ms) {
  waits->push_back(ms);
  co_return;
}

// Locally Browser Rendering and AI Search are absent, so the runner reports
// itself not ready (503, retried) and names exactly those two bindings.
TEST_F(LocalRunnerConnection, ReadinessNamesTheBindingsTheLocalRunnerLacks) {
  std::vector<std::int64_t> waits;
  RunnerCheckOptions options{.requireCurrent = true};
  // options.sleep receives every wait that the readiness check would make between attempts.
  options.sleep = [&waits](std::int64_t ms) { return recordWait(&waits, ms); };
  auto error = tavrine::testing::thrownBy<RunnerCompatibilityError>(
      [&] { syncWait(checkRunnerReadiness(deployment(PASSWORD), options)); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(),
               "Required Tavrine bindings are missing or unavailable. Missing or unavailable: aiSearch, browser.");
  EXPECT_EQ(error->action, "deploy-worker");
  // Three recorded waits show the check retried the 503 answers before raising the error.
  EXPECT_EQ(waits.size(), 3u);
}

}  // namespace
}  // namespace tavrine::app
