/*
 * Exercises the runner credential lifecycle: building a RunnerCredential from fields, checking
 * stored JSON records, deriving a RunnerDeployment, and persisting and restoring through a
 * keychain while reconciling older local-storage keys. The DeploymentState fixture pairs a
 * LocalStorage backed by a SQLite file in a fresh temporary directory with MemoryKeychain, an
 * in-memory keychain that holds at most one record. Most rejections are RunnerCredentialError with
 * RUNNER_RECOVERY_SUFFIX appended to the message. The tests also check what a failed persist or
 * restore leaves behind in the keychain and in the legacy keys.
 */
#include "app/core/deployment-state.h"

#include <gtest/gtest.h>

#include <map>

#include "app/core/local-storage.h"
#include "app/core/tests/store-test-util.h"
#include "base/testing/expect-error.h"

namespace tavrine::app {
namespace {

// 32 lowercase hex characters. The invalid-field cases vary its case, its length and a trailing
// space.
const std::string ACCOUNT = "0123456789abcdef0123456789abcdef";
const std::string ORIGIN = "https://tavrine.my-team.workers.dev";
// Appended to each recovery error message before comparison.
const std::string SUFFIX(RUNNER_RECOVERY_SUFFIX);

// A valid baseline. origin is left empty, so the credential takes its origin from url.
RunnerCredentialFields fields() { return {ORIGIN, std::nullopt, ACCOUNT, "my-team", "tavrine", "s3cret-pw"}; }

// Models a keychain with a single slot. legacyPasswordDeletes counts calls, so tests can check
// that the legacy password is removed once on success and never on a conflict.
class MemoryKeychain : public RunnerCredentialKeychain {
 public:
  std::optional<std::string> record;
  int legacyPasswordDeletes = 0;
  std::optional<std::string> readRecord() override { return record; }
  void writeRecord(const std::string& json) override { record = json; }
  void deleteRecord() override { record.reset(); }
  void deleteLegacyPassword() override { ++legacyPasswordDeletes; }
};

class DeploymentState : public ::testing::Test {
 protected:
  std::optional<std::string> local(std::string_view key) { return storage.getItem(key); }
  // Writes all four legacy keys, always with "old-password" as the password, which restore must
  // then reconcile against the record.
  void setLegacyKeys(const std::string& url, const std::string& account, const std::string& subdomain) {
    storage.setItem(LEGACY_URL_KEY, url);
    storage.setItem(LEGACY_ACCOUNT_ID_KEY, account);
    storage.setItem(LEGACY_SUBDOMAIN_KEY, subdomain);
    storage.setItem(LEGACY_LOCAL_PASSWORD_KEY, "old-password");
  }
  // True while any one of the four legacy keys is still present.
  bool anyLegacyKey() {
    return local(LEGACY_URL_KEY) || local(LEGACY_ACCOUNT_ID_KEY) || local(LEGACY_SUBDOMAIN_KEY) ||
           local(LEGACY_LOCAL_PASSWORD_KEY);
  }

  testing::TempDir dir;
  // Lives in the fixture's temporary directory, so each test starts with empty storage.
  LocalStorage storage{dir.path() / "local.sqlite3"};
  MemoryKeychain keychain;
};

TEST_F(DeploymentState, CredentialNormalisesTheOriginAndRoundTrips) {
  RunnerCredentialFields f = fields();
  // An uppercase scheme and host plus a trailing slash still normalise to ORIGIN.
  f.url = "HTTPS://Tavrine.My-Team.Workers.Dev/";
  RunnerCredential credential = createRunnerCredential(f);
  EXPECT_EQ(credential.origin(), ORIGIN);
  // The stored record has version 1 and an origin but no url field.
  EXPECT_EQ(Json::parse(credential.toJsonText()),
            Json::parse(R"({"version":1,"origin":"https://tavrine.my-team.workers.dev",
                "accountId":"0123456789abcdef0123456789abcdef","scriptName":"tavrine","subdomain":"my-team",
                "password":"s3cret-pw"})"));
  // The second argument is the expected script name. Validating the serialised text must give back
  // identical text.
  RunnerCredential again = validateRunnerCredential(credential.toJsonText(), "tavrine");
  EXPECT_EQ(again.toJsonText(), credential.toJsonText());
}

TEST_F(DeploymentState, InvalidFieldsAreRecoveryErrors) {
  struct Case {
    void (*change)(RunnerCredentialFields&);
    std::string error;
  };
  const std::string exactly = "The saved runner URL must be exactly https://tavrine.my-team.workers.dev.";
  // Account IDs fail on uppercase hex, one character short or a trailing space. Script names fail
  // on uppercase or a trailing hyphen. Subdomains fail on 64 characters or an underscore.
  // Passwords fail when empty or when they start with a space. A URL that parses but differs from
  // ORIGIN in scheme, path, port (even :443), userinfo, query, fragment or host, or an origin
  // field that disagrees, gets the "exactly" message.
  const Case cases[] = {
      {[](auto& f) { f.accountId = "0123456789ABCDEF0123456789abcdef"; }, "The saved runner account ID is invalid."},
      {[](auto& f) { f.accountId = f.accountId.substr(1); }, "The saved runner account ID is invalid."},
      {[](auto& f) { f.accountId += " "; }, "The saved runner account ID is invalid."},
      {[](auto& f) { f.scriptName = "Tavrine"; }, "The saved runner script name is invalid."},
      {[](auto& f) { f.scriptName = "tavrine-"; }, "The saved runner script name is invalid."},
      {[](auto& f) { f.subdomain = std::string(64, 'a'); }, "The saved runner workers.dev subdomain is invalid."},
      {[](auto& f) { f.subdomain = "my_team"; }, "The saved runner workers.dev subdomain is invalid."},
      {[](auto& f) { f.password = ""; }, "The saved runner password is invalid."},
      {[](auto& f) { f.password = " pw"; }, "The saved runner password is invalid."},
      {[](auto& f) { f.url = ""; }, "The saved runner URL is invalid."},
      {[](auto& f) { f.url = "tavrine.my-team.workers.dev"; }, "The saved runner URL is malformed."},
      {[](auto& f) { f.url = "https://tavrine.my team.workers.dev"; }, "The saved runner URL is malformed."},
      {[](auto& f) { f.url = "http://tavrine.my-team.workers.dev"; }, exactly},
      {[](auto& f) { f.url = ORIGIN + "/api"; }, exactly},
      {[](auto& f) { f.url = ORIGIN + ":443"; }, exactly},
      {[](auto& f) { f.url = "https://user:pw@tavrine.my-team.workers.dev"; }, exactly},
      {[](auto& f) { f.url = ORIGIN + "/?x=1"; }, exactly},
      {[](auto& f) { f.url = ORIGIN + "#top"; }, exactly},
      {[](auto& f) { f.url = "https://other.my-team.workers.dev"; }, exactly},
      {[](auto& f) { f.origin = "https://tavrine.evil.example"; }, exactly},
  };
  for (const Case& c : cases) {
    RunnerCredentialFields f = fields();
    c.change(f);
    EXPECT_THROW_TYPED_TEXT(RunnerCredentialError, createRunnerCredential(f), c.error + SUFFIX) << c.error;
  }
}

TEST_F(DeploymentState, StoredRecordsAreCheckedBeforeUse) {
  Json good = Json::parse(createRunnerCredential(fields()).toJsonText());
  // Copies the valid record and replaces one key, so each case breaks exactly one field.
  auto with = [&](const char* key, Json value) {
    Json record = good;
    record[key] = std::move(value);
    return record.dump();
  };
  // The version must be the integer 1, so the string "1" is rejected. Unlike creation, validation
  // does not normalise: a trailing slash or uppercase host is refused as "not normalized", while a
  // path or port gets the "exactly" message.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "The saved runner credential record is malformed."},
      {"[1]", "The saved runner credential record is malformed."},
      {with("version", 2), "The saved runner credential version is not supported."},
      {with("version", "1"), "The saved runner credential version is not supported."},
      {with("scriptName", "other"), "The saved runner script identity does not match this app."},
      {with("origin", ORIGIN + "/"), "The saved runner origin is not normalized."},
      {with("origin", "https://TAVRINE.my-team.workers.dev"), "The saved runner origin is not normalized."},
      {with("origin", ORIGIN + "/app"), "The saved runner URL must be exactly https://tavrine.my-team.workers.dev."},
      {with("origin", ORIGIN + ":8443"), "The saved runner URL must be exactly https://tavrine.my-team.workers.dev."},
      {with("password", 42), "The saved runner password is invalid."},
  };
  for (const auto& c : cases) {
    EXPECT_THROW_TYPED_TEXT(RunnerCredentialError, validateRunnerCredential(c.first, "tavrine"), c.second + SUFFIX)
        << c.first;
  }
}

TEST_F(DeploymentState, DeploymentComesOnlyFromACredential) {
  // Without a credential there is nothing to connect to. This message carries no recovery suffix.
  auto error = tavrine::testing::thrownBy<RunnerCredentialError>([] { deploymentFromCredential(std::nullopt); });
  ASSERT_TRUE(error);
  EXPECT_STREQ(error->what(), "Cloud deployment is not configured.");
  EXPECT_STREQ(RunnerCredentialError::code, "runner_recovery_required");

  RunnerDeployment deployment = deploymentFromCredential(createRunnerCredential(fields()));
  EXPECT_EQ(deployment.url, ORIGIN);
  EXPECT_EQ(deployment.password, "s3cret-pw");
  // A deployment derived from a credential carries no compatibility data; only a live deploy
  // supplies that.
  EXPECT_FALSE(deployment.compatibility);
}

TEST_F(DeploymentState, PersistWritesOneRecordAndDropsLegacyKeys) {
  setLegacyKeys("https://old.example", "x", "y");
  // Persisting writes the single keychain record and removes every legacy key.
  RunnerCredential saved = persistDeployment(fields(), keychain, storage);
  ASSERT_TRUE(keychain.record);
  EXPECT_EQ(*keychain.record, saved.toJsonText());
  EXPECT_FALSE(anyLegacyKey());

  std::optional<RunnerCredential> restored = restoreDeployment("tavrine", keychain, storage);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->toJsonText(), saved.toJsonText());
  // After persist and restore together, deleteLegacyPassword has been called once.
  EXPECT_EQ(keychain.legacyPasswordDeletes, 1);
}

TEST_F(DeploymentState, InvalidDeploymentIsNotPersisted) {
  RunnerCredentialFields f = fields();
  // A path makes the URL invalid, so persisting must throw before touching either store.
  f.url = ORIGIN + "/x";
  storage.setItem(LEGACY_URL_KEY, ORIGIN);
  EXPECT_THROW(persistDeployment(f, keychain, storage), RunnerCredentialError);
  EXPECT_FALSE(keychain.record);
  // The legacy URL key survives because the failed persist never reached cleanup.
  EXPECT_TRUE(local(LEGACY_URL_KEY));
}

TEST_F(DeploymentState, FirstStartHasNothingToRestore) {
  // An empty keychain and empty storage restore to nullopt and delete nothing.
  EXPECT_FALSE(restoreDeployment("tavrine", keychain, storage));
  EXPECT_EQ(keychain.legacyPasswordDeletes, 0);
}

TEST_F(DeploymentState, LegacyKeysWithoutARecordAreNeverMigrated) {
  // Each legacy key is tried alone and removed afterwards, so any single leftover key without a
  // record is enough to refuse migration.
  for (std::string_view key :
       {LEGACY_URL_KEY, LEGACY_ACCOUNT_ID_KEY, LEGACY_SUBDOMAIN_KEY, LEGACY_LOCAL_PASSWORD_KEY}) {
    storage.setItem(key, "legacy");
    EXPECT_THROW_TYPED_TEXT(RunnerCredentialError, restoreDeployment("tavrine", keychain, storage),
                            "The legacy runner connection cannot be migrated safely." + SUFFIX)
        << key;
    EXPECT_FALSE(keychain.record);
    storage.removeItem(key);
  }
}

TEST_F(DeploymentState, LegacyKeysMustAgreeWithTheRecord) {
  // A valid record is present, so restore compares the legacy keys against it field by field.
  keychain.record = createRunnerCredential(fields()).toJsonText();
  const std::string otherAccount = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string url, account, subdomain, error;
  };
  // A different or unparseable URL conflicts on the URL, a different account conflicts on the
  // account, and a different subdomain conflicts on the subdomain.
  const Case cases[] = {
      {"https://tavrine.other.workers.dev", ACCOUNT, "my-team",
       "Local runner URL data conflicts with the secure credential record."},
      {"not a url", ACCOUNT, "my-team", "Local runner URL data conflicts with the secure credential record."},
      {ORIGIN, otherAccount, "my-team", "Local runner account data conflicts with the secure credential record."},
      {ORIGIN, ACCOUNT, "other", "Local runner subdomain data conflicts with the secure credential record."},
  };
  for (const Case& c : cases) {
    setLegacyKeys(c.url, c.account, c.subdomain);
    EXPECT_THROW_TYPED_TEXT(RunnerCredentialError, restoreDeployment("tavrine", keychain, storage), c.error + SUFFIX);
    EXPECT_TRUE(local(LEGACY_URL_KEY)) << "conflicting keys stay for the reset";
  }
  // No conflicting case ever removed the legacy password.
  EXPECT_EQ(keychain.legacyPasswordDeletes, 0);

  // Agreeing keys (an older build wrote the origin with a trailing slash) go away.
  setLegacyKeys(ORIGIN + "/", ACCOUNT, "my-team");
  // Only the keys that agreed were present this time, so restore succeeds and clears them all.
  ASSERT_TRUE(restoreDeployment("tavrine", keychain, storage));
  EXPECT_FALSE(anyLegacyKey());
  EXPECT_EQ(keychain.legacyPasswordDeletes, 1);
}

}  // namespace
}  // namespace tavrine::app
