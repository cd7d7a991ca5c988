// A cloud turn over a real folder (the guarded file commands) against the
// in-memory runner: upload, the session followed, changes applied with
// conflict copies, the cloud record and its operation ids, stops and
// cancellations, approvals, reconnects and retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include "app/core/chat-store.h"
#include "app/core/cloud-runs.h"
#include "app/core/cloud-session.h"
#include "app/core/local-storage.h"
#include "app/core/run-utils.h"
#include "app/core/tests/cloud-fake-runner.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "base/testing/loopback-websocket-server.h"
#include "shell/command-registry.h"
#include "shell/fs-commands.h"
#include "shell/roots.h"
#include "shell/tests/fs-test-util.h"

namespace tavrine::app {
namespace {

using shell::testing::read_file;
using shell::testing::TempDir;
using shell::testing::write_file;
using tavrine::testing::thrownBy;
using testing::FakeCloudRunner;

// The file commands, with a log of what was read for upload.
class LoggedFiles : public LocalFiles {
 public:
  // Each call is passed on to the registry's file commands; only the log is added.
  explicit LoggedFiles(const shell::CommandRegistry& registry) : inner_(registry) {}
  OrderedJson call(const std::string& command, const Json& args) override {
    // Only fs_read_upload is logged, so readForUpload lists exactly the files whose contents were
    // read to be sent.
    if (command == "fs_read_upload") readForUpload.push_back(args.value("path", ""));
    return inner_.call(command, args);
  }
  std::vector<std::string> readForUpload;

 private:
  RegistryLocalFiles inner_;
};

// tool_calls is only set when calls are given, so a plain reply has no such key.
Json assistant(const std::string& text, Json calls = Json::array()) {
  Json m{{"role", "assistant"}, {"content", text}};
  if (!calls.empty()) m["tool_calls"] = calls;
  return m;
}
// Every tool message answers the call id "c1".
Json toolMessage(const std::string& name, const std::string& text) {
  return {{"role", "tool"}, {"name", name}, {"content", text}, {"tool_call_id", "c1"}};
}

class CloudRunTest : public ::testing::Test {
 protected:
  // Config and data directories point into a temp folder, so chats and records written by a run
  // stay inside this test.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    ::setenv("TAVRINE_DATA_DIR", (config_.path() / "data").c_str(), 1);
    // Roots from an earlier test are dropped first, so only this test's folder is registered and
    // its id is the one the session uses.
    shell::forget_registered_roots_for_testing();
    shell::register_fs_commands(registry_);
    session_.rootId = shell::register_workspace_root(folder_.path(), true).id;
    session_.folderName = "proj";
    session_.prompt = "tidy the folder";
    session_.messages = Json::array({{{"role", "user"}, {"content", "tidy the folder"}}});
    deployment_ = {"https://runner.example", "pw", std::nullopt};
    // Every request that changes runner state carries a key the record
    // already held when it went out.
    runner_.intercept = [this](const HttpRequest& r) -> std::optional<HttpResponse> {
      // The key must already appear in the last record the run saved; with no record yet, the text
      // is empty and any keyed request fails the test.
      if (auto key = r.headers.get("idempotency-key")) {
        const std::string saved = states_.empty() ? "" : toJsonText(states_.back());
        EXPECT_NE(saved.find(*key), std::string::npos) << r.method << " " << r.url << " sent an unsaved key";
      }
      // A test's extra_ can answer a request itself; returning nullopt lets the fake runner handle
      // it.
      if (extra_) return extra_(r);
      return std::nullopt;
    };
  }
  // Roots are dropped again so none outlive the test's temp folder.
  void TearDown() override { shell::forget_registered_roots_for_testing(); }

  // Builds the run's dependencies: the fake runner's HTTP, the logged file commands, a runner
  // check that always answers ok, and a sleep that records the delay, calls the test's hook and
  // then throws if the hook aborted the signal. That last step is how tests stop or detach a run
  // in the middle of a poll.
  CloudDeps deps() {
    CloudDeps d;
    d.http = &runner_.http;
    d.files = &files_;
    d.sleep = [this](std::int64_t ms, AbortSignalPtr signal) -> Task<void> {
      waits_.push_back(ms);
      if (onWait_) onWait_();
      if (signal && signal->aborted()) throw stoppedError();
      co_return;
    };
    d.checkRunner = [](const RunnerDeployment&) -> Task<Json> { co_return Json{{"ok", true}}; };
    return d;
  }

  // Keeps the run's events in events_.
  CloudEventHandler recorder() {
    // Guarded by the mutex because the delta socket's thread also reports events; each change
    // wakes threads waiting on eventsChanged_.
    return [this](const std::string& kind, const Json& payload) {
      std::lock_guard<std::mutex> lock(eventsMutex_);
      events_.push_back({kind, payload});
      eventsChanged_.notify_all();
    };
  }

  // Clears the events but not states_, follows the session to its end on this thread, then carries
  // the last saved record into the session so a later run resumes from it.
  Json run() {
    events_.clear();
    auto onEvent = recorder();
    auto onState = [this](const Json& cloud) { states_.push_back(cloud); };
    Json result =
        syncWait(runCloudWorkspaceSession(session_, deployment_, onEvent, onState, controller_.signal(), deps()));
    // With no record saved, the session keeps the record it already had.
    session_.cloud = states_.empty() ? session_.cloud : states_.back();
    return result;
  }
  // A run that fails; the record it left is kept for the next one.
  template <typename E>
  std::optional<E> runFails() {
    // When run() throws it never reaches its own copy of the record, so the copy is made here for
    // the next run.
    auto e = thrownBy<E>([&] { run(); });
    if (!states_.empty()) session_.cloud = states_.back();
    return e;
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& [k, p] : events_) out.push_back(k);
    return out;
  }
  std::vector<std::string> texts(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& [k, p] : events_)
      if (k == kind) out.push_back(p.value("text", ""));
    return out;
  }
  // The record's statuses, each change once.
  std::vector<std::string> statuses() const {
    // Consecutive repeats are folded: saves of running, running, done give running, done.
    std::vector<std::string> out;
    for (const auto& s : states_) {
      std::string st = s.value("status", "");
      if (out.empty() || out.back() != st) out.push_back(st);
    }
    return out;
  }

  // registry_ is declared before files_, so it is built first and files_ can be built from it.
  TempDir config_, folder_;
  shell::CommandRegistry registry_;
  LoggedFiles files_{registry_};
  CloudSession session_;
  RunnerDeployment deployment_;
  FakeCloudRunner runner_;
  AbortController controller_;
  std::function<std::optional<HttpResponse>(const HttpRequest&)> extra_;
  std::function<void()> onWait_;
  std::vector<std::pair<std::string, Json>> events_;  // the delta socket's thread adds to it too
  std::mutex eventsMutex_;
  std::condition_variable eventsChanged_;
  // Every record the run saved, in order; the newest is what a resumed run reads.
  std::vector<Json> states_;
  // Each delay the run asked to sleep, in milliseconds.
  std::vector<std::int64_t> waits_;
};

TEST_F(CloudRunTest, ATurnUploadsFollowsAndBringsTheChangesHomeKeepingLocalEdits) {
  write_file(folder_ / "a.txt", "alpha\n");
  write_file(folder_ / "keep.txt", "keep\n");
  write_file(folder_ / "gone.txt", "old\n");
  write_file(folder_ / "mine.txt", "base\n");
  // The length is passed so the NUL bytes stay in the content; this file must be listed for upload
  // but not read or sent.
  write_file(folder_ / "pic.bin", std::string("\x89PNG\0\0\0\x01", 8));
  const Json call = {{"id", "c1"}, {"name", "write_file"}, {"arguments", R"({"path":"a.txt"})"}};
  FakeCloudRunner::Session script;
  Json first = Json::array({{{"role", "system"}, {"content", "sys"}},
                            {{"role", "user"}, {"content", "tidy the folder"}},
                            assistant("Looking.", Json::array({call}))});
  script.states = {FakeCloudRunner::state("running", first, 3),
                   FakeCloudRunner::state(
                       "done", Json::array({toolMessage("write_file", "Wrote a.txt."), assistant("All tidy.")}), 5)};
  // The agent's writes come after the upload, and the user's edit to mine.txt at the same moment
  // makes that file differ on both sides.
  script.onCreate = [&] {
    runner_.agentWrites("a.txt", "alpha, edited\n");
    runner_.agentWrites("new.txt", "brand new\n");
    runner_.agentWrites("gone.txt", std::nullopt);
    runner_.agentWrites("mine.txt", "cloud version\n");
    // Meanwhile the user edits the same file on this machine.
    write_file(folder_ / "mine.txt", "my local edit\n");
  };
  runner_.scripted.push_back(script);

  Json result = run();

  EXPECT_EQ(result["status"], "done");
  EXPECT_EQ(result["messages"].size(), 5u);
  EXPECT_EQ(read_file(folder_ / "a.txt"), "alpha, edited\n");
  EXPECT_EQ(read_file(folder_ / "new.txt"), "brand new\n");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "gone.txt"));
  // The local edit wins; the cloud version is saved beside it with the .tavrine-conflict suffix.
  EXPECT_EQ(read_file(folder_ / "mine.txt"), "my local edit\n");
  EXPECT_EQ(read_file(folder_ / "mine.txt.tavrine-conflict"), "cloud version\n");
  EXPECT_EQ(read_file(folder_ / "keep.txt"), "keep\n");
  EXPECT_EQ(read_file(folder_ / "pic.bin"), std::string("\x89PNG\0\0\0\x01", 8));

  // The binary file was listed but never read or sent.
  EXPECT_EQ(files_.readForUpload, (std::vector<std::string>{"a.txt", "gone.txt", "keep.txt", "mine.txt"}));
  // Four PUTs, one for each text file read for upload.
  EXPECT_EQ(runner_.paths("PUT").size(), 4u);
  Json commit = Json::parse(runner_.requests("POST", "/api/workspaces/ws-1/commit-upload").at(0).body);
  // The commit lists all five paths in sorted order, the binary file included.
  EXPECT_EQ(toJsonText(commit), R"({"complete":true,"files":[{"path":"a.txt"},{"path":"gone.txt"},)"
                                R"({"path":"keep.txt"},{"path":"mine.txt"},{"path":"pic.bin"}]})");
  // The created session got the transcript; the second poll read past the cursor.
  Json created = Json::parse(runner_.requests("POST", "/api/sessions").at(0).body);
  EXPECT_EQ(created["mode"], "workspace");
  EXPECT_EQ(created["workspaceId"], "ws-1");
  EXPECT_EQ(created["messages"], session_.messages);
  EXPECT_FALSE(created.contains("approvalPolicy"));
  // The second poll passes since=3, the lastSeq of the first scripted state.
  EXPECT_EQ(runner_.paths("GET", "/api/sessions/"),
            (std::vector<std::string>{"/api/sessions/s-1", "/api/sessions/s-1?since=3"}));
  // Only what was acknowledged is marked synced: every change here.
  Json marked = Json::parse(runner_.requests("POST", "/api/workspaces/ws-1/mark-synced").at(0).body);
  // Four acknowledged files: a.txt, new.txt, gone.txt and the conflicted mine.txt.
  EXPECT_EQ(marked["files"].size(), 4u);
  EXPECT_TRUE(runner_.files.count("gone.txt") == 0);

  EXPECT_EQ(statuses(), (std::vector<std::string>{"syncing", "synced", "running", "done", "applying", "done"}));
  const Json& cloud = states_.back();
  EXPECT_EQ(cloud["workspaceId"], "ws-1");
  EXPECT_EQ(cloud["sessionId"], "s-1");
  // 1 is the single user message the session started with.
  EXPECT_EQ(cloud["initialMessageCount"], 1);
  EXPECT_TRUE(cloud["appliedAt"].is_number());
  // One upload operation per file sent.
  EXPECT_EQ(cloud["uploadOperations"].size(), 4u);

  EXPECT_EQ(texts("assistant"), (std::vector<std::string>{"Looking.", "All tidy."}));
  EXPECT_EQ(texts("tool_result"), (std::vector<std::string>{"Wrote a.txt."}));
  // The three changes are a.txt, new.txt and gone.txt; mine.txt is counted as the conflict file.
  EXPECT_EQ(texts("done"),
            (std::vector<std::string>{"Cloud session finished. Applied 3 changes and saved 1 conflict file."}));
  EXPECT_EQ(texts("transfer").front(), "Scanning workspace");
  EXPECT_EQ(texts("transfer").back(), "Synced to Local");
  // One 2000 ms wait between the two polls.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>{2000}));

  // A follow-up turn on the same workspace sends only what changed since:
  // the kept local edit and a new one.
  write_file(folder_ / "keep.txt", "keep, edited\n");
  // The conflict copy is removed so it is not sent as a new file.
  std::filesystem::remove(folder_ / "mine.txt.tavrine-conflict");
  // The record keeps the workspace but has no current session, so this turn starts a new session
  // in ws-1.
  session_.cloud = {{"workspaceId", "ws-1"}, {"previousSessionIds", {"s-1"}}};
  states_.clear();
  run();
  const auto puts = runner_.paths("PUT");
  // Only the PUTs after the first turn's four are compared: keep.txt and mine.txt, whose kept
  // local edit differs from what the cloud held.
  EXPECT_EQ(std::vector<std::string>(puts.begin() + 4, puts.end()),
            (std::vector<std::string>{"/api/workspaces/ws-1/files/keep.txt", "/api/workspaces/ws-1/files/mine.txt"}));
  EXPECT_EQ(runner_.paths("POST", "/api/workspaces").size(), 7u);  // no second workspace
  // The new session is s-2, in the same workspace.
  EXPECT_EQ(states_.back()["sessionId"], "s-2");
}

// The record names a session and a commit version, so the run follows s-9 without a manifest,
// upload or new session; the agent's change to a.txt meets a local edit and goes to the conflict
// copy.
TEST_F(CloudRunTest, AReconnectUploadsNothingAndALocalEditBecomesAConflict) {
  runner_.workspaceExists = true;
  runner_.files["a.txt"] = {"one\n", sha256Hex("one\n"), sha256Hex("one\n"), 1, false, false};
  runner_.version = 1;
  runner_.sessions["s-9"] = {{FakeCloudRunner::state("done")}, nullptr};
  runner_.agentWrites("a.txt", "cloud two\n");
  write_file(folder_ / "a.txt", "local two\n");
  session_.cloud = {{"workspaceId", "ws-1"}, {"sessionId", "s-9"}, {"commitVersion", 1}, {"status", "running"}};

  run();

  EXPECT_TRUE(runner_.paths("POST", "/api/workspaces/ws-1/manifest").empty());
  EXPECT_TRUE(runner_.paths("PUT").empty());
  EXPECT_TRUE(runner_.paths("POST", "/api/sessions").empty());
  EXPECT_EQ(read_file(folder_ / "a.txt"), "local two\n");
  EXPECT_EQ(read_file(folder_ / "a.txt.tavrine-conflict"), "cloud two\n");
  // The only status shown is the resume, not the start of a new run.
  EXPECT_EQ(texts("status"), (std::vector<std::string>{"Resuming Cloudflare run"}));
}

TEST_F(CloudRunTest, ARetriedCommitReusesItsKeyOnlyWhileTheBodyIsTheSame) {
  write_file(folder_ / "a.txt", "a\n");
  int failures = 2;
  // failures-- is tested before it drops, so the first two commits (2 and 1) fail with a 400 and
  // the third goes through.
  extra_ = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.url.find("/commit-upload") != std::string::npos && failures-- > 0)
      return fakes::makeResponse(400, R"({"error":"lost answer"})");
    return std::nullopt;
  };
  auto key = [](const HttpRequest& r) { return r.headers.get("idempotency-key").value_or(""); };

  // Each failed run leaves its record behind, so the second run finds the first commit's key.
  EXPECT_EQ(runFails<CloudRequestError>()->what(), std::string("lost answer"));
  EXPECT_EQ(runFails<CloudRequestError>()->kind, "request");
  auto commits = runner_.requests("POST", "/api/workspaces/ws-1/commit-upload");
  ASSERT_EQ(commits.size(), 2u);
  // Same body, so the second commit reuses the first one's key.
  EXPECT_EQ(key(commits[0]), key(commits[1]));
  auto puts = runner_.requests("PUT", "");
  EXPECT_EQ(puts.size(), 1u);  // the second manifest found the file already there
  // 1 + 2 + 2: the workspace created once, then each failed run's manifest and commit.
  EXPECT_EQ(runner_.paths("POST", "/api/workspaces").size(), 1u + 2 + 2);

  // A new file changes the commit body, so this commit must get a new key.
  write_file(folder_ / "b.txt", "b\n");
  run();
  commits = runner_.requests("POST", "/api/workspaces/ws-1/commit-upload");
  ASSERT_EQ(commits.size(), 3u);
  EXPECT_NE(key(commits[2]), key(commits[0]));
  EXPECT_EQ(statuses().back(), "done");
}

// Upload keys are saved together before the first upload, not once per
// file (each save writes the whole record); a file that changed since the
// manifest gets a fresh key, and a run repeated after a failure sends each
// unchanged file with the key it had.
TEST_F(CloudRunTest, UploadKeysAreSavedTogetherAndKeptAcrossARetry) {
  write_file(folder_ / "a.txt", "a\n");
  write_file(folder_ / "b.txt", "b\n");
  write_file(folder_ / "c.txt", "c\n");
  bool failC = true;
  extra_ = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    // Between the manifest and its read, b.txt changes.
    if (r.url.ends_with("/files/a.txt")) write_file(folder_ / "b.txt", "b, edited\n");
    // std::exchange returns true the first time and leaves false, so only the first PUT of c.txt
    // fails.
    if (r.url.ends_with("/files/c.txt") && std::exchange(failC, false))
      return fakes::makeResponse(400, R"({"error":"lost answer"})");
    return std::nullopt;
  };
  EXPECT_EQ(runFails<CloudRequestError>()->what(), std::string("lost answer"));
  int saves = 0;
  Json before;
  // Counts the records whose uploadOperations differ from the record before, that is, how many
  // times the keys were saved.
  for (const Json& state : states_) {
    if (state.value("uploadOperations", Json()) != before) ++saves;
    before = state.value("uploadOperations", Json());
  }
  // Two saves: all keys together before the first upload, then b.txt's fresh key after it was read
  // changed.
  EXPECT_EQ(saves, 2);
  // The fingerprint is the SHA-256 hex of the content, "::", and its byte size; "b, edited\n" is
  // 10 bytes, so it ends in "::10".
  EXPECT_EQ(states_.back()["uploadOperations"]["b.txt"]["fingerprint"],
            sha256Hex("b, edited\n") + "::" + std::to_string(std::string("b, edited\n").size()));

  extra_ = nullptr;
  run();
  auto key = [](const HttpRequest& r) { return r.headers.get("idempotency-key").value_or(""); };
  const auto puts = runner_.requests("PUT", "");
  // Three PUTs from the failed run (a, b, then c refused) and one from the retry, which sends only
  // c.txt.
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_TRUE(puts[3].url.ends_with("/files/c.txt"));
  // The retried c.txt carries the key of its refused attempt.
  EXPECT_EQ(key(puts[3]), key(puts[2]));
  EXPECT_EQ(statuses().back(), "done");
}

// The runner holds an agent write that was never applied here, so the run refuses before uploading
// anything.
TEST_F(CloudRunTest, UnappliedRemoteChangesBlockAnUpload) {
  write_file(folder_ / "a.txt", "local\n");
  runner_.workspaceExists = true;
  runner_.agentWrites("a.txt", "remote\n");
  session_.cloud = {{"workspaceId", "ws-1"}};
  EXPECT_THROW_TEXT(run(),
                    "Cloud workspace has unapplied remote changes for a.txt. Open that session first so Tavrine can "
                    "apply them before starting a new prompt.");
  EXPECT_TRUE(runner_.paths("PUT").empty());
}

// Two polls without the pending call, two with it, then running and done: the warning and the
// approval must each appear once despite the repeated polls, and the approval is withdrawn when
// the session moves on.
TEST_F(CloudRunTest, ApprovalsAreSurfacedOnceAndWithdrawnWhenDecidedElsewhere) {
  const Json pending = {{"id", "call-7"}, {"name", "delete_file"}, {"arguments", R"({"path":"a.txt"})"}};
  Json waiting = FakeCloudRunner::state("awaiting_approval");
  Json missing = waiting;
  waiting["pendingApproval"] = pending;
  missing["pendingApproval"] = nullptr;
  runner_.scripted.push_back(
      {{missing, missing, waiting, waiting, FakeCloudRunner::state("running"), FakeCloudRunner::state("done")},
       nullptr});
  run();
  EXPECT_EQ(texts("status"), (std::vector<std::string>{
                                 "Running in Cloudflare",
                                 "Waiting for approval, but the pending tool call was missing. Retry or cancel if "
                                 "this persists.",
                             }));
  std::vector<Json> approvals, withdrawn;
  for (const auto& [k, p] : events_) {
    if (k == "approval") approvals.push_back(p);
    if (k == "approval_cancelled") withdrawn.push_back(p);
  }
  ASSERT_EQ(approvals.size(), 1u);
  EXPECT_EQ(
      approvals[0],
      (Json{{"sessionId", "s-1"}, {"id", "call-7"}, {"name", "delete_file"}, {"arguments", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(withdrawn, (std::vector<Json>{{{"id", "call-7"}}}));
  // Six polls, so five waits of 2000 ms.
  EXPECT_EQ(waits_, (std::vector<std::int64_t>(5, 2000)));
}

TEST_F(CloudRunTest, AStopWhileAwaitingApprovalCancelsTheRemoteSession) {
  Json waiting = FakeCloudRunner::state("awaiting_approval");
  waiting["pendingApproval"] = {{"id", "call-1"}, {"name", "write_file"}, {"arguments", "{}"}};
  runner_.scripted.push_back({{waiting}, nullptr});
  // The first wait aborts the run; the fixture's sleep then throws, so the stop lands while the
  // session waits for approval.
  onWait_ = [&] { controller_.abort(); };

  auto stopped = runFails<StoppedError>();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->reported());
  // The stop is passed on to the runner as exactly one cancel request.
  EXPECT_EQ(runner_.paths("POST", "/api/sessions/s-1/cancel").size(), 1u);
  const auto seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stopped"), 1);
  EXPECT_EQ(seen.back(), "stopped");
  EXPECT_EQ(session_.cloud["status"], "cancelled");
  // The cancel was confirmed, so the record keeps the remote status and no cancellation error.
  EXPECT_EQ(session_.cloud["cancellationRemoteStatus"], "cancelled");
  EXPECT_FALSE(session_.cloud.contains("cancellationError"));
}

TEST_F(CloudRunTest, ADetachedFollowerLeavesTheSessionRunningAndTheNextRunPicksItUp) {
  write_file(folder_ / "a.txt", "a\n");
  FakeCloudRunner::Session script;
  script.states = {FakeCloudRunner::state("running"), FakeCloudRunner::state("done")};
  script.onCreate = [&] { runner_.agentWrites("b.txt", "from the cloud\n"); };
  runner_.scripted.push_back(script);
  // Aborting with CloudDetachedError ends the follow without stopping the remote session: no
  // cancel is sent and no stopped event is reported.
  onWait_ = [&] { controller_.abort(std::make_exception_ptr(CloudDetachedError())); };
  EXPECT_TRUE(runFails<CloudDetachedError>());
  EXPECT_TRUE(runner_.paths("POST", "/api/sessions/s-1/cancel").empty());
  EXPECT_EQ(session_.cloud["status"], "running");
  const auto seen = kinds();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stopped"), 0);

  onWait_ = nullptr;
  // A fresh controller is needed because the old signal stays aborted.
  controller_ = AbortController();
  const std::size_t puts = runner_.paths("PUT").size();
  EXPECT_EQ(run()["status"], "done");
  // The resumed run uploads nothing new and still applies the agent's b.txt.
  EXPECT_EQ(runner_.paths("PUT").size(), puts);
  EXPECT_EQ(read_file(folder_ / "b.txt"), "from the cloud\n");
}

TEST_F(CloudRunTest, AnUnconfirmedCancellationIsConfirmedByTheNextRun) {
  Json waiting = FakeCloudRunner::state("awaiting_approval");
  waiting["pendingApproval"] = {{"id", "call-1"}, {"name", "write_file"}, {"arguments", "{}"}};
  runner_.scripted.push_back({{waiting}, nullptr});
  onWait_ = [&] { controller_.abort(); };
  bool runnerDown = true;
  // Every cancel gets a 500 while runnerDown is set, so the stop cannot be confirmed.
  extra_ = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (runnerDown && r.url.find("/cancel") != std::string::npos)
      return fakes::makeResponse(500, R"({"error":"cancel lost"})");
    return std::nullopt;
  };
  ASSERT_TRUE(runFails<StoppedError>());
  // The unconfirmed stop is kept as pending, with the error, the remote status seen and the
  // cancel's operation id.
  EXPECT_EQ(session_.cloud["status"], "cancellation_pending");
  EXPECT_EQ(session_.cloud["cancellationError"], "cancel lost");
  EXPECT_EQ(session_.cloud["cancellationRemoteStatus"], "awaiting_approval");
  const std::string key = session_.cloud["cancellationOperationId"];

  runnerDown = false;
  onWait_ = nullptr;
  controller_ = AbortController();
  Json result = run();
  EXPECT_EQ(result["status"], "cancelled");
  // The next run only confirms the cancel and reports the stop; it follows nothing else.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"status", "stopped"}));
  EXPECT_EQ(texts("status"), (std::vector<std::string>{"Confirming cloud cancellation"}));
  auto cancels = runner_.requests("POST", "/api/sessions/s-1/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  // The confirming cancel reuses the saved operation id as its key.
  EXPECT_EQ(cancels[1].headers.get("idempotency-key"), key);
  EXPECT_EQ(session_.cloud["status"], "cancelled");
}

// A new turn in a chat whose last stop was never confirmed confirms it
// first, with the kept key, and starts nothing; the turn after that gets a
// new session in the same workspace.
TEST_F(CloudRunTest, ANewTurnConfirmsAPendingCancellationFirst) {
  runner_.sessions["s-1"] = {{FakeCloudRunner::state("running")}, nullptr};
  CloudRunManager manager(deps());
  const std::string chatId = createChat(localStorage(), session_.prompt, ComposerDraft{})["id"];
  setChatCloud(localStorage(), chatId,
               {{"status", "cancellation_pending"},
                {"sessionId", "s-1"},
                {"workspaceId", "ws-1"},
                {"previousSessionIds", {"s-0"}},
                {"cancellationOperationId", "k-1"},
                {"cancellationError", "cancel lost"}});
  auto storedCloud = [&] { return loadChats(localStorage()).at(0).value("cloud", Json()); };
  // Replaces the fixture's check: here the run is driven by the manager, which stores the record
  // in the chat, so keys are looked up in the stored chat instead of states_.
  runner_.intercept = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (auto key = r.headers.get("idempotency-key"))
      EXPECT_NE(toJsonText(storedCloud()).find(*key), std::string::npos) << r.url;
    return std::nullopt;
  };
  session_.id = chatId;
  auto turn = [&] {
    return manager.wait(manager.start(
        session_, deployment_, [](const Json&) {}, RunRecording::NewTurn));
  };

  EXPECT_EQ(turn()["result"]["status"], "cancelled");
  // The first turn sends only the cancel for s-1, with the kept key k-1.
  EXPECT_EQ(runner_.paths("POST"), (std::vector<std::string>{"/api/sessions/s-1/cancel"}));
  EXPECT_EQ(runner_.requests("POST", "/api/sessions/s-1/cancel").at(0).headers.get("idempotency-key"), "k-1");
  Json cloud = storedCloud();
  EXPECT_EQ(cloud["status"], "cancelled");
  EXPECT_EQ(cloud["sessionId"], "s-1");
  EXPECT_FALSE(cloud.contains("cancellationError"));

  // The next turn starts s-2 in ws-1, and s-1 is appended after s-0 in previousSessionIds.
  EXPECT_EQ(turn()["result"]["status"], "done");
  cloud = storedCloud();
  EXPECT_EQ(cloud["sessionId"], "s-2");
  EXPECT_EQ(cloud["workspaceId"], "ws-1");
  EXPECT_EQ(cloud["previousSessionIds"], Json({"s-0", "s-1"}));
  EXPECT_EQ(runner_.paths("POST", "/api/sessions/s-1/cancel").size(), 1u);
}

TEST_F(CloudRunTest, ADoneSessionWithoutChangesSyncsNothing) {
  write_file(folder_ / "a.txt", "a\n");
  run();
  // With no agent changes, mark-synced is still sent, with an empty file list.
  EXPECT_EQ(Json::parse(runner_.requests("POST", "/api/workspaces/ws-1/mark-synced").at(0).body),
            (Json{{"files", Json::array()}}));
  const auto transfers = texts("transfer");
  EXPECT_NE(std::find(transfers.begin(), transfers.end(), "No cloud changes to download"), transfers.end());
  EXPECT_EQ(texts("done"), (std::vector<std::string>{"Cloud session finished. Applied 0 changes to your folder."}));
}

TEST_F(CloudRunTest, AFailedOrPausedSessionIsReportedAndAppliesNothing) {
  struct Case {
    const char* status;
    const char* kind;
    const char* text;
  };
  for (const Case& c : {Case{"awaiting_credits", "credits", "out of credits"},
                        Case{"failed", "error", "Cloud session ended with status failed"}}) {
    SCOPED_TRACE(c.status);
    Json end = FakeCloudRunner::state(c.status);
    // Only the credits case carries an error text; the failed case gets the default message.
    if (std::string(c.kind) == "credits") end["error"] = c.text;
    end["billing"] = "workers-ai";
    end["modelId"] = "@cf/some/model";
    runner_.scripted.push_back({{end}, nullptr});
    // The record is reset so each case starts its own session.
    session_.cloud = Json::object();
    Json result = run();
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(session_.cloud["status"], c.status);
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.back().first, c.kind);
    // The last event carries the text, the billing and the model, taken from the state's modelId.
    EXPECT_EQ(events_.back().second, (Json{{"text", c.text}, {"billing", "workers-ai"}, {"model", "@cf/some/model"}}));
  }
  // Neither case ever asked the runner for changes.
  EXPECT_TRUE(runner_.paths("GET", "/api/workspaces/ws-1/changes").empty());
}

// A follow-up turn seeds its session with the chat's history. The runner's
// transcript is empty until the session's first step seeds it (with a
// system message in front when the history has none); only what comes
// after the history is given as events, however the polls fall.
TEST_F(CloudRunTest, AFollowUpGivesOnlyWhatComesAfterItsSeededHistory) {
  const Json system{{"role", "system"}, {"content", "sys"}};
  const Json call = {{"id", "c1"}, {"name", "write_file"}, {"arguments", R"({"path":"a.txt"})"}};
  const Json earlier = Json::array({{{"role", "user"}, {"content", "Make two files"}},
                                    assistant("", Json::array({call})),
                                    toolMessage("write_file", "Wrote 2 files."),
                                    assistant("Made two files."),
                                    {{"role", "user"}, {"content", "Edit both"}}});
  Json withSystem = earlier;
  withSystem.insert(withSystem.begin(), system);
  const Json edit = {{"id", "c2"}, {"name", "write_file"}, {"arguments", R"({"path":"b.txt"})"}};
  const Json turn = Json::array(
      {assistant("", Json::array({edit})), toolMessage("write_file", "Wrote b.txt."), assistant("Edited both.")});
  auto joined = [](Json a, const Json& b) {
    for (const auto& m : b) a.push_back(m);
    return a;
  };
  // Builds a runner state whose transcript and cursor default to empty and 0.
  auto state = [](const char* status, Json messages = Json::array(), std::int64_t lastSeq = 0) {
    return FakeCloudRunner::state(status, std::move(messages), lastSeq);
  };
  struct Case {
    const char* name;
    Json seed;
    std::vector<Json> polls;
  };
  // The cases vary when the runner seeds its transcript relative to the polls: before the first
  // poll, after an empty one, with the system message added by the runner, or with the seed and
  // the turn split across a cursor at 6.
  const std::vector<Case> cases = {
      {"seeded before the first poll", withSystem, {state("done", joined(withSystem, turn), 9)}},
      {"first poll before the seed", withSystem, {state("running"), state("done", joined(withSystem, turn), 9)}},
      {"a system message put in front by the runner",
       earlier,
       {state("running"), state("done", joined(withSystem, turn), 9)}},
      {"the seed alone, then the turn past a cursor",
       withSystem,
       {state("queued"), state("running", withSystem, 6), state("done", turn, 9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session_.messages = c.seed;
    session_.cloud = Json::object();
    runner_.scripted.push_back({std::deque<Json>(c.polls.begin(), c.polls.end()), nullptr});
    Json result = run();
    EXPECT_EQ(result["messages"], joined(withSystem, turn));
    EXPECT_EQ(texts("assistant"), (std::vector<std::string>{"Edited both."}));
    EXPECT_EQ(texts("tool_result"), (std::vector<std::string>{"Wrote b.txt."}));
    std::vector<std::size_t> given;
    for (const auto& [kind, payload] : events_)
      if (kind == "messages") given.push_back(payload["messages"].size());
    // The chat's stored transcript is never cut back to an unseeded one.
    EXPECT_EQ(given, (std::vector<std::size_t>{9}));
  }
}

// A session followed again after a detach: the chat's transcript holds
// what the first follow gave, and only what came after it is given again.
TEST_F(CloudRunTest, AFollowPickedUpAgainGivesOnlyWhatTheChatHasNotStored) {
  const Json seed = Json::array({{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "Edit"}}});
  const Json call = {{"id", "c1"}, {"name", "write_file"}, {"arguments", R"({"path":"b.txt"})"}};
  Json first = seed;
  first.push_back(assistant("Editing.", Json::array({call})));
  first.push_back(toolMessage("write_file", "Wrote b.txt."));
  Json all = first;
  all.push_back(assistant("Edited."));
  session_.messages = seed;
  runner_.scripted.push_back(
      {{FakeCloudRunner::state("running", first, 4), FakeCloudRunner::state("done", all, 5)}, nullptr});
  // The run detaches during the wait after the first poll, so only the first state's messages are
  // followed.
  onWait_ = [&] { controller_.abort(std::make_exception_ptr(CloudDetachedError())); };
  EXPECT_TRUE(runFails<CloudDetachedError>());
  EXPECT_EQ(texts("assistant"), (std::vector<std::string>{"Editing."}));
  // What the chat stored from the first follow, as the next run reads it.
  auto given = std::find_if(events_.begin(), events_.end(), [](const auto& e) { return e.first == "messages"; });
  ASSERT_NE(given, events_.end());
  // The next run starts from what the chat stored, the four messages of the first state.
  session_.messages = given->second["messages"];
  ASSERT_EQ(session_.messages, first);

  onWait_ = nullptr;
  controller_ = AbortController();
  EXPECT_EQ(run()["messages"], all);
  // Only the reply that came after the stored transcript is given again; the earlier call and its
  // result are not repeated.
  EXPECT_EQ(texts("assistant"), (std::vector<std::string>{"Edited."}));
  const auto again = kinds();
  EXPECT_EQ(std::count(again.begin(), again.end(), "tool_call"), 0);
  EXPECT_EQ(std::count(again.begin(), again.end(), "tool_result"), 0);
}

// Sessions are deleted newest first, s-2 once although it is both current and in
// previousSessionIds, then the workspace; all succeeding gives ok with no errors.
TEST_F(CloudRunTest, RemovingARunTreatsWhatIsGoneAsRemoved) {
  runner_.workspaceExists = true;
  runner_.sessions["s-2"] = {{FakeCloudRunner::state("done")}, nullptr};
  Json cloud = {{"workspaceId", "ws-1"}, {"sessionId", "s-2"}, {"previousSessionIds", {"s-1", "s-2"}}};
  Json result = syncWait(deleteCloudWorkspaceRun(cloud, deployment_, deps()));
  EXPECT_EQ(result, (Json{{"ok", true}, {"errors", Json::array()}}));
  EXPECT_EQ(runner_.paths("DELETE"),
            (std::vector<std::string>{"/api/sessions/s-2", "/api/sessions/s-1", "/api/workspaces/ws-1"}));

  // Every DELETE is now refused with 409.
  extra_ = [](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.method == "DELETE") return fakes::makeResponse(409, R"({"error":"workspace is busy"})");
    return std::nullopt;
  };
  result = syncWait(deleteCloudWorkspaceRun({{"workspaceId", "ws-1"}}, deployment_, deps()));
  // With no sessions in the record only the workspace is deleted, and its refusal is reported with
  // the "workspace: " prefix instead of thrown.
  EXPECT_EQ(result, (Json{{"ok", false}, {"errors", {"workspace: workspace is busy"}}}));
}

TEST_F(CloudRunTest, TheDeltaSocketPreviewsStreamedTextAndIsClosedWhenTheFollowEnds) {
  namespace ws = tavrine::testing::websocket;
  write_file(folder_ / "a.txt", "a\n");
  auto event = [](const Json& e) { return encodeWebSocketFrame(WebSocketOpcode::Text, toJsonText(e)); };
  // Refused, the socket costs the run nothing.
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    std::string head;
    std::uint16_t closedWith = 0;
    std::string socketUrl;
    // Atomic because the server's thread sets it while the test thread reads it.
    std::atomic<bool> refusedOne = false;
    {
      // Accepted, the server answers the upgrade and sends a welcome, two text deltas, a message,
      // a frame that is not JSON, an empty delta and a binary frame; only the "Hel" and "lo"
      // deltas may become previews. It then reads the client's close frame. Refused, it answers
      // 401 and closes.
      ws::LoopbackServer server([&](int fd) {
        head = ws::readHead(fd);
        if (!accepted) {
          ws::sendAll(fd, "HTTP/1.1 401 Unauthorized\r\n\r\n");
          refusedOne = true;
          return;
        }
        ws::sendAll(fd, ws::upgradeAnswer(head, "Sec-WebSocket-Protocol: tavrine\r\n") +
                            event({{"type", "welcome"}, {"messages", Json::array()}, {"lastSeq", 0}}) +
                            event({{"type", "delta"}, {"turn", 1}, {"text", "Hel"}}) +
                            event({{"type", "message"}, {"seq", 1}, {"message", {{"role", "assistant"}}}}) +
                            encodeWebSocketFrame(WebSocketOpcode::Text, "not json") +
                            event({{"type", "delta"}, {"turn", 1}, {"text", ""}}) +
                            encodeWebSocketFrame(WebSocketOpcode::Binary, R"({"type":"delta","text":"bin"})") +
                            event({{"type", "delta"}, {"turn", 1}, {"text", "lo"}}));
        WebSocketFrameDecoder decoder(1 << 20, true);
        closedWith = ws::closeCodeOf(ws::readClientFrame(fd, decoder));
      });
      runner_.scripted.push_back({{FakeCloudRunner::state("running"), FakeCloudRunner::state("done")}, nullptr});
      session_.cloud = Json::object();
      CloudDeps d = deps();
      // Sends the socket to the loopback server, keeping the URL's path from /api/ onward.
      d.makeSocket = [&](const std::string& url, WebSocketOptions options) {
        socketUrl = url;
        return std::make_unique<WebSocketClient>(server.url(url.substr(url.find("/api/"))), std::move(options));
      };
      // The first poll waits until the previews are in (or the socket was
      // refused).
      onWait_ = [&] {
        std::unique_lock<std::mutex> lock(eventsMutex_);
        // Waits at most 10 s, so a missing preview fails the test instead of hanging it.
        eventsChanged_.wait_for(lock, std::chrono::seconds(10), [&] {
          if (!accepted) return refusedOne.load();
          return std::count_if(events_.begin(), events_.end(),
                               [](const auto& e) { return e.first == "assistant_delta"; }) == 2;
        });
      };
      events_.clear();
      syncWait(runCloudWorkspaceSession(
          session_, deployment_, recorder(), [this](const Json& cloud) { states_.push_back(cloud); },
          controller_.signal(), d));
      // The hook captures locals of this loop, so it is cleared before they go out of scope.
      onWait_ = nullptr;
    }
    const std::string sessionId =
        socketUrl.substr(socketUrl.find("/sessions/") + 10, socketUrl.find("/ws") - socketUrl.find("/sessions/") - 10);
    // The socket asks for events after a very large cursor, so it gets no backlog.
    EXPECT_EQ(socketUrl, "wss://runner.example/api/sessions/" + sessionId + "/ws?since=999999999");
    EXPECT_EQ(ws::headerValue(head, "Sec-WebSocket-Protocol"), "tavrine, bearer.cHc");
    EXPECT_EQ(texts("assistant_delta"),
              accepted ? (std::vector<std::string>{"Hel", "lo"}) : std::vector<std::string>{});
    EXPECT_EQ(texts("done"), (std::vector<std::string>{"Cloud session finished. Applied 0 changes to your folder."}));
    // An accepted socket must be closed with 1000, the normal closure; when refused no close frame
    // is read, so it stays 0.
    EXPECT_EQ(closedWith, accepted ? 1000 : 0);
  }
}

// Only paths under /api/ with non-empty segments are allowed: dot segments, even percent-encoded,
// an encoded slash, an empty segment, a bare /api/, another prefix, a full URL, a backslash, a
// space, a fragment and raw non-ASCII bytes are refused, while an encoded space and a query are
// allowed.
TEST(CloudRunnerJson, OnlyPathsThatStayUnderTheRunnersApi) {
  const std::pair<const char*, bool> cases[] = {
      {"/api/sessions?limit=200", true},
      {"/api/workspaces/w%201/checkpoints/c1/diff?whitespace=ignore", true},
      {"/api/sessions/a/../../admin", false},
      {"/api/%2e%2e/admin", false},
      {"/api/a%2Fb", false},
      {"/api//x", false},
      {"/api/", false},
      {"/apix/sessions", false},
      {"/metrics", false},
      {"https://elsewhere.example/api/x", false},
      {"/api/x\\y", false},
      {"/api/x y", false},
      {"/api/x#frag", false},
      {"/api/caf\xC3\xA9", false},
  };
  for (const auto& [path, allowed] : cases) EXPECT_EQ(isRunnerApiPath(path), allowed) << path;
}

TEST_F(CloudRunTest, RunnerJsonSendsTheCallWithThePasswordAndPassesRefusalsOn) {
  std::vector<HttpRequest> seen;
  extra_ = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    seen.push_back(r);
    if (r.url.ends_with("/revert")) return fakes::makeResponse(200, R"({"ok":true,"changed":["a"]})");
    if (r.url.ends_with("/gone")) return fakes::makeResponse(404, R"({"error":"not found"})");
    return fakes::makeResponse(500, "oops");
  };
  // An empty object body is sent as "{}" and the answer's JSON comes back as the result.
  Json answer =
      syncWait(cloudRunnerJson(deployment_, "POST", "/api/workspaces/w/checkpoints/c/revert", Json::object(), deps()));
  EXPECT_EQ(answer["changed"], Json::array({"a"}));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].url, "https://runner.example/api/workspaces/w/checkpoints/c/revert");
  EXPECT_EQ(seen[0].headers.get("authorization"), "Bearer pw");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].body, "{}");
  // A refusal with a JSON error passes that text on; a body that is not JSON gives a generic
  // message with the status.
  EXPECT_THROW_TEXT(syncWait(cloudRunnerJson(deployment_, "GET", "/api/gone", std::nullopt, deps())), "not found");
  EXPECT_THROW_TEXT(syncWait(cloudRunnerJson(deployment_, "DELETE", "/api/x", std::nullopt, deps())),
                    "Cloud request failed (500)");
  // The path is checked before anything is sent.
  EXPECT_THROW_TEXT(syncWait(cloudRunnerJson(deployment_, "GET", "/api/../x", std::nullopt, deps())),
                    "Not a runner API path: /api/../x");
}

TEST_F(CloudRunTest, TheRunManagerStoresTheRecordInTheChatAndAnswersApprovals) {
  Json waiting = FakeCloudRunner::state("awaiting_approval");
  waiting["pendingApproval"] = {{"id", "call-1"}, {"name", "write_file"}, {"arguments", "{}"}};
  runner_.scripted.push_back({{waiting, FakeCloudRunner::state("done")}, nullptr, true});
  CloudDeps d = deps();
  // The run's thread polls while this one decides.
  d.sleep = [](std::int64_t, AbortSignalPtr) -> Task<void> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    co_return;
  };
  CloudRunManager manager(d);
  const std::string chatId = createChat(localStorage(), session_.prompt, ComposerDraft{})["id"];
  session_.id = chatId;
  // The chat holds every key before its request goes out.
  runner_.intercept = [&](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (auto key = r.headers.get("idempotency-key")) {
      const std::string stored = toJsonText(loadChats(localStorage()).at(0).value("cloud", Json()));
      EXPECT_NE(stored.find(*key), std::string::npos) << r.url;
    }
    return std::nullopt;
  };
  std::mutex mutex;
  std::condition_variable surfaced;
  std::vector<Json> seen;
  std::string id = manager.start(session_, deployment_, [&](const Json& event) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(event);
    surfaced.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Polls go on after the approval surfaces, so it need not stay the newest event.
    surfaced.wait(lock, [&] {
      return std::any_of(seen.begin(), seen.end(), [](const Json& e) { return e["kind"] == "approval"; });
    });
  }
  // A decision for an id that is not the pending call is refused.
  EXPECT_THROW_TEXT(manager.decide(id, "call-2", "approved"), "This approval is no longer pending");
  manager.decide(id, "call-1", "approved");
  Json end = manager.wait(id);
  EXPECT_EQ(end["result"]["status"], "done");
  EXPECT_EQ(Json::parse(runner_.requests("POST", "/api/sessions/s-1/approval").at(0).body),
            (Json{{"decision", "approved"}, {"toolCallId", "call-1"}}));
  // Events are numbered by seq from 0, with no gaps, and the last is the end.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i]["seq"], i);
  EXPECT_EQ(seen.back()["kind"], "end");
  Json stored = loadChats(localStorage()).at(0);
  EXPECT_EQ(stored["id"], chatId);
  EXPECT_EQ(stored["cloud"]["status"], "done");
  EXPECT_EQ(stored["cloud"]["sessionId"], "s-1");
}

}  // namespace
}  // namespace tavrine::app
