#include "runner/settings.h"

#include <gtest/gtest.h>

#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;

TEST(Settings, CsvAndBypass) {
  FakeEnv env;
  EXPECT_TRUE(egressAllowlist(env).empty());
  env.vars["EGRESS_ALLOWLIST"] = " github.com, ,api.github.com ,,";
  EXPECT_EQ(egressAllowlist(env), (std::vector<std::string>{"github.com", "api.github.com"}));

  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"1", true}, {"true", true}, {"TRUE", true}, {"Yes", true}, {"on", false}, {" true", false}, {"", false}}) {
    env.vars["ALLOW_UNAUTHENTICATED_DEV"] = value;
    EXPECT_EQ(devBypassOn(env), on) << value;
  }
}

}  // namespace
}  // namespace tavrine::runner
