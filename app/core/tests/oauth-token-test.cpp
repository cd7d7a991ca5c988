// The stored token: saving, loading (with the move out of local storage),
// expiry, the shared refresh and what each refresh failure leaves behind.
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/core/oauth.h"
#include "app/core/secrets-store.h"
#include "app/core/tests/oauth-test-util.h"
#include "base/random.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"

using namespace tavrine;
using namespace tavrine::app;
using namespace tavrine::app::testing;

namespace {

class Tokens : public OauthFixture {
 protected:
  // A token obtained at the fixture's clock, valid for an hour.
  void signedIn(const Json& extra = Json::object()) {
    // update() lets extra replace the default fields, so a test can add a scope or override any of
    // the three.
    Json token = {{"access_token", "at-old"}, {"refresh_token", "rt-old"}, {"expires_in", 3600}};
    token.update(extra);
    client->saveToken(token);
  }
  // Blocks until getAccessToken's result is ready, giving a plain optional for comparisons.
  std::optional<std::string> accessToken() { return syncWait(client->getAccessToken()); }
  // A missing record parses as JSON null, so stored()[key] on an absent token is null rather than
  // a failure.
  Json stored() { return Json::parse(storedToken().value_or("null")); }
};

}  // namespace

// The test expects saveToken to replace the supplied obtained_at of 5 with the fixture clock, keep
// every other field, and delete the stale local-storage copy.
TEST_F(Tokens, SavedWithTheTimeAndNeverLeftInLocalStorage) {
  storage.setItem("tavrine_cf_token", R"({"access_token":"stale"})");
  signedIn({{"scope", "ai.read"}, {"obtained_at", 5}});
  EXPECT_EQ(stored(), Json({{"access_token", "at-old"},
                            {"refresh_token", "rt-old"},
                            {"expires_in", 3600},
                            {"scope", "ai.read"},
                            {"obtained_at", clock.load()}}));
  EXPECT_FALSE(storage.getItem("tavrine_cf_token"));
  EXPECT_EQ(client->loadToken(), stored());
}

// Saved at t with expires_in 3600, the token is still served at t+3539 with no request. At t+3540,
// which is 3600 minus 60, it is refreshed.
TEST_F(Tokens, ValidUntilAMinuteBeforeExpiryThenRefreshed) {
  signedIn();
  const std::int64_t saved = clock;
  endpoint.script({{200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":7200})"}});
  clock = saved + 3539;
  EXPECT_EQ(accessToken(), "at-old");
  EXPECT_TRUE(endpoint.forms().empty());

  clock = saved + 3540;
  EXPECT_EQ(accessToken(), "at-new");
  auto forms = endpoint.forms();
  ASSERT_EQ(forms.size(), 1u);
  // The refresh form carries exactly these three fields: grant type, the old refresh token and the
  // client id.
  EXPECT_EQ(forms[0], (FakeTokenEndpoint::Form{
                          {"grant_type", "refresh_token"}, {"refresh_token", "rt-old"}, {"client_id", "client-123"}}));
  EXPECT_EQ(stored()["refresh_token"], "rt-new");
  EXPECT_EQ(stored()["obtained_at"], saved + 3540);
  EXPECT_EQ(accessToken(), "at-new") << "the new token is used without another refresh";
  EXPECT_EQ(endpoint.forms().size(), 1u);
}

// A record with neither expires_in nor obtained_at is refreshed right away. Later, an expired
// record with no refresh_token yields no token and sends no request, so the form count stays at 1.
TEST_F(Tokens, MissingTimesCountAsExpiredAndNoRefreshTokenMeansSignIn) {
  keychainSet(R"({"access_token":"at","refresh_token":"rt"})");
  endpoint.script({{200, R"({"access_token":"at-2","expires_in":60})"}});
  EXPECT_EQ(accessToken(), "at-2");
  EXPECT_EQ(stored()["refresh_token"], "rt") << "a refresh answer without a refresh token keeps the old one";
  EXPECT_EQ(endpoint.forms().size(), 1u);

  clock += 100;
  keychainSet(R"({"access_token":"at","expires_in":10,"obtained_at":0})");
  EXPECT_EQ(accessToken(), std::nullopt);
  EXPECT_EQ(endpoint.forms().size(), 1u);
}

// The 300 ms delay keeps the single refresh in flight while all ten callers arrive. The test
// expects one form, the same token for each caller, and no refresh still marked as running
// afterwards.
TEST_F(Tokens, ConcurrentCallersShareOneRefresh) {
  signedIn();
  clock += 4000;
  endpoint.script({{200, R"({"access_token":"at-shared","refresh_token":"rt-2","expires_in":3600})", 300}});
  std::vector<std::optional<std::string>> results(10);
  std::vector<std::thread> callers;
  callers.reserve(results.size());
  // results is sized before any thread starts, so each lambda's reference to its own element stays
  // valid.
  for (auto& result : results) callers.emplace_back([&] { result = accessToken(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(endpoint.forms().size(), 1u);
  for (const auto& result : results) EXPECT_EQ(result, "at-shared");
  EXPECT_FALSE(client->refreshing());
}

// invalid_grant and invalid_client drop the token from the keychain and from local storage. Every
// other error, including a non-JSON body, keeps it for a later try. In every case the caller gets
// no token.
TEST_F(Tokens, RefreshFailures) {
  struct Case {
    TokenAnswer answer;
    bool tokenKept;
  } cases[] = {
      {{400, R"({"error":"invalid_grant","error_description":"revoked"})"}, false},
      {{401, R"({"error":"invalid_client"})"}, false},
      {{400, R"({"error":"invalid_request"})"}, true},
      {{503, "busy"}, true},
      {{500, R"({"error_description":"no code"})"}, true},
  };
  for (const auto& c : cases) {
    // Resetting the clock makes each round's sign-in stamp the same time. Adding 4000 then puts it
    // past the 3600-second lifetime.
    clock = 1'700'000'000;
    signedIn();
    // A local copy is planted so the drop cases can check that it is removed too.
    storage.setItem("tavrine_cf_token", "{}");
    clock += 4000;
    endpoint.script({c.answer});
    EXPECT_EQ(accessToken(), std::nullopt) << c.answer.body;
    EXPECT_EQ(storedToken().has_value(), c.tokenKept) << c.answer.body;
    if (!c.tokenKept) EXPECT_FALSE(storage.getItem("tavrine_cf_token"));
    EXPECT_FALSE(client->refreshing());
  }
}

// A second client shares the storage and keychain but points at a loopback port the test expects
// nothing to answer on. Its failed refresh must leave the record intact, so the fixture client can
// refresh it afterwards.
TEST_F(Tokens, UnreachableEndpointKeepsTheTokenForTheNextTry) {
  signedIn();
  clock += 4000;
  OauthConfig config = client->config();
  // Port 1 on loopback stands for an endpoint the test expects to be unreachable.
  config.tokenEndpoint = "http://127.0.0.1:1/oauth2/token";
  OauthDeps deps;
  deps.config = config;
  deps.storage = &storage;
  deps.nowSeconds = [this] { return clock.load(); };
  Oauth offline(deps);
  EXPECT_EQ(syncWait(offline.getAccessToken()), std::nullopt);
  EXPECT_EQ(stored()["access_token"], "at-old");

  // The answer has no expires_in, and the test only needs the returned access token.
  endpoint.script({{200, R"({"access_token":"at-back"})"}});
  EXPECT_EQ(accessToken(), "at-back");
}

// A failing keychain delete is reported as an error wrapping the store's message, yet the local
// copy is already gone. Once the store works again, a second clear removes the record.
TEST_F(Tokens, ClearTokenRemovesTheLocalCopyEvenWhenTheKeychainFails) {
  signedIn();
  storage.setItem("tavrine_cf_token", "{}");
  keychain.failRemove = true;
  EXPECT_THROW_TEXT(client->clearToken(), "could not delete secure storage: keychain locked");
  EXPECT_FALSE(storage.getItem("tavrine_cf_token"));
  keychain.failRemove = false;
  client->clearToken();
  EXPECT_FALSE(storedToken());
  EXPECT_EQ(accessToken(), std::nullopt);
}

// Cases: a local record moves into an empty keychain; an existing keychain record wins and the
// older local one is dropped; an empty local string loads as none.
TEST_F(Tokens, LocalStorageMigration) {
  struct Case {
    std::optional<std::string> keychain, local, loaded;
  } cases[] = {
      {std::nullopt, R"({"access_token":"from-local"})", R"({"access_token":"from-local"})"},
      {R"({"access_token":"kept"})", R"({"access_token":"older"})", R"({"access_token":"kept"})"},
      {R"({"access_token":"only"})", std::nullopt, R"({"access_token":"only"})"},
      {std::nullopt, "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Clears both stores left over from the previous case.
    client->clearToken();
    if (c.keychain) keychainSet(*c.keychain);
    if (c.local) storage.setItem("tavrine_cf_token", *c.local);
    std::optional<Json> loaded = client->loadToken();
    EXPECT_EQ(loaded, c.loaded ? std::optional<Json>(Json::parse(*c.loaded)) : std::nullopt);
    EXPECT_EQ(storedToken(), c.loaded);
    // Local storage is expected to keep a value only when it was the empty string; every other
    // local value is moved or dropped.
    EXPECT_EQ(storage.getItem("tavrine_cf_token"), c.local && c.local->empty() ? c.local : std::nullopt);
  }
}

// Neither text that is not JSON nor JSON that is not an object loads as a token.
TEST_F(Tokens, NonJsonRecordLoadsAsNone) {
  for (const char* text : {"not json", "[1]", "\"text\""}) {
    keychainSet(text);
    EXPECT_EQ(client->loadToken(), std::nullopt) << text;
    EXPECT_EQ(accessToken(), std::nullopt) << text;
  }
}

// The runner record is kept in the secret store under its own key, separate from the sign-in
// token.
TEST_F(Tokens, RunnerCredentialRecord) {
  EXPECT_EQ(getRunnerCredentialRecord(), std::nullopt);
  setRunnerCredentialRecord(R"({"url":"https://r.example.workers.dev"})");
  EXPECT_EQ(shell::secret_get("tavrine_runner_credentials"), R"({"url":"https://r.example.workers.dev"})");
  EXPECT_EQ(getRunnerCredentialRecord(), R"({"url":"https://r.example.workers.dev"})");
  deleteRunnerCredentialRecord();
  EXPECT_EQ(getRunnerCredentialRecord(), std::nullopt);
}

// The same round trip through the session's real Secret Service, under a
// service name of its own; skipped without one.
TEST(TokensInKeyring, SaveLoadAndClear) {
  // Skips when the variable is unset or empty.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus, so no Secret Service";
  // The default services replace whatever secret store was installed, so this test talks to the
  // real keyring.
  shell::platform::installDefaultServices();
  // A fresh UUID in the service name keeps this run's items apart from any other.
  const std::string service = "dev.tavrine.test-" + randomUuid();
  // A probe read throws when the keyring cannot be reached, and the test then skips.
  try {
    shell::platform::services().secrets->get(service, "probe");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "Secret Service not reachable: " << e.what();
  }
  shell::set_keychain_service_for_testing(service);
  TempDir dir;
  LocalStorage storage(dir.path() / "local-storage.sqlite3");
  // The test expects this record to be returned with no token endpoint configured, so its times
  // must keep it unexpired at the real clock.
  storage.setItem("tavrine_cf_token", R"({"access_token":"legacy","expires_in":3600,"obtained_at":4102444800})");
  OauthDeps deps;
  deps.storage = &storage;
  Oauth client(deps);

  EXPECT_EQ(syncWait(client.getAccessToken()), "legacy");
  EXPECT_FALSE(storage.getItem("tavrine_cf_token"));
  EXPECT_EQ(shell::platform::services().secrets->get(service, "tavrine_cf_token"),
            R"({"access_token":"legacy","expires_in":3600,"obtained_at":4102444800})");
  client.clearToken();
  EXPECT_EQ(shell::platform::services().secrets->get(service, "tavrine_cf_token"), std::nullopt);
  shell::set_keychain_service_for_testing("");
}

// The caller's refresh is held for 300 ms. The main thread waits until refreshing() is true, then
// signs out or saves a new token. The refresh result must lose: sign-out leaves no token and no
// record, and a new sign-in's token is both returned and stored.
TEST_F(Tokens, SignOutOrNewSignInDuringARefreshWinsOverIt) {
  struct Case {
    std::function<void(Oauth&)> during;
    std::optional<std::string> result, storedAccess;
  } cases[] = {
      {[](Oauth& c) { c.clearToken(); }, std::nullopt, std::nullopt},
      {[](Oauth& c) {
         c.saveToken({{"access_token", "at-signin"}, {"expires_in", 3600}});
       },
       "at-signin", "at-signin"},
  };
  for (const auto& c : cases) {
    clock = 1'700'000'000;
    signedIn();
    clock += 4000;
    endpoint.script({{200, R"({"access_token":"at-refreshed","expires_in":3600})", 300}});
    std::optional<std::string> result;
    // The main thread polls every millisecond until the refresh has started, so the sign-out or
    // new sign-in is sure to fall inside it.
    std::thread caller([&] { result = accessToken(); });
    while (!client->refreshing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    c.during(*client);
    caller.join();
    EXPECT_EQ(result, c.result);
    auto record = storedToken();
    EXPECT_EQ(record ? jsonString(Json::parse(*record), "access_token") : std::nullopt, c.storedAccess);
  }
}
