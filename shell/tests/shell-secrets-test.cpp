#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/errors.h"
#include "base/random.h"
#include "base/testing/expect-error.h"
#include "shell/command-registry.h"
#include "shell/platform/platform.h"
#include "shell/secrets.h"

using namespace tavrine;
using namespace tavrine::shell;

namespace {

// Runs against the real Secret Service of the session bus, under a service
// name of its own so the app's items are never touched. Skips when no Secret
// Service answers.
class Secrets : public ::testing::Test {
 protected:
  std::string service = "dev.tavrine.test-" + randomUuid();
  CommandRegistry registry;

  void SetUp() override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus, so no Secret Service";
    platform::installDefaultServices();
    try {
      platform::services().secrets->get(service, "probe");
    } catch (const std::exception& e) {
      GTEST_SKIP() << "Secret Service not reachable: " << e.what();
    }
    set_keychain_service_for_testing(service);
    register_secret_commands(registry);
  }
  void TearDown() override {
    if (platform::services().secrets) {
      for (const char* key : {"tavrine_cf_token", "tavrine_runner_credentials", "tavrine_password", "not_ours"}) {
        try {
          platform::services().secrets->remove(service, key);
        } catch (...) {
        }
      }
    }
    set_keychain_service_for_testing("");
  }
  CommandResult call(const char* name, const Json& args) { return registry.invokeAndWait(name, args); }
};

}  // namespace

TEST_F(Secrets, RoundTripOverwriteAndDelete) {
  for (const char* key : {"tavrine_cf_token", "tavrine_runner_credentials", "tavrine_password"}) {
    auto absent = call("secret_get", {{"key", key}});
    ASSERT_TRUE(absent.ok) << absent.error;
    EXPECT_TRUE(absent.value.is_null());
    EXPECT_TRUE(call("secret_delete", {{"key", key}}).ok) << "deleting an absent item succeeds";

    const std::string value = std::string("{\"token\":\"s3cr\u00e9t \xf0\x9f\x94\x91\",\"n\":\"") + key + "\"}";
    ASSERT_TRUE(call("secret_set", {{"key", key}, {"value", value}}).ok);
    EXPECT_EQ(call("secret_get", {{"key", key}}).value, value);
    ASSERT_TRUE(call("secret_set", {{"key", key}, {"value", "second"}}).ok);
    EXPECT_EQ(call("secret_get", {{"key", key}}).value, "second");
    ASSERT_TRUE(call("secret_delete", {{"key", key}}).ok);
    EXPECT_TRUE(call("secret_get", {{"key", key}}).value.is_null());
  }
}

TEST_F(Secrets, ValuesAreOpaqueBytes) {
  const std::string value("a\0b\nc", 5);
  secret_set("tavrine_password", value);
  EXPECT_EQ(secret_get("tavrine_password"), value);
  secret_set("tavrine_password", "");
  EXPECT_EQ(secret_get("tavrine_password"), std::string());
}

TEST_F(Secrets, UnsupportedKeysNeverReachTheKeychain) {
  for (const char* cmd : {"secret_get", "secret_set", "secret_delete"}) {
    auto res = call(cmd, {{"key", "not_ours"}, {"value", "x"}});
    EXPECT_FALSE(res.ok);
    EXPECT_EQ(res.error, "unsupported secret key");
  }
  for (const char* key : {"TAVRINE_CF_TOKEN", "tavrine_cf_token ", ""}) {
    EXPECT_EQ(call("secret_set", {{"key", key}, {"value", "x"}}).error, "unsupported secret key");
  }
  EXPECT_FALSE(platform::services().secrets->get(service, "not_ours").has_value());
  EXPECT_EQ(call("secret_set", {{"key", "tavrine_password"}}).error,
            "invalid args `value` for command `secret_set`: command secret_set missing required key value");
  EXPECT_FALSE(secret_get("tavrine_password").has_value());
}

TEST(SecretsWithoutKeychain, ReportOpenFailure) {
  platform::services() = {};
  EXPECT_THAT(tavrine::testing::thrownText<Error>([] { secret_get("tavrine_cf_token"); }),
              ::testing::StartsWith("could not open secure storage: "));
  EXPECT_THROW_TYPED_TEXT(Error, secret_get("nope"), "unsupported secret key");
}
