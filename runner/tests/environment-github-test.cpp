// The GitHub environment's shape: tools in order, prompt, plan mode.
#include <gtest/gtest.h>

#include "agent-core/loop.h"
#include "agent-core/testing/fake-http.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/environments/github-environment.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

std::vector<std::string> namesOf(const EnvAdapter& adapter) {
  std::vector<std::string> names;
  for (const auto& tool : adapter.tools()) names.push_back(tool.name);
  return names;
}

class GitHubEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    env.outbound =
        std::make_unique<testing::FakeFetcher>([](const HttpRequest&) { return fakes::makeResponse(404, "{}"); });
  }
  EnvAdapter adapter(std::string token = "ghp_token") {
    return liteAdapter(env, {"1234567890abcdef", "acme/app", std::move(token), {"docs.dev"}, std::nullopt});
  }
  testing::FakeEnv env;
};

TEST_F(GitHubEnvironment, ToolsInOrder) {
  auto lite = adapter();
  EXPECT_EQ(lite.name, "cloud-lite");
  EXPECT_EQ(lite.capabilities, Json({{"shell", false}}));
  EXPECT_EQ(namesOf(lite),
            (std::vector<std::string>{"list_files", "read_file", "create_branch", "write_file", "delete_file",
                                      "open_pull_request", "get_pr_checks", "fetch_url", "deploy_worker"}));
  // The same list on every call.
  EXPECT_EQ(lite.tools().size(), namesOf(lite).size());
  EXPECT_NE(lite.tools()[7].description.find("allowed hosts: docs.dev."), std::string::npos);
  EXPECT_THROW_TEXT(adapter(""), "GITHUB_TOKEN secret is not set");
}

TEST_F(GitHubEnvironment, PromptNamesRepositoryAndBranch) {
  const std::string prompt = adapter().systemPrompt();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = prompt.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(prompt.substr(start, end - start));
  lines.push_back(prompt.substr(start));
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0],
            "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
            "working on the GitHub repository \"acme/app\".");
  EXPECT_EQ(lines[2], "Environment (Cloud Lite \u2014 no shell):");
  EXPECT_EQ(lines[4],
            "- All work happens on the session branch \"tavrine/12345678\". NEVER commit to the default branch.");
  for (std::size_t blank : {1, 5, 12, 19}) EXPECT_EQ(lines[blank], "") << blank;
  EXPECT_EQ(lines[13], "Rules:");
  EXPECT_EQ(lines[20],
            "The user may be offline (that is the point of Tavrine) \u2014 work to completion autonomously and leave a "
            "clean, reviewable result.");
}

TEST_F(GitHubEnvironment, ToolsCallTheRepositoryWithTheToken) {
  auto lite = liteAdapter(env, {"1234567890abcdef", "acme/app", "ghp_token", {}, std::nullopt, "https://gh.test"});
  ToolContext context{nullptr, "call-1", "list_files", "run-1", "exec-1", std::nullopt};
  EXPECT_TRUE(tavrine::testing::thrownBy<std::exception>([&] { syncWait(lite.tools()[0].execute({}, context)); }));
  ASSERT_FALSE(env.outbound->requests.empty());
  const auto& request = env.outbound->requests[0];
  EXPECT_EQ(request.url.rfind("https://gh.test/repos/acme/app", 0), 0u) << request.url;
  EXPECT_EQ(request.headers.get("authorization"), "Bearer ghp_token");
}

TEST_F(GitHubEnvironment, PlanModeDropsEveryChange) {
  EXPECT_EQ(namesOf(planAdapter(adapter())),
            (std::vector<std::string>{"list_files", "read_file", "get_pr_checks", "fetch_url"}));
}

}  // namespace
}  // namespace tavrine::runner
