/*
 * Tests the tool list built by localTools, the local system prompt, the text list_files makes from
 * an fs_list result, and how fetch_url forwards requests to the runner. tool() finds a tool by
 * name and runTool runs it to completion with a fresh abort signal. CannedFiles stands in for the
 * file commands, so a test can feed in a listing and see which commands ran. FakeHttpClient stands
 * in for the runner, so each case can check the request that went out and the text that came back.
 */
#include <gtest/gtest.h>

#include "agent-core/testing/fake-http.h"
#include "app/core/local-agent.h"
#include "base/sync-wait.h"

namespace tavrine::app {
namespace {

using fakes::FakeHttpClient;
using fakes::makeResponse;

// Answers fs_list with a canned listing and records every call.
struct CannedFiles : LocalFiles {
  // Returned unchanged on every call, whatever arguments are passed.
  OrderedJson listing;
  std::vector<std::string> commands;
  OrderedJson call(const std::string& command, const Json&) override {
    commands.push_back(command);
    return listing;
  }
};

// Throws when no tool has the name, so a renamed or dropped tool fails the test at once.
const ToolDefinition& tool(const std::vector<ToolDefinition>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  throw std::runtime_error("no tool " + name);
}

// A string result comes back as is; any other JSON is dumped compactly, which is why an object
// result is compared with compact JSON text.
std::string runTool(const ToolDefinition& t, const Json& args) {
  ToolContext context;
  context.signal = AbortSignal::create();
  Json value = syncWait(t.execute(args, context));
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The names are compared as an ordered vector, so tool order counts; a trailing "*" marks a tool
// that mutates, which here is only write_file and delete_file.
TEST(LocalTools, SetAndSchemas) {
  auto tools = localTools({});
  std::vector<std::string> names;
  names.reserve(tools.size());
  for (const auto& t : tools) names.push_back(t.name + (t.mutates ? "*" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"list_files", "read_file", "write_file*", "delete_file*", "search_index",
                                             "fetch_url_rendered", "crawl_site", "fetch_url"}));
  EXPECT_EQ(tool(tools, "list_files").parameters, Json({{"type", "object"}, {"properties", Json::object()}}));
  EXPECT_EQ(tool(tools, "write_file").parameters,
            Json::parse(R"({"type":"object","required":["path","contents"],"properties":{
              "path":{"type":"string","description":"Path relative to the folder root."},
              "contents":{"type":"string","description":"Full file contents."}}})"));
  EXPECT_EQ(tool(tools, "search_index").parameters, Json::parse(R"({"type":"object","required":["query"],"properties":{
              "query":{"type":"string","description":"Natural-language search query"},
              "max_results":{"type":"number","description":"Number of chunks, 1-10"}}})"));
  EXPECT_EQ(tool(tools, "crawl_site").parameters, Json::parse(R"({"type":"object","required":["url"],"properties":{
              "url":{"type":"string"},"limit":{"type":"number","description":"Maximum pages, 1-8"}}})"));
  // Only checks that delete_file has an approval predicate, not what it decides.
  EXPECT_TRUE(static_cast<bool>(tool(tools, "delete_file").requiresApprovalPredicate));
}

TEST(LocalTools, SystemPromptForANewProject) {
  EXPECT_EQ(localSystemPrompt("my app", true),
            "You are Tavrine, an autonomous coding agent running locally on the user's Mac. You are working inside "
            "the folder \"my app\" (a brand-new, empty project).\n"
            "\n"
            "Environment (Local mode):\n"
            "- Your hands are the local filesystem tools: list_files, read_file, write_file, delete_file. All paths "
            "are relative to the folder root.\n"
            "- There is no shell. You cannot run commands, installers, or tests. Write correct, complete code.\n"
            "- You cannot escape this folder \xE2\x80\x94 paths with \"..\" or absolute paths are rejected.\n"
            "- You can use search_index when AI Search instances are configured. fetch_url, fetch_url_rendered, and "
            "crawl_site are restricted to the runner's egress allowlist.\n"
            "\n"
            "Workflow:\n"
            "1. Explore first: call list_files, then read_file on everything relevant. Understand before editing. (A "
            "fresh project will be empty \xE2\x80\x94 scaffold it from the task.)\n"
            "2. Make focused changes with write_file (always write COMPLETE file contents) and delete_file.\n"
            "3. Keep diffs minimal and on-task. No drive-by refactors.\n"
            "4. Your final message must clearly summarize what you created/changed and list anything the user still "
            "needs to do (e.g. install deps, run the app).\n"
            "\n"
            "Work to completion autonomously and leave a clean, runnable project.");
  // The existing-project prompt is checked by two substrings: its folder description, and step 1
  // ending right after "Understand before editing.", which shows the fresh-project hint is left
  // out.
  std::string existing = localSystemPrompt("x", false);
  EXPECT_NE(existing.find("\"x\" (an existing project)."), std::string::npos);
  EXPECT_NE(existing.find("Understand before editing.\n2."), std::string::npos);
}

// Empty files give a placeholder; a count of 1 gives the singular with no reason list; a count of
// 3 lists the reason names; complete=false adds the incomplete note.
TEST(LocalTools, ListingText) {
  struct Case {
    const char* listing;
    std::string text;
  } cases[] = {
      {R"({"files":[],"complete":true,"excluded":{"count":0,"reasons":{}}})",
       "(the folder has no model-visible files \xE2\x80\x94 it may be a fresh project)"},
      {R"({"files":["a","b/c"],"complete":true,"excluded":{"count":1,"reasons":{}}})",
       "a\nb/c\n(Tavrine hid 1 sensitive file.)"},
      {R"({"files":["a"],"complete":false,"excluded":{"count":3,"reasons":{"private keys":1,"environment credentials":2}}})",
       "a\n(Tavrine hid 3 sensitive files: private keys, environment credentials.)\n(The file listing is incomplete "
       "because some paths could not be inspected.)"},
  };
  for (const auto& c : cases) {
    CannedFiles files;
    // Parsed as OrderedJson so the reasons keep their written order, which is the order the
    // expected text lists them.
    files.listing = OrderedJson::parse(c.listing);
    LocalToolsConfig config;
    config.files = &files;
    EXPECT_EQ(runTool(tool(localTools(config), "list_files"), Json::object()), c.text);
    EXPECT_EQ(files.commands, std::vector<std::string>{"fs_list"});
  }
}

// An empty runner URL gives a fixed message and sends nothing. A string result is returned as is,
// an object is dumped, and a missing result gives "". A failed status shows the body's error, or
// "Unknown error" when the body is not JSON.
TEST(LocalTools, ResearchToolsForwardToTheRunner) {
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string text;
  } cases[] = {
      {"", 200, "{}", "Cloud deployment is not configured for web tools."},
      {"https://r.example/", 200, R"({"result":"# Page"})", "# Page"},
      {"https://r.example", 200, R"({"result":{"hits":[1]}})", R"({"hits":[1]})"},
      {"https://r.example", 200, R"({})", ""},
      {"https://r.example", 403, R"({"error":"host not in EGRESS_ALLOWLIST"})",
       "Web tool request failed (403): host not in EGRESS_ALLOWLIST"},
      {"https://r.example", 502, "gateway down", "Web tool request failed (502): Unknown error"},
  };
  for (const auto& c : cases) {
    FakeHttpClient http([&](const HttpRequest&) { return makeResponse(c.status, c.body); });
    LocalToolsConfig config;
    config.runnerUrl = c.url;
    config.runnerPassword = "pw";
    config.http = &http;
    EXPECT_EQ(runTool(tool(localTools(config), "fetch_url"), {{"url", "https://docs.example"}}), c.text) << c.body;
    if (c.url.empty()) {
      EXPECT_TRUE(http.requests().empty());
      continue;
    }
    ASSERT_EQ(http.requests().size(), 1u);
    EXPECT_EQ(http.requests()[0].url, "https://r.example/api/fetch-url");
    EXPECT_EQ(http.requests()[0].headers.get("authorization"), "Bearer pw");
    EXPECT_EQ(Json::parse(http.requests()[0].body), Json({{"url", "https://docs.example"}}));
  }
}

}  // namespace
}  // namespace tavrine::app
