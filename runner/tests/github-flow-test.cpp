// The GitHub tools through libcurl against the fake GitHub server
// (tests/fake-github): the whole branch -> write -> delete -> pull request
// -> checks flow, and every mutating call repeated after a crash between its
// side effect and its record, counted at the server.
#include <gtest/gtest.h>

#include <regex>

#include "base/curl-http-client.h"
#include "base/sync-wait.h"
#include "base/testing/node-server-process.h"
#include "runner/tools/github.h"

namespace tavrine::runner {
namespace {

const std::string SESSION = "0123456789abcdef";
const std::string BRANCH = "tavrine/01234567";

class GitHubFlow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new tavrine::testing::NodeServerProcess(TAVRINE_NODE, TAVRINE_FAKE_GITHUB_CLI);
  }
  static void TearDownTestSuite() { delete server_; }
  void SetUp() override { control("POST", "/__fake/reset", Json::object()); }

  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    HttpRequest request;
    request.method = method;
    request.url = server_->url() + path;
    if (!body.is_null()) request.body = body.dump();
    HttpResponse response = syncWait(http_.fetch(std::move(request)));
    return Json::parse(syncWait(response.text()));
  }

  std::string run(const std::string& tool, const Json& args = Json::object(), std::string runId = "run-1") {
    for (auto& definition : githubTools(client_, SESSION)) {
      if (definition.name != tool) continue;
      ToolContext context;
      context.toolName = tool;
      context.runId = std::move(runId);
      return syncWait(definition.execute(args, context)).get<std::string>();
    }
    throw std::runtime_error("no tool " + tool);
  }

  // Mutating calls that changed the repository, by method and path.
  int applied(const std::string& method, const std::string& path) {
    int count = 0;
    for (const auto& record : control("GET", "/__fake/records")) {
      if (record["method"] == method && record["path"] == "/repos/octo/demo" + path && record["applied"] == true)
        ++count;
    }
    return count;
  }

  Json branchFiles(const std::string& branch) { return control("GET", "/__fake/state")["branches"][branch]["files"]; }

  static tavrine::testing::NodeServerProcess* server_;
  CurlHttpClient http_;
  std::shared_ptr<GitHubClient> client_ =
      std::make_shared<GitHubClient>(http_, "test-token", "octo/demo", server_->url());
};

tavrine::testing::NodeServerProcess* GitHubFlow::server_ = nullptr;

void expectMatches(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
}

TEST_F(GitHubFlow, BranchWriteDeletePullRequestChecks) {
  expectMatches(run("create_branch"), "Created branch tavrine/01234567 from main \\([0-9a-f]{7}\\)\\.");
  expectMatches(
      run("write_file", Json{{"path", "src/new file.txt"}, {"content", "hello \u2713\n"}, {"message", "add"}}),
      "Committed src/new file\\.txt to tavrine/01234567 \\([0-9a-f]{7}\\)\\.");
  expectMatches(run("write_file", Json{{"path", "README.md"}, {"content", "# demo, changed\n"}, {"message", ""}}),
                "Committed README\\.md to tavrine/01234567 \\([0-9a-f]{7}\\)\\.");
  EXPECT_EQ(run("delete_file", Json{{"path", "src/index.js"}, {"message", "drop"}}),
            "Deleted src/index.js on tavrine/01234567.");

  EXPECT_EQ(run("list_files", Json{{"ref", BRANCH}}),
            "2 files on tavrine/01234567:\nREADME.md (16B)\nsrc/new file.txt (10B)");
  EXPECT_EQ(run("list_files"), "2 files on main:\nREADME.md (7B)\nsrc/index.js (19B)");
  EXPECT_EQ(run("read_file", Json{{"path", "src/new file.txt"}, {"ref", BRANCH}}), "hello \u2713\n");
  EXPECT_EQ(branchFiles(BRANCH), (Json{{"README.md", "# demo, changed\n"}, {"src/new file.txt", "hello \u2713\n"}}));

  EXPECT_EQ(run("open_pull_request", Json{{"title", "Add a file"}, {"body", "Adds a file.\n\nRun the tests."}}),
            "Opened PR #1: https://github.com/octo/demo/pull/1");
  Json pull = control("GET", "/__fake/state")["pulls"][0];
  EXPECT_EQ(pull["head"]["ref"], BRANCH);
  EXPECT_EQ(pull["base"]["ref"], "main");
  EXPECT_EQ(pull["body"], "Adds a file.\n\nRun the tests.\n\n<!-- tavrine-run:run-1 -->\n---\n_Authored by [Tavrine](" +
                              std::string(TAVRINE_PRODUCT_URL) + ") session 01234567._");

  expectMatches(run("get_pr_checks"),
                "No checks or statuses yet for [0-9a-f]{7}\\. CI may still be queueing \u2014 try again shortly\\.");
  control("POST", "/__fake/checks",
          Json{{"check_runs", {{{"name", "build"}, {"status", "completed"}, {"conclusion", "success"}}}},
               {"statuses", {{{"context", "ci/preview"}, {"state", "success"}, {"description", "Ready"}}}},
               {"state", "success"}});
  expectMatches(run("get_pr_checks"),
                "Checks for [0-9a-f]{7} \\(combined status: success\\):\n- build: completed \u2192 success\n"
                "- ci/preview: success \\| Ready");

  EXPECT_EQ(applied("POST", "/git/refs"), 1);
  EXPECT_EQ(applied("PUT", "/contents/src/new%20file.txt"), 1);
  EXPECT_EQ(applied("PUT", "/contents/README.md"), 1);
  EXPECT_EQ(applied("DELETE", "/contents/src/index.js"), 1);
  EXPECT_EQ(applied("POST", "/pulls"), 1);
}

TEST_F(GitHubFlow, PullRequestsAreReusedByStateOrRunMarker) {
  run("create_branch");
  EXPECT_EQ(run("open_pull_request", Json{{"title", "t"}, {"body", "b"}}),
            "Opened PR #1: https://github.com/octo/demo/pull/1");
  syncWait(client_->json("PATCH", "/repos/octo/demo/pulls/1", Json{{"state", "closed"}}));
  // Closed, but carrying this run's marker: the same run reuses it.
  EXPECT_EQ(run("open_pull_request", Json{{"title", "t"}, {"body", "b"}}),
            "PR already exists #1: https://github.com/octo/demo/pull/1 (reused existing; no duplicate created).");
  // Another run opens its own; after that the open one is reused by anyone.
  EXPECT_EQ(run("open_pull_request", Json{{"title", "t"}, {"body", "b"}}, "run-2"),
            "Opened PR #2: https://github.com/octo/demo/pull/2");
  EXPECT_EQ(run("open_pull_request", Json{{"title", "t"}, {"body", "b"}}, "run-3"),
            "PR already exists #2: https://github.com/octo/demo/pull/2 (reused existing; no duplicate created).");
  EXPECT_EQ(applied("POST", "/pulls"), 2);
}

// Each mutating call is made again with the same run id after a crash that
// lost its record: after the side effect with its answer received
// ("repeat"), with the answer lost on the way ("apply-then-drop"), or with
// GitHub answering an error although the change happened
// ("apply-then-status", handled within the one call). The server must see
// exactly one change.
TEST_F(GitHubFlow, EveryMutatingCallIsSafeToRepeat) {
  const std::string alreadyBranch = "Branch tavrine/01234567 already exists. Use it.";
  const std::string alreadyWritten = "File src/new.txt already matches on tavrine/01234567; no new commit needed.";
  const std::string alreadyDeleted =
      "File src/index.js is already absent on tavrine/01234567; no delete commit needed.";
  const std::string reusedDelete = "File src/index.js is already absent on tavrine/01234567; reused existing delete.";
  const std::string reusedPull =
      "PR already exists #1: https://github.com/octo/demo/pull/1 (reused existing; no duplicate created).";
  const Json write{{"path", "src/new.txt"}, {"content", "new\n"}, {"message", "add"}};
  const Json remove{{"path", "src/index.js"}, {"message", "drop"}};
  const Json pull{{"title", "t"}, {"body", "b"}};
  struct Case {
    std::string tool;
    Json args;
    std::string fault;
    int status;
    std::string expected;
    std::string method;
    std::string path;
  };
  const Case cases[] = {
      {"create_branch", Json::object(), "repeat", 0, alreadyBranch, "POST", "/git/refs"},
      {"create_branch", Json::object(), "apply-then-drop", 0, alreadyBranch, "POST", "/git/refs"},
      {"write_file", write, "repeat", 0, alreadyWritten, "PUT", "/contents/src/new.txt"},
      {"write_file", write, "apply-then-drop", 0, alreadyWritten, "PUT", "/contents/src/new.txt"},
      {"write_file", write, "apply-then-status", 422,
       "File src/new.txt already matches on tavrine/01234567; reused existing content after a retry.", "PUT",
       "/contents/src/new.txt"},
      {"delete_file", remove, "repeat", 0, alreadyDeleted, "DELETE", "/contents/src/index.js"},
      {"delete_file", remove, "apply-then-drop", 0, alreadyDeleted, "DELETE", "/contents/src/index.js"},
      {"delete_file", remove, "apply-then-status", 409, reusedDelete, "DELETE", "/contents/src/index.js"},
      {"delete_file", remove, "apply-then-status", 404, reusedDelete, "DELETE", "/contents/src/index.js"},
      {"open_pull_request", pull, "repeat", 0, reusedPull, "POST", "/pulls"},
      {"open_pull_request", pull, "apply-then-drop", 0, reusedPull, "POST", "/pulls"},
      {"open_pull_request", pull, "apply-then-status", 422, reusedPull, "POST", "/pulls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.fault + " " + std::to_string(c.status));
    control("POST", "/__fake/reset", Json::object());
    if (c.tool != "create_branch") run("create_branch");
    if (c.fault != "repeat") {
      control("POST", "/__fake/fault",
              Json{{"method", c.method}, {"pathIncludes", c.path}, {"mode", c.fault}, {"status", c.status}});
    }
    if (c.fault == "apply-then-status") {
      EXPECT_EQ(run(c.tool, c.args), c.expected);
    } else {
      if (c.fault == "repeat") {
        run(c.tool, c.args);
      } else {
        EXPECT_ANY_THROW(run(c.tool, c.args));
      }
      EXPECT_EQ(run(c.tool, c.args), c.expected);
    }
    EXPECT_EQ(applied(c.method, c.path), 1);
  }
}

}  // namespace
}  // namespace tavrine::runner
