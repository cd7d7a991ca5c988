/*
 * Runs the runner compatibility checks against a FakeRunner that answers scripted responses per
 * path. Check scripts healthy answers for auth, config and readiness, and each test overrides only
 * the path under test. It then calls authenticateAndCheckRunner or checkRunnerReadiness through
 * syncWait. The sleep hook is swapped for recordWait, so retries happen instantly and the
 * requested back-off delays can be compared exactly. The Mismatch table drives most refusals, and
 * each row names the message, the remedy action and the waits it expects.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/core/connection-commands.h"
#include "app/core/desktop-http.h"
#include "app/core/runner-compatibility.h"
#include "app/core/tests/connection-fake-runner.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "contracts/compat.h"
#include "shell/command-registry.h"

namespace tavrine::app {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;
using testing::jsonAnswer;

// Remedy sentences are appended to refusal messages. DEPLOY goes with the "deploy-worker" action
// and UPDATE with "update-desktop", as the table rows pair them.
constexpr const char* DEPLOY = "Deploy the latest Tavrine Worker from this app before running again.";
constexpr const char* UPDATE = "Update Tavrine for Mac before running again.";

// Starts from the desktop's own contract, so an unpatched config is always accepted. The patch is
// merged at top level, so runnerConfig({{"githubConfigured", true}}) replaces only that one field.
Json runnerConfig(const Json& patch = Json::object()) {
  Json config = toJson(currentCompatibilityContract());
  config["providerStreamLimitBytes"] = REQUIRED_PROVIDER_STREAM_LIMIT_BYTES;
  config["githubConfigured"] = false;
  config.update(patch);
  return config;
}

// A patch that makes a config look like an earlier release. It triggers the requireCurrent refusal
// and the readiness-versus-configuration mismatch.
Json olderRelease() { return {{"releaseVersion", "0.1.0"}, {"buildIdentity", tavrineWorkerBuildIdentity("0.1.0", 2)}}; }

// The readiness report repeats every compatibility field, so checkRunnerReadiness can compare it
// with the config, as the build-identity row shows.
Json readyReport(const Json& patch = Json::object()) {
  Json report = runnerConfig({{"ready", true}, {"checks", {{"ownership", true}, {"ai", true}}}});
  report.update(patch);
  return report;
}

// A 503 readiness report whose checks keep the order given here.
FakeAnswer notReady(const OrderedJson& checks) {
  // The healthy report is re-parsed into OrderedJson so that the assigned checks object keeps the
  // caller's key order.
  OrderedJson body = OrderedJson::parse(readyReport().dump());
  body["ready"] = false;
  body["error"] = "Required Tavrine bindings are missing or unavailable.";
  body["checks"] = checks;
  // A Retry-After of "0" makes each readiness retry wait 0 ms, which is why the readiness row
  // expects waits {0, 0, 0}.
  return {503, body.dump(), "0"};
}

// Records the requested delay and completes at once. Retries therefore run without real waiting,
// and the waits can be asserted afterwards.
Task<void> recordWait(std::vector<std::int64_t>* waits, std::int64_t ms) {
  waits->push_back(ms);
  co_return;
}

// A test fixture that holds the fake runner, the recorded waits and the HTTP client that options()
// points at.
struct Check {
  FakeRunner runner;
  std::vector<std::int64_t> waits;
  DesktopHttpClient client;

  Check() {
    runner.script("/api/auth", {jsonAnswer(200, {{"required", true}})});
    runner.script("/api/config", {jsonAnswer(200, runnerConfig())});
    runner.script("/api/readiness", {jsonAnswer(200, readyReport())});
  }
  RunnerCheckOptions options(bool requireCurrent = false, bool forceRefresh = false) {
    RunnerCheckOptions options;
    // The options hold the address of the client member, so a Check must outlive every options
    // value made from it.
    options.fetchImpl = &client;
    options.requireCurrent = requireCurrent;
    options.forceRefresh = forceRefresh;
    // Captures a pointer to this Check's waits, so each fixture collects only its own delays.
    options.sleep = [waits = &waits](std::int64_t ms) { return recordWait(waits, ms); };
    return options;
  }
  // The compatibility field is left empty, so the check must fetch the config over the network
  // instead of using an attached one.
  RunnerDeployment deployment(std::string password = "pw") { return {runner.url(), std::move(password), {}}; }
};

// A path whose answer vector is empty keeps the fixture's healthy script. The defaults describe a
// password-protected deployment refused with the "deploy-worker" remedy.
struct Mismatch {
  const char* name;
  std::vector<FakeAnswer> auth = {};
  std::vector<FakeAnswer> config = {};
  std::vector<FakeAnswer> readiness = {};
  std::string password = "pw";
  bool readinessCheck = false;
  bool requireCurrent = false;
  std::string message;
  std::string action = "deploy-worker";
  std::vector<std::int64_t> waits = {};
};

TEST(RunnerCompatibility, EveryMismatchFailsWithItsMessageAndRemedy) {
  // In the rows that never recover, the one scripted answer is served on every attempt. Four
  // attempts mean three waits: Retry-After "2" gives 2000 ms each, and "120" is clamped to 30000
  // ms. An auth answer whose "required" is missing or is 0, rather than false, still demands a
  // password.
  const Mismatch rows[] = {
      {.name = "foreign ownership marker",
       .config = {jsonAnswer(200, runnerConfig({{"ownershipMarker", "someone.else/v1"}}))},
       .message = std::string("The configured Worker is not a verified Tavrine deployment. ") + DEPLOY},
      {.name = "older runner",
       .config = {jsonAnswer(200, runnerConfig({{"apiSchemaVersion", 0},
                                                {"buildIdentity", tavrineWorkerBuildIdentity(TAVRINE_VERSION, 0)}}))},
       .message = std::string("Worker API schema 0 is older than this desktop supports (minimum 1). ") + DEPLOY},
      {.name = "newer runner",
       .config = {jsonAnswer(200, runnerConfig({{"apiSchemaVersion", 3},
                                                {"buildIdentity", tavrineWorkerBuildIdentity(TAVRINE_VERSION, 3)}}))},
       .message = std::string("Worker API schema 3 is newer than this desktop supports (maximum 2). ") + UPDATE,
       .action = "update-desktop"},
      {.name = "runner that needs a newer desktop",
       .config = {jsonAnswer(200, runnerConfig({{"minimumDesktopSchema", 3}}))},
       .message = std::string("Desktop schema 2 is older than this Worker supports. ") + UPDATE,
       .action = "update-desktop"},
      {.name = "no contract at all",
       .config = {{200, "<html>hello</html>"}},
       .message = std::string("The Worker compatibility contract is incomplete. ") + DEPLOY},
      {.name = "auth probe fails",
       .auth = {jsonAnswer(500, {{"error", "boom"}})},
       .message = "Could not authenticate with the Tavrine Worker (500)."},
      {.name = "wrong password",
       .config = {jsonAnswer(401, {{"error", "unauthorized"}})},
       .message = "The saved Tavrine Worker password was rejected. Reconnect this deployment before running."},
      {.name = "password demanded when required is omitted",
       .auth = {jsonAnswer(200, {{"configured", true}})},
       .password = "",
       .message = "The Tavrine Worker requires a password. Reconnect this deployment before running."},
      {.name = "password demanded when required is not exactly false",
       .auth = {jsonAnswer(200, {{"required", 0}})},
       .password = "",
       .message = "The Tavrine Worker requires a password. Reconnect this deployment before running."},
      {.name = "config refusal with the body's error",
       .config = {jsonAnswer(500, {{"error", "Worker exploded"}})},
       .message = "Worker exploded"},
      {.name = "never recovers: body error after four attempts",
       .config = {jsonAnswer(503, {{"error", "Worker is starting"}}, "2")},
       .message = "Worker is starting",
       .waits = {2000, 2000, 2000}},
      {.name = "never recovers: generic text, long retry-after clamped",
       .config = {{503, "", "120"}},
       .message = "Compatibility check failed (503).",
       .waits = {30000, 30000, 30000}},
      {.name = "old runner still serving during a redeployment",
       .config = {jsonAnswer(200, runnerConfig(olderRelease()))},
       .requireCurrent = true,
       .message = "The deployment is still serving Tavrine 0.1.0 (API schema 2). Wait for the newly deployed Worker "
                  "and retry."},
      {.name = "readiness not confirmed, failed checks in the runner's order",
       .readiness = {notReady({{"zeta", false}, {"ai", true}, {"browser", "yes"}})},
       .readinessCheck = true,
       .message = "Required Tavrine bindings are missing or unavailable. Missing or unavailable: zeta, browser.",
       .waits = {0, 0, 0}},
      {.name = "readiness not exactly true without error text",
       .readiness = {jsonAnswer(200, readyReport({{"ready", 1}}))},
       .readinessCheck = true,
       .message = "The Tavrine Worker is not ready."},
      {.name = "readiness contract refused",
       .readiness = {jsonAnswer(200, readyReport({{"ownershipMarker", "x"}}))},
       .readinessCheck = true,
       .message = std::string("The configured Worker is not a verified Tavrine deployment. ") + DEPLOY},
      {.name = "readiness build identity differs from the configuration",
       .readiness = {jsonAnswer(200, readyReport(olderRelease()))},
       .readinessCheck = true,
       .message = "The Worker readiness response does not match its compatibility configuration."},
  };
  for (const Mismatch& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Check per row keeps scripted answers, request logs and recorded waits from leaking
    // between rows.
    Check check;
    if (!row.auth.empty()) check.runner.script("/api/auth", row.auth);
    if (!row.config.empty()) check.runner.script("/api/config", row.config);
    if (!row.readiness.empty()) check.runner.script("/api/readiness", row.readiness);
    auto options = check.options(row.requireCurrent);
    auto error = tavrine::testing::thrownBy<RunnerCompatibilityError>([&] {
      // Readiness rows go through checkRunnerReadiness, which also runs the compatibility check,
      // so the readiness rows also exercise contract refusals.
      if (row.readinessCheck) {
        syncWait(checkRunnerReadiness(check.deployment(row.password), options));
      } else {
        syncWait(authenticateAndCheckRunner(check.deployment(row.password), options));
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->what(), row.message);
    EXPECT_EQ(error->action, row.action);
    // An empty expected waits vector also asserts that the row made no retry at all.
    EXPECT_EQ(check.waits, row.waits);
  }
}

TEST(RunnerCompatibility, ReturnsTheWholeConfigurationAndSendsThePassword) {
  Check check;
  // requireCurrent passes here because the scripted config is the desktop's own current contract.
  Json config = syncWait(authenticateAndCheckRunner(check.deployment("s3cret"), check.options(true)));
  EXPECT_EQ(config, runnerConfig());
  auto requests = check.runner.requests();
  // Exactly two requests confirm that the auth probe comes first and that nothing is fetched
  // twice.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/api/auth");
  EXPECT_EQ(requests[1].path, "/api/config");
  for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer s3cret");
}

TEST(RunnerCompatibility, OpenRunnerNeedsNoPassword) {
  Check check;
  // Replacing the auth answer with "required": false lets an empty password through, and the loop
  // below checks that no Authorization header is sent.
  check.runner.script("/api/auth", {jsonAnswer(200, {{"required", false}})});
  EXPECT_EQ(syncWait(authenticateAndCheckRunner(check.deployment(""), check.options())), runnerConfig());
  for (const auto& request : check.runner.requests()) EXPECT_EQ(request.authorization, "");
}

TEST(RunnerCompatibility, BriefUnavailabilityIsRetriedUntilTheRunnerAnswers) {
  Check check;
  check.runner.script(
      "/api/config",
      {jsonAnswer(503, {{"error", "starting"}}, "2"), {502, "bad gateway"}, jsonAnswer(200, runnerConfig())});
  EXPECT_EQ(syncWait(authenticateAndCheckRunner(check.deployment(), check.options())), runnerConfig());
  EXPECT_EQ(check.runner.count("/api/config"), 3);
  ASSERT_EQ(check.waits.size(), 2u);
  EXPECT_EQ(check.waits[0], 2000);
  // 250 << 1 is 500, the random ceiling for the second attempt when the header is absent.
  EXPECT_LT(check.waits[1], 500);  // no retry-after: random below the second ceiling
}

TEST(RunnerCompatibility, StatusesOutsideTheRetrySetAreNotRetried) {
  Check check;
  // A 500 surfaces at once with the body's error text: one request and no recorded wait.
  check.runner.script("/api/config", {jsonAnswer(500, {{"error", "Worker exploded"}})});
  EXPECT_THROW_TEXT(syncWait(authenticateAndCheckRunner(check.deployment(), check.options())), "Worker exploded");
  EXPECT_EQ(check.runner.count("/api/config"), 1);
  EXPECT_TRUE(check.waits.empty());
}

TEST(RunnerCompatibility, UnreachableRunnerFailsAfterFourAttempts) {
  // A bound socket that never listens: every connection is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 lets the kernel pick a free loopback port, and getsockname reads it back.
  // The socket never listens, so connections are refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  Check check;
  RunnerDeployment deployment{"http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), "pw", {}};
  auto error = tavrine::testing::thrownBy<RunnerCompatibilityError>(
      [&] { syncWait(authenticateAndCheckRunner(deployment, check.options())); });
  // The socket stays open until the check ends, so no other process can take the port mid-test.
  close(fd);
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::string(error->what()).starts_with("Could not reach the Tavrine Worker: ")) << error->what();
  EXPECT_TRUE(std::string(error->what()).ends_with(".")) << error->what();
  EXPECT_EQ(error->action, "deploy-worker");
  ASSERT_EQ(check.waits.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(check.waits[i], 0);
    // The ceilings 250, 500 and 1000 ms for attempts 0, 1 and 2 match the random back-off that
    // retryDelayMs uses without Retry-After.
    EXPECT_LT(check.waits[i], 250 << i);
  }
}

TEST(RunnerCompatibility, RunnerThatNeverAnswersTimesOutOnEveryAttempt) {
  Check check;
  // The scripted answer is slower than the 100 ms attempt timeout set below, so each of the four
  // attempts times out.
  check.runner.script("/api/config", {{200, runnerConfig().dump(), "", "", 1000}});
  auto options = check.options();
  options.attemptTimeoutMs = 100;
  auto error = tavrine::testing::thrownBy<RunnerCompatibilityError>(
      [&] { syncWait(authenticateAndCheckRunner(check.deployment(), options)); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Could not reach the Tavrine Worker: The operation timed out.");
  EXPECT_EQ(check.runner.count("/api/config"), 4);
}

TEST(RunnerCompatibility, BlockedAddressFailsAtOnce) {
  Check check;
  // A host outside the allowed set fails before any request, and it is not retried, so no waits
  // are recorded.
  RunnerDeployment deployment{"https://runner.example.com", "pw", {}};
  EXPECT_THROW_TYPED_TEXT(RunnerCompatibilityError, syncWait(authenticateAndCheckRunner(deployment, check.options())),
                          "Could not reach the Tavrine Worker: Blocked request to "
                          "https://runner.example.com/api/auth: outside the allowed hosts.");
  EXPECT_TRUE(check.waits.empty());
}

TEST(RunnerCompatibility, AttachedConfigurationIsCheckedWithoutNetworkUnlessRefreshed) {
  Check check;
  auto deployment = check.deployment();
  deployment.compatibility = runnerConfig({{"githubConfigured", true}});
  // The attached config is checked locally: its githubConfigured true comes back, and the runner
  // sees no request.
  EXPECT_EQ(syncWait(authenticateAndCheckRunner(deployment, check.options()))["githubConfigured"], true);
  EXPECT_TRUE(check.runner.requests().empty());

  // forceRefresh ignores the attached config and returns the fetched one, whose githubConfigured
  // is false.
  EXPECT_EQ(syncWait(authenticateAndCheckRunner(deployment, check.options(false, true))), runnerConfig());
  EXPECT_EQ(check.runner.count("/api/config"), 1);

  deployment.compatibility = runnerConfig(olderRelease());
  // requireCurrent also applies to an attached config, and the refusal needs no network.
  EXPECT_THROW_TEXT(syncWait(authenticateAndCheckRunner(deployment, check.options(true))),
                    "The deployment is still serving Tavrine 0.1.0 (API schema 2). Wait for the newly deployed "
                    "Worker and retry.");
  deployment.url = "  ";
  // A whitespace-only URL is refused before any request, so the config count stays at 1.
  EXPECT_THROW_TEXT(syncWait(authenticateAndCheckRunner(deployment, check.options())),
                    "Cloud deployment is not configured.");
  EXPECT_EQ(check.runner.count("/api/config"), 1);
}

TEST(RunnerCompatibility, ReadinessAnswersBothReports) {
  Check check;
  // The result pairs the compatibility config with the raw readiness report, and readiness is
  // fetched exactly once.
  RunnerReadiness result = syncWait(checkRunnerReadiness(check.deployment(), check.options(true)));
  EXPECT_EQ(result.compatibility, runnerConfig());
  EXPECT_EQ(result.readiness, readyReport());
  EXPECT_EQ(check.runner.count("/api/readiness"), 1);
}

TEST(RunnerCompatibility, ProviderStreamingNeedsTheFullLimit) {
  // The limit must be at least 8388608, whether given as a number or a numeric string. Missing,
  // null, non-numeric or non-object values all fail.
  const std::pair<Json, bool> rows[] = {
      {{{"providerStreamLimitBytes", 8388608}}, true},  {{{"providerStreamLimitBytes", 16777216}}, true},
      {{{"providerStreamLimitBytes", 8388607}}, false}, {Json::object(), false},
      {{{"providerStreamLimitBytes", nullptr}}, false}, {{{"providerStreamLimitBytes", "8388608"}}, true},
      {{{"providerStreamLimitBytes", "lots"}}, false},  {Json::array(), false},
  };
  for (const auto& [config, supported] : rows) EXPECT_EQ(runnerSupportsProviderStreaming(config), supported) << config;
}

TEST(RunnerCompatibility, RetryDelayHonoursRetryAfterInSeconds) {
  const std::pair<const char*, std::int64_t> rows[] = {
      {"2", 2000}, {"120", 30000}, {"0", 0}, {" 1.5 ", 1500}, {"-3", 0}};
  for (const auto& [value, ms] : rows) {
    HttpHeaders headers{{"Retry-After", value}};
    EXPECT_EQ(retryDelayMs(&headers, 0), ms) << value;
  }
  // An HTTP date is not a number of seconds: the random wait applies.
  HttpHeaders date{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The ceiling doubles per attempt, 250, 500 and 1000 ms, and 50 samples per attempt probe the
    // random range.
    for (int i = 0; i < 50; ++i) EXPECT_LT(retryDelayMs(&date, attempt), 250 << attempt);
  }
}

// Through the registry, a refusal is not a command failure: the call succeeds with ok false plus
// the error text and the remedy action.
TEST(ConnectionCommands, AnswerTheConfigurationOrTheRefusalWithItsRemedy) {
  Check check;
  shell::CommandRegistry registry;
  registerConnectionCommands(registry);
  Json deployment{{"url", check.runner.url()}, {"password", "pw"}};

  auto ok = registry.invokeAndWait("runner-compatibility.checkRunnerReadiness", {{"deployment", deployment}});
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.value["ok"], true);
  EXPECT_EQ(ok.value["compatibility"]["buildIdentity"], tavrineWorkerBuildIdentity());
  EXPECT_EQ(ok.value["readiness"]["ready"], true);

  // Re-scripting the config path makes the next fetch return a runner that needs a newer desktop.
  check.runner.script("/api/config", {jsonAnswer(200, runnerConfig({{"minimumDesktopSchema", 3}}))});
  auto refused = registry.invokeAndWait("runner-compatibility.authenticateAndCheckRunner",
                                        {{"deployment", deployment}, {"forceRefresh", true}});
  ASSERT_TRUE(refused.ok) << refused.error;
  EXPECT_EQ(refused.value["ok"], false);
  EXPECT_EQ(refused.value["action"], "update-desktop");
  EXPECT_EQ(refused.value["error"], std::string("Desktop schema 2 is older than this Worker supports. ") + UPDATE);

  auto streaming =
      registry.invokeAndWait("runner-compatibility.runnerSupportsProviderStreaming", {{"config", runnerConfig()}});
  EXPECT_EQ(streaming.value, true);
}

}  // namespace
}  // namespace tavrine::app
