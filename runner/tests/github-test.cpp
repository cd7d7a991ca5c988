// The GitHub client and tools against a scripted HTTP client: path rules,
// request shape, and the texts built from GitHub's answers. The whole flow
// against the fake GitHub server is in github-flow-test.cpp.
#include "runner/tools/github.h"

#include <gtest/gtest.h>

#include <map>

#include "agent-core/testing/fake-http.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/tools/tool-util.h"

namespace tavrine::runner {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

const std::string SESSION = "0123456789abcdef";
const std::string BRANCH = "tavrine/01234567";

// Answers by "METHOD path" (the URL after the API base); 404 otherwise.
struct ScriptedGitHub {
  std::map<std::string, std::pair<int, std::string>> answers;
  FakeHttpClient http{[this](const HttpRequest& request) {
    auto it = answers.find(request.method + " " + request.url.substr(std::string("https://api.test").size()));
    if (it == answers.end()) return makeResponse(404, R"({"message":"Not Found"})");
    return makeResponse(it->second.first, it->second.second);
  }};
  std::shared_ptr<GitHubClient> client = std::make_shared<GitHubClient>(http, "tok", "octo/demo", "https://api.test");

  std::string run(const std::string& tool, const Json& args = Json::object(), AbortSignalPtr signal = nullptr) {
    for (auto& definition : githubTools(client, SESSION)) {
      if (definition.name != tool) continue;
      ToolContext context;
      context.runId = "run-1";
      context.signal = std::move(signal);
      return syncWait(definition.execute(args, context)).get<std::string>();
    }
    throw std::runtime_error("no tool " + tool);
  }
};

TEST(GitHubPaths, FollowTheWorkspaceRules) {
  EXPECT_EQ(normalizeRepoPath("src/app.ts"), "src/app.ts");
  EXPECT_EQ(normalizeRepoPath("src\\win\\file.txt"), "src/win/file.txt");
  EXPECT_EQ(normalizeRepoPath(".github/workflows/ci.yml"), ".github/workflows/ci.yml");
  EXPECT_EQ(normalizeRepoPath(std::string(512, 'a')), std::string(512, 'a'));
  const std::string refused[] = {"",       "/etc/passwd", "C:/x", "a//b",          "a/",       "./a",
                                 "a/../b", "..",          ".git", "x/.GIT/config", "a\\..\\b", std::string(513, 'a')};
  for (const auto& path : refused) EXPECT_THROW_TYPED_TEXT(Error, normalizeRepoPath(path), "invalid path: " + path);
}

TEST(GitHubClientRequests, CarryTheApiHeadersAndNameFailures) {
  ScriptedGitHub github;
  github.answers["GET /repos/octo/demo"] = {500, std::string(450, 'x')};
  EXPECT_THROW_TYPED_TEXT(Error, syncWait(github.client->defaultBranch()),
                          "GitHub GET /repos/octo/demo failed (500): " + std::string(400, 'x'));
  syncWait(github.client->request("POST", "/repos/octo/demo/git/refs", Json{{"ref", "r"}}));
  const auto& requests = github.http.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].url, "https://api.test/repos/octo/demo");
  EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].headers.get("accept"), "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers.get("user-agent"), "tavrine-agent");
  EXPECT_EQ(requests[0].headers.get("x-github-api-version"), "2022-11-28");
  EXPECT_FALSE(requests[0].headers.has("content-type"));
  EXPECT_EQ(requests[1].headers.get("content-type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"ref":"r"})");
}

TEST(GitHubClientRequests, SignalIsCurrentOnlyWhileItsCallRuns) {
  ScriptedGitHub github;
  AbortController outer, inner;
  std::vector<AbortSignalPtr> seen;
  syncWait(github.client->withSignal<int>(outer.signal(), [&]() -> Task<int> {
    seen.push_back(github.client->signal());
    co_await github.client->withSignal<int>(inner.signal(), [&]() -> Task<int> {
      seen.push_back(github.client->signal());
      co_return 0;
    });
    // The inner call replaced the signal and cleared it when it ended.
    seen.push_back(github.client->signal());
    co_return 0;
  }));
  EXPECT_EQ(seen, (std::vector<AbortSignalPtr>{outer.signal(), inner.signal(), nullptr}));
  EXPECT_EQ(github.client->signal(), nullptr);

  outer.abort();
  github.answers["GET /repos/octo/demo"] = {200, R"({"default_branch":"main"})"};
  EXPECT_THROW_TYPED_TEXT(AbortError, github.run("list_files", Json::object(), outer.signal()),
                          "The operation was aborted");
  EXPECT_EQ(github.client->signal(), nullptr);
}

TEST(GitHubTools, ListFilesHeadings) {
  auto blob = [](const std::string& path, std::optional<int> size = std::nullopt) {
    Json entry{{"type", "blob"}, {"path", path}};
    if (size) entry["size"] = *size;
    return entry;
  };
  Json many = Json::array();
  for (int i = 0; i < 2001; ++i) many.push_back(blob("f" + std::to_string(i), 1));
  struct Case {
    Json tree;
    std::string heading;
    std::size_t lines;
  };
  const Case cases[] = {
      {Json{{"tree", {blob("a.txt", 12), {{"type", "tree"}, {"path", "src"}}, blob("src/b")}}, {"truncated", false}},
       "2 files on main:\na.txt (12B)\nsrc/b", 3},
      {Json{{"tree", {blob("a.txt", 1)}}, {"truncated", true}},
       "1+ files on main (tree truncated by GitHub):\na.txt (1B)", 2},
      {Json{{"tree", many}}, "2000+ files on main (showing first 2000 of 2001 files):\nf0 (1B)", 2001},
      {Json{{"tree", Json::array()}}, "0 files on main:", 1},
  };
  for (const auto& c : cases) {
    ScriptedGitHub github;
    github.answers["GET /repos/octo/demo"] = {200, R"({"default_branch":"main"})"};
    github.answers["GET /repos/octo/demo/git/trees/main?recursive=1"] = {200, c.tree.dump()};
    std::string text = github.run("list_files");
    EXPECT_TRUE(text.starts_with(c.heading)) << text.substr(0, 200);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, c.lines);
  }
  ScriptedGitHub github;
  github.answers["GET /repos/octo/demo/git/trees/feature/x%20y?recursive=1"] = {200, R"({"tree":[]})"};
  EXPECT_EQ(github.run("list_files", Json{{"ref", "feature/x y"}}), "0 files on feature/x y:");
  EXPECT_THROW_TYPED_TEXT(Error, github.run("list_files", Json{{"ref", "main/../../../orgs"}}),
                          "invalid ref: main/../../../orgs");
}

TEST(GitHubTools, ReadFileDecodesOrExplains) {
  ScriptedGitHub github;
  github.answers["GET /repos/octo/demo/contents/docs/read%20me.md?ref=dev"] = {
      200, R"({"encoding":"base64","content":"aGVs\nbG8g\n4pyT\n","size":9})"};
  github.answers["GET /repos/octo/demo/contents/big.bin"] = {200, R"({"encoding":"none","content":"","size":5242880})"};
  EXPECT_EQ(github.run("read_file", Json{{"path", "docs/read me.md"}, {"ref", "dev"}}), "hello \u2713");
  EXPECT_EQ(github.run("read_file", Json{{"path", "big.bin"}}),
            "File big.bin exists (5242880B) but is not directly readable (likely too large or binary).");
  EXPECT_THROW_TYPED_TEXT(Error, github.run("read_file", Json{{"path", "missing"}}),
                          "GitHub GET /repos/octo/demo/contents/missing failed (404): {\"message\":\"Not Found\"}");
}

TEST(GitHubTools, ChecksOfTheWorkBranchHead) {
  const std::string sha = "abcdef0123456789";
  const std::string prefix = "GET /repos/octo/demo/commits/" + sha;
  ScriptedGitHub github;
  github.answers["GET /repos/octo/demo/git/ref/heads/" + BRANCH] = {200, Json{{"object", {{"sha", sha}}}}.dump()};
  github.answers[prefix + "/check-runs?per_page=100"] = {200, R"({"total_count":0,"check_runs":[]})"};
  github.answers[prefix + "/status?per_page=100"] = {200, R"({"state":"pending","total_count":0,"statuses":[]})"};
  EXPECT_EQ(github.run("get_pr_checks"),
            "No checks or statuses yet for abcdef0. CI may still be queueing \u2014 try again shortly.");

  Json runs{
      {"total_count", 3},
      {"check_runs",
       {{{"name", "build"},
         {"status", "completed"},
         {"conclusion", "failure"},
         {"output", {{"summary", std::string(250, 's')}}}},
        {{"name", "lint"}, {"status", "in_progress"}, {"conclusion", nullptr}, {"output", {{"summary", nullptr}}}}}}};
  Json statuses{{"state", "failure"},
                {"total_count", 1},
                {"statuses", {{{"context", "ci/deploy"}, {"state", "failure"}, {"description", "Preview failed"}}}}};
  github.answers[prefix + "/check-runs?per_page=100"] = {200, runs.dump()};
  github.answers[prefix + "/status?per_page=100"] = {200, statuses.dump()};
  EXPECT_EQ(github.run("get_pr_checks"),
            "Checks for abcdef0 (combined status: failure):\n"
            "- NOTE: showing 2 of 3 check runs; more exist beyond this page.\n"
            "- build: completed \u2192 failure | " +
                std::string(200, 's') +
                "\n- lint: in_progress\n"
                "- ci/deploy: failure | Preview failed");
}

TEST(GitHubTools, FailuresOutsideTheHandledCasesAreThrown) {
  ScriptedGitHub github;
  github.answers["GET /repos/octo/demo"] = {200, R"({"default_branch":"main"})"};
  github.answers["GET /repos/octo/demo/git/ref/heads/main"] = {200, R"({"object":{"sha":"0123456789"}})"};
  github.answers["POST /repos/octo/demo/git/refs"] = {403, "forbidden"};
  github.answers["GET /repos/octo/demo/contents/a.txt?ref=tavrine%2F01234567"] = {500, "down"};
  github.answers
      ["GET /repos/octo/demo/pulls?head=octo%3Atavrine%2F01234567&state=all&sort=created&direction=desc&per_page=100"] =
      {200, "[]"};
  github.answers["POST /repos/octo/demo/pulls"] = {422, R"({"message":"Validation Failed"})"};
  EXPECT_THROW_TYPED_TEXT(Error, github.run("create_branch"), "Failed to create branch (403): forbidden");
  EXPECT_THROW_TYPED_TEXT(Error, github.run("write_file", Json{{"path", "a.txt"}, {"content", "x"}, {"message", "m"}}),
                          "Failed to inspect a.txt (500): down");
  EXPECT_THROW_TYPED_TEXT(Error, github.run("delete_file", Json{{"path", "a.txt"}, {"message", "m"}}),
                          "Failed to inspect a.txt (500): down");
  EXPECT_EQ(github.run("open_pull_request", Json{{"title", "t"}, {"body", "b"}}),
            "Could not open a pull request (422): {\"message\":\"Validation Failed\"}");
  EXPECT_THROW_TYPED_TEXT(Error, github.run("write_file", Json{{"path", "../x"}, {"content", "x"}}),
                          "invalid path: ../x");
}

// A task that waits until the test resumes it.
struct Gate {
  std::coroutine_handle<> waiter;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
};
Task<int> afterGate(Gate& gate, int value, int& started) {
  ++started;
  co_await gate;
  if (value < 0) throw Error("failed " + std::to_string(value));
  co_return value;
}

// get_pr_checks reads the check runs and the statuses side by side.
TEST(GitHubTools, BothReadsAreInFlightAtOnce) {
  Gate first, second;
  int started = 0;
  std::optional<std::pair<int, int>> result;
  auto both = [&]() -> Task<void> {
    result = co_await whenBoth(afterGate(first, 1, started), afterGate(second, 2, started));
  };
  spawn(both());
  EXPECT_EQ(started, 2);
  second.waiter.resume();
  EXPECT_FALSE(result);
  first.waiter.resume();
  EXPECT_EQ(result, std::make_pair(1, 2));

  std::string failure;
  auto failing = [&]() -> Task<void> {
    co_await whenBoth(afterGate(first, -1, started), afterGate(second, -2, started));
  };
  spawn(failing(), [&](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  second.waiter.resume();
  EXPECT_EQ(failure, "");
  first.waiter.resume();
  EXPECT_EQ(failure, "failed -1");
}

TEST(GitHubTools, OfferedInOrderWithTheWorkBranchInTheirTexts) {
  ScriptedGitHub github;
  auto tools = githubTools(github.client, SESSION);
  std::vector<std::string> names, mutating;
  for (const auto& tool : tools) {
    names.push_back(tool.name);
    if (tool.mutates) mutating.push_back(tool.name);
    EXPECT_FALSE(tool.requiresApproval);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "create_branch", "write_file", "delete_file",
                                             "open_pull_request", "get_pr_checks"}));
  EXPECT_EQ(mutating, (std::vector<std::string>{"create_branch", "write_file", "delete_file", "open_pull_request"}));
  EXPECT_EQ(tools[2].description,
            "Create the session work branch (\"tavrine/01234567\") from the default branch. Call this once before "
            "writing files. Returns the branch name.");
  EXPECT_EQ(tools[5].description,
            "Open a pull request from the work branch (\"tavrine/01234567\") into the default branch. This is how your "
            "work gets reviewed \u2014 always finish multi-file changes with a PR.");
  EXPECT_EQ(tools[3].parameters["required"], Json({"path", "content", "message"}));
  EXPECT_EQ(tools[3].parameters["properties"]["content"]["description"], "full file content");
}

}  // namespace
}  // namespace tavrine::runner
