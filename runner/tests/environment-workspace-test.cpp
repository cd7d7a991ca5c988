// The workspace environment over the fake platform: its tools run against
// the real workspace and owner-usage objects and a fake bucket.
#include <gtest/gtest.h>

#include "agent-core/loop.h"
#include "agent-core/testing/fake-http.h"
#include "agent-core/testing/scripted-provider.h"
#include "base/sha256.h"
#include "base/sync-wait.h"
#include "base/testing/expect-error.h"
#include "runner/environments/workspace-environment.h"
#include "runner/owner-usage.h"
#include "runner/platform/testing/fake-platform.h"
#include "runner/runner.h"
#include "runner/workspace/paths.h"
#include "runner/workspace/workspace-object.h"

namespace tavrine::runner {
namespace {

using testing::FakeEnv;

const std::string WORKSPACE_ID = "7d3f0c1e-2b4a-4c6d-8e9f-0a1b2c3d4e5f";
const std::string SESSION_ID = "5a0c2a44-1f3e-4b7a-9c55-2b1e7f6a9d10";

std::vector<std::string> namesOf(const EnvAdapter& adapter) {
  std::vector<std::string> names;
  for (const auto& tool : adapter.tools()) names.push_back(tool.name);
  return names;
}

// The owner-usage object, aborting a signal when asked for one method and
// noting every method asked.
class AbortingUsage final : public DurableObject {
 public:
  AbortingUsage(DurableObjectState& state, Env& env, std::function<void(const std::string&)> seen)
      : DurableObject(state, env), inner_(state, env), seen_(std::move(seen)) {}
  Task<Json> call(const std::string& method, const Json& args) override {
    seen_(method);
    return inner_.call(method, args);
  }

 private:
  OwnerUsageDO inner_;
  std::function<void(const std::string&)> seen_;
};

class WorkspaceEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProductionRunner(registry);
    env.bindRunnerClasses(registry);
    env.buckets["WORKSPACES"] = std::make_unique<testing::FakeR2>();
    env.outbound =
        std::make_unique<testing::FakeFetcher>([](const HttpRequest&) { return fakes::makeResponse(200, "fetched"); });
    syncWait(env.namespaces["WORKSPACE"]->call(WORKSPACE_ID, "init", {{"id", WORKSPACE_ID}, {"name", "Demo"}}));
    auto lease = syncWait(object().acquireSessionLease(SESSION_ID, std::nullopt));
    ASSERT_EQ(lease["ok"], true);
    leaseId = lease["leaseId"];
  }
  WorkspaceDO& object() { return static_cast<WorkspaceDO&>(env.namespaces["WORKSPACE"]->object(WORKSPACE_ID)); }
  testing::FakeR2& bucket() { return *env.buckets["WORKSPACES"]; }
  EnvAdapter adapter(std::optional<std::string> lease = std::nullopt) {
    return workspaceAdapter(env, {SESSION_ID, lease.value_or(leaseId), WORKSPACE_ID, "Demo", {"docs.dev"}});
  }
  // Runs one tool of a fresh adapter; `executionId` as the session passes it.
  std::string run(const std::string& name, Json args = Json::object(),
                  std::optional<std::string> executionId = "exec-1", std::optional<std::string> lease = std::nullopt,
                  AbortSignalPtr signal = nullptr) {
    for (auto& tool : adapter(lease).tools())
      if (tool.name == name) {
        ToolContext context{signal, "call-1", name, "run-1", executionId, std::nullopt};
        return syncWait(tool.execute(args, context)).get<std::string>();
      }
    throw Error("no tool " + name);
  }
  std::string write(const std::string& path, const std::string& contents, std::string executionId = "exec-1") {
    return run("write_file", {{"path", path}, {"contents", contents}}, executionId);
  }
  bool queued(const std::string& key) {
    return !object().store().sql().run("SELECT 1 AS x FROM r2_gc_candidates WHERE r2_key = ?", key).rows.empty();
  }

  RunnerRegistry registry;
  FakeEnv env;
  std::string leaseId;
};

TEST_F(WorkspaceEnvironment, ToolsInOrderWithTheirContracts) {
  auto env1 = adapter();
  EXPECT_EQ(env1.name, "workspace");
  EXPECT_EQ(env1.capabilities, Json({{"shell", false}}));
  EXPECT_EQ(namesOf(env1),
            (std::vector<std::string>{"list_files", "read_file", "write_file", "delete_file", "fetch_url"}));
  const Json path{{"type", "string"}, {"description", "Path relative to the workspace root."}};
  struct Case {
    const char* description;
    Json properties;
    Json required;
    bool mutates;
  };
  const std::vector<Case> cases = {
      {"List every file in the synced workspace. Call this first to understand the project.", Json::object(), nullptr,
       false},
      {"Read a UTF-8 text file from the synced workspace.", {{"path", path}}, {"path"}, false},
      {"Create or overwrite a UTF-8 text file with the COMPLETE new contents.",
       {{"path", path}, {"contents", {{"type", "string"}, {"description", "Full file contents."}}}},
       {"path", "contents"},
       true},
      {"Delete a file from the synced workspace.", {{"path", path}}, {"path"}, true},
  };
  auto tools = env1.tools();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(tools[i].name);
    EXPECT_EQ(tools[i].description, cases[i].description);
    EXPECT_EQ(tools[i].parameters["properties"], cases[i].properties);
    EXPECT_EQ(tools[i].parameters.value("required", Json()), cases[i].required);
    EXPECT_EQ(tools[i].mutates, cases[i].mutates);
  }
  EXPECT_NE(tools[4].description.find("allowed hosts: docs.dev."), std::string::npos);
  EXPECT_THROW_TEXT(workspaceAdapter(env, {SESSION_ID, "", WORKSPACE_ID, "Demo", {}}),
                    "workspace lease is not initialized");
}

TEST_F(WorkspaceEnvironment, PromptNamesTheWorkspace) {
  const std::string prompt = adapter().systemPrompt();
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = prompt.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(prompt.substr(start, end - start));
  lines.push_back(prompt.substr(start));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[0],
            "You are Tavrine, an autonomous coding agent running durably in the user's own Cloudflare account. You are "
            "working on a synced workspace named \"Demo\".");
  for (std::size_t blank : {1, 8, 14}) EXPECT_EQ(lines[blank], "") << blank;
  EXPECT_EQ(lines[2], "Environment (Cloud Workspace mode):");
  EXPECT_EQ(lines[5], "- You cannot escape the workspace; absolute paths and \"..\" are rejected.");
  EXPECT_EQ(lines[15], "Work to completion autonomously and leave a clean, reviewable result.");
}

TEST_F(WorkspaceEnvironment, PlanModeKeepsOnlyReadingAndResearch) {
  env.browsers["BROWSER"] = std::make_unique<testing::FakeBrowser>(
      [](std::string_view, const Json&) { return fakes::makeResponse(200, "{}"); });
  env.searches["AI_SEARCH"] = std::make_unique<testing::FakeAiSearch>([](const Json&) { return "{}"; });
  env.vars["AI_SEARCH_INSTANCE_IDS"] = "docs";
  auto plan = planAdapter(adapter());
  EXPECT_EQ(namesOf(plan), (std::vector<std::string>{"list_files", "read_file", "search_index", "fetch_url_rendered",
                                                     "crawl_site", "fetch_url"}));
  EXPECT_EQ(plan.systemPrompt(), adapter().systemPrompt() + PLAN_MODE_PROMPT);
}

TEST_F(WorkspaceEnvironment, WebToolsKeepTheAllowlistAndTheBrowserBudget) {
  env.vars["TAVRINE_MAX_DAILY_BROWSER_REQUESTS"] = "1";
  env.browsers["BROWSER"] = std::make_unique<testing::FakeBrowser>(
      [](std::string_view, const Json&) { return fakes::makeResponse(200, R"({"success":true,"result":"# Docs"})"); });
  EXPECT_EQ(run("fetch_url", {{"url", "https://docs.dev/a"}}), "HTTP 200 docs.dev/a\n\nfetched");
  EXPECT_NE(run("fetch_url", {{"url", "https://evil.example/a"}}).find("Egress denied"), std::string::npos);
  EXPECT_EQ(env.outbound->requests.size(), 1u);
  EXPECT_EQ(run("fetch_url_rendered", {{"url", "https://docs.dev/a"}}), "Rendered docs.dev/a\n\n# Docs");
  EXPECT_THROW_TEXT(run("fetch_url_rendered", {{"url", "https://docs.dev/a"}}),
                    "daily browser request budget exhausted");
  EXPECT_EQ(env.browsers["BROWSER"]->calls.size(), 1u);
}

TEST_F(WorkspaceEnvironment, WriteThenReadThroughTheWorkspace) {
  EXPECT_EQ(run("list_files"), "(the workspace is empty \u2014 this is a fresh project)");
  EXPECT_EQ(write("src\\b c.txt", "héllo\n"), "Wrote src/b c.txt.");
  EXPECT_EQ(write("a.txt", "1", "exec-2"), "Wrote a.txt.");
  EXPECT_EQ(run("list_files"), "a.txt (1B)\nsrc/b c.txt (7B)");
  EXPECT_EQ(run("read_file", {{"path", "src/b c.txt"}}), "héllo\n");

  // The blob sits under the execution's upload key, with its metadata.
  const std::string key = workspaceUploadR2Key(WORKSPACE_ID, "src/b c.txt", sha256Hex("héllo\n"), "exec-1");
  ASSERT_EQ(bucket().objects.count(key), 1u);
  const auto& meta = bucket().objects.at(key).first;
  EXPECT_EQ(meta.httpMetadata["contentType"], "text/plain; charset=utf-8");
  EXPECT_EQ(meta.customMetadata, Json({{"sha256", sha256Hex("héllo\n")},
                                       {"workspaceId", WORKSPACE_ID},
                                       {"path", "src/b c.txt"},
                                       {"source", "agent"},
                                       {"runId", "run-1"}}));
  Json file = object().store().getFile("src/b c.txt");
  EXPECT_EQ(file["r2Key"], key);
  EXPECT_EQ(file["dirty"], true);

  // A repeated execution writes the same key again and changes nothing.
  const auto version = object().store().version();
  EXPECT_EQ(write("src/b c.txt", "héllo\n"), "Wrote src/b c.txt.");
  EXPECT_EQ(object().store().version(), version);
  EXPECT_FALSE(queued(key));
  EXPECT_EQ(bucket().objects.size(), 2u);
}

TEST_F(WorkspaceEnvironment, SameContentKeepsTheVersionAndQueuesTheNewBlob) {
  write("a.txt", "same");
  const Json before = object().store().getFile("a.txt");
  EXPECT_EQ(write("a.txt", "same", "exec-2"), "Wrote a.txt.");
  EXPECT_EQ(object().store().getFile("a.txt"), before);
  EXPECT_TRUE(queued(workspaceUploadR2Key(WORKSPACE_ID, "a.txt", sha256Hex("same"), "exec-2")));
}

TEST_F(WorkspaceEnvironment, ReadAnswers) {
  write("big.txt", std::string(600000, 'x'));
  write("gone.txt", "bye", "exec-2");
  // Neither answer needs the blob.
  bucket().objects.clear();
  EXPECT_EQ(run("read_file", {{"path", "big.txt"}}), "File big.txt is too large to read directly (600000B).");
  EXPECT_EQ(run("read_file", {{"path", "gone.txt"}}), "File gone.txt metadata exists but object is missing.");
  EXPECT_EQ(run("read_file", {{"path", "never.txt"}}), "File not found: never.txt");
  // A client's upload that is no UTF-8 reads with replacement characters.
  write("latin.txt", "x", "exec-3");
  bucket().objects[object().store().getFile("latin.txt")["r2Key"].get<std::string>()].second = "caf\xe9";
  EXPECT_EQ(run("read_file", {{"path", "latin.txt"}}), "caf\uFFFD");
}

TEST_F(WorkspaceEnvironment, DeleteAnswers) {
  write("a.txt", "1");
  write("b.txt", "2", "exec-2");
  EXPECT_EQ(run("delete_file", {{"path", "a.txt"}}), "Deleted a.txt.");
  EXPECT_EQ(run("delete_file", {{"path", "a.txt"}}), "Deleted a.txt.");
  EXPECT_EQ(run("delete_file", {{"path", "never.txt"}}), "File not found: never.txt");
  EXPECT_EQ(run("list_files"), "b.txt (1B)");
  EXPECT_EQ(run("read_file", {{"path", "a.txt"}}), "File not found: a.txt");
  EXPECT_TRUE(object().store().getFile("a.txt")["deleted"]);
}

TEST_F(WorkspaceEnvironment, Refusals) {
  struct Case {
    const char* tool;
    Json args;
    std::optional<std::string> lease;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"write_file", {{"path", "../x"}, {"contents", "x"}}, std::nullopt, "invalid path"},
      {"write_file", {{"path", ".git/config"}, {"contents", "x"}}, std::nullopt, "invalid path: .git is protected"},
      {"read_file", {{"path", "/etc/passwd"}}, std::nullopt, "invalid path"},
      {"read_file", {{"path", 7}}, std::nullopt, "invalid path"},
      {"delete_file", {{"path", "a/../../b"}}, std::nullopt, "invalid path"},
      {"write_file",
       {{"path", "a.txt"}, {"contents", std::string(MAX_WORKSPACE_FILE_BYTES + 1, 'x')}},
       std::nullopt,
       "file too large (max 2097152 bytes)"},
      {"write_file", {{"path", "a.txt"}, {"contents", "x"}}, "other-lease", "workspace lease mismatch"},
      {"delete_file", {{"path", "a.txt"}}, "other-lease", "workspace lease mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    EXPECT_THROW_TEXT(run(c.tool, c.args, "exec-1", c.lease), c.error);
  }
  EXPECT_TRUE(bucket().objects.empty());
  // The refused write gave its storage reservation back: a budget that fits
  // one file still takes it.
  env.vars["TAVRINE_MAX_WORKSPACE_STORAGE_BYTES"] = "3";
  EXPECT_EQ(write("a.txt", "abc"), "Wrote a.txt.");
  EXPECT_THROW_TEXT(write("b.txt", "d", "exec-2"), "workspace storage budget exhausted");
}

// An abort after a remote call gives back what that call reserved: the
// storage lease, or the blob to the collector.
TEST_F(WorkspaceEnvironment, AbortMidWriteGivesReservationsBack) {
  struct Case {
    const char* abortAt;
    std::vector<std::string> usage;
    std::size_t blobs;
  };
  const std::vector<Case> cases = {
      {"reserveStorage", {"reserveStorage", "releaseStorageLease"}, 0},
      {"commitStorage", {"reserveStorage", "commitStorage", "releaseStorageLease"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.abortAt);
    AbortController controller;
    std::vector<std::string> usage;
    env.bindObjects("OWNER_USAGE", [&](DurableObjectState& state, Env& e) {
      return std::make_unique<AbortingUsage>(state, e, [&](const std::string& method) {
        usage.push_back(method);
        if (method == c.abortAt) controller.abort();
      });
    });
    bucket().objects.clear();
    auto aborted = tavrine::testing::thrownBy<AbortError>([&] {
      run("write_file", {{"path", "a.txt"}, {"contents", "x"}}, "exec-1", std::nullopt, controller.signal());
    });
    ASSERT_TRUE(aborted);
    EXPECT_STREQ(aborted->what(), "Aborted");
    EXPECT_EQ(usage, c.usage);
    EXPECT_EQ(bucket().objects.size(), c.blobs);
    if (c.blobs) EXPECT_TRUE(queued(bucket().objects.begin()->first));
    EXPECT_TRUE(object().store().getFile("a.txt").is_null());
  }
}

TEST_F(WorkspaceEnvironment, LoopHandsTheRefusalToTheModel) {
  fakes::ScriptedProvider provider;
  provider.replyToolCall("write_file", R"({"path":"../x","contents":"x"})", "c1")
      .replyToolCall("write_file", R"({"path":"x.txt","contents":"x"})", "c2")
      .replyText("done");
  auto workspace = adapter();
  AgentState state = newAgentState(workspace.systemPrompt(), "go");
  auto outcome = syncWait(runLoop(state, provider, workspace));
  EXPECT_EQ(outcome.type, StepOutcomeType::Done);
  std::vector<std::string> results;
  for (const auto& m : state.messages)
    if (m.role == "tool") results.push_back(m.content.value_or(""));
  EXPECT_EQ(results, (std::vector<std::string>{"Error executing write_file: invalid path", "Wrote x.txt."}));
}

TEST_F(WorkspaceEnvironment, BusyWhileAnExportRuns) {
  object().store().releaseLease(SESSION_ID, leaseId);
  auto begun = syncWait(object().beginExclusiveOperation("export"));
  ASSERT_EQ(begun["ok"], true);
  leaseId = "any";
  EXPECT_THROW_TEXT(write("a.txt", "x"), "workspace is busy");
  EXPECT_THROW_TEXT(run("delete_file", {{"path", "a.txt"}}), "workspace is busy");
}

TEST_F(WorkspaceEnvironment, AbortStopsBeforeTheWorkspaceIsAsked) {
  AbortController controller;
  controller.abort();
  auto aborted = tavrine::testing::thrownBy<AbortError>([&] {
    run("write_file", {{"path", "a.txt"}, {"contents", "x"}}, "exec-1", std::nullopt, controller.signal());
  });
  ASSERT_TRUE(aborted);
  EXPECT_STREQ(aborted->what(), "Aborted");
  EXPECT_TRUE(bucket().objects.empty());
  EXPECT_EQ(run("list_files"), "(the workspace is empty \u2014 this is a fresh project)");
}

}  // namespace
}  // namespace tavrine::runner
