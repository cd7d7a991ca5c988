/*
 * Runs the deployment commands end to end through a command registry, with a FakeAccount's API, an
 * in-memory keychain, SQLite local storage in a temporary directory, a switchable access token,
 * the test payload and a readiness check that reports ready. Commands run through invokeAndWait.
 * deploy.deployTavrine only starts a run and answers with its id, so deploy() then blocks on the
 * Sink until that run's end event arrives. The tests cover saving and restoring the credential,
 * updating the current Worker, failure reporting, which secrets the app may set, the setup
 * screens' account and subdomain queries, the password query and forgetting a deployment.
 */
#include "app/core/deploy-commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app/core/deployment-state.h"
#include "app/core/local-storage.h"
#include "app/core/tests/deploy-fake-account.h"
#include "app/core/tests/store-test-util.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"

namespace tavrine::app {
namespace {

using testing::ACCOUNT;
using testing::FakeAccount;

// Keeps the credential record as one JSON string in memory. Setting failDeletes makes both delete
// calls throw, so a test can check that forgetting still clears local storage when the keychain
// refuses.
class MemoryKeychain : public RunnerCredentialKeychain {
 public:
  std::optional<std::string> record;
  std::optional<std::string> readRecord() override { return record; }
  bool failDeletes = false;
  void writeRecord(const std::string& json) override { record = json; }
  void deleteRecord() override {
    if (failDeletes) throw Error("The keychain is locked.");
    record.reset();
  }
  void deleteLegacyPassword() override {
    if (failDeletes) throw Error("The keychain is locked.");
  }
};

// Records every deploy event under a mutex and wakes any waiter on each one, so the test thread
// can block while a deployment runs and emits progress.
struct Sink : shell::platform::EventSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Json> events;
  void emit(const std::string& name, const std::string& payload) override {
    // Any other event name fails the test, but the event is still recorded below.
    EXPECT_EQ(name, "deploy.event");
    std::lock_guard lock(mutex);
    events.push_back(Json::parse(payload));
    cv.notify_all();
  }
  // Waits up to ten seconds for the newest event to be the end event of run id, then returns the
  // newest event either way. After a timeout the caller's checks on its payload fail instead of
  // the test hanging.
  Json waitForEnd(const std::string& id) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(10),
                [&] { return !events.empty() && events.back()["id"] == id && events.back()["kind"] == "end"; });
    return events.back();
  }
};

class DeployCommands : public ::testing::Test {
 protected:
  DeployCommands() {
    // Swaps in this fixture's sink as the process-wide event sink and keeps the previous one so
    // the destructor can put it back.
    savedSink = std::exchange(shell::platform::services().events, &sink);
    DeployCommandDeps deps;
    deps.api = &account.api;
    deps.keychain = &keychain;
    deps.storage = &storage;
    // Reads the fixture's accessToken on every call, so resetting that field makes later commands
    // act as a signed-out user.
    deps.accessToken = [this]() -> Task<std::optional<std::string>> { co_return accessToken; };
    deps.payload = [] { return testing::payload(); };
    // Ignores the deployment and always answers ready with a fixed build identity, so a deployment
    // can finish without reaching a running Worker.
    deps.checkReadiness = [](const RunnerDeployment&) -> Task<RunnerReadiness> {
      co_return RunnerReadiness{Json{{"buildIdentity", "this-build"}}, Json{{"ready", true}}};
    };
    // Each test gets a fresh fixture, so the registry, account, keychain and storage start empty
    // every time.
    registerDeployCommands(registry, deps);
  }
  ~DeployCommands() override { shell::platform::services().events = savedSink; }

  // Returns the end event of a new run. If the start answer has no id, the empty id never matches
  // and the wait times out.
  Json deploy(Json args) {
    shell::CommandResult started = registry.invokeAndWait("deploy.deployTavrine", args);
    EXPECT_TRUE(started.ok) << started.error;
    return sink.waitForEnd(started.value.value("id", ""));
  }
  // Passes the command's value through dump and parse and returns the result. A failed command is
  // reported with its name.
  Json call(const std::string& name, Json args = Json::object()) {
    shell::CommandResult answer = registry.invokeAndWait(name, args);
    EXPECT_TRUE(answer.ok) << name << ": " << answer.error;
    return Json::parse(answer.value.dump());
  }
  Json restore() {
    shell::CommandResult answer = registry.invokeAndWait("deployment-state.restoreDeployment", Json::object());
    EXPECT_TRUE(answer.ok) << answer.error;
    return Json::parse(answer.value.dump());
  }

  std::optional<std::string> accessToken = "oauth-token";
  FakeAccount account;
  MemoryKeychain keychain;
  testing::TempDir dir;
  // Members are built in declaration order, so dir exists before the database file inside it is
  // opened.
  LocalStorage storage{dir.path() / "local.sqlite3"};
  Sink sink;
  shell::platform::EventSink* savedSink = nullptr;
  shell::CommandRegistry registry;
};

// The password is expected only in the keychain record and the account's TAVRINE_PASSWORD secret,
// never in an event. A second deploy keeps that password and adds GITHUB_TOKEN.
TEST_F(DeployCommands, DeploymentIsSavedAndItsPasswordSurvivesTheUpdate) {
  // With nothing saved, restoring succeeds and answers a null credential.
  EXPECT_EQ(restore(), Json::parse(R"({"ok":true,"credential":null})"));

  Json end = deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}});
  ASSERT_EQ(end["payload"]["ok"], true) << end;
  const Json credential = {{"origin", "https://tavrine.my-team.workers.dev"},
                           {"accountId", ACCOUNT},
                           {"scriptName", "tavrine"},
                           {"subdomain", "my-team"}};
  EXPECT_EQ(end["payload"]["credential"], credential);
  EXPECT_EQ(sink.events.front()["payload"]["text"], "Checking for an existing deployment…");
  ASSERT_TRUE(keychain.record);
  const std::string password = Json::parse(*keychain.record)["password"];
  EXPECT_EQ(account.secrets["TAVRINE_PASSWORD"], password);
  // Looks for the password in the serialized text of every event, progress lines and the end event
  // alike.
  for (const Json& event : sink.events) EXPECT_EQ(event.dump().find(password), std::string::npos);
  EXPECT_EQ(restore(), Json({{"ok", true}, {"credential", credential}}));

  Json again = deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}, {"githubToken", "gh"}});
  ASSERT_EQ(again["payload"]["ok"], true) << again;
  EXPECT_EQ(account.secrets["TAVRINE_PASSWORD"], password);
  EXPECT_EQ(account.secrets["GITHUB_TOKEN"], "gh");
}

TEST_F(DeployCommands, UpdatingTheCurrentWorkerRedeploysItAsItIs) {
  // With no saved deployment the command fails instead of deploying.
  shell::CommandResult none = registry.invokeAndWait("connection.updateCurrentWorker", Json::object());
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "Cloud deployment is not configured.");

  ASSERT_EQ(deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}, {"githubToken", "gh"}})["payload"]["ok"], true);
  const std::string password = account.secrets["TAVRINE_PASSWORD"];
  // Removed so the update can show that it does not send the GitHub token again.
  account.secrets.erase("GITHUB_TOKEN");
  // Counted now so the update can be shown to emit no progress events.
  const std::size_t events = sink.events.size();

  Json updated = call("connection.updateCurrentWorker");
  ASSERT_TRUE(updated.contains("streaming")) << updated;
  EXPECT_TRUE(updated["streaming"].is_boolean());
  EXPECT_EQ(updated.dump().find(password), std::string::npos);
  EXPECT_EQ(account.secrets["TAVRINE_PASSWORD"], password);
  EXPECT_EQ(account.secrets.count("GITHUB_TOKEN"), 0u);  // no GitHub token goes with an update
  EXPECT_EQ(sink.events.size(), events);                 // and no progress lines
  EXPECT_EQ(Json::parse(*keychain.record)["subdomain"], "my-team");

  // Without an access token the update is refused with its own sign-in message.
  accessToken.reset();
  shell::CommandResult signedOut = registry.invokeAndWait("connection.updateCurrentWorker", Json::object());
  EXPECT_FALSE(signedOut.ok);
  EXPECT_EQ(signedOut.error, "Sign in with Cloudflare again to update your Worker.");
}

TEST_F(DeployCommands, FailuresArriveAsTheEndEvent) {
  // Seeds an existing Worker with no bindings at tag v1. The ownership check refuses it, so the
  // run ends with ok false and nothing reaches the keychain.
  account.seedWorker(Json::array(), "v1");
  Json end = deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}});
  EXPECT_EQ(end["payload"], Json::parse(R"({"ok":false,
      "error":"Refusing to overwrite Worker \"tavrine\": it is not a verified Tavrine deployment."})"));
  EXPECT_FALSE(keychain.record);

  // A legacy URL in local storage with no keychain record makes restore ask for recovery, answered
  // in the value with the runner_recovery_required code.
  storage.setItem(LEGACY_URL_KEY, "https://tavrine.old.workers.dev");
  EXPECT_EQ(
      restore(),
      Json({{"ok", false},
            {"error", "The legacy runner connection cannot be migrated safely." + std::string(RUNNER_RECOVERY_SUFFIX)},
            {"code", "runner_recovery_required"}}));
}

// AI_SEARCH_INSTANCE_IDS passes through to the account. TAVRINE_PASSWORD is refused and never
// reaches the account's secrets.
TEST_F(DeployCommands, OnlyTheRunnersOwnSecretsCanBeSet) {
  shell::CommandResult set = registry.invokeAndWait(
      "deploy.putSecret", {{"accountId", ACCOUNT}, {"name", "AI_SEARCH_INSTANCE_IDS"}, {"text", "a,b"}});
  EXPECT_TRUE(set.ok) << set.error;
  EXPECT_EQ(account.secrets["AI_SEARCH_INSTANCE_IDS"], "a,b");
  shell::CommandResult refused =
      registry.invokeAndWait("deploy.putSecret", {{"accountId", ACCOUNT}, {"name", "TAVRINE_PASSWORD"}, {"text", "x"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "The runner secret TAVRINE_PASSWORD cannot be set from the app.");
  EXPECT_EQ(account.secrets.count("TAVRINE_PASSWORD"), 0u);
}

TEST_F(DeployCommands, AccountsAndSubdomainsForTheSetupScreens) {
  const std::string accounts = "GET /accounts?per_page=50";
  // The expected result drops the entry without an id and uses the id as the name when the name is
  // missing.
  account.scripted[accounts] = {200, R"({"success":true,"result":[
      {"id":"a1","name":"Acme Corp."},{"id":"b2"},{"name":"no id"}]})"};
  EXPECT_EQ(call("cloudflare-api.listAccounts"),
            Json::parse(R"([{"id":"a1","name":"Acme Corp."},{"id":"b2","name":"b2"}])"));

  const std::string subdomain = "/accounts/" + ACCOUNT + "/workers/subdomain";
  // This 404 answer is read as no subdomain yet, so the command returns null rather than failing.
  account.scripted["GET " + subdomain] = {404, R"({"success":false,"errors":[{"code":10007,"message":"none"}]})"};
  EXPECT_EQ(call("cloudflare-api.getSubdomain", {{"accountId", ACCOUNT}}), Json(nullptr));
  account.scripted["PUT " + subdomain] = {200, R"({"success":true,"result":{"subdomain":"acme-corp-2"}})"};
  // The answer is the name from the response, so asking for acme-corp yields acme-corp-2, while
  // the request body carried the name asked for.
  EXPECT_EQ(call("cloudflare-api.createSubdomain", {{"accountId", ACCOUNT}, {"name", "acme-corp"}}), "acme-corp-2");
  EXPECT_EQ(Json::parse(account.http.requests().back().body), Json({{"subdomain", "acme-corp"}}));

  // A 403 becomes a failed command whose error includes the API's message.
  account.scripted["GET " + subdomain] = {
      403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})"};
  shell::CommandResult refused = registry.invokeAndWait("cloudflare-api.getSubdomain", {{"accountId", ACCOUNT}});
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Authentication error"), std::string::npos) << refused.error;
}

TEST_F(DeployCommands, TheSavedRunnersPasswordIsAnsweredOnlyByItsOwnCommand) {
  // Before a deploy the password query answers null, and checkRunner reports not_configured in its
  // value rather than failing the command.
  EXPECT_EQ(call("deployment-state.runnerPassword"), Json(nullptr));
  EXPECT_EQ(call("deployment-state.checkRunner"),
            Json::parse(R"({"ok":false,"error":"Cloud deployment is not configured.","code":"not_configured"})"));
  Json end = deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}});
  ASSERT_EQ(end["payload"]["ok"], true) << end;
  EXPECT_EQ(call("deployment-state.runnerPassword"), account.secrets["TAVRINE_PASSWORD"]);

  // A record with another origin and account and no password makes checkRunner ask for recovery.
  keychain.record = R"({"version":1,"origin":"https://evil.example","accountId":"x"})";
  Json refused = call("deployment-state.checkRunner");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["code"], "runner_recovery_required");
}

TEST_F(DeployCommands, ForgettingTheRunnerRemovesTheRecordAndTheLegacyKeysEvenWhenTheKeychainFails) {
  Json end = deploy({{"accountId", ACCOUNT}, {"subdomain", "my-team"}});
  ASSERT_EQ(end["payload"]["ok"], true) << end;
  EXPECT_EQ(call("deployment-state.forgetDeployment"), Json(nullptr));
  EXPECT_FALSE(keychain.record);
  EXPECT_EQ(restore(), Json::parse(R"({"ok":true,"credential":null})"));

  // A legacy key without a record asks for recovery; forgetting ends that.
  keychain.record = "{}";
  // Deletes now throw, yet forgetDeployment still succeeds and still removes both legacy keys from
  // local storage.
  keychain.failDeletes = true;
  storage.setItem(LEGACY_URL_KEY, "https://tavrine.old.workers.dev");
  storage.setItem(LEGACY_LOCAL_PASSWORD_KEY, "old-password");
  EXPECT_EQ(call("deployment-state.forgetDeployment"), Json(nullptr));
  EXPECT_FALSE(storage.getItem(LEGACY_URL_KEY));
  EXPECT_FALSE(storage.getItem(LEGACY_LOCAL_PASSWORD_KEY));
  keychain.failDeletes = false;
  // Cleared by hand, because the failing delete left the record in place.
  keychain.record.reset();
  EXPECT_EQ(restore(), Json::parse(R"({"ok":true,"credential":null})"));
}

}  // namespace
}  // namespace tavrine::app
