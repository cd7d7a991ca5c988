#include <gtest/gtest.h>

#include "shell/command-registry.h"

using namespace tavrine;
using namespace tavrine::shell;

TEST(ShellRegistry, UnknownCommandIsRefused) {
  CommandRegistry r;
  auto res = r.invokeAndWait("nope", Json::object());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "command nope not found");
}
